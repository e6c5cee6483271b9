// Whether an outgoing connection ended as its peer ends one that it is done with.
#pragma once

namespace kx {

/// Decides whether a connection ended in order: at the end of the stream, before this side had ended its own sending,
/// and without a failed write. A reset reaches only one of a read and a write that are both under way, and the other
/// sees a plain end, whichever of their handlers runs first. So an end of stream that meets a write under way decides
/// nothing until that write's result is known.
class peer_end {
public:
    void note_write_started() { writing_ = true; }
    void note_write_finished(bool failed) {
        writing_ = false;
        write_failed_ = write_failed_ || failed;
    }
    void note_sending_ended() { sending_ended_ = true; }
    /// Nothing more can be read. `plain`: the end of the stream, behind the peer's last whole message.
    void note_input_end(bool plain) {
        input_ended_ = true;
        plain_ = plain;
    }

    bool writing() const { return writing_; }
    bool sending_ended() const { return sending_ended_; }
    bool input_ended() const { return input_ended_; }
    /// Whether the end is known: nothing more can be read and no write is under way.
    bool known() const { return input_ended_ && !writing_; }
    bool orderly() const { return known() && plain_ && !write_failed_ && !sending_ended_; }

private:
    bool writing_ = false;
    bool write_failed_ = false;
    bool sending_ended_ = false;
    bool input_ended_ = false;
    bool plain_ = false;
};

}  // namespace kx
