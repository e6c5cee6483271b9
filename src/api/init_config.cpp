#include "api/init_config.h"

#include <algorithm>

#include "common/json.h"

namespace kx::api {
namespace {

/// Keeps the size in bytes below 2^31.
constexpr std::uint32_t largest_log_file_mb = 2047;
/// Each rotation looks at every slot, so more are taken as this many.
constexpr std::uint32_t most_log_files = 200'000;

std::string directory_of(const std::string& path) {
    std::size_t separator = path.rfind('/');
    if (separator == std::string::npos) separator = path.rfind('\\');
    return separator == std::string::npos ? "" : path.substr(0, separator + 1);
}

/// The system ends a name at a NUL, and would so take another file.
bool names_one_file(const std::string& path) {
    return path.find('\0') == std::string::npos;
}

void read_paths(json_reader& reader, init_config& config) {
    std::string log_path;
    for (const char* key : {"log_name", "log directory", "log_directory"}) {
        if (log_path.empty()) log_path = reader.text(key);
    }
    config.cache_directory = reader.text("cache_directory");

    const std::size_t dot = log_path.rfind('.');
    if (dot == std::string::npos) return;
    config.earlier_log_file = std::string(log_path).insert(dot, "_v0");
    config.current_log_file = std::string(log_path).insert(dot, "_v1");
    if (config.cache_directory.empty()) config.cache_directory = directory_of(log_path);
}

bool read_routers(json_reader& reader, init_config& config) {
    Json::Value table = reader.value("kx iot router v1");
    if (table.isString()) table = parse_json(table.asString(), application_text).value_or(Json::Value());
    if (table.isObject()) {
        json_reader routers(table);
        for (const std::string& prefix : table.getMemberNames()) config.routers.emplace(prefix, routers.text(prefix));
        if (!routers.ok()) return false;
    }
    for (const char* prefix : {"wv", "qd"}) config.routers.emplace(prefix, reader.text("kx iot router"));
    return true;
}

template <class Setting>
void unless_zero(Setting& setting, std::uint32_t value) {
    if (value != 0) setting = value;
}

}  // namespace

std::optional<init_config> parse_init_config(const char* json) {
    const auto root = parse_json_object(json != nullptr ? json : "{}", application_text);
    if (!root) return std::nullopt;
    json_reader reader(*root);

    init_config config;
    read_paths(reader, config);
    if (const std::string level = reader.text("log_level"); !level.empty()) config.log_level = level;
    unless_zero(config.log_file_size_mb, reader.uint32("log_file_size"));
    unless_zero(config.log_file_number, std::min(reader.uint32("log_file_number"), most_log_files));
    unless_zero(config.max_fd_number, reader.uint32("max_fd_number"));
    unless_zero(config.relay_mode_timeout_seconds, reader.uint32("relay_mode_timeout_seconds"));
    config.only_relay_mode = reader.uint32("only_relay_mode") != 0;

    if (!read_routers(reader, config) || !reader.ok() || config.log_file_size_mb > largest_log_file_mb ||
        !names_one_file(config.current_log_file) || !names_one_file(config.cache_directory)) {
        return std::nullopt;
    }
    return config;
}

}  // namespace kx::api
