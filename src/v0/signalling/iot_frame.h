#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "common/outside_text.h"
#include "v0/common/frame.h"

namespace kx_p2p {

/// What a signalling frame's header says.
struct iot_frame {
    /// The requester's number.
    std::uint32_t index = 0;
    kx::outside_text to;
    std::uint32_t type = 0;
    std::uint32_t length = 0;
};

/// Appends a frame; `index` is given for a request that expects an answer. Returns 0, -5 or -14.
int append_iot_frame(byte_buffer& out, const char* to, int type, const MessageLite* body = nullptr,
                     std::optional<std::uint32_t> index = {});

/// Cuts a signalling connection's bytes into frames.
class iot_frame_reader {
public:
    using handler = std::function<int(const iot_frame& head, kx::byte_view body)>;

    /// Consumes every complete frame. Returns 0, -12, -13, -15, or the first result of `handle` other than 0.
    int read(byte_buffer& received, const handler& handle);

private:
    int parse_header(kx::byte_view bytes);

    /// A body is awaited while its length is not 0.
    iot_frame head_;
};

}  // namespace kx_p2p
