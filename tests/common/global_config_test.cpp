/*
 * Replays short scripts of session creations and service reports against a configuration, and
 * compares the sequence of versions chosen, '1' for v1 and '0' for the other.
 */
#include "common/global_config.h"

#include <gtest/gtest.h>

namespace kx_p2p_v1 {
namespace {

// In a script, 'c' creates a session; '+' and '-' are the earlier service's online and offline reports.
TEST(GenerationChoice, OnlyQdIdsAlternateUntilTheySettle) {
    struct story {
        std::string did;
        std::string script;
        std::string generations;
    };
    // In "cc+cc" the choices alternate 1, 0 and then stay at 0 once settled. In "c+c-cc" the '-'
    // lets them alternate again.
    const story stories[] = {
        {"qdm123", "cccc", "1010"},  {"wvm123", "cc+c", "111"},    {"q", "cc", "11"},       {"QDm123", "cc", "11"},
        {"qdm123", "cc+cc", "1000"}, {"qdm123", "c+c-cc", "1010"}, {"qdm123", "c-c", "10"},
    };
    for (const story& told : stories) {
        // Several stories share an id, so each needs a configuration without history.
        global_config config;
        std::string generations;
        for (const char step : told.script) {
            if (step == '+') config.settle_on_earlier_version(told.did);
            if (step == '-') config.unsettle_version(told.did);
            if (step != 'c') continue;
            const generation_choice choice = config.choose_version(told.did);
            // An alternating choice is handed back before the next one is asked for.
            if (choice.alternating) config.set_last_version(told.did, choice.is_v1);
            generations += choice.is_v1 ? '1' : '0';
        }
        EXPECT_EQ(generations, told.generations) << told.did << ' ' << told.script;
    }
}

}  // namespace
}  // namespace kx_p2p_v1
