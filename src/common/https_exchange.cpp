#include "common/https_exchange.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "common/ssl_context_manager.h"

namespace kx {
namespace {

namespace beast = boost::beast;
namespace http = beast::http;

constexpr unsigned http_1_1 = 11;
constexpr std::size_t longest_head_field = 8192;
/// The body goes to a string of its own, so the read buffer holds only what is not parsed yet: a head, a chunk's size
/// line, a trailer. None of them is longer in a sound answer.
constexpr std::size_t read_buffer_size = 64 * 1024;
constexpr std::uint64_t longest_body = 8 * 1024 * 1024;
/// Interim answers (1xx) that may come ahead of the answer.
constexpr int most_interim_answers = 8;
constexpr unsigned switching_protocols = 101;

bool fits_in_head(std::string_view text) {
    const auto is_control = [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; };
    return text.size() <= longest_head_field && std::none_of(text.begin(), text.end(), is_control);
}

class beast_exchange final : public https_exchange, public std::enable_shared_from_this<beast_exchange> {
public:
    beast_exchange(boost::asio::io_context& context, https_request request, completion done)
        : request_(std::move(request)),
          done_(std::move(done)),
          resolver_(context),
          tls_(request_.host, request_.extension),
          stream_(context, tls_.get()) {}

    void begin() {
        if (!done_) return;
        if (!fits_in_head(request_.host) || !fits_in_head(request_.target) || !fits_in_head(request_.did)) {
            fail(boost::asio::error::invalid_argument, "write_err");
        } else if (!request_.endpoints.empty()) {
            connect();
        } else {
            resolve();
        }
    }

    void cancel() override {
        done_ = nullptr;
        resolver_.cancel();
        close_socket(stream_.next_layer().socket());
        stream_.next_layer().close();
    }

private:
    /// A handler that goes on with `next` unless the exchange has ended or this step has failed.
    auto then(const char* step, void (beast_exchange::*next)()) {
        return [self = shared_from_this(), step, next](const error_code& error, auto&&...) {
            if (self->passed(error, step)) ((*self).*next)();
        };
    }

    bool passed(const error_code& error, const char* step) {
        if (done_ && error) fail(error, step);
        return done_ != nullptr;
    }

    void fail(const error_code& error, const char* step) {
        const completion done = std::exchange(done_, nullptr);
        cancel();
        done({.error = error, .failed_step = step});
    }

    void restart_step_timer() {
        if (request_.step_timeout) stream_.next_layer().expires_after(*request_.step_timeout);
    }

    void resolve() {
        auto resolved = [self = shared_from_this()](const error_code& error, const tcp::resolver::results_type& found) {
            if (!self->passed(error, "resolve_err")) return;
            self->request_.endpoints.assign(found.begin(), found.end());
            self->connect();
        };
        if (request_.ipv4_only) {
            resolver_.async_resolve(tcp::v4(), request_.host, "443", std::move(resolved));
        } else {
            resolver_.async_resolve(request_.host, "443", std::move(resolved));
        }
    }

    void connect() {
        restart_step_timer();
        stream_.next_layer().async_connect(request_.endpoints, then("connect_err", &beast_exchange::handshake));
    }

    void handshake() {
        set_no_delay(stream_.next_layer().socket());
        if (!set_server_name(stream_.native_handle(), request_.host)) {
            fail(boost::asio::error::invalid_argument, "add_sni_err");
            return;
        }
        stream_.async_handshake(boost::asio::ssl::stream_base::client, then("handshake_err", &beast_exchange::write));
    }

    void write() {
        message_.version(http_1_1);
        message_.method(request_.body.empty() ? http::verb::get : http::verb::post);
        message_.target(request_.target.empty() ? "/" : request_.target);
        message_.set(http::field::host, request_.host);
        message_.set(http::field::user_agent, "Boost.Beast/266");
        if (!request_.did.empty()) message_.set("x-did", request_.did);
        if (!request_.body.empty()) {
            message_.body() = std::move(request_.body);
            message_.prepare_payload();
        }
        restart_step_timer();
        http::async_write(stream_, message_, then("write_err", &beast_exchange::read_head));
    }

    void read_head() {
        restart_step_timer();
        read_next_head();
    }

    // Read apart from the body, because Beast overlooks its body limit when both arrive in one read.
    void read_next_head() {
        answer_.emplace();
        answer_->body_limit(longest_body);
        http::async_read_header(stream_, received_, *answer_, then("read_err", &beast_exchange::pass_interim_answer));
    }

    // An interim answer has no body and is followed by another head. 101 would switch to another protocol, so it is
    // taken as the answer, which then fails.
    void pass_interim_answer() {
        const unsigned status = answer_->get().result_int();
        if (status / 100 != 1 || status == switching_protocols) {
            read_body();
        } else if (++interim_answers_ > most_interim_answers) {
            fail(http::error::bad_status, "read_err");
        } else {
            read_next_head();
        }
    }

    void read_body() { http::async_read(stream_, received_, *answer_, then("read_err", &beast_exchange::finish)); }

    void finish() {
        // Says goodbye without waiting for the server's, so that a finished exchange holds nothing open.
        SSL_set_shutdown(stream_.native_handle(), SSL_RECEIVED_SHUTDOWN);
        stream_.async_shutdown([self = shared_from_this()](const error_code&) { self->cancel(); });
        const completion done = std::exchange(done_, nullptr);
        done({.status = static_cast<int>(answer_->get().result_int()), .body = std::move(answer_->get().body())});
    }

    https_request request_;
    completion done_;
    tcp::resolver resolver_;
    tls_client_context tls_;
    boost::asio::ssl::stream<beast::tcp_stream> stream_;
    http::request<http::string_body> message_;
    beast::flat_buffer received_{read_buffer_size};
    /// One for each head.
    std::optional<http::response_parser<http::string_body>> answer_;
    int interim_answers_ = 0;
};

}  // namespace

std::shared_ptr<https_exchange> https_exchange::start(boost::asio::io_context& context, https_request request,
                                                      completion done) {
    auto exchange = std::make_shared<beast_exchange>(context, std::move(request), std::move(done));
    boost::asio::post(context, [exchange] { exchange->begin(); });
    return exchange;
}

}  // namespace kx
