// What the test bed offers every program that runs in it, whichever user it runs as.
#include <fmt/format.h>
#include <gmock/gmock.h>

#include "other_users.h"
#include "testbed/private_network.h"

namespace e2e {
namespace {

TEST(test_bed, resolves_its_names_for_a_program_of_another_user) {
    constexpr uid_t other_user = 65534;
    if (const std::string reason = cannot_act_as({other_user}); !reason.empty()) GTEST_SKIP() << reason;
    testbed::add_host("another-user.test", "127.0.0.9");
    EXPECT_NO_THROW(testbed::run_command(
        fmt::format("setpriv --reuid={0} --regid={0} --clear-groups getent hosts another-user.test | grep -q 127.0.0.9",
                    other_user)));
}

}  // namespace
}  // namespace e2e
