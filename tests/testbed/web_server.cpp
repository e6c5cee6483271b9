#include "testbed/web_server.h"

#include <sstream>

namespace testbed {
namespace {

/// Nothing while `received` does not hold a whole request.
std::optional<http_request> parse_request(const std::string& received) {
    const auto blank_line = received.find("\r\n\r\n");
    if (blank_line == std::string::npos) return std::nullopt;
    http_request request;
    request.head = received.substr(0, blank_line + 2);
    request.body = received.substr(blank_line + 4);
    std::istringstream(request.head) >> request.method >> request.target;
    if (request.body.size() < std::stoul('0' + request.header("Content-Length"))) return std::nullopt;
    return request;
}

std::string url_of(const http_request& request) {
    return request.header("Host") + request.target;
}

void respond(channel& client, const http_answer& answer) {
    client.write("HTTP/1.1 " + std::to_string(answer.status) + (answer.status == 200 ? " OK" : " Error") +
                 "\r\nContent-Length: " + std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n");
    client.write(answer.body);
    client.close();
}

}  // namespace

std::string http_request::header(const std::string& name) const {
    const std::string label = "\r\n" + name + ": ";
    const auto found = head.find(label);
    if (found == std::string::npos) return {};
    const auto value = found + label.size();
    return head.substr(value, head.find("\r\n", value) - value);
}

void web_server::serve(const channel_ptr& client, const tls_hello& hello) {
    client->on_end = [client] { client->close(); };
    client->on_data = [this, client, hello, received = std::string()](std::string_view bytes) mutable {
        auto request = parse_request(received.append(bytes));
        if (!request) return;
        received.clear();
        request->hello = hello;
        dispatch(*request, client);
    };
}

void web_server::route(const std::string& url, page handler) {
    route_raw(url, [handler = std::move(handler)](const http_request& request, const channel_ptr& client) {
        handler(request, [client](const http_answer& answer) { respond(*client, answer); });
    });
}

void web_server::route_raw(const std::string& url, raw_page handler) {
    pages_[url] = std::move(handler);
}

void web_server::answer(const std::string& url, http_answer fixed) {
    route(url, [fixed = std::move(fixed)](const http_request&, const responder& reply) { reply(fixed); });
}

void web_server::never_answer(const std::string& url) {
    route(url, [](const http_request&, const responder&) {});
}

std::vector<http_request> web_server::requests(const std::string& url) const {
    std::vector<http_request> matching;
    for (const auto& request : requests_) {
        if (url == url_of(request) || url == request.target) matching.push_back(request);
    }
    return matching;
}

void web_server::dispatch(const http_request& request, const channel_ptr& client) {
    requests_.push_back(request);
    auto found = pages_.find(url_of(request));
    if (found == pages_.end()) found = pages_.find(request.target);
    if (found == pages_.end()) return respond(*client, {404, ""});
    found->second(request, client);
}

}  // namespace testbed
