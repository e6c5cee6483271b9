// Every JSON text that comes from a service, a cache file or the application.
#include "api/init_config.h"
#include "harness.h"
#include "v0/signalling/route_list.h"
#include "v1/common/cache_files.h"
#include "v1/common/domain_search.h"
#include "v1/punch/p2p_stun_config.h"
#include "v1/relay/p2p_turn_config.h"
#include "v1/signalling/caches.h"
#include "v1/signalling/iot_frame.h"

void fuzz::run(byte_view input) {
    using namespace kx_p2p_v1;
    const std::string text(kx::to_text(input));
    kx::api::parse_init_config(text.c_str());
    kx_p2p::parse_route_list(text);
    parse_ip_list(text);
    parse_iot_head(text);
    // A name short enough for the fuzzer to hit, so that statuses are kept too.
    const device_statuses watched = {{"a", -37}};
    device_statuses statuses;
    parse_device_statuses(text, watched, statuses);
    regions_cache regions;
    regions.init_cache("router", text, false);
    require(!regions.get_regions("router").regions.empty());

    cache_files::key_of(text);
    require(cache_files::key_of(cache_files::name_for(text)) == text);

    if (const auto answer = parse_attempt_answer(text)) {
        p2p_turn_config().init_iot_config("fuzz", *answer);
        p2p_stun_config().init_iot_config("fuzz", *answer);
    }
}
