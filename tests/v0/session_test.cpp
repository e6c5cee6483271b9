#include "v0/lan/client_manager_multicast.h"
#include "v0/on_worker.h"
#include "v0/session/p2p_session.h"
#include "v0/signalling/client_manager_iot.h"

namespace kx_p2p {
namespace {

using EarlierSession = on_worker;

// A thread may have looked its session up just before another thread destroys it or shuts the library down.
TEST_F(EarlierSession, AStartThatLosesTheRaceWithUninitIsStoppedAndNotBlamed) {
    constexpr const char* connect = R"({"id": "abc"})";
    constexpr const char* mapping = R"({"protocol": "http", "local_port": 18080})";
    const auto session = std::make_shared<p2p_session>(context(), std::make_shared<client_manager_iot>(context()),
                                                       std::make_shared<client_manager_multicast>(context()));
    session->stop_connect();
    EXPECT_EQ(session->start_connect(connect), kx_p2p_param_err);
    EXPECT_EQ(session->start_port_mapping(mapping), kx_p2p_fail);

    session->uninit();
    EXPECT_EQ(session->start_connect(connect), kx_p2p_app_stopped);
    EXPECT_EQ(session->start_port_mapping(mapping), kx_p2p_app_stopped);
}

}  // namespace
}  // namespace kx_p2p
