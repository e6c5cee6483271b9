#include <atomic>

#include "e2e/library_test.h"
#include "e2e/process.h"

namespace e2e {
namespace {

class shutting_down : public library_test {
protected:
    void start() {
        threads_ = count_threads();
        sockets_ = count_sockets();
        init();
    }

    /// Leaves a connect call of a destroyed session behind once `in_flight` holds.
    void abandon_connect(const std::string& id, const std::function<bool()>& in_flight) {
        const session device(id);
        auto connecting = waiting_call([&] { return device.connect(); });
        EXPECT_TRUE(bed.wait_until(in_flight));
        EXPECT_EQ(device.destroy(), 0);
        EXPECT_EQ(connecting.get(), -23);
    }

    /// The limit lies well below the 15 seconds after which anything in flight would give up by itself.
    static void expect_prompt_uninit() {
        const auto begin = clock::now();
        EXPECT_EQ(kx_p2p_agent_uninit(nullptr), 0);
        EXPECT_LT(clock::now() - begin, 5s);
    }

    /// The bed closes its ends of the library's connections a moment after the library.
    void expect_nothing_left() {
        ASSERT_EVENTUALLY(count_threads() == threads_);
        ASSERT_EVENTUALLY(count_sockets() == sockets_);
    }

private:
    std::ptrdiff_t threads_ = 0;
    std::ptrdiff_t sockets_ = 0;
};

TEST_F(shutting_down, does_not_wait_for_silent_servers_or_reconnect_delays) {
    const tcp_server never_shakes_hands;
    bed.call([&] {
        bed.web().never_answer(address_list_url);
        bed.web().never_answer(region_list_url);
        bed.web().answer("p2pm.router.test/out", {500, ""});
        bed.web().answer("p2px.router.test/out", {200, R"({"ip_list": ["127.0.0.1"], "port": )" +
                                                           std::to_string(never_shakes_hands.endpoint().port()) + "}"});
    });
    start();
    const auto asked_for = [&](const std::string& url) {
        return [=, this] { return !bed.web().requests(url).empty(); };
    };
    abandon_connect(device_id, asked_for(address_list_url));
    abandon_connect(zero_id, asked_for(region_list_url));
    abandon_connect("wvx-silent", asked_for("p2px.router.test/out"));
    abandon_connect("wvm-retrying", asked_for("p2pm.router.test/out"));
    expect_prompt_uninit();
    expect_nothing_left();
}

TEST_F(shutting_down, does_not_wait_for_attempts_wake_ups_or_undelivered_bytes) {
    shrink_kernel_buffers();
    add_device({.id = "wva-relayed", .punch = false});
    add_device({.id = "wva-punched", .relay = false});
    add_device({.id = "wva-unreachable", .relay = false, .link = {.loss = 1}});
    set_presence("wva-asleep", v1::presence::sleeping);
    ON_BED(bed.web().never_answer(wake_up_url));
    start();
    {
        std::deque<session> sessions;
        std::vector<connection> links;
        for (const char* id : {"wva-relayed", "wva-punched"}) {
            const auto port = static_cast<std::uint16_t>(mapped_port + sessions.size());
            ASSERT_EQ(sessions.emplace_back(id).connect(), 0);
            ASSERT_EQ(sessions.back().map(port), 0);
            auto& link = links.emplace_back(open("", port));
            ASSERT_EQ(link.application.send(noise(1280 * KiB, 1)), 1280 * KiB);
            link.application.close();
        }
        std::vector<std::future<int>> mappings;
        for (const char* id : {"wva-unreachable", "wva-asleep"}) {
            const session& device = sessions.emplace_back(id);
            device.connect();
            mappings.push_back(waiting_call([&device] { return device.map(mapped_port + 2); }));
        }
        ASSERT_EVENTUALLY(!bed.web().requests(wake_up_url).empty());

        for (const session& device : sessions) EXPECT_EQ(device.destroy(), 0);
        for (auto& mapping : mappings) EXPECT_EQ(mapping.get(), -23);
        expect_prompt_uninit();
    }
    expect_nothing_left();
}

TEST_F(shutting_down, stops_the_sessions_that_the_application_left) {
    add_device();
    set_presence("wva-unreported", v1::presence::unreported);
    start();
    {
        const auto mapped = connected_session();
        ASSERT_EQ(mapped->map(), 0);
        auto link = open();
        const session waiting("wva-unreported");
        auto connecting = waiting_call([&] { return waiting.connect(); });
        auto checking = in_background([] { return kx_p2p_agent_check_device_online(R"({"id": "wva-unreported"})"); });
        ASSERT_EVENTUALLY(requests(subscription_url).size() == 3);

        expect_prompt_uninit();
        EXPECT_EQ(connecting.get(), -23);
        EXPECT_EQ(checking.get(), -23);
        EXPECT_FALSE(listening(mapped_port));
        EXPECT_NE(link.application.wait_for_end(), ending::still_open);
        EXPECT_EQ(mapped->connect(), -23);
        EXPECT_EQ(mapped->destroy(), 0);
        EXPECT_EQ(waiting.destroy(), 0);
    }
    expect_nothing_left();
}

TEST_F(shutting_down, stops_earlier_sessions_wherever_they_stand) {
    shrink_kernel_buffers();
    add_earlier_device({.id = "qda-relayed", .punch = false});
    add_earlier_device({.id = "qda-punched", .relay = false});
    add_earlier_device({.id = "qda-unreachable", .relay = false, .link = {.loss = 1}});
    set_presence("qda-unreported", v0::presence::unreported);
    const std::string silent_list = v0::service::route_list_url('b');
    ON_BED(bed.web().never_answer(silent_list));
    start();
    {
        std::deque<session> sessions;
        std::vector<connection> links;
        for (const char* id : {"qda-relayed", "qda-punched"}) {
            const auto port = static_cast<std::uint16_t>(mapped_port + sessions.size());
            ASSERT_EQ(sessions.emplace_back(earlier_generation, id).connect(), 0);
            ASSERT_EQ(sessions.back().map(port), 0);
            auto& link = links.emplace_back(open("", port));
            ASSERT_EQ(link.application.send(noise(1280 * KiB, 1)), 1280 * KiB);
            link.application.close();
        }
        std::vector<std::future<int>> calls;
        const session& unreachable = sessions.emplace_back(earlier_generation, "qda-unreachable");
        ASSERT_EQ(unreachable.connect(), 0);
        calls.push_back(waiting_call([&] { return unreachable.map(mapped_port + 2); }));
        for (const char* id : {"qda-unreported", "qdb-unrouted"}) {
            const session& device = sessions.emplace_back(earlier_generation, id);
            calls.push_back(waiting_call([&device] { return device.connect(R"(, "timeout": 600000)"); }));
        }
        // The second use of a "qd" id falls to the earlier generation.
        const char* const checked = R"({"id": "qda-checked"})";
        set_presence("qda-checked", v0::presence::unreported);
        EXPECT_EQ(kx_p2p_agent_check_device_online(checked), -22);
        calls.push_back(in_background([&] { return kx_p2p_agent_check_device_online(checked); }));
        EXPECT_TRUE(bed.wait_until(
            [&] { return earlier.signalling.subscribed("qda-checked") && !bed.web().requests(silent_list).empty(); }));

        expect_prompt_uninit();
        for (auto& call : calls) EXPECT_EQ(call.get(), -23);
        EXPECT_FALSE(listening(mapped_port));
        for (const session& device : sessions) EXPECT_EQ(device.destroy(), 0);
    }
    expect_nothing_left();
}

// The application may listen on the port again as soon as destroy has returned.
TEST_F(shutting_down, destroy_returns_once_the_port_and_its_connections_are_closed) {
    add_device({.punch = false});
    add_earlier_device({.punch = false});
    start();
    for (const bool is_earlier : {false, true}) {
        SCOPED_TRACE(is_earlier ? "earlier" : "current");
        const session device = is_earlier ? session(earlier_generation, earlier_id) : session(device_id);
        ASSERT_EQ(device.connect(), 0);
        ASSERT_EQ(device.map(), 0);
        const auto link = open();
        EXPECT_EQ(device.destroy(), 0);
        EXPECT_TRUE(may_listen(mapped_port));
        EXPECT_TRUE(link.application.peer_has_ended());
    }
    expect_prompt_uninit();
    expect_nothing_left();
}

TEST_F(shutting_down, destroy_may_race_with_any_call_on_the_same_handle) {
    add_device();
    add_earlier_device();
    start();
    for (int round = 0; round < 120; ++round) {
        const session device = round % 2 == 0 ? session(device_id) : session(earlier_generation, earlier_id);
        std::atomic<int> calls = 0;
        const auto until_destroyed = [&](std::function<int()> call) {
            return in_background([&calls, call] {
                for (int result = 0; result != -8; ++calls) {
                    result = call();
                    EXPECT_THAT(result, testing::AnyOf(0, -1, -6, -7, -8, -23, -52));
                }
            });
        };
        const auto connecting = until_destroyed([&] { return device.connect(); });
        const auto mapping = until_destroyed([&] { return device.map(); });
        const auto asking = until_destroyed([&] {
            kx_p2p_agent_status_info info{.size = sizeof info};
            return kx_p2p_agent_status(device.handle(), &info);
        });
        while (calls < round / 2) std::this_thread::yield();

        auto rival = in_background([&] { return device.destroy(); });
        const int own = device.destroy();
        EXPECT_THAT((std::array{own, rival.get()}), testing::UnorderedElementsAre(0, testing::AnyOf(-7, -8)));
    }
    expect_prompt_uninit();
    expect_nothing_left();
}

}  // namespace
}  // namespace e2e
