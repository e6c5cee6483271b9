#include "common/peer_end.h"

#include <gtest/gtest.h>

namespace kx {
namespace {

/// A reset reaches one of a read and a write under way, and the other sees a plain end. Their handlers may run in
/// either order.
TEST(PeerEnd, AResetThatMeetsAWriteIsACutInEitherOrder) {
    peer_end end_first;
    end_first.note_write_started();
    end_first.note_input_end(true);
    EXPECT_FALSE(end_first.known());
    end_first.note_write_finished(true);
    EXPECT_TRUE(end_first.known());
    EXPECT_FALSE(end_first.orderly());

    peer_end error_first;
    error_first.note_write_started();
    error_first.note_write_finished(true);
    error_first.note_input_end(true);
    EXPECT_TRUE(error_first.known());
    EXPECT_FALSE(error_first.orderly());
}

TEST(PeerEnd, IsOrderlyOnlyAtAPlainEndThatComesFirstAndMeetsNoFailedWrite) {
    peer_end written;
    written.note_write_started();
    written.note_input_end(true);
    written.note_write_finished(false);
    EXPECT_TRUE(written.orderly());

    peer_end idle;
    idle.note_input_end(true);
    EXPECT_TRUE(idle.orderly());

    peer_end broken;
    broken.note_input_end(false);
    EXPECT_FALSE(broken.orderly());

    peer_end after_ours;
    after_ours.note_sending_ended();
    after_ours.note_input_end(true);
    EXPECT_FALSE(after_ours.orderly());
}

}  // namespace
}  // namespace kx
