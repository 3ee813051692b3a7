// The daemon behind a CONNECT proxy, against the test control plane and its gateway:
// every connection tunnels through the proxy named by the environment, the gateway
// backs off and retries when the proxy refuses or inspects its tunnel, no_proxy goes
// direct, and a broken proxy variable never does.

#include <gtest/gtest.h>
#include <signal.h>

#include <nlohmann/json.hpp>

#include "config/agent_config.h"
#include "support/background_process.h"
#include "support/build_paths.h"
#include "support/connect_proxy.h"
#include "support/control_plane.h"
#include "support/enrolled_agent.h"
#include "support/temp_dir.h"

namespace vela {
namespace {

using testing::BackgroundProcess;
using testing::ConnectProxy;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kGateway = testing::sourcePath("tools/controlplane/gateway.py");

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class ProxyTest : public ::testing::Test {
 protected:
  Env env(const std::string& proxyURL, std::optional<std::string> noProxy = std::nullopt) const {
    return {{"VELA_STATE_DIR", state_.path()}, {"https_proxy", proxyURL}, {"HTTPS_PROXY", std::nullopt},
            {"all_proxy", std::nullopt},       {"no_proxy", noProxy},    {"NO_PROXY", std::nullopt}};
  }
  std::size_t heartbeats(const std::string& agentID) const {
    return nlohmann::json::parse(cp_.heartbeats(agentID)).size();
  }

  testing::ControlPlane cp_;
  testing::ScopedStateDir state_;
};

TEST_F(ProxyTest, EveryConnectionTunnelsThroughTheEnvironmentsProxy) {
  cp_.pinInto(state_.path());
  ASSERT_TRUE(testing::unenrolledConfig(cp_).save());
  BackgroundProcess gateway("/usr/bin/python3", {kGateway, cp_.dir(), "--port", "8443"});
  ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return gateway.out().find("gateway: ready") != std::string::npos; }))
      << gateway.err();
  ConnectProxy proxy({"--auth", "agent:s3cret"});
  const std::string server = "127.0.0.1:" + std::to_string(cp_.port());

  auto doctor = testing::runAgent({"doctor"}, env(proxy.url("agent:s3cret")));
  EXPECT_NE(doctor.out.find("  [\u2713] proxy: " + proxy.url() + " from https_proxy, with credentials (server and gateway)\n"),
            std::string::npos)
      << doctor.out;
  EXPECT_EQ(doctor.out.find("s3cret"), std::string::npos);

  std::string agentID;
  {
    BackgroundProcess agent(testing::agentExe(), {"run"}, env(proxy.url("agent:s3cret")));
    agentID = testing::waitForEnrolledAgentID();
    ASSERT_FALSE(agentID.empty()) << agent.err();
    std::string ping = cp_.queueCommand(agentID, "ping");
    ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return cp_.results(agentID).find(ping) != std::string::npos; }))
        << agent.err();
    auto shell = testing::runProcess("/usr/bin/python3", {kGateway, "exec", cp_.dir(), agentID, "echo tunnelled-$((6*7))"});
    EXPECT_EQ(shell.out, "tunnelled-42\n") << shell.err << agent.err();
    EXPECT_GE(heartbeats(agentID), 1u);
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
  }
  std::string log = proxy.log();
  EXPECT_NE(log.find("CONNECT " + server + " 200\n"), std::string::npos) << log;
  EXPECT_NE(log.find("CONNECT 127.0.0.1:8443 200\n"), std::string::npos) << log;

  // A proxy that refuses the gateway's tunnel, then one that inspects it: the gateway
  // fails, logs why and retries, while the API calls still pass.
  ConnectProxy refusing({"--refuse", "8443"});
  ConnectProxy inspecting({"--intercept", "8443"});
  struct Case {
    const ConnectProxy& proxy;
    std::string failure;
  };
  for (const Case& c : {Case{refusing, "WARN: gateway: disconnected (proxy " + refusing.url() +
                                           " refused the tunnel to 127.0.0.1:8443: CONNECT 403); reconnect in "},
                        Case{inspecting, "ERROR: gateway: server trust pinning rejected\n"}}) {
    std::size_t before = heartbeats(agentID);
    BackgroundProcess agent(testing::agentExe(), {"run"}, env(c.proxy.url()));
    EXPECT_TRUE(BackgroundProcess::waitUntil([&] {
      return occurrences(agent.err(), c.failure) >= 2 && occurrences(agent.err(), "reconnect in ") >= 2;
    })) << agent.err();
    EXPECT_GT(heartbeats(agentID), before);
    EXPECT_EQ(agent.err().find("gateway: connected"), std::string::npos) << agent.err();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
  }

  // no_proxy for the server's host: straight to the server and the gateway.
  log = proxy.log();
  {
    BackgroundProcess agent(testing::agentExe(), {"run"}, env(proxy.url("agent:s3cret"), "localhost,127.0.0.1"));
    EXPECT_TRUE(BackgroundProcess::waitUntil([&] { return agent.err().find("gateway: connected") != std::string::npos; }))
        << agent.err();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
  }
  EXPECT_EQ(proxy.log(), log);

  // A proxy variable that does not parse: one warning, and nothing goes direct.
  testing::TempDir other;
  cp_.pinInto(other.path());
  std::size_t requests = occurrences(cp_.requests(), "/api/agent/enroll");
  Env broken = env("http://agent:s3cret@127.0.0.1:notaport");
  broken["VELA_STATE_DIR"] = other.path();
  auto enrol = testing::runAgent({"enroll", "--server", cp_.baseURL(), "--token", cp_.newToken()}, broken);
  EXPECT_NE(enrol.status, 0);
  EXPECT_EQ(occurrences(enrol.err, "proxy variable https_proxy is malformed ("), 2u) << enrol.err;
  EXPECT_EQ(occurrences(enrol.err, "WARN: proxy variable https_proxy is malformed ("), 1u) << enrol.err;
  EXPECT_EQ(enrol.err.find("s3cret"), std::string::npos);
  EXPECT_EQ(occurrences(cp_.requests(), "/api/agent/enroll"), requests);
  auto brokenDoctor = testing::runAgent({"doctor"}, broken);
  EXPECT_EQ(brokenDoctor.status, 1);
  EXPECT_NE(brokenDoctor.out.find("  [\u2717] proxy: proxy variable https_proxy is malformed ("), std::string::npos)
      << brokenDoctor.out;
}

}  // namespace
}  // namespace vela
