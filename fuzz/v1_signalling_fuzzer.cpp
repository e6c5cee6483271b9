// The current generation's signalling frames, as a region with a call under way reads them.
#include "common/wire.h"
#include "harness.h"
#include "v1/signalling/id_status_table.h"
#include "v1/signalling/iot_info.h"

namespace {

using namespace kx_p2p_v1;

struct status_keeper final : iot_info::observer {
    void handle_push(const std::string& sub_three, const device_statuses& pushed, const device_statuses&) override {
        if (const auto change = table.handle_ids_status(pushed, sub_three)) status_json(change->all);
    }
    void handle_refusal(const std::string& /*sub_three*/) override {}

    id_status_table table;
};

/// Puts `body` behind a head that leads to the reading of a push, which chance would take long to find.
void append_push(byte_buffer& stream, byte_view body) {
    constexpr std::string_view head = R"({"msg":"/usr/sub_dev_state","act":"res","ret":"ok"})";
    kx::append_little<std::uint16_t>(stream, 0);
    kx::append_little<std::uint16_t>(stream, head.size());
    kx::append_little(stream, static_cast<std::uint32_t>(body.size()));
    stream.append(head);
    stream.append(body);
}

}  // namespace

void fuzz::run(byte_view input) {
    static stage host;
    status_keeper keeper;
    keeper.table.watch({"a", "wv9"}, {"wvm"});
    const auto region = std::make_shared<iot_info>(host.context(), "wvm", "router", keeper);
    int answers = 0;
    region->call({.seq = 1, .url = std::string(punch_url), .callback = [&](const call_response&) { ++answers; }});

    byte_buffer received;
    int result = 0;
    for_each_record(input, [&](std::uint8_t selector, byte_view bytes) {
        if (result != 0) return;
        selector % 2 == 0 ? received.append(bytes) : append_push(received, bytes);
        result =
            cut_iot_frames(received, [&](const iot_frame& frame) { return region->handle_session_iot_msg(frame); });
    });
    require(answers <= 2);
}
