#pragma once

#include <optional>
#include <vector>

#include "testbed/bytes.h"
#include "testbed/witness.h"

/// The earlier generation's servers and device.
namespace testbed::v0 {

/// One field of a protocol-buffer message; a message is its fields joined. A number that is 0 is left out.
std::string field(int number, std::uint64_t value);
std::string field(int number, std::string_view bytes);
std::string varint(std::uint64_t value);

/// A received protocol-buffer message, asked by field number. An absent field reads as 0 or as empty.
class fields {
public:
    /// Throws when `message` is malformed, which ends the test.
    explicit fields(std::string_view message = {});

    bool has(int number) const { return numbers_.contains(number) || texts_.contains(number); }
    std::uint64_t value(int number) const { return numbers_.contains(number) ? numbers_.at(number) : 0; }
    std::vector<std::string> texts(int number) const;
    std::string text(int number) const { return texts_.contains(number) ? texts_.at(number).back() : ""; }
    fields nested(int number) const { return fields(text(number)); }

private:
    std::map<int, std::uint64_t> numbers_;
    std::map<int, std::vector<std::string>> texts_;
};

/// The first byte of a frame.
enum class tag : std::uint8_t {
    stream_service = 0,
    signalling = 1,
    to_relay = 5,
    from_relay = 6,
    to_punch_server = 9,
    from_punch_server = 10,
    to_device = 13,
    segment_to_device = 14,
    from_device = 15,
    segment_from_device = 16,
    // The client never sees what a device and a punch server say to each other, so these two are the bed's own.
    device_announcement = 200,
    client_address = 201,
};

/// What every datagram and every message on a stream begins with: a tag, a 16-bit length and a head of that length.
struct frame {
    static constexpr std::size_t prefix_size = 3;

    /// Nothing while `bytes` does not hold the whole head.
    static std::optional<frame> parse(std::string_view bytes);

    tag kind;
    std::string_view head;
    /// The prefix and the head.
    std::string_view whole;
    std::string_view rest;
};

std::string framed(tag kind, std::string_view head, std::string_view rest = {});

/// The six bytes in which a punch server reports an address.
std::string packed_endpoint(const udp::endpoint& endpoint);

/// The body with which a device offers its services, over a relay and over a punched path alike.
std::string service_offer(const std::vector<std::string>& services);

/// The client's messages outside signalling.
enum class sent {
    relay_pair,
    relay_syn,
    relay_ack,
    announcement,
    punch_server_ack,
    syn,
    ack,
    heartbeat,
    stream_syn,
    stream_service,
};

using witness = basic_witness<sent>;

}  // namespace testbed::v0
