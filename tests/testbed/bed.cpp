/*
 * Hands TLS clients to the web server and adds services on the bed's own thread.
 */
#include "testbed/bed.h"

namespace testbed {

constexpr std::uint16_t https_port = 443;

bed::bed(site servers)
    : where_(std::move(servers)),
      https_(add<tls_listener>(io(), where_, https_port, [this](const channel_ptr& client, const tls_hello& hello) {
          web_.serve(client, hello);
      })) {}

bed::~bed() {
    // The servers are members, destroyed before the base class, so the thread must end first.
    stop();
}

tcp::endpoint bed::add_service(std::function<void(const channel_ptr&)> on_connection) {
    return add<tcp_listener>(io(), site{}, std::uint16_t{0}, std::move(on_connection)).endpoint();
}

}  // namespace testbed
