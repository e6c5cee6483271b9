/*
 * Runs sessions of both generations from several threads at once while the main thread disturbs
 * the simulated service, devices and relays on the bed's thread. Each round starts a transfer in
 * the background, waits a random time and tears the session down, so the stop and destroy calls
 * can land at different stages of connecting, mapping or sending. Completed transfers are counted
 * per generation in atomics, which decide when the rounds may end. Thread, descriptor and heap
 * figures taken before the suite are compared with those after it.
 */
#include <atomic>
#include <random>

#include "e2e/library_test.h"
#include "e2e/process.h"

namespace e2e {
namespace {

constexpr int application_threads = 6;
// A minimum: a thread goes on past it until each generation has `least_transfers`.
constexpr int rounds_per_thread = 30;
constexpr int least_transfers = 10;

// The prefix picks the generation and the suffix the paths: "-both" matches neither test in
// `add_devices`, so it leaves relay and punching on.
const std::array<std::string, 6> device_ids = {"wva-both", "wva-relayed", "wva-punched",
                                               "qda-both", "qda-relayed", "qda-punched"};

class churn : public library_test {
public:
    // Measured around the whole fixture, so that the bed's own threads, sockets and records have gone too.
    static void SetUpTestSuite() {
        // The thread sanitizer starts a thread of its own with the first of ours.
        std::thread([] {}).join();
        threads_ = count_threads();
        descriptors_ = count_descriptors();
        heap_ = heap_in_use();
    }

    static void TearDownTestSuite() {
        // OpenSSL keeps its algorithm tables until the process ends.
        constexpr std::size_t kept_by_dependencies = 1 * MiB;
        // Gives threads that are still ending time to go; when the deadline passes, the check
        // below fails instead of the loop hanging.
        const auto deadline = clock::now() + testbed::default_deadline;
        while (count_threads() > threads_ && clock::now() < deadline) std::this_thread::yield();
        EXPECT_LE(count_threads(), threads_);
        EXPECT_EQ(count_descriptors(), descriptors_);
        std::cout << "The heap has grown by " << heap_in_use() - heap_ << " bytes\n";
        EXPECT_LT(heap_in_use(), heap_ + kept_by_dependencies);
    }

protected:
    // Adds three devices to each generation, so that one `victim` index is valid in both lists.
    void add_devices() {
        const auto echo = bed.add_service(testbed::echo);
        for (const std::string& id : device_ids) {
            const bool relay = !id.ends_with("punched");
            const bool punch = !id.ends_with("relayed");
            if (id.starts_with("qd")) {
                earlier_devices_.push_back(
                    &add_earlier_device({.id = id, .service = echo, .relay = relay, .punch = punch}));
            } else {
                devices_.push_back(
                    &add_device({.id = id, .service = echo, .relay = relay, .punch = punch, .punch_delay = 20ms}));
            }
        }
    }

    /// On the bed's thread.
    void disturb(std::mt19937& random) {
        // Lossless three times in four, so a later draw can lift a total loss set earlier.
        const testbed::impairment link = {.loss = random() % 4 == 0 ? 1.0 : 0.0};
        const std::size_t victim = random() % devices_.size();
        // Ten of the sixteen values fall to the default, which changes a link; the other six cut
        // connections or send the bad header.
        switch (random() % 16) {
        case 0: service.signalling.drop_connections(); break;
        case 1:
        case 2:
            for (const auto& tunnel : devices_[victim]->tunnels()) tunnel->abort();
            break;
        case 3:
        case 4:
            for (const auto& relay : earlier.relay_servers.front().clients()) relay->abort();
            break;
        case 5:
            // An empty header, for which the client drops the connection. It stays away for up to eleven seconds.
            if (completed_[1] >= least_transfers) earlier.signalling.send_raw("\1\0\0"s);
            break;
        default: devices_[victim]->udp_side().impair(link); earlier_devices_[victim]->impair(link);
        }
    }

    /// Uses one session, and stops it wherever it stands after a random time.
    void use_session(std::mt19937& random, std::uint16_t port) {
        const std::string& id = device_ids.at(random() % device_ids.size());
        const bool is_earlier = id.starts_with("qd");
        const session device = is_earlier ? session(earlier_generation, id) : session(id);
        const std::string sent = noise(1 + random() % (400 * KiB), random());
        auto using_it = in_background([&] {
            if (device.connect() == 0 && device.map(port) == 0 && echoes(port, sent))
                ++completed_.at(is_earlier ? 1 : 0);
        });
        // Between 256 microseconds and about a second, doubling with each step: a remainder of 5
        // gives 1 << 13, or 8192. A transfer that ends sooner cuts the wait short.
        using_it.wait_for(std::chrono::microseconds(1 << (8 + random() % 13)));
        // The two stops are drawn independently, so about a quarter of the sessions go straight to
        // `destroy`.
        if (random() % 2 == 0) kx_p2p_agent_stop_port_mapping(device.handle(), nullptr);
        if (random() % 2 == 0) kx_p2p_agent_stop_connect(device.handle(), nullptr);
        EXPECT_EQ(device.destroy(), 0);
    }

    /// By generation, the current one first.
    std::array<std::atomic<int>, 2> completed_{};

private:
    // A cut-off echo is no failure, but what arrived must be right: if 600 of 1000 bytes return,
    // they are compared with the first 600 sent, and the result is false, so the transfer is not
    // counted.
    static bool echoes(std::uint16_t port, const std::string& sent) {
        std::optional<tcp_socket> application;
        try {
            application.emplace(tcp_socket::connect(port));
        } catch (const std::exception&) {
            return false;  // The mapping has been stopped already.
        }
        application->send(sent);
        const std::string received = application->receive(sent.size());
        EXPECT_TRUE(same_bytes(received, std::string_view(sent).substr(0, received.size())));
        return received.size() == sent.size();
    }

    std::vector<v1::device*> devices_;
    std::vector<v0::device*> earlier_devices_;
    static inline std::ptrdiff_t threads_ = 0;
    static inline std::ptrdiff_t descriptors_ = 0;
    static inline std::size_t heap_ = 0;
};

TEST_F(churn, every_call_returns_no_byte_is_wrong_and_nothing_is_left) {
    const auto seed = static_cast<std::uint32_t>(testing::UnitTest::GetInstance()->random_seed());
    std::cout << "The seed is --gtest_random_seed=" << seed << '\n';
    add_devices();
    init();
    std::vector<std::future<int>> applications;
    for (int index = 1; index <= application_threads; ++index) {
        applications.push_back(in_background([this, seed, index] {
            // One generator per thread, since `std::mt19937` must not be shared without locking;
            // the offset gives each its own sequence.
            std::mt19937 random(seed + static_cast<std::uint32_t>(index));
            // Chance decides how far a session gets, so the rounds go on until both generations have carried bytes.
            for (int round = 0;
                 round < rounds_per_thread || std::min(completed_[0].load(), completed_[1].load()) < least_transfers;
                 ++round) {
                // Each thread maps a port of its own, though several may use the same device at
                // once.
                use_session(random, static_cast<std::uint16_t>(mapped_port + index));
            }
            return 0;
        }));
    }
    std::mt19937 random(seed);
    // Disturbs until the last thread has returned, so uninit below runs with no session in use.
    for (const auto& application : applications) {
        while (!has_returned(application, 20ms)) ON_BED(disturb(random));
    }
    std::cout << completed_[0] << " and " << completed_[1] << " transfers were completed\n";
    EXPECT_EQ(kx_p2p_agent_uninit(nullptr), 0);
}

}  // namespace
}  // namespace e2e
