// What every path of both generations owes the application: each byte, in order, within bounded memory, and the end
// of the stream only from the device.
#include "e2e/paths.h"
#include "e2e/process.h"

namespace e2e {
namespace {

class path_test : public library_test {
public:
    void map_port(const path& way) {
        init();
        far = way.connect(*this);
        if (far.mapped->map() != 0) throw std::runtime_error("start_port_mapping failed");
        EXPECT_EQ(far.mapped->status().first_kind, way.kind);
    }

    far_path far;
    /// A call that is still under way.
    std::future<int> call;
};

class byte_path : public path_test, public testing::WithParamInterface<path> {
protected:
    void map_port() { path_test::map_port(GetParam()); }
};

/// What an application may be shown: every byte and then the end, or what came before a reset.
testing::AssertionResult whole_or_reset(const tcp_socket& application, std::string_view received,
                                        std::string_view sent) {
    if (application.how_it_ended() == ending::reset && sent.starts_with(received)) return testing::AssertionSuccess();
    if (application.how_it_ended() == ending::clean) return same_bytes(received, sent) << " before a clean end";
    return testing::AssertionFailure() << "the connection did not end as it should";
}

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

TEST_P(byte_path, resets_the_connections_of_a_path_that_fails_mid_transfer) {
    // An earlier path then gives up after about 16 seconds of silence instead of a minute.
    ON_BED(earlier.punch_answer.heartbeat_interval = 2);
    map_port();
    auto bystander = open();
    auto victim = open();
    const std::string sent = noise(MiB, 1);
    ASSERT_EQ(victim.service.send(sent), sent.size());
    std::string received = victim.application.receive(64 * KiB);

    ON_BED(far.cut());
    // Bytes that will never be acknowledged, which a stream gives up on in time, whatever its path does.
    victim.application.send(noise(100 * KiB, 2));
    received += victim.application.receive_all();
    EXPECT_TRUE(sent.starts_with(received));
    EXPECT_EQ(victim.application.how_it_ended(), ending::reset);
    // A relay fails alone, whereas a silent device takes down every stream of its path.
    if (GetParam().shared()) {
        EXPECT_EQ(bystander.application.wait_for_end(), ending::reset);
    } else {
        EXPECT_TRUE(bystander.carries(KiB));
    }
}

/// The device's answers to connections whose application reads nothing for `pause`, and what each application got.
struct paused_answers {
    std::vector<std::string> sent;
    std::vector<std::string> received;
    std::vector<connection> links;
};

/// Answers larger than what the library holds back, by less than what the kernels' buffers hold, so that a relay may
/// finish its writing and let go while it is held back.
const std::vector<std::size_t> held_back_answers = {24 * MiB, 28 * MiB, 30 * MiB};

paused_answers answer_a_paused_reader(library_test& test, const far_path& far, const std::vector<std::size_t>& sizes,
                                      clock::duration pause) {
    test.bed.call(far.close_relays_hastily);
    paused_answers answers;
    answers.links.reserve(sizes.size());
    std::vector<std::future<void>> answering;
    for (const std::size_t size : sizes) {
        tcp_socket& service = answers.links.emplace_back(test.open()).service;
        answering.push_back(in_background([&service, sent = answers.sent.emplace_back(noise(size, size))] {
            service.send(sent);
            service.close();
        }));
    }
    std::this_thread::sleep_for(pause);
    for (connection& link : answers.links) answers.received.push_back(link.application.receive_all());
    return answers;
}

TEST_P(byte_path, gives_a_paused_reader_every_byte_or_a_reset) {
    // As on a busy link, where the buffers grow to megabytes.
    set_kernel_buffers(4 * MiB);
    map_port();
    std::vector<std::size_t> sizes = held_back_answers;
    sizes.push_back(8 * MiB);
    // Longer than both the wait on a reader that makes no progress and the time-out that a relay was given.
    const paused_answers answers = answer_a_paused_reader(*this, far, sizes, 8s);
    for (std::size_t i = 0; i < answers.links.size(); ++i) {
        EXPECT_TRUE(whole_or_reset(answers.links[i].application, answers.received[i], answers.sent[i]));
    }
}

TEST_P(byte_path, gives_a_reader_that_pauses_briefly_every_byte) {
    set_kernel_buffers(4 * MiB);
    // A relay that let go draws a reset from any heartbeat that reaches it before it has written its tail, and under a
    // sanitizer that takes longer than a quarter of a minute. A time-out of two minutes leaves no heartbeat due from
    // the hold to the end.
    ON_BED(service.relay_answer["work_heartbeat_timeout"] = 120000);
    map_port();
    const paused_answers answers = answer_a_paused_reader(*this, far, held_back_answers, 1s);
    for (std::size_t i = 0; i < answers.links.size(); ++i) {
        EXPECT_TRUE(same_bytes(answers.received[i], answers.sent[i]));
        EXPECT_EQ(answers.links[i].application.how_it_ended(), ending::clean);
    }
}

TEST_P(byte_path, gives_an_application_that_ends_its_sending_the_whole_answer_or_a_reset) {
    map_port();
    const std::string sent = noise(100 * KiB, 1);
    {
        SCOPED_TRACE("echo");
        auto link = open();
        const auto echoing = in_background([&service = link.service] {
            std::array<char, 16 * KiB> room{};
            for (std::size_t size = 0; (size = service.receive_some(room)) > 0;) service.send({room.data(), size});
            service.close();
        });
        link.application.send(sent);
        link.application.end_sending();
        const std::string answer = link.application.receive_all();
        EXPECT_TRUE(whole_or_reset(link.application, answer, sent));
    }
    {
        SCOPED_TRACE("upload");
        auto link = open();
        link.application.send(sent);
        link.application.end_sending();
        EXPECT_TRUE(same_bytes(link.service.receive_all(), sent));
        EXPECT_EQ(link.service.how_it_ended(), ending::clean);
        link.service.close();
        EXPECT_TRUE(whole_or_reset(link.application, link.application.receive_all(), ""));
    }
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
    // Its limit is one of memory, and a read buffer handed on with a quarter of it filled costs it whole.
    EXPECT_THAT(toward_application.get(), AllOf(Ge(16 * MiB / 4), Le(16 * MiB + held_elsewhere)));
}

// Pieces that each fill about a quarter of a read buffer, toward an application that reads nothing: what the library
// holds for it is bounded in memory, which is more than its bytes when buffers are handed on part full, and it still
// takes a good part of that in bytes.
TEST_P(byte_path, holds_no_more_memory_than_its_limit_for_an_application_that_reads_nothing) {
    constexpr std::size_t limit = 16 * MiB;
    // By the test bed between its reads and its writes, and by the library's messages beside their buffers: some
    // 2.5 MiB on a lossy link under a sanitizer.
    constexpr std::size_t held_elsewhere = 3 * MiB;
    shrink_kernel_buffers();
    map_port();
    auto link = open();
    ASSERT_TRUE(link.carries(KiB));
    const std::size_t before = heap_in_use();

    const std::string piece = noise(33 * KiB, 7);
    std::size_t taken = 0;
    // A pause after each piece lets each hop read it alone. The sending ends once the device is held back.
    for (std::size_t sent = 0; (sent = link.service.send(piece, 500ms)) == piece.size(); taken += sent) {
        std::this_thread::sleep_for(1ms);
    }
    const std::size_t held = heap_in_use() - before;
    std::cout << "Taken: " << taken / KiB << " KiB, held in the heap: " << held / KiB << " KiB\n";
    // A quarter of its limit, less what its messages cost besides their buffers.
    EXPECT_GE(taken, limit / 4 - MiB / 2);
    EXPECT_LT(held, limit + held_elsewhere);
}

TEST_P(byte_path, ends_at_once_when_stopped_with_bytes_under_way) {
    shrink_kernel_buffers();
    map_port();
    auto link = open();
    ASSERT_EQ(link.application.send(noise(MiB, 1)), MiB);
    ASSERT_EQ(link.service.send(noise(MiB, 2)), MiB);

    EXPECT_EQ(kx_p2p_agent_stop_port_mapping(far.mapped->handle(), nullptr), 0);
    EXPECT_TRUE(testbed::wait_until([] { return !listening(mapped_port); }));
    EXPECT_NE(link.application.wait_for_end(), ending::still_open);
}

TEST_P(byte_path, resets_its_connections_when_the_host_dies) {
    shrink_kernel_buffers();
    GetParam().add(*this);
    host_process host(files.path(), GetParam().id);
    ASSERT_TRUE(testbed::wait_until([] { return listening(mapped_port); }));
    auto link = open();
    const std::string sent = noise(4 * MiB, 1);
    auto streaming = in_background([&] { return link.service.send(sent, 5s); });
    const std::string received = link.application.receive(64 * KiB);

    host.kill();
    EXPECT_TRUE(sent.starts_with(received + link.application.receive_all()));
    EXPECT_EQ(link.application.how_it_ended(), ending::reset);
    streaming.wait();
}

INSTANTIATE_TEST_SUITE_P(, byte_path, testing::ValuesIn(all_paths()), testing::PrintToStringParamName());

/// A connection whose application has had every byte of an answer that has not ended, and waits for more.
connection answered(path_test& test) {
    connection link = test.open();
    const std::string answer = noise(64 * KiB, 1);
    link.service.send(answer);
    EXPECT_TRUE(same_bytes(link.application.receive(answer.size()), answer));
    return link;
}

/// Whatever is under way when the host makes `host_call` ends at once, and nothing shows an end of the stream.
ending at_once(path_test& test, const std::function<void(path_test&)>& host_call) {
    connection link = answered(test);
    const auto begin = clock::now();
    host_call(test);
    const ending end = link.application.wait_for_end();
    EXPECT_LT(clock::now() - begin, 3s);
    return end;
}

/// An application that ends its sending after `first` alone, before the tunnel has any data to carry.
ending ends_its_sending(const std::string& first) {
    auto application = tcp_socket::connect(mapped_port);
    application.send(first);
    application.end_sending();
    return application.wait_for_end();
}

/// An end of a connection that the device did not make.
struct other_end {
    std::string name;
    std::function<ending(path_test&)> make;
};

const std::vector<other_end> other_ends = {
    {"destroy",
     [](path_test& test) { return at_once(test, [](path_test& host) { EXPECT_EQ(host.far.mapped->destroy(), 0); }); }},
    {"uninit", [](path_test& test) { return at_once(test, [](path_test&) { kx_p2p_agent_uninit(nullptr); }); }},
    {"stop",
     [](path_test& test) {
         return at_once(test, [](path_test& host) {
             EXPECT_EQ(kx_p2p_agent_stop_port_mapping(host.far.mapped->handle(), nullptr), 0);
         });
     }},
    {"repeated_mapping",
     [](path_test& test) {
         return at_once(test, [](path_test& host) {
             host.call = in_background([&host] { return host.far.mapped->map(mapped_port + 1); });
         });
     }},
    {"sending_ended_at_once", [](path_test&) { return ends_its_sending(""); }},
    {"sending_ended_after_the_header", [](path_test&) { return ends_its_sending(first_header("[conn]")); }},
};

class ended_elsewhere : public path_test, public testing::WithParamInterface<std::tuple<path, other_end>> {};

TEST_P(ended_elsewhere, resets_the_application) {
    const auto& [way, end] = GetParam();
    map_port(way);
    EXPECT_EQ(end.make(*this), ending::reset);
}

INSTANTIATE_TEST_SUITE_P(, ended_elsewhere,
                         testing::Combine(testing::ValuesIn(all_paths()), testing::ValuesIn(other_ends)),
                         [](const testing::TestParamInfo<std::tuple<path, other_end>>& named) {
                             return std::get<0>(named.param).name + "_" + std::get<1>(named.param).name;
                         });

}  // namespace
}  // namespace e2e
