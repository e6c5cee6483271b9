#include "v1/common/cache_files.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "common/byte_buffer.h"
#include "common/global_config.h"
#include "common/log.h"
#include "common/own_files.h"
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

std::uint32_t random_number() {
    std::uint32_t number = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&number), sizeof number);
    return number;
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
        std::error_code unknown;
        const std::u8string name = entry->path().filename().u8string();
        if (!entry->is_directory(unknown)) names.emplace_back(name.begin(), name.end());
    }
    return names;
}

std::optional<std::string> read(const std::string& name, std::size_t size_limit) {
    if (directory().empty()) return std::nullopt;
    const kx::platform::opened_file opened = kx::open_or_skip(path_of(name), kx::platform::file_use::read);
    std::string text(size_limit, '\0');
    text.resize(opened.file.read(text));
    if (text.empty() || text.size() == size_limit) return std::nullopt;
    return text;
}

// A reader, in this process or another, finds the old file or the new one, and never a part of either.
bool write(const std::string& name, std::string_view text) {
    if (directory().empty()) return false;
    if (text.size() >= read_limit) {
        KX_LOG_WARN("<cache_files>, write_skipped, size:{}, name:{}", text.size(), name);
        return false;
    }
    const fs::path named = path_of(name);
    // What may not be read is not replaced either: that name is another user's.
    if (!kx::open_or_skip(named, kx::platform::file_use::read).refusal.empty()) return false;
    // A link that may be followed stays, and what it leads to is replaced.
    std::error_code failed;
    const bool link = fs::is_symlink(fs::symlink_status(named, failed));
    const fs::path path = link ? named.parent_path() / fs::read_symlink(named, failed) : named;
    if (link && failed) return false;
    // The leading dot keeps the new file from being taken for a cache while it is written.
    const fs::path fresh =
        path.parent_path() / fmt::format(".{}.{}.{:08x}", name, kx::platform::process_id(), random_number());
    const bool written = kx::open_or_skip(fresh, kx::platform::file_use::create).file.write(text);
    std::error_code ignored;
    if (written && kx::platform::replace_file(fresh, path)) return true;
    fs::remove(fresh, ignored);
    return false;
}

}  // namespace kx_p2p_v1::cache_files
