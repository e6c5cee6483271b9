// How a tunnel ended, which decides what the application is shown.
#pragma once

namespace kx {

enum class tunnel_end {
    /// The device ended it after its last byte, and said so first: the application sees the end of the stream once it
    /// has every byte.
    orderly,
    /// It failed, or it was ended before the device had said that it was done: whatever the application is shown
    /// first, it is reset, so that it cannot take a stream cut short for a complete one.
    cut,
};

}  // namespace kx
