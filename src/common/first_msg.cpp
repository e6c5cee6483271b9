#include "common/first_msg.h"

#include <algorithm>
#include <cstdint>
#include <string_view>
#include <tuple>

#include "common/log.h"
#include "common/wire.h"

namespace kx {
namespace {

constexpr std::string_view control_tag = "KXP2PMSG";
constexpr std::size_t control_header_size = control_tag.size() + sizeof(std::uint32_t);
constexpr std::uint32_t control_length_limit = 0x1000000;
constexpr std::size_t longest_request_line = 255;
/// At least what a reader of a mapped port wants free before it reads.
constexpr std::size_t read_room = 0x10000;
/// More than a reader's buffer grows to unless a control message is long.
constexpr std::size_t largest_read_buffer = 0x100000;

// The host's locale must not matter, so <cctype> is of no use here.
bool is_lower(char c) {
    return c >= 'a' && c <= 'z';
}

bool is_alphanumeric(char c) {
    return is_lower(c) || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool is_printable(char c) {
    return c >= ' ' && c <= '~';
}

std::string leading_upper_case(std::string_view bytes, bool (*belongs)(char)) {
    std::string run(bytes.begin(), std::find_if_not(bytes.begin(), bytes.end(), belongs));
    for (char& c : run) {
        if (is_lower(c)) c = static_cast<char>(c - 'a' + 'A');
    }
    return run;
}

bool may_become_known(std::string_view bytes) {
    const std::string word = leading_upper_case(bytes.substr(0, control_tag.size()), is_alphanumeric);
    const auto begins = [&word](std::string_view known) { return known.starts_with(word); };
    return !word.empty() && (begins(control_tag) || begins("GET") || begins("POST"));
}

first_text announced(std::string_view text) {
    const bool stream = text.starts_with("[stream]");
    return {.shown = loggable(text), .stream = stream, .conn = !stream && text.starts_with("[conn]")};
}

// Were it to double as a long text arrives, the buffer would hold the text twice at its last step. So once a fifth of
// the message is there, it grows straight to the whole, with room for a read beyond, where its reader leaves it be.
void make_room_for_the_rest(byte_buffer& buffer, std::size_t missing) {
    if (missing > 4 * buffer.size() || buffer.room().size() >= missing + read_room) return;
    // Without the memory, the reader grows the buffer as it always does, or fails.
    std::ignore = buffer.reserve(missing + read_room);
}

first_msg take_control_message(byte_buffer& buffer, first_text& text) {
    wire_reader reader(buffer.unread().subspan(control_tag.size()));
    const auto length = reader.little<std::uint32_t>();
    if (length >= control_length_limit) return first_msg::too_long;
    const std::string_view body = to_text(reader.take(length));
    if (!reader.ok()) {
        make_room_for_the_rest(buffer, control_header_size + length - buffer.size());
        return first_msg::need_more;
    }
    text = announced(body.substr(0, std::max<std::size_t>(body.size(), 1) - 1));
    buffer.consume(control_header_size + length);
    return first_msg::done;
}

}  // namespace

void release_header_room(byte_buffer& buffer) {
    if (buffer.empty() && buffer.capacity() > largest_read_buffer) buffer.release();
}

first_msg parse_first_msg(byte_buffer& buffer, first_text& text) {
    const std::string_view bytes = to_text(buffer.unread());
    if (bytes.size() < control_header_size) return may_become_known(bytes) ? first_msg::need_more : first_msg::done;
    if (bytes.starts_with(control_tag)) return take_control_message(buffer, text);

    const std::string line = leading_upper_case(bytes.substr(0, longest_request_line), is_printable);
    if (line.starts_with("GET") || line.starts_with("POST")) text = announced(line);
    return first_msg::done;
}

}  // namespace kx
