#include "v1/signalling/iot_frame.h"

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "common/error_code.h"
#include "common/json.h"
#include "common/wire.h"

namespace kx_p2p_v1 {
namespace {

constexpr std::size_t header_size = 8;
constexpr std::uint64_t frame_size_limit = 0x1000000;
/// A head names a url, a request kind, a result, a device and the hops of a call; a sound service's few more keys fit
/// many times over.
constexpr kx::json_bound head_bound{256};
/// A push tells of the devices that the connection watches, three members each, beside which a service may add members
/// of its own that a reader passes over: times, versions and addresses, whose colons and commas count too. Two dozen
/// such members fit in each device's share.
constexpr std::size_t values_per_device = 64;
/// Whatever the number watched, a push may hold as many values as an answer: room for thousands of devices that say
/// more than they must, and for devices that were not asked for. The densest text that passes costs the tree some
/// 6 MiB, and a denser one is refused for the price of counting it.
constexpr std::size_t least_push_values = 65536;

net_msg make_frame(std::string_view head, std::string_view body) {
    net_msg frame;
    kx::append_little<std::uint16_t>(frame.buffer, 0);
    kx::append_little(frame.buffer, static_cast<std::uint16_t>(head.size()));
    kx::append_little(frame.buffer, static_cast<std::uint32_t>(body.size()));
    frame.buffer.append(head);
    frame.buffer.append(body);
    return frame;
}

}  // namespace

net_msg call_param::packer_msg() const {
    Json::Value head;
    head["act"] = type;
    head["msg"] = url;
    if (seq != 0) head["via"].append(static_cast<Json::UInt>(seq));
    if (!did.empty()) head["did"] = did;

    // A head that its length field cannot hold would put the whole connection out of step; the call times out instead.
    const std::string text = kx::styled_json(head);
    if (text.size() > std::numeric_limits<std::uint16_t>::max()) return {};
    net_msg frame = make_frame(text, body);
    frame.description = fmt::format("seq_{}", seq);
    return frame;
}

net_msg iot_heart_beat() {
    return make_frame({}, {});
}

int cut_iot_frames(byte_buffer& received, const std::function<int(const iot_frame&)>& handle) {
    while (received.size() >= header_size) {
        kx::wire_reader reader(received.unread());
        reader.little<std::uint16_t>();
        const std::size_t head_size = reader.little<std::uint16_t>();
        const std::uint32_t body_size = reader.little<std::uint32_t>();
        const std::uint64_t total = std::uint64_t{header_size} + head_size + body_size;
        if (total >= frame_size_limit) return kx_p2p_body_size_bigger_than_16m;

        const iot_frame frame{kx::to_text(reader.take(head_size)), kx::to_text(reader.take(body_size))};
        if (!reader.ok()) break;
        if (const int result = handle(frame); result != 0) return result;
        received.consume(static_cast<std::size_t>(total));
    }
    return kx_p2p_success;
}

std::optional<iot_head> parse_iot_head(std::string_view text) {
    const auto object = kx::parse_json_object(text, head_bound);
    if (!object) return std::nullopt;
    kx::json_reader reader(*object);
    iot_head head{kx::outside_text(reader.text("msg")), kx::outside_text(reader.text("act")),
                  kx::outside_text(reader.text("ret"))};
    if (const Json::Value& via = reader.value("via"); via.isArray() && !via.empty()) {
        head.seq = static_cast<int>(reader.low32_of(via[via.size() - 1]));
    }
    if (!reader.ok()) return std::nullopt;
    return head;
}

push_body parse_device_statuses(std::string_view body, const device_statuses& watched, device_statuses& statuses) {
    const auto devices = kx::parse_json(body, {std::max(least_push_values, values_per_device * watched.size())});
    if (!devices || !devices->isArray()) return push_body::unreadable;
    for (const Json::Value& device : *devices) {
        kx::json_reader reader(device);
        std::string did = reader.text("did");
        const bool online = reader.low32("online") == 1;
        const bool asleep = reader.boolean("sleep_online");
        if (!reader.ok()) return push_body::malformed;
        // Passed over before it is kept, since a push may name many more devices, and at length.
        if (!watched.contains(did)) continue;
        statuses.emplace(std::move(did), online ? kx_p2p_success : asleep ? kx_p2p_id_sleep_online : kx_p2p_id_offline);
    }
    return push_body::valid;
}

}  // namespace kx_p2p_v1
