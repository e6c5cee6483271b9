#include "v0/signalling/route_list.h"

#include "common/json.h"

namespace kx_p2p {

route_list parse_route_list(std::string_view text) {
    const auto members = kx::parse_json_object(text);
    if (!members) return {};
    route_list list{.sid = kx::json_reader(*members).uint32("id")};
    for (auto member = members->begin(); member != members->end(); ++member) {
        if (member->isString() && member.name() != "id") list.hosts.emplace(member.name(), member->asString());
    }
    return list;
}

}  // namespace kx_p2p
