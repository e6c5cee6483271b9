/*
 * Builds and parses tunnel messages, each a type byte and a 32-bit payload length followed by the
 * payload. The reader keeps its state between calls, so a message may be split at any byte.
 */
#include "testbed/v1/wire.h"

namespace testbed::v1 {
namespace {

// Shortens `bytes` by what it returns, which is less than `at_most` when they run out.
std::string_view take(std::string_view& bytes, std::size_t at_most) {
    const auto front = bytes.substr(0, at_most);
    bytes.remove_prefix(front.size());
    return front;
}

}  // namespace

std::string envelope(type kind, std::size_t payload_size) {
    return static_cast<char>(kind) + little_endian(payload_size, 4);
}

std::string message(type kind, std::string_view payload) {
    return envelope(kind, payload.size()).append(payload);
}

type type_of(std::string_view message) {
    return static_cast<type>(read_little_endian(message, 0, 1));
}

void message_reader::feed(std::string_view bytes, const std::function<void(type, std::string_view)>& on_message) {
    while (!bytes.empty()) {
        if (envelope_.size() < envelope_size) {
            envelope_.append(take(bytes, envelope_size - envelope_.size()));
            if (envelope_.size() < envelope_size) return;
            missing_ = read_little_endian(envelope_, 1, 4);
            // An empty message goes on even with no bytes left, or it would not be reported until
            // more arrived.
            if (missing_ > 0 && bytes.empty()) return;
        }
        const type kind = type_of(envelope_);
        const auto piece = take(bytes, missing_);
        missing_ -= piece.size();
        if (missing_ == 0) envelope_.clear();

        // A data payload of 10 bytes that comes as 4 and 6 gives two calls; other payloads are
        // gathered and give one.
        if (kind == type::data) {
            on_message(kind, piece);
        } else {
            payload_.append(piece);
            if (missing_ == 0) on_message(kind, std::exchange(payload_, {}));
        }
    }
}

}  // namespace testbed::v1
