#include "common/ptcp/linked_multiplexers.h"

namespace ptcp_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using EarlierMultiplexer = linked_multiplexers<earlier_mux>;

TEST_F(EarlierMultiplexer, AnswersDataForAnUnknownConvWithAReset) {
    const bytes reset_of_7{0, 0, 0, 7, 0, 0, 0, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::pair<wire_segment, bytes> cases[] = {
        {{}, {}},
        {{.payload = {1}}, reset_of_7},
        {{.ack = 1, .flags = control, .payload = {0, 3, 1, 0}}, reset_of_7},
        {{.flags = control, .payload = {0}}, reset_of_7},
        {{.conv = 0, .payload = {1}}, bytes(24)},
    };
    device_.connected = false;
    for (const auto& [in, answer] : cases) {
        device_.sent.clear();
        device_.inject(in);
        EXPECT_EQ(device_.sent.empty() ? bytes{} : encode(device_.sent[0]), answer);
    }
    EXPECT_EQ(device_.mux->close_ptcp(7), -1) << "no stream was opened";
}

TEST_F(EarlierMultiplexer, AGracefulCloseDeliversAPendingSendWhoseBufferIsGone) {
    establish(1);
    bytes buffer = random_bytes(300'000);
    ASSERT_EQ(client_.send(1, buffer), 0);
    EXPECT_EQ(client_.mux->close_ptcp(1), 0);
    std::fill(buffer.begin(), buffer.end(), 0);

    ASSERT_TRUE(run_until([&] { return device_.saw(1, ptcp_state::CLOSED); }));
    EXPECT_TRUE(device_.received[1] == random_bytes(300'000));
    EXPECT_THAT(client_.reports[1], ElementsAre(ptcp_state::CLOSED));
}

TEST_F(EarlierMultiplexer, AbortAndStopCutAGracefulCloseShort) {
    establish(1);
    establish(2);
    client_.connected = false;
    for (const std::uint32_t conv : {1U, 2U}) {
        client_.send(conv, {1});
        client_.mux->close_ptcp(conv);
    }
    EXPECT_EQ(client_.mux->abort_ptcp(1), 0);
    EXPECT_EQ(client_.sent.back().flags, reset);
    client_.mux->stop();
    settle();
    EXPECT_EQ(client_.sent.back().conv, 2U);
    EXPECT_EQ(client_.mux.use_count(), 1);
}

TEST_F(EarlierMultiplexer, ANewStreamSilentlyReplacesOneWithItsConv) {
    client_.connected = false;
    ASSERT_EQ(earlier_mux::open(*client_.mux, 5), 5);
    EXPECT_EQ(client_.mux->connect(5), -1);
    client_.sent.clear();
    EXPECT_EQ(client_.mux->new_ptcp(5), 5);
    settle();
    EXPECT_TRUE(io.stopped()) << "the replaced stream's timer is still waiting";
    EXPECT_THAT(client_.sent, IsEmpty());
    EXPECT_THAT(client_.reports, IsEmpty());
    EXPECT_EQ(client_.mux->connect(5), 0);
}

}  // namespace
}  // namespace ptcp_test
