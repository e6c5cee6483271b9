#include "v1/tunnel/attempt_config.h"

#include <algorithm>

#include "common/log.h"

namespace kx_p2p_v1 {
namespace {

/// A service names a few servers. Each costs a connection or a socket, so a longer list is cut.
constexpr std::size_t max_servers = 32;
/// Besides its few settings an answer lists servers, addresses and intervals, of which a path uses some dozens. Room
/// for ten thousand entries keeps whole even an answer that repeats or skips many.
constexpr kx::json_bound answer_bound{65536};

bool is_listed(const std::vector<server_info>& servers, const server_info& server) {
    return std::any_of(servers.begin(), servers.end(), [&server](const server_info& listed) {
        return listed.ip == server.ip && listed.port == server.port;
    });
}

}  // namespace

std::optional<Json::Value> parse_attempt_answer(std::string_view body) {
    return kx::parse_json(body, answer_bound);
}

bool attempt_config::within(const std::string& desc, std::string_view step, std::string_view key,
                            const kx::outside_text& text, std::size_t longest) {
    if (text.value().size() <= longest) return true;
    KX_LOG_TO(log, error, "sdk-net ", desc, "{}, {}_longer_than_{}", step, key, longest);
    return false;
}

bool attempt_config::read_common(const std::string& desc, std::string_view step, kx::json_reader& answer,
                                 bool with_delays) {
    if (!answer.has("server_list")) {
        KX_LOG_TO(log, error, "sdk-net ", desc, "{}, but_had_no_server_list_object", step);
        return false;
    }
    for (const Json::Value& element : answer.value("server_list")) {
        if (element.isNull()) continue;
        kx::json_reader entry(element);
        server_info server{kx::outside_text(entry.text("ip")), static_cast<std::uint16_t>(entry.low32("port"))};
        if (with_delays) server.time = read_delay(entry, "time");
        if (!entry.ok()) return false;
        if (server.ip.empty() || server.port == 0 || is_listed(server_list, server)) continue;
        if (server_list.size() == max_servers) {
            KX_LOG_TO(log, warn, "sdk-net ", desc, "{}, server_list_cut_to_{}", step, max_servers);
            break;
        }
        server_list.push_back(std::move(server));
    }
    if (server_list.empty()) {
        KX_LOG_TO(log, error, "sdk-net ", desc, "{}, but_server_list_is_empty", step);
        return false;
    }
    create_time = read_delay(answer, "create_time", default_create_time);
    report_log = answer.boolean("report_log");
    uuid = kx::outside_text(answer.text("uuid"));
    random = answer.uint64("random");
    return true;
}

}  // namespace kx_p2p_v1
