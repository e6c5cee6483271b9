// The segments of the earlier generation's reliable streams.
#include "multiplexer.h"
#include "v0/ptcp/ptcp_io_v0.h"

void fuzz::run(byte_view input) {
    if (input.empty()) return;
    static stage host;
    const bool gated = (input[0] & 1U) != 0;
    const bool graceful = (input[0] & 2U) != 0;
    const auto carry = [](auto&, const kx_ptcp_v0::send_completion& done, bool) {
        if (done) done(true);
    };
    const auto streams = std::make_shared<kx_ptcp_v0::ptcp_io>(host.context(), input[0] * 8, carry, nullptr, gated, 0);
    host.act([&] {
        streams->connect(static_cast<std::uint32_t>(streams->new_ptcp(1)));
        streams->connect(static_cast<std::uint32_t>(streams->new_ptcp(2)));
    });
    exercise(host, *streams, input.subspan(1),
             [&](std::uint32_t conv) { graceful ? streams->close_ptcp(conv) : streams->abort_ptcp(conv); });
}
