// Two multiplexers of one generation on a real io context, joined by a link that loses nothing unless told to.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "common/ptcp/wire.h"
#include "v0/ptcp/ptcp_io_v0.h"
#include "v1/ptcp/ptcp_io.h"

namespace ptcp_test {

using kx::pseudo_tcp::ptcp_state;
using kx::pseudo_tcp::send_completion;
using kx::pseudo_tcp::state_callback;
using writer = std::function<void(bytes, const send_completion&)>;

struct mux_options {
    std::int64_t mtu = 1400;
    bool sd_limit = false;
    bool zero_copy = false;
};

struct current_mux {
    using type = kx_ptcp::ptcp_io;

    static std::shared_ptr<type> make(boost::asio::io_context& io, const mux_options& options, const writer& write,
                                      state_callback on_state) {
        auto mux = std::make_shared<type>(io, options.mtu, 0, options.sd_limit, options.zero_copy, std::move(on_state));
        mux->set_send_cb([write](bq::shared_buffer& packet, const send_completion& done) {
            write({packet.data(), packet.data() + packet.size()}, done);
        });
        mux->set_batch_send_cb([write](const kx_ptcp::packet_batch& packets, const send_completion& done) {
            for (const auto& packet : packets) write(packet->first, &packet == &packets.back() ? done : nullptr);
        });
        return mux;
    }
    static int open(type& mux, std::uint32_t conv) { return mux.new_ptcp(conv); }
    static wire_segment opening(std::uint32_t conv) { return {.conv = conv, .payload = {1}}; }
    static int reset(type& mux, std::uint32_t conv) { return mux.close_ptcp(conv); }
};

struct earlier_mux {
    using type = kx_ptcp_v0::ptcp_io;

    static std::shared_ptr<type> make(boost::asio::io_context& io, const mux_options& options, const writer& write,
                                      state_callback on_state) {
        const auto send = [write](bq::shared_buffer& packet, const send_completion& done, bool) {
            write({packet.data(), packet.data() + packet.size()}, done);
        };
        return std::make_shared<type>(io, options.mtu, send, std::move(on_state), options.sd_limit, 0);
    }
    static int open(type& mux, std::uint32_t conv) {
        const int opened = mux.new_ptcp(conv);
        return opened < 0 || mux.connect(static_cast<std::uint32_t>(opened)) < 0 ? -1 : opened;
    }
    static wire_segment opening(std::uint32_t conv) {
        return {.conv = conv, .flags = control, .payload = {0, 3, 1, 0}};
    }
    static int reset(type& mux, std::uint32_t conv) { return mux.abort_ptcp(conv); }
};

template <class Generation>
class linked_multiplexers : public testing::Test {
protected:
    struct end {
        std::shared_ptr<typename Generation::type> mux;
        std::map<std::uint32_t, std::vector<ptcp_state>> reports;
        std::map<std::uint32_t, bytes> received;
        /// Whether the peer ended a stream, as its `CLOSED` report said.
        std::map<std::uint32_t, bool> closed_by_peer;
        std::vector<wire_segment> sent;
        bool reading = true;
        bool connected = true;
        bool sends_succeed = true;
        std::function<void()> on_write;

        void drain(std::uint32_t conv) {
            std::uint8_t chunk[4096];
            for (int n = 0; (n = mux->get_data(conv, chunk, sizeof chunk)) > 0;) {
                received[conv].insert(received[conv].end(), chunk, chunk + n);
            }
        }
        bool saw(std::uint32_t conv, ptcp_state state) {
            return testing::Value(reports[conv], testing::Contains(state));
        }
        int send(std::uint32_t conv, const bytes& data) { return mux->send(conv, data.data(), data.size()); }
        void inject(const wire_segment& seg) { mux->notify_packet(encode(seg)); }
    };

    linked_multiplexers() { link({}); }
    ~linked_multiplexers() override { stop(); }

    /// Replaces both multiplexers.
    void link(const mux_options& options) {
        if (client_.mux) stop();
        attach(client_, device_, options);
        attach(device_, client_, options);
    }

    [[nodiscard]] bool run_until(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        io.restart();
        while (!done() && io.run_one_until(deadline) > 0) continue;
        return done();
    }

    /// Runs everything that needs no timer.
    void settle() {
        io.restart();
        io.poll();
    }

    /// Opens a stream on both ends and forgets what that took.
    void establish(std::uint32_t conv) {
        ASSERT_EQ(Generation::open(*client_.mux, conv), static_cast<int>(conv));
        settle();
        ASSERT_EQ(client_.send(conv, {'!'}), 1);
        settle();
        ASSERT_EQ(std::exchange(device_.received[conv], {}), bytes{'!'});
        client_.reports[conv].clear();
        device_.reports[conv].clear();
    }

    boost::asio::io_context io;
    end client_;
    end device_;

private:
    void stop() {
        client_.mux->stop();
        device_.mux->stop();
        settle();
    }

    void attach(end& self, end& peer, const mux_options& options) {
        const auto write = [this, &self, &peer](bytes datagram, const send_completion& done) {
            self.sent.push_back(decode(datagram));
            if (self.connected) boost::asio::post(io, [&peer, datagram] { peer.mux->notify_packet(datagram); });
            if (done) done(self.sends_succeed);
            if (self.on_write) self.on_write();
        };
        self.mux = Generation::make(io, options, write, [&self](std::uint32_t conv, ptcp_state state) {
            self.reports[conv].push_back(state);
            if (state == ptcp_state::CLOSED) self.closed_by_peer[conv] = self.mux->closed_by_peer(conv);
            if (state == ptcp_state::CLOSED || (state == ptcp_state::READABLE && self.reading)) self.drain(conv);
        });
    }
};

}  // namespace ptcp_test
