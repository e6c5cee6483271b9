#include "common/first_msg.h"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "common/wire.h"

namespace kx {
namespace {

constexpr std::string_view control_tag = "KXP2PMSG";
constexpr std::size_t control_header_size = control_tag.size() + sizeof(std::uint32_t);
constexpr std::uint32_t control_length_limit = 0x1000000;
constexpr std::size_t longest_request_line = 255;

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

first_msg take_control_message(byte_buffer& buffer, std::string& text) {
    wire_reader reader(buffer.unread().subspan(control_tag.size()));
    const auto length = reader.little<std::uint32_t>();
    if (length >= control_length_limit) return first_msg::too_long;
    const std::string_view body = to_text(reader.take(length));
    if (!reader.ok()) return first_msg::need_more;
    text = body.substr(0, std::max<std::size_t>(body.size(), 1) - 1);
    buffer.consume(control_header_size + length);
    return first_msg::done;
}

}  // namespace

first_msg parse_first_msg(byte_buffer& buffer, std::string& text) {
    const std::string_view bytes = to_text(buffer.unread());
    if (bytes.size() < control_header_size) return may_become_known(bytes) ? first_msg::need_more : first_msg::done;
    if (bytes.starts_with(control_tag)) return take_control_message(buffer, text);

    std::string line = leading_upper_case(bytes.substr(0, longest_request_line), is_printable);
    if (line.starts_with("GET") || line.starts_with("POST")) text = std::move(line);
    return first_msg::done;
}

}  // namespace kx
