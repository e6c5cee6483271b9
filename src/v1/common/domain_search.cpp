#include "v1/common/domain_search.h"

#include <algorithm>
#include <random>

#include <openssl/rand.h>

#include "common/immortal.h"
#include "common/json.h"
#include "common/log.h"
#include "v1/common/cache_files.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::chrono::seconds refresh_spacing{1};
/// A list names a region's signalling servers, and its cache file holds 4 KiB, some two hundred addresses: room for
/// thousands.
constexpr kx::json_bound address_list_bound{4096};

void shuffle(std::vector<tcp::endpoint>& endpoints) {
    std::uint32_t seed = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&seed), sizeof seed);
    std::shuffle(endpoints.begin(), endpoints.end(), std::mt19937(seed));
}

bool same_addresses(std::vector<tcp::endpoint> one, std::vector<tcp::endpoint> other) {
    std::sort(one.begin(), one.end());
    std::sort(other.begin(), other.end());
    return one == other;
}

void write_to_cache_file(const std::string& key, std::string_view text) {
    if (cache_files::write(cache_files::name_for(key), text))
        KX_LOG_INFO("<domain_search>, write_to_cache, ip:{}", key);
}

}  // namespace

std::vector<tcp::endpoint> parse_ip_list(std::string_view text) {
    const auto list = kx::parse_json_object(text, address_list_bound);
    if (!list) {
        KX_LOG_ERROR("<domain_search>, init_but_parse_json_failed");
        return {};
    }
    kx::json_reader reader(*list);
    const auto port = static_cast<std::uint16_t>(reader.uint32("port"));
    std::vector<tcp::endpoint> endpoints;
    if (const Json::Value& addresses = reader.value("ip_list"); port != 0 && addresses.isArray()) {
        for (const Json::Value& element : addresses) {
            error_code invalid;
            const auto address = boost::asio::ip::make_address(element.isString() ? element.asString() : "", invalid);
            if (!invalid) endpoints.emplace_back(address, port);
        }
    }
    if (endpoints.empty()) KX_LOG_ERROR("<domain_search>, init_but_ip_list_is_empty");
    return endpoints;
}

std::string_view short_domain(std::string_view key) {
    const std::size_t dot = key.find('.');
    return dot == std::string_view::npos ? "empty" : key.substr(0, dot);
}

bool domain_search_impl::init_cache(std::string_view text, bool from_file) {
    const std::lock_guard lock(mutex_);
    return adopt(text, from_file);
}

bool domain_search_impl::adopt(std::string_view text, bool from_file) {
    auto endpoints = parse_ip_list(text);
    if (endpoints.empty()) return false;
    from_cache_ = from_file;
    if (same_addresses(endpoints, endpoints_)) return true;

    shuffle(endpoints);
    endpoints_ = std::move(endpoints);
    next_ = 0;
    if (!from_file) write_to_cache_file(key_, text);
    return true;
}

std::optional<tcp::endpoint> domain_search_impl::get_one() {
    const std::lock_guard lock(mutex_);
    if (endpoints_.empty()) {
        KX_LOG_WARN("<domain_search>, get_one_is_empty");
        return std::nullopt;
    }
    const std::size_t index = next_ < endpoints_.size() ? next_ : 0;
    next_ = index + 1;
    if (!refresh_ && enabled_ && (next_ == endpoints_.size() || from_cache_)) start_conn();
    return endpoints_[index];
}

void domain_search_impl::start_conn() {
    const auto now = std::chrono::steady_clock::now();
    if (last_request_ && now - *last_request_ < refresh_spacing) return;
    last_request_ = now;
    refresh_ = std::make_shared<session_https>(io_pool::instance());
    refresh_->request(session_https::get(key_),
                      [self = shared_from_this()](const session_https* request, int code, const std::string& text) {
                          self->handle_answer(request, code, text);
                      });
}

void domain_search_impl::handle_answer(const session_https* request, int code, const std::string& text) {
    bool valid = false;
    if (const std::lock_guard lock(mutex_); request == refresh_.get()) {
        refresh_.reset();
        valid = code == http_ok && !text.empty() && adopt(text, false);
        if (!valid) start_conn();
    }
    KX_LOG_INFO("<domain_search>, valid:{}, domain:{}, ret:{}", valid, short_domain(key_),
                code == http_ok ? "success" : text);
}

void domain_search_impl::disable() {
    const std::lock_guard lock(mutex_);
    enabled_ = false;
    if (const auto request = std::move(refresh_)) request->close();
}

domain_search& domain_search::instance() {
    static kx::immortal<domain_search> search;
    return *search;
}

void domain_search::add_domain(const std::string& key) {
    const std::lock_guard lock(mutex_);
    if (!entries_.contains(key)) entries_.emplace(key, std::make_shared<domain_search_impl>(key));
}

std::shared_ptr<domain_search_impl> domain_search::find(const std::string& key) {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(key);
    return found == entries_.end() ? nullptr : found->second;
}

bool domain_search::init_cache(const std::string& key, std::string_view text, bool from_file) {
    const auto entry = find(key);
    return entry && entry->init_cache(text, from_file);
}

std::optional<tcp::endpoint> domain_search::get_one(const std::string& key) {
    const auto entry = find(key);
    return entry ? entry->get_one() : std::nullopt;
}

std::vector<tcp::endpoint> domain_search::get_for_region(const std::string& key, char region) {
    const auto primary = get_one(key);
    if (!primary) return {};
    if (region != 'c') return {*primary};
    return {*primary, get_one(key).value_or(*primary)};
}

void domain_search::read_from_cache_file() {
    cache_files::read_each(cache_files::is_keyed_name, [this](const std::string& name, const std::string& text) {
        const std::string key = cache_files::key_of(name);
        if (key.empty() || text.find("ip_list") == std::string::npos) return;
        add_domain(key);
        if (init_cache(key, text, true)) KX_LOG_INFO("<domain_search>, read_from_cache, ip:{}", key);
    });
}

void domain_search::disable() {
    const std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) entry.second->disable();
}

}  // namespace kx_p2p_v1
