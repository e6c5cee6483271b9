#pragma once

#include <optional>
#include <string>

namespace kx_p2p_v1 {

/// What a wake-up request proves the right to wake with: the salted SHA-256 digests of the user name and of the
/// password, 64 hexadecimal digits each. One that was not given leaves 64 zero bytes.
std::string make_credential(const std::optional<std::string>& user, const std::optional<std::string>& password);

}  // namespace kx_p2p_v1
