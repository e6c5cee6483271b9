#include <gtest/gtest.h>

#include <algorithm>
#include <string_view>

#include "testbed/private_network.h"

int main(int argc, char** argv) {
    // The build lists the tests, also on a machine that allows no namespace.
    const bool only_listing = std::count(argv, argv + argc, std::string_view("--gtest_list_tests")) > 0;
    if (!only_listing) testbed::enter_private_network(argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
