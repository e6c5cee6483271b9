#include "v1/session/credential.h"

#include <array>

#include <fmt/format.h>
#include <openssl/sha.h>

#include "common/build_settings.h"
#include "common/byte_buffer.h"

namespace kx_p2p_v1 {
namespace {

std::string salted_digest(const std::optional<std::string>& secret) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    if (!secret) return std::string(2 * digest.size(), '\0');
    const std::string salted = *secret + std::string(kx::build_settings::credential_salt());
    SHA256(kx::to_bytes(salted).data(), salted.size(), digest.data());
    return fmt::format("{:02x}", fmt::join(digest, ""));
}

}  // namespace

std::string make_credential(const std::optional<std::string>& user, const std::optional<std::string>& password) {
    return salted_digest(user) + salted_digest(password);
}

}  // namespace kx_p2p_v1
