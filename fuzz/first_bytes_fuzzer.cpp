// The first bytes of an application's connection, however its reads fall.
#include "common/first_msg.h"
#include "harness.h"

void fuzz::run(byte_view input) {
    kx::byte_buffer received;
    std::string sent;
    std::string text;
    auto verdict = kx::first_msg::need_more;
    for_each_record(input, [&](std::uint8_t, byte_view bytes) {
        if (verdict != kx::first_msg::need_more) return;
        sent += kx::to_text(bytes);
        received.append(bytes);
        verdict = kx::parse_first_msg(received, text);
    });
    // Nothing but a whole control message is ever taken off the stream.
    require(sent.ends_with(kx::to_text(received.unread())));
    require(received.size() == sent.size() || (verdict == kx::first_msg::done && sent.starts_with("KXP2PMSG")));
}
