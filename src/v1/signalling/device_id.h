#pragma once

#include <string>
#include <string_view>

namespace kx_p2p_v1 {

/// A zero id does not name its region: it is watched in every region until one of them reports the device.
inline bool is_zero_id(std::string_view did) {
    return did.size() > 2 && did[2] == '9';
}

/// Where a zero id is sought and where it was found, as the application is shown them: "[m, a, x]" and "a".
struct region_texts {
    std::string list;
    std::string current;
};

}  // namespace kx_p2p_v1
