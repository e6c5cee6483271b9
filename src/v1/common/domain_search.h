// The address lists of the signalling servers: fetched over HTTPS, handed out in turn, and kept across restarts.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "v1/common/session_https.h"

namespace kx_p2p_v1 {

/// The addresses in {"ip_list": [...], "port": n}; none when the text is not of that form.
std::vector<tcp::endpoint> parse_ip_list(std::string_view text);

/// The part of a key that logs show.
std::string_view short_domain(std::string_view key);

/// The list of one key, which is the URL that serves it.
class domain_search_impl : public std::enable_shared_from_this<domain_search_impl> {
public:
    explicit domain_search_impl(std::string key) : key_(std::move(key)) {}

    bool init_cache(std::string_view text, bool from_file);

    /// The next address in turn. A finished round, or a list that came from a file, starts a refresh.
    std::optional<tcp::endpoint> get_one();

    void disable();

private:
    bool adopt(std::string_view text, bool from_file);
    void start_conn();
    void handle_answer(const session_https* request, int code, const std::string& text);

    const std::string key_;
    std::mutex mutex_;
    bool enabled_ = true;
    std::vector<tcp::endpoint> endpoints_;
    std::size_t next_ = 0;
    bool from_cache_ = false;
    std::shared_ptr<session_https> refresh_;
    std::optional<std::chrono::steady_clock::time_point> last_request_;
};

class domain_search {
public:
    static domain_search& instance();

    void add_domain(const std::string& key);

    /// Whether `text` is a valid list for a key that has been added.
    bool init_cache(const std::string& key, std::string_view text, bool from_file);

    std::optional<tcp::endpoint> get_one(const std::string& key);

    /// The addresses that one connection is to try: none, the next one, or the next two in region 'c'.
    std::vector<tcp::endpoint> get_for_region(const std::string& key, char region);

    void read_from_cache_file();

    /// Ends every refresh and allows no new one.
    void disable();

private:
    std::shared_ptr<domain_search_impl> find(const std::string& key);

    std::mutex mutex_;
    std::map<std::string, std::shared_ptr<domain_search_impl>> entries_;
};

}  // namespace kx_p2p_v1
