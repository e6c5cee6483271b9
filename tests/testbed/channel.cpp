/*
 * Keeps a channel alive through a pending timer wait, silences its handlers once it is closed, and
 * joins two channels by having the handlers of one drive the other.
 */
#include "testbed/channel.h"

namespace testbed {
namespace {

constexpr std::size_t unsent_limit = 512 * 1024;

void forward(const channel_ptr& from, const channel_ptr& to) {
    from->on_data = [from, to](std::string_view bytes) {
        to->write(bytes);
        // Reading stops once 524,288 bytes wait unsent, and on_progress resumes it when the queue
        // falls below that.
        from->pause(to->unsent() >= unsent_limit);
    };
    to->on_progress = [from, to] { from->pause(to->unsent() >= unsent_limit); };
    from->on_end = [from, to] {
        to->close();
        from->close();
    };
}

}  // namespace

void channel::live_until_closed() {
    // The wait never expires: closing cancels it, and the end of the bed destroys it.
    const std::shared_ptr<channel> life(this, [self = shared_from_this()](channel*) {
        self->on_data = nullptr;
        self->on_progress = nullptr;
        self->on_end = nullptr;
    });
    life_.async_wait([life](const boost::system::error_code&) {});
}

bool channel::mark_closed() {
    life_.cancel();
    return !std::exchange(closed_, true);
}

void channel::report_data(std::string_view bytes) {
    if (!closed_ && on_data && !bytes.empty()) on_data(bytes);
}

void channel::report_progress() {
    if (!closed_ && on_progress) on_progress();
}

void channel::report_end() {
    if (!closed_ && on_end) on_end();
}

void bridge(const channel_ptr& left, const channel_ptr& right) {
    // Each call fills different slots, the source's data and end and the target's progress, so
    // neither overwrites the other.
    forward(left, right);
    forward(right, left);
}

void echo(const channel_ptr& client) {
    forward(client, client);
}

}  // namespace testbed
