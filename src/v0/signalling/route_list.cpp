#include "v0/signalling/route_list.h"

#include "common/json.h"

namespace kx_p2p {
namespace {

/// A list routes device ids by their first two characters. Room for a name and a host for each of the nine thousand
/// pairs of printable characters, with separators in their names, and for the id.
constexpr kx::json_bound route_list_bound{65536};
/// A route is found by the first two characters of a device id, so a member of another name is never used.
constexpr std::size_t prefix_size = 2;

}  // namespace

route_list parse_route_list(std::string_view text) {
    const auto members = kx::parse_json_object(text, route_list_bound);
    if (!members) return {};
    route_list list{.sid = kx::json_reader(*members).uint32("id")};
    for (auto member = members->begin(); member != members->end(); ++member) {
        if (member->isString() && member.name().size() == prefix_size)
            list.hosts.emplace(member.name(), member->asString());
    }
    return list;
}

}  // namespace kx_p2p
