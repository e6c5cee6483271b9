// The segments of the current generation's reliable streams, in every mode of the engine.
#include "multiplexer.h"
#include "v1/ptcp/ptcp_io.h"

void fuzz::run(byte_view input) {
    if (input.empty()) return;
    static stage host;
    const bool gated = (input[0] & 1U) != 0;
    const bool zero_copy = (input[0] & 2U) != 0;
    const auto streams = std::make_shared<kx_ptcp::ptcp_io>(host.context(), input[0] * 8, 0, gated, zero_copy, nullptr);
    const auto carry = [](auto&, const kx_ptcp::send_completion& done) {
        if (done) done(true);
    };
    streams->set_send_cb(carry);
    streams->set_batch_send_cb(carry);
    host.act([&] {
        streams->new_ptcp(1);
        streams->new_ptcp(2);
    });
    exercise(host, *streams, input.subspan(1), [&](std::uint32_t conv) { streams->close_ptcp(conv); });
}
