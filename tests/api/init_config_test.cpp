#include "api/init_config.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace kx::api {
namespace {

TEST(InitConfig, DerivesLogFilesAndTheCacheDirectoryFromTheLogPath) {
    struct sample {
        const char* json;
        std::string earlier_log;
        std::string cache;
    };
    const sample samples[] = {
        {nullptr, "", ""},
        {R"({"log_name": "C:/p2p/logs/agent.txt"})", "C:/p2p/logs/agent_v0.txt", "C:/p2p/logs/"},
        {R"({"log_name": "D:\\logs\\p2p.log"})", "D:\\logs\\p2p_v0.log", "D:\\logs\\"},
        {R"({"log_name": "a/b\\p2p.log"})", "a/b\\p2p_v0.log", "a/"},
        {R"({"log_name": "C:/my.dir/agent"})", "C:/my_v0.dir/agent", "C:/my.dir/"},
        {R"({"log_name": "logs/agent"})", "", ""},
        {R"({"log_name": "a.log"})", "a_v0.log", ""},
        {R"({"log_name": "", "log directory": "x/a.log", "log_directory": "y/b.log"})", "x/a_v0.log", "x/"},
        {R"({"log_directory": "y/b.log", "cache_directory": "z"})", "y/b_v0.log", "z"},
    };
    for (const sample& expected : samples) {
        SCOPED_TRACE(expected.json != nullptr ? expected.json : "null");
        const auto config = parse_init_config(expected.json);
        ASSERT_TRUE(config);
        EXPECT_EQ(config->earlier_log_file, expected.earlier_log);
        EXPECT_EQ(config->cache_directory, expected.cache);
    }
}

TEST(InitConfig, DefaultRoutersFillOnlyThePrefixesThatTheTableLacks) {
    using routers = std::map<std::string, std::string>;
    const std::pair<const char*, routers> samples[] = {
        {"{}", {{"qd", ""}, {"wv", ""}}},
        {R"({"kx iot router": "r0", "kx iot router v1": "{\"qd\": \"r1\"}"})", {{"qd", "r1"}, {"wv", "r0"}}},
        {R"({"kx iot router": "r0", "kx iot router v1": {"ab": "r2"}})", {{"ab", "r2"}, {"qd", "r0"}, {"wv", "r0"}}},
        {R"({"kx iot router": "r0", "kx iot router v1": "nonsense"})", {{"qd", "r0"}, {"wv", "r0"}}},
        {R"({"kx iot router v1": [1]})", {{"qd", ""}, {"wv", ""}}},
    };
    for (const auto& [json, expected] : samples) EXPECT_EQ(parse_init_config(json).value().routers, expected) << json;
}

TEST(InitConfig, ZeroKeepsTheDefault) {
    const auto numbers = [](const char* json) {
        const init_config config = parse_init_config(json).value();
        return std::vector<std::size_t>{config.max_fd_number, config.relay_mode_timeout_seconds, config.only_relay_mode,
                                        config.log_file_size_mb, config.log_file_number};
    };
    EXPECT_EQ(numbers(R"({"max_fd_number": 0, "relay_mode_timeout_seconds": 0, "only_relay_mode": 0,
                          "log_file_size": 0, "log_file_number": 0})"),
              (std::vector<std::size_t>{4294967295, 900, 0, 20, 3}));
    EXPECT_EQ(numbers(R"({"max_fd_number": 5, "relay_mode_timeout_seconds": 6, "only_relay_mode": true,
                          "log_file_size": 2047, "log_file_number": 8})"),
              (std::vector<std::size_t>{5, 6, 1, 2047, 8}));

    // Each rotation looks at every slot, so there are at most 200,000.
    const std::pair<const char*, std::size_t> file_numbers[] = {
        {"0", 3}, {"1", 1}, {"3", 3}, {"200000", 200000}, {"300000", 200000}, {"4294967295", 200000}};
    for (const auto& [given, taken] : file_numbers) {
        const std::string json = fmt::format(R"({{"log_file_number": {}}})", given);
        EXPECT_EQ(parse_init_config(json.c_str()).value().log_file_number, taken) << given;
    }
}

TEST(InitConfig, RefusesJsonOfTheWrongShape) {
    const std::string samples[] = {"",
                                   "not json",
                                   "[]",
                                   "7",
                                   R"({"log_name": {}})",
                                   R"({"max_fd_number": "many"})",
                                   R"({"max_fd_number": -1})",
                                   R"({"log_file_size": 2048})",
                                   R"({"log_file_size": -1})",
                                   R"({"kx iot router v1": {"qd": []}})",
                                   R"({"a": )" + std::string(5000, '[') + std::string(5000, ']') + "}"};
    for (const std::string& json : samples) EXPECT_FALSE(parse_init_config(json.c_str())) << json.substr(0, 40);
}

}  // namespace
}  // namespace kx::api
