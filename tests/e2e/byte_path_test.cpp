// What every path of both generations owes the application: each byte, in order, within bounded memory.
#include "e2e/paths.h"

namespace e2e {
namespace {

class byte_path : public library_test, public testing::WithParamInterface<path> {
protected:
    void map_port() {
        init();
        mapped = GetParam().connect(*this);
        if (mapped->map() != 0) throw std::runtime_error("start_port_mapping failed");
        EXPECT_EQ(mapped->status().first_kind, GetParam().kind);
    }

    std::unique_ptr<session> mapped;
};

TEST_P(byte_path, carries_both_directions_at_once) {
    map_port();
    auto link = open();
    for (const std::size_t size : {std::size_t{1}, std::size_t{1376}, 60 * KiB, 8 * MiB}) {
        ASSERT_TRUE(link.carries(size));
    }
}

TEST_P(byte_path, keeps_many_connections_apart) {
    constexpr std::size_t count = 48;
    map_port();
    // All connect before the first is served, so that most have to wait for their path.
    std::vector<tcp_socket> applications;
    for (std::size_t i = 0; i < count; ++i) {
        applications.emplace_back(tcp_socket::connect(mapped_port)).send(std::string{'#', static_cast<char>(i)});
    }
    std::vector<std::future<testing::AssertionResult>> transfers;
    for (std::size_t i = 0; i < count; ++i) {
        auto accepted = device_service.accept();
        auto& application = applications.at(static_cast<std::size_t>(accepted.receive(2).at(1)));
        transfers.push_back(in_background([link = connection{std::move(application), std::move(accepted)}]() mutable {
            return link.carries(200 * KiB);
        }));
    }
    for (auto& transfer : transfers) EXPECT_TRUE(transfer.get());
}

TEST_P(byte_path, delivers_what_the_application_wrote_before_closing) {
    map_port();
    // The first two could still become a request line and a header when the close comes.
    for (const std::string& sent : {std::string("GE"), std::string("KXP2PM"), noise(1, 1), noise(4 * MiB, 2)}) {
        const auto writing = in_background([&] { tcp_socket::connect(mapped_port).send(sent); });
        auto accepted = device_service.accept();
        EXPECT_TRUE(same_bytes(accepted.receive_all(), sent));
        EXPECT_EQ(accepted.how_it_ended(), ending::clean);
    }
}

TEST_P(byte_path, delivers_the_tail_to_a_slow_device_that_talks_on_after_the_close) {
    shrink_kernel_buffers();
    map_port();
    auto link = open();
    // More than the far side holds, so that the tail is still in the library when the application closes.
    const std::string sent = noise(1280 * KiB, 1);
    ASSERT_EQ(link.application.send(sent), sent.size());
    ASSERT_TRUE(testbed::wait_until([&] { return link.application.sent_everything(); }));
    link.application.close();

    const auto talk = [&] {
        link.service.send("anybody there?");
        return true;
    };
    EXPECT_TRUE(same_bytes(link.service.receive_slowly(400 * KiB, talk), sent));
    EXPECT_EQ(link.service.how_it_ended(), ending::clean);
}

TEST_P(byte_path, delivers_the_tail_to_a_slow_application) {
    // With buffers this large, a slow reader's window opens only every six seconds.
    set_kernel_buffers(4 * MiB);
    map_port();
    auto link = open();
    const std::string sent = noise(12 * MiB, 1);
    ASSERT_EQ(link.service.send(sent), sent.size());
    ASSERT_TRUE(testbed::wait_until([&] { return link.service.sent_everything(); }));
    link.service.close();

    // Well past the three seconds for which an ended connection waits on a reader that makes no progress.
    const auto slow_until = clock::now() + 8s;
    std::string received = link.application.receive_slowly(50 * KiB, [&] { return clock::now() < slow_until; });
    received += link.application.receive_all();
    EXPECT_TRUE(same_bytes(received, sent));
    EXPECT_EQ(link.application.how_it_ended(), ending::clean);
}

TEST_P(byte_path, resets_an_application_that_stopped_reading_instead_of_feigning_the_end) {
    shrink_kernel_buffers();
    map_port();
    auto link = open();
    const std::string sent = noise(2 * MiB, 1);
    ASSERT_EQ(link.service.send(sent), sent.size());
    link.service.close();

    EXPECT_TRUE(link.application.wait_for_reset());
    EXPECT_TRUE(sent.starts_with(link.application.receive_all()));
    EXPECT_EQ(link.application.how_it_ended(), ending::reset);
}

/// Offers far more than may be held to a reader that reads nothing, for longer than any time limit on a silent peer,
/// and then lets it catch up. Returns how much had been taken by then.
std::size_t stall(tcp_socket& writer, tcp_socket& reader, std::size_t offered) {
    const std::string sent = noise(offered, offered);
    const std::size_t taken = writer.send(sent, 8s);
    reader.send("the other way is open");
    EXPECT_EQ(writer.receive(21), "the other way is open");

    const std::string_view whole = std::string_view(sent).substr(0, taken + MiB);
    const auto writing = in_background([&] { writer.send(whole.substr(taken)); });
    EXPECT_TRUE(same_bytes(reader.receive(whole.size()), whole));
    return taken;
}

TEST_P(byte_path, holds_a_fast_side_back_while_the_other_stalls) {
    constexpr std::size_t held_elsewhere = 3 * MiB;  // By the kernel and the test bed.
    shrink_kernel_buffers();
    map_port();
    auto upload = open();
    auto download = open();
    auto bystander = open();

    auto toward_device = in_background([&] { return stall(upload.application, upload.service, 8 * MiB); });
    auto toward_application = in_background([&] { return stall(download.service, download.application, 24 * MiB); });
    while (toward_device.wait_for(500ms) != std::future_status::ready) ASSERT_TRUE(bystander.carries(KiB));

    using testing::AllOf, testing::Ge, testing::Le;
    EXPECT_THAT(toward_device.get(), AllOf(Ge(MiB), Le(MiB + held_elsewhere)));
    EXPECT_THAT(toward_application.get(), AllOf(Ge(16 * MiB), Le(16 * MiB + held_elsewhere)));
}

TEST_P(byte_path, ends_at_once_when_stopped_with_bytes_under_way) {
    shrink_kernel_buffers();
    map_port();
    auto link = open();
    ASSERT_EQ(link.application.send(noise(MiB, 1)), MiB);
    ASSERT_EQ(link.service.send(noise(MiB, 2)), MiB);

    EXPECT_EQ(kx_p2p_agent_stop_port_mapping(mapped->handle(), nullptr), 0);
    EXPECT_TRUE(testbed::wait_until([] { return !listening(mapped_port); }));
    EXPECT_NE(link.application.wait_for_end(), ending::still_open);
}

INSTANTIATE_TEST_SUITE_P(, byte_path, testing::ValuesIn(all_paths()), testing::PrintToStringParamName());

}  // namespace
}  // namespace e2e
