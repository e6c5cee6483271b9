#include "common/first_msg.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/log.h"
#include "common/wire.h"

namespace kx {
namespace {

constexpr std::string_view control_tag = "KXP2PMSG";
constexpr std::size_t control_header_size = control_tag.size() + sizeof(std::uint32_t);
constexpr std::uint32_t control_length_limit = 0x1000000;
constexpr std::size_t longest_request_line = 255;
/// Of a control message's text, what a log line shows and what tells its mode.
constexpr std::size_t kept_text = 255;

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

/// `start` is the first part of a text of `size` bytes.
first_text announced(std::string_view start, std::size_t size) {
    const bool stream = start.starts_with("[stream]");
    return {.shown = loggable_start(start, size), .stream = stream, .conn = !stream && start.starts_with("[conn]")};
}

// Only the start of the text is needed, so the rest is dropped as it comes, and a long one is never held.
first_msg take_control_message(byte_buffer& buffer, first_text& text) {
    wire_reader reader(buffer.unread().subspan(control_tag.size()));
    const auto length = reader.little<std::uint32_t>();
    if (length >= control_length_limit) return first_msg::too_long;
    // The text ends one short of the message, before its terminator.
    const std::size_t size = std::max<std::uint32_t>(length, 1) - 1;
    const std::size_t here = std::min<std::size_t>(buffer.size() - control_header_size, length);
    if (here < std::min(size, kept_text)) return first_msg::need_more;
    text = announced(to_text(reader.take(std::min(here, size))), size);
    buffer.consume(control_header_size + here);
    text.unread = length - static_cast<std::uint32_t>(here);
    return text.unread == 0 ? first_msg::done : first_msg::need_more;
}

first_msg drop_the_rest(byte_buffer& buffer, first_text& text) {
    const auto dropped = static_cast<std::uint32_t>(std::min<std::size_t>(text.unread, buffer.size()));
    buffer.consume(dropped);
    text.unread -= dropped;
    return text.unread == 0 ? first_msg::done : first_msg::need_more;
}

}  // namespace

first_msg parse_first_msg(byte_buffer& buffer, first_text& text) {
    if (text.unread != 0) return drop_the_rest(buffer, text);
    const std::string_view bytes = to_text(buffer.unread());
    if (bytes.size() < control_header_size) return may_become_known(bytes) ? first_msg::need_more : first_msg::done;
    if (bytes.starts_with(control_tag)) return take_control_message(buffer, text);

    const std::string line = leading_upper_case(bytes.substr(0, longest_request_line), is_printable);
    if (line.starts_with("GET") || line.starts_with("POST")) text = announced(line, line.size());
    return first_msg::done;
}

}  // namespace kx
