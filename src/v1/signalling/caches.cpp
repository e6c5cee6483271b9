#include "v1/signalling/caches.h"

#include <algorithm>
#include <cctype>

#include "common/immortal.h"
#include "common/json.h"
#include "v1/common/cache_files.h"

namespace kx_p2p_v1 {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;

constexpr const char* complex_stun_file = "complex_stun_cache_config.txt";
constexpr std::size_t complex_stun_file_limit = 1024;
/// The file holds one time.
constexpr kx::json_bound complex_stun_file_bound{64};
constexpr std::string_view regions_file_prefix = "+0+";
/// Longer would let one answer or file keep a list for good.
constexpr std::uint32_t max_refresh_hours = 7 * 24;
/// A list names some of the 36 regions that there can be, besides its few settings: room for each many times over.
constexpr kx::json_bound regions_answer_bound{1024};

std::int64_t to_seconds(system_clock::time_point time) {
    return std::chrono::duration_cast<seconds>(time.time_since_epoch()).count();
}

/// A region is the one character that its signalling host's name has after "p2p".
bool is_region(const Json::Value& region) {
    const std::string text = region.isString() ? region.asString() : "";
    return text.size() == 1 && std::isalnum(static_cast<unsigned char>(text[0])) != 0;
}

bool same_host_name(const std::string& one, const std::string& other) {
    return std::equal(one.begin(), one.end(), other.begin(), other.end(),
                      [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// Each region costs a connection, so a name is taken once, and host names do not tell "A" from "a".
std::vector<std::string> region_texts(const Json::Value& list) {
    std::vector<std::string> regions;
    if (!list.isArray()) return regions;
    for (const Json::Value& region : list) {
        if (!is_region(region)) continue;
        const std::string text = region.asString();
        const auto same = [&](const std::string& taken) { return same_host_name(taken, text); };
        if (std::none_of(regions.begin(), regions.end(), same)) regions.push_back(text);
    }
    return regions;
}

bool is_regions_name(std::string_view name) {
    return name.starts_with(regions_file_prefix) && cache_files::is_keyed_name(name.substr(regions_file_prefix.size()));
}

}  // namespace

complex_stun_cache& complex_stun_cache::instance() {
    static kx::immortal<complex_stun_cache> cache;
    return *cache;
}

// A time to come, from a file or from a clock that has since been set back, would hold complex punching back until
// then.
system_clock::time_point complex_stun_cache::time() const {
    const auto now = system_clock::now();
    const std::lock_guard lock(mutex_);
    return std::min(time_, now);
}

void complex_stun_cache::read_from_cache_file() {
    const std::string text = cache_files::read(complex_stun_file, complex_stun_file_limit).value_or("");
    const Json::Value stored = kx::parse_json(text, complex_stun_file_bound).value_or(Json::Value());
    const std::int64_t time = kx::json_reader(stored).int64("complex_stun_time");
    const bool representable = time >= 0 && time < to_seconds(system_clock::time_point::max());

    const std::lock_guard lock(mutex_);
    time_ = system_clock::time_point(seconds(representable ? time : 0));
}

void complex_stun_cache::write_to_cache_file() {
    const std::lock_guard lock(mutex_);
    time_ = system_clock::now();
    Json::Value stored;
    stored["complex_stun_time"] = to_seconds(time_);
    cache_files::write(complex_stun_file, kx::styled_json(stored));
}

regions_cache& regions_cache::instance() {
    static kx::immortal<regions_cache> cache;
    return *cache;
}

void regions_cache::init_cache(const std::string& router, std::string_view text, bool from_file) {
    Json::Value answer = kx::parse_json(text, regions_answer_bound).value_or(Json::Value());
    kx::json_reader reader(answer);
    if (!reader.has("refresh_hours") || !reader.has("regions")) return;
    const std::int64_t now = to_seconds(system_clock::now());
    // A time to come would keep the list for as long.
    const entry parsed{reader.has("zero_id_regions_time") ? std::min(reader.int64("zero_id_regions_time"), now) : now,
                       std::chrono::hours(std::min(reader.uint32("refresh_hours"), max_refresh_hours)),
                       region_texts(reader.value("regions"))};
    if (!reader.ok()) return;

    if (parsed.refresh.count() != 0 && !parsed.regions.empty()) {
        const std::lock_guard lock(mutex_);
        entries_.insert_or_assign(router, parsed);
    }
    if (from_file) return;
    answer["zero_id_regions_time"] = parsed.time;
    cache_files::write(std::string(regions_file_prefix) + cache_files::name_for(router), kx::styled_json(answer));
}

region_list regions_cache::get_regions(const std::string& router) const {
    const std::lock_guard lock(mutex_);
    const auto found = entries_.find(router);
    if (found == entries_.end()) return {{"m", "a", "x"}, true};
    const entry& known = found->second;
    return {known.regions, known.time < to_seconds(system_clock::now()) - seconds(known.refresh).count()};
}

void regions_cache::read_from_cache_file() {
    cache_files::read_each(is_regions_name, [this](const std::string& name, const std::string& text) {
        const std::string router = cache_files::key_of(name.substr(regions_file_prefix.size()));
        if (!router.empty()) init_cache(router, text, true);
    });
}

}  // namespace kx_p2p_v1
