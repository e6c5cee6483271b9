#pragma once

#include <map>
#include <vector>

#include "testbed/tls_listener.h"

namespace testbed {

struct http_request {
    std::string method;
    std::string target;
    std::string head;  ///< The request line and the header lines as they came, each with its CR LF.
    std::string body;
    tls_hello hello;

    /// The value of the header spelt exactly `name`; empty when there is none.
    std::string header(const std::string& name) const;
};

struct http_answer {
    int status = 200;
    std::string body;
};

/// HTTP/1.1 with one request for each connection, over whichever listeners hand their connections to `serve`.
class web_server {
public:
    /// A page that never calls it leaves the client waiting.
    using responder = std::function<void(const http_answer&)>;
    using page = std::function<void(const http_request&, const responder&)>;
    /// Writes the answer itself, bytes as they stand, and closes the connection when it is done.
    using raw_page = std::function<void(const http_request&, const channel_ptr&)>;

    void serve(const channel_ptr& client, const tls_hello& hello = {});

    /// `url` is a host and a target, as in "example.test/index", or a target alone for every host. Others get 404.
    void route(const std::string& url, page handler);
    void route_raw(const std::string& url, raw_page handler);
    void answer(const std::string& url, http_answer fixed);
    void never_answer(const std::string& url);

    /// The requests so far for `url`, oldest first.
    std::vector<http_request> requests(const std::string& url) const;

private:
    void dispatch(const http_request& request, const channel_ptr& client);

    std::map<std::string, raw_page> pages_;
    std::vector<http_request> requests_;
};

}  // namespace testbed
