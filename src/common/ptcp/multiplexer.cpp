#include "common/ptcp/multiplexer.h"

#include <algorithm>
#include <random>
#include <utility>

#include <boost/asio/post.hpp>

namespace kx::pseudo_tcp {
namespace {

constexpr std::uint32_t slow_batch_ms = 6;
constexpr std::uint32_t max_random_conv = 32767;

}  // namespace

multiplexer::multiplexer(boost::asio::io_context& io, generation_log log, std::int64_t mtu, std::uint16_t head_size,
                         bool sd_limit, state_callback on_state)
    : io_(io),
      log_(log),
      settings_{.mtu = pseudo_tcp::usable_mtu(mtu, head_size), .head_size = head_size, .sd_limit = sd_limit} {
    if (on_state) notify_cb_ = std::make_shared<const state_callback>(std::move(on_state));
}

multiplexer::~multiplexer() {
    KX_PTCP_LOG("~ptcp_io");
}

bool multiplexer::require_running(std::uint32_t conv) const {
    if (!running()) KX_PTCP_LOG("conv{}, state={}", conv, static_cast<int>(run_state_));
    return running();
}

bool multiplexer::may_open(std::uint32_t conv) const {
    if (!require_running(conv)) return false;
    if (full()) KX_PTCP_LOG("_ptcps.size()={}", ptcps_.size());
    return !full();
}

std::shared_ptr<stream> multiplexer::require_stream(std::uint32_t conv) const {
    if (!require_running(conv)) return nullptr;
    if (const auto found = ptcps_.find(conv); found != ptcps_.end()) return found->second;
    KX_PTCP_LOG("no_conv{}", conv);
    return nullptr;
}

int multiplexer::refuse(const stream& target) const {
    KX_PTCP_LOG("_ptcps[{}]->get_state()={}", target.conv(), static_cast<int>(target.get_state()));
    return -1;
}

std::uint32_t multiplexer::random_unused_conv() const {
    // The C library's generator belongs to the host application.
    std::random_device source;
    std::uniform_int_distribution<std::uint32_t> draw(1, max_random_conv);
    std::uint32_t conv = draw(source);
    while (contains(conv)) conv = draw(source);
    return conv;
}

std::shared_ptr<stream> multiplexer::add_stream(std::uint32_t conv) {
    engine_settings settings = settings_;
    settings.conv = conv;
    auto added = make_stream(settings);
    if (const auto replaced = std::exchange(ptcps_[conv], added)) replaced->abandon();
    return added;
}

int multiplexer::send(std::uint32_t conv, const void* data, std::size_t length) {
    const auto target = require_stream(conv);
    if (!target) return -1;
    if (!target->accepts_send()) return refuse(*target);
    return target->send({static_cast<const std::uint8_t*>(data), length});
}

int multiplexer::get_data(std::uint32_t conv, void* buffer, std::size_t length) {
    const bool in_closed_report = running() && reported_closed_ && reported_closed_->conv() == conv;
    const auto source = in_closed_report ? reported_closed_ : require_stream(conv);
    if (!source) return -1;
    if (!source->has_unread_mark() && !source->dead()) return refuse(*source);
    return length > 0 ? source->read({static_cast<std::uint8_t*>(buffer), length}) : 0;
}

bool multiplexer::closed_by_peer(std::uint32_t conv) const {
    return reported_closed_ && reported_closed_->conv() == conv && reported_closed_->closed_by_peer();
}

std::size_t multiplexer::unacknowledged(std::uint32_t conv) const {
    const auto found = ptcps_.find(conv);
    return found != ptcps_.end() ? found->second->unacknowledged() : 0;
}

bool multiplexer::when_acknowledged(std::uint32_t conv, std::function<void()> handler) {
    const auto target = require_stream(conv);
    if (target) target->when_acknowledged(std::move(handler));
    return target != nullptr;
}

void multiplexer::stop() {
    if (!running()) {
        KX_PTCP_LOG("state={}", static_cast<int>(run_state_));
        return;
    }
    // The callbacks may hold the last reference to this multiplexer's owner.
    const auto self = shared_from_this();
    run_state_ = run_state::stopping;
    KX_PTCP_LOG("stop {}", "force");
    for (const auto& entry : ptcps_) {
        entry.second->abort();
        KX_PTCP_LOG("close {}", entry.first);
    }
    run_state_ = run_state::stopped;
    ptcps_.clear();
    drop_callbacks();
    KX_PTCP_LOG("endof stop()");
}

void multiplexer::drop_callbacks() {
    send_cb_.reset();
    notify_cb_.reset();
}

void multiplexer::on_state(stream& source, ptcp_state state) {
    if (state == ptcp_state::CLOSED) {
        boost::asio::post(
            io_, [self = shared_from_this(), closed = source.shared_from_this()] { self->report_closed(closed); });
    } else {
        boost::asio::post(io_, [self = shared_from_this(), conv = source.conv(), state] { self->report(conv, state); });
    }
}

void multiplexer::report(std::uint32_t conv, ptcp_state state) {
    if (const auto callback = notify_cb_) (*callback)(conv, state);
}

void multiplexer::report_closed(const std::shared_ptr<stream>& closed) {
    const auto found = ptcps_.find(closed->conv());
    if (found == ptcps_.end() || found->second != closed) return;
    ptcps_.erase(found);
    on_stream_removed(closed->conv());
    reported_closed_ = closed;
    report(closed->conv(), ptcp_state::CLOSED);
    reported_closed_.reset();
}

void multiplexer::set_packet_writer(packet_writer writer) {
    send_cb_ = writer ? std::make_shared<const packet_writer>(std::move(writer)) : nullptr;
}

void multiplexer::write(bq::shared_buffer& packet, const send_completion& done, bool is_syn) {
    if (const auto callback = send_cb_) (*callback)(packet, done, is_syn);
}

void multiplexer::write_bare(const segment& header) {
    bq::shared_buffer packet;
    if (packet.allocate(header_size) == nullptr) return;
    write_header(header, packet.data());
    const send_completion keep_packet = [packet](bool) {};
    write(packet, keep_packet, false);
}

void multiplexer::on_write_packet(std::uint32_t conv, bq::shared_buffer& packet, bool is_syn) {
    if (!settings_.sd_limit) return write(packet, nullptr, is_syn);
    // The completion holds the packet, so that the carrier can send it from where it lies.
    write(packet, gate_completion(conv, [packet](stream& sender) { sender.on_packet_sent(); }), is_syn);
}

send_completion multiplexer::gate_completion(std::uint32_t conv, std::function<void(stream&)> on_sent) {
    if (!settings_.sd_limit) return nullptr;
    // Posted, because a carrier may complete a send while the engine is still handing it over.
    return [self = shared_from_this(), conv, on_sent = std::move(on_sent)](bool ok) {
        boost::asio::post(self->io_, [self, conv, ok, on_sent] { self->on_send_result(conv, ok, on_sent); });
    };
}

void multiplexer::on_send_result(std::uint32_t conv, bool ok, const std::function<void(stream&)>& on_sent) {
    const auto sender = require_stream(conv);
    if (!sender) return;
    if (ok) return on_sent(*sender);
    KX_PTCP_LOG("conv{} send err", conv);
    sender->abort();
}

template <class Visitor>
void multiplexer::for_each_group(Visitor visit) const {
    for (auto first = routed_.begin(); first != routed_.end();) {
        const auto last =
            std::find_if(first, routed_.end(), [&](const routed_segment& next) { return next.conv != first->conv; });
        visit(std::span<const routed_segment>(first, last));
        first = last;
    }
}

void multiplexer::notify_packet(std::span<const byte_view> batch) {
    if (!running() || batch.empty()) {
        KX_PTCP_LOG("state = {}, pack_n={}", static_cast<int>(run_state_), batch.size());
        return;
    }
    const auto self = shared_from_this();
    const std::uint32_t start = now_ms();
    on_batch_start(batch.size(), start);

    std::string trace;
    route(batch, trace);
    for_each_group([&](std::span<const routed_segment> group) { deliver(batch, group); });

    const std::uint32_t end = now_ms();
    if (end - start < slow_batch_ms || !log_.enabled()) return;
    std::size_t groups = 0;
    for_each_group([&](std::span<const routed_segment> group) {
        const segment first = read_segment(batch[group.front().index]).value_or(segment{});
        trace += fmt::format("{}-{}-{},", first.conv, group.size(), first.len() > 0 ? first.seq : first.ack);
        ++groups;
    });
    log_slow_batch(batch.size(), groups, trace, start, end);
}

/// Sorts the segments of known streams into `routed_`, by conv and then by arrival.
void multiplexer::route(std::span<const byte_view> batch, std::string& trace) {
    routed_.clear();
    for (std::size_t index = 0; index < batch.size() && running(); ++index) {
        const auto seg = read_segment(batch[index]);
        if (!seg) {
            KX_PTCP_LOG("size({})<head-24", batch[index].size());
        } else if (contains(seg->conv)) {
            routed_.push_back({seg->conv, index});
        } else {
            on_unknown_conv(*seg, batch[index], trace);
        }
    }
    if (!std::is_sorted(routed_.begin(), routed_.end())) std::sort(routed_.begin(), routed_.end());
}

void multiplexer::deliver(std::span<const byte_view> batch, std::span<const routed_segment> group) {
    const auto found = ptcps_.find(group.front().conv);
    if (found == ptcps_.end()) return;  // The send callback has stopped the multiplexer.
    const auto target = found->second;
    for (const routed_segment& next : group) {
        target->set_more_to_follow(&next != &group.back());
        target->notify_packet(batch[next.index]);
    }
}

}  // namespace kx::pseudo_tcp
