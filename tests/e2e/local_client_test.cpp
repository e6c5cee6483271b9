// What another local process can do to the mapped port. The host runs in a process of its own, so that its memory and
// its descriptors can be measured and limited.
#include <filesystem>
#include <optional>

#include "e2e/paths.h"
#include "e2e/process.h"

namespace e2e {
namespace {

using testing::HasSubstr;
using testing::Not;

class local_client : public library_test, public testing::WithParamInterface<path> {
protected:
    void SetUp() override {
        library_test::SetUp();
        GetParam().add(*this);
        host.emplace(files.path(), GetParam().id);
        ASSERT_TRUE(testbed::wait_until([] { return listening(mapped_port); }));
    }

    bool earlier() const { return GetParam().id == earlier_id; }
    /// The log of the generation under test, whole once the host has finished.
    std::string log_name(const char* rotation = "") const {
        return fmt::format("p2p_v{}{}.log", earlier() ? 0 : 1, rotation);
    }

    std::optional<host_process> host;
};

TEST_P(local_client, has_its_text_logged_only_in_part_and_held_once) {
    // Records as the log writes them, a window title and a cleared screen, then enough to fill the log many times.
    const std::string forged = "\r\n[2026-12-30 01:00:00.000] [important 1 1] [info ] forged\x1b]0;owned\x07\x1b[2J\n";
    std::string text = "[stream]" + forged;
    text.resize(0xfffffe, 'x');
    const std::string header = first_header(text);
    text = {};

    host->forget_peak();
    ASSERT_TRUE(open().carries(MiB));
    const std::size_t plain_peak = host->peak_memory();
    host->forget_peak();
    ASSERT_TRUE(open(header).carries(MiB));
    const std::size_t announced_peak = host->peak_memory();
    std::cout << "The host's peak: " << plain_peak / KiB << " KiB with a plain connection, " << announced_peak / KiB
              << " KiB with a header of " << header.size() / KiB << " KiB\n";
    if (!host_process::memory_is_shadowed()) {
        EXPECT_LT(announced_peak, plain_peak + header.size() + 4 * MiB);
    }

    ASSERT_TRUE(host->finish());
    EXPECT_FALSE(std::filesystem::exists(files.path(log_name(".1")))) << "the log has rolled over";
    const std::string log = files.read(log_name());
    EXPECT_LT(log.size(), MiB);
    EXPECT_THAT(log, HasSubstr("[stream]\\x0d\\x0a[2026-12-30 01:00:00.000] [important 1 1] [info ] "
                               "forged\\x1b]0;owned\\x07\\x1b[2J\\x0axxx"));
    EXPECT_THAT(log, Not(HasSubstr("\n[2026-12-30 01:00:00.000]")));
    EXPECT_EQ(log.find_first_of("\x1b\x07"), std::string::npos);
    if (!earlier()) {
        EXPECT_THAT(log, HasSubstr("<kx_p2p_agent_init"));
        EXPECT_THAT(log, HasSubstr("xxx...(16777214 bytes)], user call connect, is_conn:false, is_stream:true"));
    }
}

INSTANTIATE_TEST_SUITE_P(, local_client, testing::ValuesIn([] {
                             std::vector<path> punched;
                             for (const path& way : all_paths()) {
                                 if (way.name == "current_punched" || way.name == "earlier_punched") {
                                     punched.push_back(way);
                                 }
                             }
                             return punched;
                         }()),
                         testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
