// The first bytes of an application's connection, however its reads fall.
#include "common/first_msg.h"
#include "harness.h"

void fuzz::run(byte_view input) {
    kx::byte_buffer received;
    std::string sent;
    kx::first_text text;
    auto verdict = kx::first_msg::need_more;
    for_each_record(input, [&](std::uint8_t, byte_view bytes) {
        if (verdict != kx::first_msg::need_more) return;
        sent += kx::to_text(bytes);
        received.append(bytes);
        verdict = kx::parse_first_msg(received, text);
    });
    // Nothing but a control message is ever taken off the stream, and once it is done, all of it.
    require(sent.ends_with(kx::to_text(received.unread())));
    const std::size_t taken = sent.size() - received.size();
    if (taken == 0) return;
    require(sent.starts_with("KXP2PMSG") && sent.size() >= 12);
    std::size_t length = 0;
    for (int i = 11; i >= 8; --i) length = length << 8U | static_cast<std::uint8_t>(sent[static_cast<std::size_t>(i)]);
    require(taken <= 12 + length);
    require(verdict != kx::first_msg::done || taken == 12 + length);
}
