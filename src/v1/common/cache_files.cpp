#include "v1/common/cache_files.h"

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <openssl/evp.h>

#include "common/byte_buffer.h"
#include "common/global_config.h"
#include "platform/platform.h"

namespace kx_p2p_v1::cache_files {
namespace {

namespace fs = std::filesystem;

const std::string& directory() {
    return global_config::instance().cache_directory;
}

fs::path path_of(const std::string& name) {
    return kx::platform::file_path(directory() + "/") += kx::platform::file_path(name);
}

}  // namespace

std::string name_for(std::string_view key) {
    std::vector<unsigned char> digits((key.size() + 2) / 3 * 4 + 1);
    const int count = EVP_EncodeBlock(digits.data(), kx::to_bytes(key).data(), static_cast<int>(key.size()));
    std::string name(digits.begin(), digits.begin() + count);
    std::replace(name.begin(), name.end(), '+', '-');
    std::replace(name.begin(), name.end(), '/', '_');
    return name + ".txt";
}

std::string key_of(std::string_view name) {
    constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/-_";
    if (name.find('.') == std::string_view::npos) return {};

    std::string digits(name.substr(0, name.find_first_not_of(alphabet)));
    std::replace(digits.begin(), digits.end(), '-', '+');
    std::replace(digits.begin(), digits.end(), '_', '/');
    const auto key_size = static_cast<std::ptrdiff_t>(digits.size() * 3 / 4);
    digits.resize((digits.size() + 3) / 4 * 4, 'A');

    std::vector<unsigned char> bytes(digits.size());
    EVP_DecodeBlock(bytes.data(), kx::to_bytes(digits).data(), static_cast<int>(digits.size()));
    return {bytes.begin(), bytes.begin() + key_size};
}

std::vector<std::string> list() {
    std::vector<std::string> names;
    if (directory().empty()) return names;
    std::error_code error;
    for (fs::directory_iterator entry(path_of(""), error); !error && entry != fs::directory_iterator();
         entry.increment(error)) {
        // Regular files only: opening a pipe that happens to lie here would block init.
        std::error_code unknown;
        const std::u8string name = entry->path().filename().u8string();
        if (entry->is_regular_file(unknown)) names.emplace_back(name.begin(), name.end());
    }
    return names;
}

std::optional<std::string> read(const std::string& name, std::size_t size_limit) {
    if (directory().empty()) return std::nullopt;
    std::ifstream file(path_of(name), std::ios::binary);
    std::string text(size_limit, '\0');
    file.read(text.data(), static_cast<std::streamsize>(size_limit));
    text.resize(static_cast<std::size_t>(file.gcount()));
    if (text.empty() || text.size() == size_limit) return std::nullopt;
    return text;
}

bool write(const std::string& name, std::string_view text) {
    if (directory().empty()) return false;
    std::error_code ignored;
    fs::remove(path_of(name), ignored);
    std::ofstream file(path_of(name), std::ios::binary);
    return static_cast<bool>(file << text);
}

}  // namespace kx_p2p_v1::cache_files
