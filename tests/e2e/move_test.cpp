// A connection begins on a relay and moves to a punched path.
#include "e2e/paths.h"

namespace e2e {
namespace {

using testing::ElementsAre;

// The tests share one order: the connection opens on its relay while the punch answer is held, and
// the answer is released later. `overtake` stops halfway, leaving the test to thaw the relay or
// break it.
class moving : public library_test {
protected:
    moving() {
        bed.call([&] {
            service.relay_answer["work_heartbeat_timeout"] = 60000;  // A frozen relay is silent.
            service.signalling.hold(punch_url);
        });
    }

    void let_the_punch_succeed() { ON_BED(service.signalling.release(punch_url)); }
    void freeze_relay(bool frozen) { ON_BED(carrier->freeze_relay(frozen)); }

    // Maps and connects while the punch answer is held, so the connection can only begin on a
    // relay. `carrier` is the device's first tunnel, so this must be the test's first connection.
    connection open_on_relay() {
        device = mapped_session();
        auto link = open();
        carrier = ON_BED(far_end.tunnels().at(0));
        return link;
    }

    /// Leaves the move half done: the relay is frozen with the first part of `up` and of `down` in it, and the
    /// second parts have crossed on the stream.
    void overtake(connection& link) {
        freeze_relay(true);
        link.application.send(up.substr(0, part));
        link.service.send(down.substr(0, part));
        // The punch answer is released only when the first parts are committed to the relay;
        // otherwise some of those bytes could go by the stream and leave no gap.
        ASSERT_EVENTUALLY(carrier->unsent() >= part && link.application.sent_everything());
        let_the_punch_succeed();
        ASSERT_TRUE(device->wait_for_event(link.application.local_port(), 0));

        link.application.send(up.substr(part));
        link.service.send(down.substr(part));
        ASSERT_EVENTUALLY(stream().bytes_received() >= part && stream().bytes_acknowledged() >= part);
    }

    testbed::reliable_stream& stream() { return *far_end.udp_side().streams().at(0); }

    /// Small enough for the device's window.
    static constexpr std::size_t part = 40 * KiB;
    const std::string up = noise(2 * part, 1);
    const std::string down = noise(2 * part, 2);
    v1::device& far_end = add_device();
    std::unique_ptr<session> device;
    std::shared_ptr<v1::tunnel> carrier;
};

TEST_F(moving, under_load_in_both_directions_loses_and_reorders_nothing) {
    ON_BED(far_end.udp_side().impair(bad_link()));
    device = mapped_session();
    std::vector<connection> links;
    for (int i = 0; i < 4; ++i) links.push_back(open());

    std::atomic<int> rounds = 0;
    std::vector<std::future<void>> loads;
    for (auto& link : links) {
        loads.push_back(in_background([&] {
            const auto deadline = clock::now() + testbed::default_deadline;
            const auto moved = [&] { return device->kinds(link.application.local_port()).size() > 1; };
            // Each load sends rounds of 1 MiB until a second event shows the move. A failed round
            // leaves the lambda before `++rounds`, so `rounds` counts only finished ones.
            for (; !moved() && clock::now() < deadline; ++rounds) ASSERT_TRUE(link.carries(MiB));
            EXPECT_TRUE(link.carries(200 * KiB));
            EXPECT_THAT(device->kinds(link.application.local_port()), ElementsAre(1, 0));
        }));
    }
    // One finished round proves that bytes flow over a relay before the punch may succeed, so the
    // move comes under load.
    EXPECT_TRUE(testbed::wait_until([&] { return rounds > 0; }));
    let_the_punch_succeed();
    loads.clear();
    for (const auto& tunnel : ON_BED(far_end.tunnels())) EXPECT_FALSE(ON_BED(tunnel->on_relay()));
}

TEST_F(moving, bytes_that_overtake_the_relay_wait_their_turn) {
    auto link = open_on_relay();
    ASSERT_NO_FATAL_FAILURE(overtake(link));
    freeze_relay(false);
    EXPECT_TRUE(same_bytes(link.application.receive(down.size()), down));
    EXPECT_TRUE(same_bytes(link.service.receive(up.size()), up));
    EXPECT_TRUE(link.carries(MiB));

    // A message is a type byte, its length in four bytes with the low one first, and the text:
    // 0x17 is the 23 characters of this JSON, and 0x24 below the 36 of the other. The suffix `s`
    // keeps the zero bytes, at which a plain literal would end.
    EXPECT_THAT(messages(v1::type::change), ElementsAre("\x0c\x17\0\0\0{\n\t\"uuid\" : \"relay-1\"\n}"s));
    EXPECT_THAT(messages(v1::type::end), ElementsAre("\x0b\x24\0\0\0{\n\t\"conv\" : 1,\n\t\"uuid\" : \"punch-1\"\n}"s));
}

// The change request names the relay by its uuid, as long as a relay answer's may be here, while the relay kept in
// reserve is paired too.
TEST_F(moving, the_longest_uuid_names_the_relay_of_its_own_connection) {
    // The bed ends each answer's uuid with the answer's number.
    const std::size_t longest = 64 * KiB - 1;
    std::string form = "\0\n\x1b[2J"s;
    form.resize(longest, 'x');
    bed.call([&] { service.relay_answer["uuid"] = form; });
    auto link = open_on_relay();
    // Two relays are paired before the move, so a change request that named the wrong one would
    // show in its last digit.
    ASSERT_EVENTUALLY(messages(v1::type::relay_service).size() == 2);
    let_the_punch_succeed();
    ASSERT_TRUE(device->wait_for_event(link.application.local_port(), 0));
    EXPECT_TRUE(link.carries(KiB));

    std::string escaped = R"(\u0000\n\u001b[2J)";
    // The prefix is six characters before escaping, so 65535 - 6 = 65529 times `x` follow it, and
    // then the `1` that the bed put at the end of the first answer's uuid.
    escaped.append(longest - 6, 'x').append("1");
    const auto changes = messages(v1::type::change);
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_TRUE(same_bytes(changes[0], v1::message(v1::type::change, "{\n\t\"uuid\" : \"" + escaped + "\"\n}")));
}

TEST_F(moving, the_application_may_close_in_the_middle) {
    auto link = open_on_relay();
    ASSERT_NO_FATAL_FAILURE(overtake(link));
    link.application.close();
    freeze_relay(false);
    EXPECT_TRUE(same_bytes(link.service.receive_all(), up));
    EXPECT_EQ(link.service.how_it_ended(), ending::clean);
}

TEST_F(moving, the_device_may_close_in_the_middle) {
    auto link = open_on_relay();
    ASSERT_NO_FATAL_FAILURE(overtake(link));
    link.service.close();
    // The stream is gone before the relay thaws, so the connection has ended there while the first
    // part of `down` is still missing; that end must not cut the part off.
    ASSERT_EVENTUALLY(far_end.udp_side().streams().empty());
    freeze_relay(false);
    EXPECT_TRUE(same_bytes(link.application.receive_all(), down));
    EXPECT_EQ(link.application.how_it_ended(), ending::clean);
}

TEST_F(moving, either_side_may_close_before_the_device_has_agreed) {
    const std::string sent = noise(4 * MiB, 3);
    ON_BED(far_end.hold_changes(true));
    auto upload = open_on_relay();
    auto download = open();
    let_the_punch_succeed();
    ASSERT_EVENTUALLY(messages(v1::type::change).size() == 2);

    const auto send_and_close = [&](tcp_socket& writer, tcp_socket& reader) {
        // 4 MiB may be more than the buffers on the way hold, so the writer works in the
        // background while this thread reads.
        const auto writing = in_background([&] {
            writer.send(sent);
            writer.close();
        });
        EXPECT_TRUE(same_bytes(reader.receive_all(), sent));
        EXPECT_EQ(reader.how_it_ended(), ending::clean);
    };
    send_and_close(upload.application, upload.service);
    send_and_close(download.service, download.application);
    ASSERT_EVENTUALLY(far_end.udp_side().streams().empty());
}

TEST_F(moving, the_device_may_agree_after_the_application_has_closed) {
    shrink_kernel_buffers();
    ON_BED(far_end.hold_changes(true));
    auto link = open_on_relay();
    let_the_punch_succeed();
    ASSERT_EVENTUALLY(messages(v1::type::change).size() == 1);
    freeze_relay(true);
    const std::string sent = noise(800 * KiB, 3);
    ASSERT_EQ(link.application.send(sent), sent.size());
    // The application's socket has passed everything on before it closes, so the device's
    // agreement finds the application gone and the 800 KiB still to be delivered.
    ASSERT_TRUE(testbed::wait_until([&] { return link.application.sent_everything(); }));
    link.application.close();

    ON_BED(far_end.hold_changes(false));
    ASSERT_EVENTUALLY(carrier->unsent() == 0);
    freeze_relay(false);
    EXPECT_TRUE(same_bytes(link.service.receive_all(), sent));
    EXPECT_EQ(link.service.how_it_ended(), ending::clean);
}

TEST_F(moving, a_bad_message_among_those_that_waited_ends_the_connection_at_the_gap) {
    auto link = open_on_relay();
    ASSERT_NO_FATAL_FAILURE(overtake(link));
    // The bad message and the good one behind it follow the second part of `down`, so they too
    // wait for the relay. Once it thaws, `down` arrives whole, 80 KiB, and the text behind the bad
    // message does not.
    ON_BED(stream().write("\x07\0\0\0\0"s + v1::message(v1::type::data, "beyond the gap")));
    ASSERT_EVENTUALLY(stream().unsent() == 0);
    freeze_relay(false);
    EXPECT_TRUE(same_bytes(link.application.receive_all(), down));
    EXPECT_NE(link.application.how_it_ended(), ending::still_open);
}

TEST_F(moving, a_relay_that_dies_in_the_middle_ends_the_connection_without_the_later_bytes) {
    auto link = open_on_relay();
    ASSERT_NO_FATAL_FAILURE(overtake(link));
    ON_BED(carrier->write_raw("\x07\0\0\0\0"s));
    // The second part of `down` had already crossed on the stream, but the first is lost with the
    // relay. Nothing may be handed on past such a gap, so the application gets no byte at all.
    EXPECT_EQ(link.application.receive_all(), "");
    EXPECT_NE(link.application.how_it_ended(), ending::still_open);
    EXPECT_TRUE(open().carries(KiB));
}

}  // namespace
}  // namespace e2e
