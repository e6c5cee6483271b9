#pragma once

#include <memory>
#include <vector>

#include "testbed/bed_thread.h"
#include "testbed/tcp.h"
#include "testbed/web_server.h"

namespace testbed {

/// The other end of the wire: the thread, the HTTPS server on port 443 that both generations ask, and the owner of
/// every server added to it. Needs a private network.
class bed : public bed_thread {
public:
    explicit bed(site servers = {});
    ~bed();

    /// Makes a `Server` on the bed's thread. It lives until the thread has stopped, so its handlers may hold `this`.
    template <class Server, class... Arguments>
    Server& add(Arguments&&... arguments) {
        return *call([&] {
            auto server = std::make_shared<Server>(std::forward<Arguments>(arguments)...);
            servers_.push_back(server);
            return server.get();
        });
    }

    /// Where the services' servers stand.
    const site& where() const { return where_; }
    web_server& web() { return web_; }
    tls_listener& https() { return https_; }

    /// A TCP service on 127.0.0.1, for a device to offer.
    tcp::endpoint add_service(std::function<void(const channel_ptr&)> on_connection);

private:
    site where_;
    web_server web_;
    std::vector<std::shared_ptr<void>> servers_;
    tls_listener& https_;
};

}  // namespace testbed
