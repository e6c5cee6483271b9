/*
 * Runs one HTTPS exchange and reports its end through a single completion. request() starts the
 * exchange, whose callback shares ownership of the session and passes the outcome to
 * handle_response(), which logs it and calls the completion.
 */
#include "v0/signalling/session_https.h"

#include "common/log.h"

namespace kx_p2p {
namespace {

// Applies to each step of the exchange, not to the whole, so a slow fetch may take longer in
// total.
constexpr std::chrono::seconds step_timeout{15};

}  // namespace

session_https::session_https(kx::io_context& context, std::string id, completion done)
    : worker_object(context, std::move(id), "sess_htt"), done_(std::move(done)) {
    KX_V0_INFO("<session_https> create");
}

session_https::~session_https() {
    KX_V0_INFO("<session_https> destroy");
}

void session_https::request(std::string host, std::string target, std::string body) {
    kx::https_request wanted{
        .host = std::move(host), .target = std::move(target), .body = std::move(body), .step_timeout = step_timeout};
    exchange_ =
        kx::https_exchange::start(context_, std::move(wanted), [self = shared(this)](const kx::https_outcome& outcome) {
            // Dropped before the completion runs, so a cancel() made from inside it finds nothing
            // to cancel.
            self->exchange_.reset();
            // On an error the text names the failed step; otherwise it is the body, whatever the
            // status.
            self->handle_response(outcome.error, outcome.status, outcome.error ? outcome.failed_step : outcome.body);
        });
}

void session_https::cancel() {
    // Moving the pointer out leaves the member empty, so a second cancel() does nothing.
    if (const auto exchange = std::move(exchange_)) exchange->cancel();
}

// The text of another status is the server's body.
std::string session_https::outcome_text(int status, std::string_view text) {
    if (status == status_ok) return "success";
    return text.empty() ? "empty" : kx::loggable(text);
}

void session_https::handle_response(const kx::error_code& error, int status, const std::string& text) {
    KX_V0_INFO("handle_response, http_code:{} err:{} ec:{}", status, outcome_text(status, text), error.message());
    done_(status, text);
}

}  // namespace kx_p2p
