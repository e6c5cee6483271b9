#include <fmt/format.h>

#include "e2e/library_test.h"

namespace e2e {
namespace {

using outcome = testbed::tls_hello::outcome;
using testbed::tls_flaw;

class tls : public library_test {
protected:
    /// Gives `server` each flaw in turn until the library has tried it, and then mends it.
    void expect_flaws_refused(testbed::tls_listener& server) {
        for (const auto flaw : {tls_flaw::unknown_ca, tls_flaw::wrong_host, tls_flaw::tls_1_0_only}) {
            const std::size_t next = bed.call([&] {
                server.flaw = flaw;
                return server.hellos.size();
            });
            ASSERT_EVENTUALLY(server.hellos.size() > next && server.hellos[next].handshake != outcome::pending);
            ASSERT_EQ(ON_BED(server.handshakes(outcome::established)), 0u) << "flaw " << static_cast<int>(flaw);
        }
        ON_BED(server.flaw = tls_flaw::none);
    }
};

TEST_F(tls, refuses_an_unknown_ca_a_wrong_host_and_tls_1_0) {
    add_device();
    ON_BED(bed.https().flaw = service.signalling.listener().flaw = tls_flaw::unknown_ca);
    init();
    const session device(device_id);
    auto connecting = in_background([&] { return device.connect(); });
    expect_flaws_refused(bed.https());
    expect_flaws_refused(service.signalling.listener());
    if (HasFailure()) device.destroy();
    EXPECT_EQ(connecting.get(), 0);
}

TEST_F(tls, the_shipped_library_does_not_trust_the_test_bed) {
    add_device();
    // The example would keep trying for good; it is ended when the marker file appears.
    const auto example = in_background([&] {
        testbed::run_command(
            fmt::format("cd '{}'; '{}' {} {} http {} </dev/null & until [ -e done ]; do sleep 0.05; "
                        "done; kill $! || true",
                        files.path(), KX_EXAMPLE, v1::router, device_id, mapped_port));
    });
    EXPECT_TRUE(bed.wait_until([&] { return bed.https().handshakes(outcome::failed) >= 2; }));
    EXPECT_EQ(ON_BED(bed.https().handshakes(outcome::established)), 0u);
    files.write("done", "");
}

TEST_F(tls, marks_signalling_and_wake_up_connections_and_no_others) {
    add_device({.id = zero_id});
    set_presence(zero_id, v1::presence::sleeping, 'a');
    init();
    const session device(zero_id);
    ASSERT_EQ(device.connect(), -51);
    auto mapping = in_background([&] { return device.map(); });
    ASSERT_EVENTUALLY(bed.web().requests(wake_up_url).size() == 1 && service.signalling.connections() == 3);
    set_presence(zero_id, v1::presence::online, 'a');
    ASSERT_EQ(mapping.get(), 0);

    const auto hellos_at = [&](const testbed::tls_listener& server) {
        std::set<std::string> seen;
        for (const auto& hello : ON_BED(server.hellos)) {
            if (hello.handshake == outcome::established) seen.insert(hello.server_name + hello.extension.value_or("-"));
        }
        return seen;
    };
    EXPECT_THAT(hellos_at(bed.https()), testing::ElementsAre("info.router.test-", "p2pa.router.test-",
                                                             "p2pc.router.test-", "p2pm.router.test-"));
    EXPECT_THAT(hellos_at(service.signalling.listener()),
                testing::ElementsAre("p2pa.router.testC", "p2pc.router.testC", "p2pm.router.testC", "router.testC"));
}

TEST_F(tls, writes_the_key_log_for_its_owner_only) {
    using std::filesystem::perms;
    setenv("VTSSLKEYLOGFILE", files.path("keys").c_str(), 1);
    add_device();
    init();
    connected_session();
    EXPECT_THAT(files.read("keys"), testing::ContainsRegex("CLIENT_TRAFFIC_SECRET_0 [0-9a-f]{64} [0-9a-f]+\r\n"));
    EXPECT_EQ(std::filesystem::status(files.path("keys")).permissions(), perms::owner_read | perms::owner_write);
}

}  // namespace
}  // namespace e2e
