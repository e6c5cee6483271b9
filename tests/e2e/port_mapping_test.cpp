/*
 * Calls the library as an application does, against a bed that plays the device, the signalling
 * service and the web server, and checks what port mapping returns, sends and leaves behind. A
 * session connects and then maps a local port; the tests look at the result code, the status
 * record, the messages the device got and the log. The `waking` tests start from a sleeping
 * device, for which connecting returns -51 and mapping first posts a wake-up request. Where a test
 * reads the log through `log_after_uninit`, that is its last step.
 */
#include <fmt/format.h>
#include <openssl/sha.h>

#include "e2e/library_test.h"

namespace e2e {
namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using v1::presence;

using port_mapping = library_test;

TEST_F(port_mapping, carries_curl_over_https) {
    const std::string page = noise(3 * MiB, 1);
    ON_BED(bed.web().answer("/page", {200, page}));
    add_device({.service = bed.https().endpoint()});
    const auto device = mapped_session();
    // TLS runs between curl and the bed's web server, so the mapped port only has to pass the
    // bytes. `--noproxy` keeps a proxy set in the environment from taking the request.
    testbed::run_command(fmt::format("curl -sS --noproxy '*' -m 60 --cacert '{}' -o '{}' https://127.0.0.1:{}/page",
                                     testbed::ca_file(), files.path("page"), mapped_port));
    EXPECT_TRUE(same_bytes(files.read("page"), page));
}

TEST_F(port_mapping, chooses_a_service_and_reports_it_in_the_status_record) {
    struct choice {
        std::uint16_t offered;
        std::string protocol;
        std::string more_keys;
        std::string on_the_wire;
        std::array<int, 3> device_chosen_and_asked;
    };
    // The record numbers the services differently from the device's offer: 0x01 and 0x02 become 2
    // and 8, of which `auto` takes 8, asked for on the wire as 0x02. Two bytes go out, the low one
    // first; for a numeric protocol with a `remote_port` they are the port, 8080 = 0x1f90, and
    // without one they are the offer's 0x80.
    const choice choices[] = {
        {0x03, "auto", "", "\x02\0"s, {2 + 8, 8, 1}},
        {0x84, "auto", "", "\x04\0"s, {64 + 256, 64, 1}},
        {0x78, "ssh", R"(, "remote_port": 8080)", "\x40\0"s, {4 + 16 + 32 + 128, 128, 128}},
        {0x80, "65000", R"(, "remote_port": 8080)", "\x90\x1f"s, {256, 256, 256}},
        {0x80, "65000", "", "\x80\0"s, {256, 256, 256}},
    };
    auto& far_end = add_device({.punch = false});
    init();
    std::size_t sessions = 0;
    for (const choice& tried : choices) {
        ON_BED(far_end.options.services = tried.offered);
        const auto device = connected_session();
        EXPECT_EQ(device->status().first_kind, -1);
        ASSERT_EQ(device->map(mapped_port, tried.protocol, tried.more_keys), 0);
        const auto status = device->status();
        EXPECT_EQ(status.first_kind, 1);
        EXPECT_EQ((std::array{status.device_protocols, status.chosen_protocol, status.app_protocol}),
                  tried.device_chosen_and_asked);
        ++sessions;
        ASSERT_EVENTUALLY(messages(v1::type::relay_service).size() == sessions);
        EXPECT_EQ(messages(v1::type::relay_service).back(), "\x67\x02\0\0\0"s + tried.on_the_wire);
    }

    // With punching allowed as well, the refusal has to come from the offer, which is still 0x80
    // from the last choice.
    ON_BED(far_end.options.punch = true);
    EXPECT_EQ(connected_session()->map(mapped_port, "https"), -1) << "the device does not offer it on any path";
}

TEST_F(port_mapping, the_status_call_writes_no_more_than_it_is_asked_to) {
    init();
    const session device(device_id);
    for (const auto& [size, result, written] : {std::tuple{-1, -6, 0}, {5, 0, 5}, {564, 0, 564}, {1000, 0, 564}}) {
        struct {
            kx_p2p_agent_status_info info;
            char beyond[500];
        } room;
        // The last byte that is no longer `x` shows how far the call wrote. `size` counts as
        // written because the test sets it, and `beyond` gives the claimed 1000 bytes room, so
        // that writing past 564 would be seen.
        std::memset(&room, 'x', sizeof room);
        room.info.size = size;
        EXPECT_EQ(kx_p2p_agent_status(device.handle(), &room.info), result);
        EXPECT_EQ(room.info.size, size);
        const std::string_view bytes(reinterpret_cast<const char*>(&room), sizeof room);
        EXPECT_EQ(bytes.find_last_not_of('x') + 1, std::max<std::size_t>(written, sizeof room.info.size));
    }
    EXPECT_EQ(kx_p2p_agent_status(device.handle(), nullptr), -23);
}

TEST_F(port_mapping, refuses_a_port_that_is_taken_or_is_none) {
    add_device();
    init();
    const auto device = connected_session();
    // 65536 + mapped_port would become `mapped_port` if it were cut to 16 bits, so the range has
    // to be checked before that.
    for (const int port : {0, -1, 65536, 65536 + mapped_port}) EXPECT_EQ(device->map(port), -6) << port;
    EXPECT_EQ(kx_p2p_agent_start_port_mapping(device->handle(), R"({"protocol": "http"})"), -6);
    EXPECT_EQ(kx_p2p_agent_start_port_mapping(device->handle(), nullptr), -6);
    EXPECT_EQ(kx_p2p_agent_start_port_mapping(device->handle(), R"({"local_port": {}})"), -3);

    const tcp_server squatter(mapped_port);
    EXPECT_EQ(device->map(mapped_port), -1);
    ASSERT_EQ(device->map(mapped_port + 1), 0) << "the earlier failure is forgotten";
    EXPECT_TRUE(open("", mapped_port + 1).carries(KiB));
    EXPECT_EQ(device->map(mapped_port), -1) << "and so is the earlier success";
}

TEST_F(port_mapping, a_repeated_call_replaces_the_listener_and_none_outlives_the_session) {
    add_device();
    const auto device = mapped_session();
    ASSERT_EQ(device->map(mapped_port), 0);
    EXPECT_TRUE(open().carries(KiB));
    ASSERT_EQ(device->map(mapped_port + 1), 0);
    // This is not waited for: the old listener is gone when the call for the new port returns.
    // After `destroy` the listener may take a moment longer.
    EXPECT_FALSE(listening(mapped_port));
    auto link = open("", mapped_port + 1);

    EXPECT_EQ(device->destroy(), 0);
    ASSERT_EVENTUALLY(!listening(mapped_port + 1));
    EXPECT_NE(link.application.wait_for_end(), ending::still_open);
}

TEST_F(port_mapping, a_stop_ends_the_waiting_call_and_later_ones) {
    add_device();
    for (const auto& url : {relay_url, punch_url}) ON_BED(service.signalling.hold(url));
    init();
    const auto device = connected_session();
    // With both answers held, the call cannot finish by itself. The stop comes from another thread
    // than the waiting one, and it lasts: mapping again on this session gives -23 too.
    auto mapping = waiting_call([&] { return device->map(); });
    EXPECT_EQ(kx_p2p_agent_stop_port_mapping(device->handle(), nullptr), 0);
    EXPECT_EQ(mapping.get(), -23);
    EXPECT_EQ(device->map(), -23);
    ASSERT_EVENTUALLY(!listening(mapped_port));
}

TEST_F(port_mapping, only_relay_mode_never_punches_and_fails_with_the_relay) {
    add_device();
    add_device({.id = "wva-no-relay", .relay = false});
    const auto device = mapped_session(R"(, "only_relay_mode": true)");
    EXPECT_TRUE(open(first_header("[conn]")).carries(KiB));
    // This device could still be punched, yet mapping fails. The mode was given with the first
    // session only, and the check below shows that neither session asked for a punch.
    EXPECT_EQ(connected_session("wva-no-relay")->map(mapped_port + 1), -1);
    EXPECT_THAT(requests(punch_url), testing::IsEmpty());
}

TEST_F(port_mapping, an_unusable_answer_fails_its_attempt) {
    add_device();
    init();
    for (const char* body : {R"({"server_list": [{"ip": "127.0.0.1", "port": "443"}]})",
                             R"({"server_list": [{"ip": "127.0.0.1", "port": 1}], "random": -1})",
                             R"({"server_list": [7]})", R"({"after_try": {}})", "[]", "not JSON", ""}) {
        // Both attempts get the same body, because one usable path would be enough for `map` to
        // succeed.
        for (const auto& url : {relay_url, punch_url}) ON_BED(service.signalling.answer(url, "ok", body));
        EXPECT_EQ(connected_session()->map(), -1) << body;
    }
    EXPECT_THAT(log_after_uninit(),
                testing::AllOf(HasSubstr("<init_turn_info> failed"), HasSubstr("<init_stun_info> failed")));
}

TEST_F(port_mapping, takes_the_first_header_off_and_bounds_its_length) {
    add_device();
    const auto device = mapped_session();
    EXPECT_TRUE(open("KXP2PMSG\0\0\0\0"s).carries(KiB));
    EXPECT_TRUE(open(first_header(std::string(300 * KiB, 't'))).carries(KiB));

    // Neither length is followed by any text. Read with the low byte first, as in the messages to
    // the device, the first one is 0x01000000, or 16777216 bytes.
    for (const auto& length : {"\0\0\0\x01"s, "\xff\xff\xff\xff"s}) {
        auto application = tcp_socket::connect(mapped_port);
        application.send("KXP2PMSG" + length);
        EXPECT_NE(application.wait_for_end(), ending::still_open);
    }
    EXPECT_TRUE(open().carries(KiB));
}

class waking : public library_test {
protected:
    waking() {
        add_device({.punch = false});
        set_presence(device_id, presence::sleeping);
    }

    // Gives the SHA-256 of the text with the salt behind it as 64 hex digits; `02x` keeps the
    // leading zero of small bytes. Two digests make the 128 bytes of the request's Content-Length.
    static std::string digest(const std::string& text) {
        const std::string salted = text + KX_CREDENTIAL_SALT;
        std::array<unsigned char, SHA256_DIGEST_LENGTH> bytes{};
        SHA256(reinterpret_cast<const unsigned char*>(salted.data()), salted.size(), bytes.data());
        return fmt::format("{:02x}", fmt::join(bytes, ""));
    }

    std::vector<testbed::http_request> wake_ups() { return ON_BED(bed.web().requests(wake_up_url)); }
};

TEST_F(waking, sends_the_digests_and_maps_once_when_the_device_is_up) {
    init();
    const session device(device_id, R"(, "user": "admin", "password": "secret")");
    ASSERT_EQ(device.connect(), -51);
    ASSERT_EQ(device.map(), 0);
    EXPECT_EQ(wake_ups().at(0).head,
              "POST /usr/wake_up HTTP/1.1\r\nHost: router.test\r\nUser-Agent: Boost.Beast/266\r\n"
              "x-did: wva000000000000001\r\nContent-Length: 128\r\n");
    EXPECT_EQ(wake_ups().at(0).body, digest("admin") + digest("secret"));

    auto link = open();
    set_presence(device_id, presence::sleeping);
    set_presence(device_id, presence::online);
    // This session's answer comes behind the two presence changes, so that the checks below see
    // their effect. The link opened before them must have survived.
    ASSERT_EQ(session("wva-behind-the-pushes").connect(), -22);
    EXPECT_TRUE(open().carries(KiB));
    EXPECT_TRUE(link.carries(KiB));
    EXPECT_THAT(log_after_uninit(), testing::Not(HasSubstr("secret")));
}

TEST_F(waking, fails_when_refused_with_or_without_an_event_callback) {
    const std::string refusal = R"({"result": "wrong password"})";
    ON_BED(bed.web().answer(wake_up_url, {200, refusal}));
    init();
    const session device(device_id, R"(, "password": "guess")");
    EXPECT_EQ(device.map(), -52) << "its state was never asked for";
    ASSERT_EQ(device.connect(), -51);
    EXPECT_EQ(device.map(), -52);
    // No user was given, so 64 zero bytes stand in its place and the password's digest still
    // begins at offset 64.
    EXPECT_EQ(wake_ups().at(0).body, std::string(64, '\0') + digest("guess"));
    EXPECT_THAT(device.kinds(0), ElementsAre(0));
    EXPECT_EQ(device.events().at(0).text, refusal);

    const auto plain = kx_p2p_agent_create_session(R"({"id": "wva000000000000001"})");
    EXPECT_EQ(kx_p2p_agent_start_connect(plain, nullptr), -51);
    EXPECT_EQ(kx_p2p_agent_start_port_mapping(plain, R"({"protocol": "http", "local_port": 18080})"), -52);
    EXPECT_EQ(kx_p2p_agent_destroy_session(plain), 0);
}

TEST_F(waking, logs_a_few_hundred_bytes_of_the_answer_with_control_characters_escaped) {
    const std::string answer = "{\"result\": \"success\"}\n[forged] line" + std::string(MiB, 'x');
    ON_BED(bed.web().answer(wake_up_url, {200, answer}));
    init();
    const session device(device_id);
    ASSERT_EQ(device.connect(), -51);
    auto mapping = in_background([&] { return device.map(); });
    const std::string logged = "wakeup_sleep_online, equal:true";
    EXPECT_TRUE(bed.wait_until([&] { return files.read("p2p_v1.log").find(logged) != std::string::npos; }));
    set_presence(device_id, presence::online);
    ASSERT_EQ(mapping.get(), 0);
    const std::string log = log_after_uninit();
    const std::size_t line = log.find(logged);
    ASSERT_NE(line, std::string::npos);
    // The record is cut at the first real line break; one from the answer left unescaped would end
    // it before `[forged]`.
    const std::string shown = log.substr(line, log.find('\n', line) - line);
    EXPECT_THAT(shown, HasSubstr(R"(body:{"result": "success"}\x0a[forged] linexxx)"));
    EXPECT_LT(shown.size(), 512u);
}

TEST_F(waking, never_lets_a_device_id_write_headers) {
    set_presence("wva\r\nX-Injected: 1", presence::sleeping);
    init();
    // In a raw string the backslashes reach the library as JSON escapes, so the id it parses has
    // the same CR and LF as the one given to `set_presence`.
    const session hostile(R"(wva\r\nX-Injected: 1)");
    ASSERT_EQ(hostile.connect(), -51);
    auto mapping = waiting_call([&] { return hostile.map(mapped_port + 1); });

    const session device(device_id);
    EXPECT_EQ(device.connect(), -51);
    EXPECT_EQ(device.map(), 0);
    // The one request belongs to the well-formed id, so the other session, which began to map
    // first, has sent none.
    EXPECT_EQ(wake_ups().size(), 1u);
    hostile.destroy();
    EXPECT_EQ(mapping.get(), -23);
}

}  // namespace
}  // namespace e2e
