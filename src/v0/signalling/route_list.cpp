#include "v0/signalling/route_list.h"

#include "common/json.h"

namespace kx_p2p {
namespace {

/// A route is found by the first two characters of a device id, so a member of another name is never used.
constexpr std::size_t prefix_size = 2;

}  // namespace

route_list parse_route_list(std::string_view text) {
    const auto members = kx::parse_json_object(text);
    if (!members) return {};
    route_list list{.sid = kx::json_reader(*members).uint32("id")};
    for (auto member = members->begin(); member != members->end(); ++member) {
        if (member->isString() && member.name().size() == prefix_size)
            list.hosts.emplace(member.name(), member->asString());
    }
    return list;
}

}  // namespace kx_p2p
