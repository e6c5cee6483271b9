#include "common/ptcp/linked_multiplexers.h"

namespace ptcp_test {
namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using CurrentMultiplexer = linked_multiplexers<current_mux>;

TEST_F(CurrentMultiplexer, OnlyAFirstSegmentWithDataOpensAStream) {
    device_.connected = false;
    device_.inject({.conv = 1});
    device_.inject({.conv = 2, .seq = 1, .payload = {1}});
    device_.inject({.conv = 3, .ack = 1, .payload = {1}});
    settle();
    EXPECT_THAT(device_.reports, IsEmpty());
    EXPECT_THAT(device_.sent, IsEmpty());

    const bytes first = encode({.conv = 4, .payload = {1}});
    const bytes second = encode({.conv = 4, .seq = 1, .payload = {2}});
    device_.mux->notify_packet(std::vector<kx_ptcp::byte_view>{first, second});
    settle();
    EXPECT_THAT(device_.reports[4], ElementsAre(ptcp_state::OPENED, ptcp_state::READABLE));
    EXPECT_THAT(device_.received[4], ElementsAre(1, 2));
}

TEST_F(CurrentMultiplexer, OneThatRefusesPeerStreamsResetsTheirFirstDataAndKeepsNothing) {
    const bytes reset_of_7{0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const std::pair<wire_segment, bytes> cases[] = {
        {{.payload = {1}}, reset_of_7},         {{.flags = resent, .payload = {1}}, reset_of_7},
        {{.flags = reset, .payload = {1}}, {}}, {{}, {}},
        {{.seq = 1, .payload = {1}}, {}},
    };
    device_.mux->refuse_peer_streams();
    device_.connected = false;
    for (const auto& [in, answer] : cases) {
        device_.sent.clear();
        device_.inject(in);
        EXPECT_EQ(device_.sent.empty() ? bytes{} : encode(device_.sent[0]), answer);
    }
    settle();
    EXPECT_THAT(device_.reports, IsEmpty());
    EXPECT_EQ(device_.mux->close_ptcp(7), -1) << "no stream was opened";
    EXPECT_EQ(device_.mux->new_ptcp(7), 7) << "its own streams open as before";
}

TEST_F(CurrentMultiplexer, RefusesATakenConvAndReadsThatMakeNoSense) {
    establish(1);
    std::uint8_t byte = 0;
    EXPECT_EQ(client_.mux->new_ptcp(1), -1);
    EXPECT_EQ(client_.mux->get_data(1, &byte, 1), -1) << "never reported readable";
    EXPECT_EQ(client_.mux->get_data(99, &byte, 0), -2);
    EXPECT_EQ(client_.send(1, {}), 1);
}

TEST_F(CurrentMultiplexer, ZeroCopyModeFinishesALongSendAndReportsWhenNothingIsLeft) {
    const bytes data = random_bytes(300'000);
    for (const std::uint32_t conv : {1U, 2U}) {
        link({.sd_limit = conv == 2, .zero_copy = true});
        establish(conv);
        int nodata_reports = 0;
        client_.mux->set_nodata_cb([&](std::uint32_t) { ++nodata_reports; });
        EXPECT_EQ(client_.send(conv, data), 0);
        EXPECT_TRUE(run_until([&] { return nodata_reports > 0; }));
        settle();
        EXPECT_TRUE(device_.received[conv] == data);
    }
}

}  // namespace
}  // namespace ptcp_test
