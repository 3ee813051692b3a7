#include <gmock/gmock.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/agent_config.h"
#include "net/pinned_trust.h"
#include "runtime/daemon.h"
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
using testing::ControlPlane;
using ::testing::AllOf;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using namespace std::chrono_literals;

const std::string kGateway = testing::sourcePath("tools/controlplane/gateway.py");

std::size_t occurrences(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class DaemonTest : public ::testing::Test {
 protected:
  void SetUp() override { cp_.pinInto(state_.path()); }

  testing::Environment env() const {
    return {{"VELA_STATE_DIR", state_.path()}, {"VELA_DESKTOP_SOCKET", state_.file("run/desktop.sock")}};
  }
  // env() with `proxyURL` as the only proxy variable.
  testing::Environment proxied(const std::string& proxyURL,
                               std::optional<std::string> noProxy = std::nullopt) const {
    testing::Environment e = env();
    e.insert({{"https_proxy", proxyURL}, {"HTTPS_PROXY", std::nullopt}, {"all_proxy", std::nullopt},
              {"no_proxy", noProxy}, {"NO_PROXY", std::nullopt}});
    return e;
  }

  static std::size_t count(const std::string& jsonArray) { return nlohmann::json::parse(jsonArray).size(); }

  ControlPlane cp_;
  testing::ScopedStateDir state_;
};

// As a service manager starts it; at SIGTERM, with the reader of its standard error long
// gone, it still reports the interrupted script's result.
TEST_F(DaemonTest, EnrolsRunsCommandsOnScheduleAndStopsCleanlyDuringAScript) {
  ASSERT_TRUE(testing::unenrolledConfig(cp_).save());
  const std::string logFile = state_.file("agent.log");
  int errPipe[2];
  ASSERT_EQ(pipe(errPipe), 0);
  pid_t pid = fork();
  if (pid == 0) {
    signal(SIGPIPE, SIG_DFL);  // as a service manager starts it; ignoring would be inherited
    dup2(errPipe[1], STDERR_FILENO);
    close(errPipe[0]);
    close(errPipe[1]);
    for (const auto& [name, value] : env()) setenv(name.c_str(), value->c_str(), 1);
    setenv("VELA_LOG_FILE", logFile.c_str(), 1);
    execl(testing::agentExe(), testing::agentExe(), "run", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(errPipe[1]);
  std::string agentID = testing::waitForEnrolledAgentID();
  ASSERT_FALSE(agentID.empty()) << testing::readFileOrEmpty(logFile);

  std::string ping = cp_.queueCommand(agentID, "ping");
  std::string inventory = cp_.queueCommand(agentID, "collect_inventory");
  ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return count(cp_.results(agentID)) >= 2; }));
  ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return count(cp_.heartbeats(agentID)) >= 3; }));
  auto results = nlohmann::json::parse(cp_.results(agentID));
  EXPECT_EQ(results[0]["command_id"], ping);
  EXPECT_EQ(results[1]["command_id"], inventory);
  for (const auto& result : results) EXPECT_EQ(result["body"]["exit_code"], 0);

  // A headless daemon never maps the desktop module's display and media libraries.
  std::string maps = testing::readFileOrEmpty("/proc/" + std::to_string(pid) + "/maps");
  ASSERT_THAT(maps, HasSubstr("libcurl"));
  EXPECT_THAT(maps, Not(ContainsRegex(
                        "lib(gst|gtk|gdk|glib|gobject|X11|Xext|Xrandr|Xtst|xcb)[^/\n]*\\.so")));
  EXPECT_THAT(maps, Not(HasSubstr("vela-desktop-module")));
  // As root it relays desktop frames to a helper instead; with nobody at the seat only
  // root may open the socket.
  struct stat relay {};
  if (::geteuid() == 0) {
    ASSERT_EQ(::stat(state_.file("run/desktop.sock").c_str(), &relay), 0);
    EXPECT_EQ(relay.st_uid, 0u);
    EXPECT_EQ(relay.st_mode & 07777, 0600u);
  }

  std::string marker = state_.file("script-started");
  std::string id = cp_.queueCommand(
      agentID, "run_script",
      nlohmann::json{{"script", "touch " + marker + "; sleep 60"}, {"interpreter", "sh"}}.dump());
  ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return std::filesystem::exists(marker); }));
  close(errPipe[0]);
  auto signalledAt = std::chrono::steady_clock::now();
  kill(pid, SIGTERM);
  int wstatus = 0;
  waitpid(pid, &wstatus, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - signalledAt, 30s);  // before the script's end
  EXPECT_EQ(testing::exitStatusOf(wstatus), 0);  // 128 + signal when killed
  results = nlohmann::json::parse(cp_.results(agentID));
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2]["command_id"], id);
  EXPECT_EQ(results[2]["body"]["exit_code"], SIGTERM);
  EXPECT_EQ(results[2]["body"]["result"]["output"], "\n[interrupted: agent stopping]");

  EXPECT_THAT(
      testing::readFileOrEmpty(logFile),
      AllOf(HasSubstr("INFO: VELA RMM Agent 0.1.0 running (pid " + std::to_string(pid) +
                      ", agent " + agentID + ")\n"),
            ContainsRegex("INFO: received signal 15; stopping\n.*INFO: Shutting down cleanly\n")));
}

TEST_F(DaemonTest, DiagnosticsOfAnEnrolledMachineWithAPinnedCA) {
  auto enrolled = testing::runAgent({"enroll", "--server", cp_.baseURL(), "--token",
                                     *testing::unenrolledConfig(cp_).enrollmentToken},
                                    env());
  ASSERT_EQ(enrolled.status, 0) << enrolled.err;
  AgentConfig config = AgentConfig::load().value();

  auto doctor = testing::runAgent({"doctor"}, env());
  EXPECT_EQ(doctor.status, 0) << doctor.out;
  EXPECT_THAT(
      doctor.out,
      AllOf(StartsWith("VELA RMM Agent 0.1.0 \u2014 doctor\n"
                       "  state dir: " + state_.path() + "\n"
                       "  keychain:  none\n"
                       "  [\u2713] config: server=" + cp_.baseURL() + " tenant=- customer=-\n"
                       "  [\u2713] enrolled: agent " + *config.agentID + "\n"
                       "  [\u2713] TLS trust: internal CA pinned (1 certificate(s))\n"),
            HasSubstr("  [\u2713] command key: ed25519 "),
            HasSubstr("  [\u2713] update key: ed25519 " + cp_.updatePublicKey().substr(0, 10) +
                      "\u2026\n"),
            HasSubstr("  [\u2713] device key: present\n  [\u2713] certificate: present\n"
                      "\nAll critical checks passed.\n")));
  EXPECT_EQ(occurrences(doctor.out, "\n  ["), 7u) << doctor.out;  // direct: no proxy line

  auto status = testing::runAgent({"status"}, env());
  EXPECT_EQ(status.status, 0);
  EXPECT_THAT(status.out, HasSubstr("  enrolled:    yes\n  agent_id:    " + *config.agentID + "\n"
                                    "  cert fp:     " + *config.certFingerprint + "\n"
                                    "  cert expires:" + *config.certNotAfter + "\n"
                                    "  cert on disk: yes (fp " + *config.certFingerprint + ")\n"
                                    "  device key:  file\n  keychain:    none\n"));

  // A device token without an agent id heartbeats but never polls.
  AgentConfig noID = config;
  noID.agentID.reset();
  noID.heartbeatIntervalSeconds = 1;
  auto runtime = Daemon::makeRuntime(noID, PinnedTrust::load().value()).value();
  std::thread loop([&] { runtime->run(); });
  bool heartbeats = BackgroundProcess::waitUntil([&] { return count(cp_.heartbeats(*config.agentID)) >= 2; });
  runtime->requestStop();
  loop.join();
  EXPECT_TRUE(heartbeats);
  EXPECT_THAT(cp_.requests(), Not(HasSubstr("/api/agent/commands")));

  // An empty server fails the configuration check even with trust in place.
  config.serverBaseURL = "";
  ASSERT_TRUE(config.save());
  auto failing = testing::runAgent({"doctor"}, env());
  EXPECT_EQ(failing.status, 1);
  EXPECT_THAT(failing.out, AllOf(HasSubstr("  [\u2717] config: server= tenant=- customer=-\n"),
                                 HasSubstr("\nSome checks failed \u2014 see above.\n")));

  auto reset = testing::runAgent({"reset", "--yes"}, env());
  EXPECT_EQ(reset.out, "Reset complete: device key, certificate, config, and replay state removed.\n");
  auto unconfigured = testing::runAgent({"status"}, env());
  EXPECT_EQ(unconfigured.status, 1);
  EXPECT_EQ(unconfigured.out, "not configured. Run `vela-agent setup` or deploy a provisioning-named binary.\n");
}

// One mistyped value once made the daemon provision afresh and save over the file,
// losing the identity and turning allowRunScript and allowPowerCommands back on.
TEST_F(DaemonTest, MistypedConfigurationIsLeftByteIdenticalAndAnAttendedOneHandsOverToQuickAssist) {
  AgentConfig config = testing::unenrolledConfig(cp_);
  config.agentID = "a-1";
  config.deviceToken = "t";
  config.allowRunScript = false;
  config.allowPowerCommands = false;
  ASSERT_TRUE(config.save());
  std::string text = testing::readFileOrEmpty(state_.file("config.json"));
  const std::string good = "\"heartbeatIntervalSeconds\": 1,";
  ASSERT_THAT(text, HasSubstr(good));
  text.replace(text.find(good), good.size(), "\"heartbeatIntervalSeconds\": \"120\",");
  testing::writeFile(state_.file("config.json"), text);

  auto withProvisioningEnv = env();
  withProvisioningEnv["VELA_SERVER"] = cp_.baseURL();
  withProvisioningEnv["VELA_TOKEN"] = "T";
  auto run = testing::runAgent({"run"}, withProvisioningEnv);
  // 78 (EX_CONFIG) tells the service manager that restarting cannot help.
  EXPECT_EQ(run.status, 78);
  const std::string problem =
      state_.file("config.json") +
      " does not decode: config.json: key \"heartbeatIntervalSeconds\" is not an integer";
  EXPECT_THAT(run.err, HasSubstr("] ERROR: " + problem +
                                 " (left untouched; fix it, or remove it to provision afresh)\n"));
  EXPECT_EQ(testing::readFileOrEmpty(state_.file("config.json")), text);
  EXPECT_EQ(count(cp_.requests()), 0u);

  auto status = testing::runAgent({"status"}, env());
  EXPECT_EQ(status.status, 1);
  EXPECT_EQ(status.out, "error: " + problem + "\n");
  auto doctor = testing::runAgent({"doctor"}, env());
  EXPECT_EQ(doctor.status, 1);
  EXPECT_THAT(doctor.out, HasSubstr("  [\u2717] config: " + problem + "\n"));

  // A syntax error is placed by line and column, for the journal and for doctor: a
  // missing comma shows at the end of the next key, "inventoryIntervalSeconds".
  const std::string mistyped = "\"heartbeatIntervalSeconds\": \"120\",";
  text.replace(text.find(mistyped), mistyped.size(), "\"heartbeatIntervalSeconds\": 1");
  testing::writeFile(state_.file("config.json"), text);
  ASSERT_THAT(text, HasSubstr("\"heartbeatIntervalSeconds\": 1\n  \"inventoryIntervalSeconds\""));
  const auto line = std::count(text.begin(), text.begin() + text.find("heartbeat"), '\n') + 2;
  const std::string unparsed = state_.file("config.json") +
                               " does not decode: config.json: the data is not valid JSON (line " +
                               std::to_string(line) + ", column 28: unexpected string literal; expected '}')";
  run = testing::runAgent({"run"}, withProvisioningEnv);
  EXPECT_EQ(run.status, 78);
  EXPECT_THAT(run.err, HasSubstr("] ERROR: " + unparsed));
  EXPECT_THAT(testing::runAgent({"doctor"}, env()).out, HasSubstr("  [\u2717] config: " + unparsed + "\n"));

  config = testing::unenrolledConfig(cp_);
  config.quickAssist = true;
  ASSERT_TRUE(config.save());
  auto attended = env();
  attended["VELA_NO_UI"] = "";  // present, even empty, turns the windows off
  // Without windows a refused code cannot be asked for again, so the flow ends there.
  run = testing::runAgent({"run", "000000000"}, attended);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.err, AllOf(HasSubstr("quick-assist: join failed ("),
                             HasSubstr("quick-assist: cancelled")));
  EXPECT_THAT(cp_.requests(), Not(HasSubstr("/api/agent/")));
}

// A writer killed between writing and renaming leaves a whole copy behind, a private
// key included; the next start (refused: plain HTTP) and reset clear such files. And
// whoever owns or may write the state directory decides the agent's identity and trust:
// a root daemon refuses one that others control.
TEST_F(DaemonTest, StateDirectoryIsClearedOfLeftoversAndRefusedWhenOthersControlIt) {
  AgentConfig config = testing::unenrolledConfig(cp_);
  config.serverBaseURL = "http://127.0.0.1:" + std::to_string(cp_.port());  // never contacted
  config.agentID = "a-1";
  ASSERT_TRUE(config.save());
  // Above the kernel's largest pid, so certainly no running process.
  const std::string leftovers[] = {"device.key.tmp-99999999", "pinned/ca.pem.tmp-99999998"};
  for (const auto& name : leftovers) testing::writeFile(state_.file(name), "secret");
  const std::string inProgress = state_.file("config.json.tmp-" + std::to_string(::getpid()));
  const std::string notOurs = state_.file("notes.tmp-12-old");
  testing::writeFile(inProgress, "being written");
  testing::writeFile(notOurs, "kept");
  auto run = testing::runAgent({"run"}, env());
  EXPECT_EQ(run.status, 78);
  EXPECT_THAT(run.err, HasSubstr("ERROR: " + state_.file("config.json") + ": \"serverBaseURL\" is not an https URL: \"" +
                                 config.serverBaseURL + "\"\n"));
  for (const auto& name : leftovers)
    EXPECT_FALSE(std::filesystem::exists(state_.file(name))) << name;
  EXPECT_TRUE(std::filesystem::exists(inProgress));  // its writer still runs
  EXPECT_TRUE(std::filesystem::exists(notOurs));

  for (const auto& name : leftovers) testing::writeFile(state_.file(name), "secret");
  EXPECT_EQ(testing::runAgent({"reset", "--yes"}, env()).status, 0);
  for (const auto& name : leftovers)
    EXPECT_FALSE(std::filesystem::exists(state_.file(name))) << name;

  ASSERT_EQ(::geteuid(), 0u) << "the ownership checks need a root daemon";
  ASSERT_TRUE(config.save());
  auto refusal = [&] {
    auto run = testing::runAgent({"run"}, env());
    EXPECT_EQ(run.status, 1);
    auto at = run.err.find("error: refusing state directory ");
    return at == std::string::npos ? run.err : run.err.substr(at);
  };
  ASSERT_EQ(::chown(state_.path().c_str(), 65534, 65534), 0);
  EXPECT_EQ(refusal(), "error: refusing state directory " + state_.path() +
                           ": it is owned by uid 65534; it must be a directory owned by uid 0 and "
                           "writable by nobody else (chown and chmod 700 it)\n");
  ASSERT_EQ(::chown(state_.path().c_str(), 0, 0), 0);
  ::chmod(state_.path().c_str(), 0777);
  EXPECT_THAT(refusal(), StartsWith("error: refusing state directory " + state_.path() +
                                    ": it is writable by group or others;"));
  ::chmod(state_.path().c_str(), 0700);
  std::filesystem::remove_all(state_.file("pinned"));
  testing::TempDir elsewhere;
  std::filesystem::create_directory_symlink(elsewhere.path(), state_.file("pinned"));
  EXPECT_THAT(refusal(), StartsWith("error: refusing state directory " + state_.file("pinned") +
                                    ": it is a symbolic link;"));
}

// A first start: with the installer's provisioning.json beside the executable the daemon
// provisions itself and enrols; with nothing and no display it idles until SIGTERM. A
// provisioning.json that another user dropped there would hand a root daemon the
// attacker's server, token, CA and command key: it is skipped.
TEST_F(DaemonTest, FirstStartProvisionsFromTheSidecarIdlesWithoutOneAndSkipsAPlantedOne) {
  testing::TempDir bin;
  std::string exe = bin.file("vela-agent");
  std::filesystem::copy_file(testing::agentExe(), exe);
  const std::string sidecar = bin.file("provisioning.json");
  testing::writeFile(sidecar, cp_.provisioningJSON());
  testing::TempDir home;
  std::map<std::string, std::optional<std::string>> firstStart{
      {"HOME", home.path()},   {"XDG_DATA_HOME", std::nullopt}, {"VELA_SERVER", std::nullopt},
      {"VELA_TOKEN", std::nullopt}, {"VELA_LOG_FILE", std::nullopt}, {"DISPLAY", std::nullopt},
      {"VELA_NO_UI", std::nullopt}};
  {
    testing::TempDir state;
    firstStart["VELA_STATE_DIR"] = state.path();
    BackgroundProcess agent(exe, {"run"}, firstStart);
    ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return count(cp_.agents()) == 1; })) << agent.err();
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_THAT(agent.err(), HasSubstr("INFO: provisioned from sidecar: " + sidecar));
  }
  // Both runs below must idle, write nothing and ask the control plane nothing.
  const std::size_t requests = count(cp_.requests());
  auto idleRun = [&] {
    testing::TempDir state;
    firstStart["VELA_STATE_DIR"] = state.path();
    BackgroundProcess agent(exe, {"run"}, firstStart);
    EXPECT_TRUE(BackgroundProcess::waitUntil(
        [&] { return agent.err().find("Idling until configured") != std::string::npos; }))
        << agent.err();
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_TRUE(std::filesystem::is_empty(state.path()));
    EXPECT_EQ(count(cp_.requests()), requests);
    return agent.err();
  };
  std::filesystem::remove(sidecar);
  idleRun();

  ASSERT_EQ(::geteuid(), 0u) << "the planted sidecar needs a root daemon";
  ::chmod(bin.path().c_str(), 0777);
  testing::writeFile(sidecar, cp_.provisioningJSON());
  ASSERT_EQ(::chown(sidecar.c_str(), 65534, 65534), 0);
  std::string log = idleRun();
  EXPECT_THAT(log, AllOf(HasSubstr("WARN: provisioning: ignoring the sidecar document: " + sidecar +
                                   " is owned by uid 65534, neither root nor this user\n"),
                         Not(HasSubstr("provisioned from"))));
}

// Headless: a provisioning document dropped into the state directory provisions and
// enrols the first start, and goes once its token is in config.json. One the daemon
// cannot use, or missing trust, ends the start with 78 (EX_CONFIG) and says why.
TEST_F(DaemonTest, FirstStartConsumesTheStateDirectorysDocumentAndRefusesAnUnusableOne) {
  std::filesystem::remove_all(state_.file("pinned"));  // the document carries the trust
  const std::string document = state_.file("provisioning.json");
  testing::writeFile(document, cp_.provisioningJSON());
  ::chmod(document.c_str(), 0600);
  {
    BackgroundProcess agent(testing::agentExe(), {"run"}, env());
    ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return count(cp_.agents()) == 1; })) << agent.err();
    EXPECT_EQ(agent.stop(SIGTERM), 0);
    EXPECT_THAT(agent.err(), HasSubstr("INFO: provisioned from system: " + document + "\n"));
  }
  EXPECT_FALSE(std::filesystem::exists(document));
  EXPECT_TRUE(std::filesystem::exists(state_.file("pinned/ca.pem")));
  EXPECT_THAT(testing::readFileOrEmpty(state_.file("config.json")), HasSubstr("\"agentID\""));

  testing::ScopedStateDir fresh;
  testing::Environment freshEnv = env();
  freshEnv["VELA_STATE_DIR"] = fresh.path();
  const std::string broken = fresh.file("provisioning.json");
  testing::writeFile(broken, "{\"server\": \"" + cp_.baseURL() + "\",}");
  auto run = testing::runAgent({"run"}, freshEnv);
  EXPECT_EQ(run.status, 78);
  EXPECT_THAT(run.err, AllOf(HasSubstr("WARN: provisioning: ignoring the system document: " + broken +
                                       ": the data is not valid JSON (line 1, column "),
                             HasSubstr("ERROR: " + broken + " cannot be used (see above); fix it, or remove it\n")));
  EXPECT_TRUE(std::filesystem::exists(broken));
  EXPECT_FALSE(std::filesystem::exists(fresh.file("config.json")));

  testing::writeFile(broken, "{\"server\": \"" + cp_.baseURL() + "\", \"token\": \"T\"}");
  run = testing::runAgent({"run"}, freshEnv);
  EXPECT_EQ(run.status, 78);
  EXPECT_THAT(run.err, HasSubstr("ERROR: missing pinned trust: "));
}

// The proxy named by the environment carries every connection; the gateway backs off
// and retries when the proxy refuses or inspects its tunnel, no_proxy goes direct, and
// a broken proxy variable never does.
TEST_F(DaemonTest, EveryConnectionTunnelsThroughTheEnvironmentsProxy) {
  ASSERT_TRUE(testing::unenrolledConfig(cp_).save());
  BackgroundProcess gateway("/usr/bin/python3", {kGateway, cp_.dir(), "--port", "8443"});
  ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return gateway.out().find("gateway: ready") != std::string::npos; }))
      << gateway.err();
  ConnectProxy proxy({"--auth", "agent:s3cret"});
  const std::string server = "127.0.0.1:" + std::to_string(cp_.port());

  auto doctor = testing::runAgent({"doctor"}, proxied(proxy.url("agent:s3cret")));
  EXPECT_THAT(doctor.out,
              AllOf(HasSubstr("  [\u2713] proxy: " + proxy.url() +
                              " from https_proxy, with credentials (server and gateway)\n"),
                    Not(HasSubstr("s3cret"))));

  std::string agentID;
  {
    BackgroundProcess agent(testing::agentExe(), {"run"}, proxied(proxy.url("agent:s3cret")));
    agentID = testing::waitForEnrolledAgentID();
    ASSERT_FALSE(agentID.empty()) << agent.err();
    std::string ping = cp_.queueCommand(agentID, "ping");
    ASSERT_TRUE(BackgroundProcess::waitUntil([&] { return cp_.results(agentID).find(ping) != std::string::npos; }))
        << agent.err();
    auto shell = testing::runProcess("/usr/bin/python3", {kGateway, "exec", cp_.dir(), agentID, "echo tunnelled-$((6*7))"});
    EXPECT_EQ(shell.out, "tunnelled-42\n") << shell.err << agent.err();
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
  }
  EXPECT_THAT(proxy.log(), AllOf(HasSubstr("CONNECT " + server + " 200\n"),
                                 HasSubstr("CONNECT 127.0.0.1:8443 200\n")));

  // A proxy that refuses the gateway's tunnel, then one that inspects it: the gateway
  // fails, logs why and retries, while the API calls (heartbeats) still pass.
  ConnectProxy refusing({"--refuse", "8443"});
  ConnectProxy inspecting({"--intercept", "8443"});
  struct Case {
    const ConnectProxy& proxy;
    std::string failure;
  };
  for (const Case& c : {Case{refusing, "WARN: gateway: disconnected (proxy " + refusing.url() +
                                           " refused the tunnel to 127.0.0.1:8443: CONNECT 403); reconnect in "},
                        Case{inspecting, "ERROR: gateway: server trust pinning rejected\n"}}) {
    std::size_t before = count(cp_.heartbeats(agentID));
    BackgroundProcess agent(testing::agentExe(), {"run"}, proxied(c.proxy.url()));
    EXPECT_TRUE(BackgroundProcess::waitUntil([&] {
      return occurrences(agent.err(), c.failure) >= 2 && occurrences(agent.err(), "reconnect in ") >= 2;
    })) << agent.err();
    EXPECT_GT(count(cp_.heartbeats(agentID)), before);
    EXPECT_THAT(agent.err(), Not(HasSubstr("gateway: connected")));
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
  }

  // no_proxy for the server's host: straight to the server and the gateway. While it
  // runs, `status` reports it and a second daemon on the same state is refused.
  const std::string log = proxy.log();
  {
    BackgroundProcess agent(testing::agentExe(), {"run"}, proxied(proxy.url("agent:s3cret"), "localhost,127.0.0.1"));
    const std::string running = "daemon: running (pid " + std::to_string(agent.pid()) + "), last heartbeat ";
    EXPECT_TRUE(BackgroundProcess::waitUntil([&] {
      return testing::runAgent({"status"}, env()).out.find(" s ago, gateway connected\n") != std::string::npos;
    })) << agent.err();
    EXPECT_THAT(testing::runAgent({"status"}, env()).out,
                AllOf(HasSubstr("\n  " + running), ContainsRegex("last heartbeat [0-9]+ s ago, gateway connected\n")));
    for (const char* second : {"run", "once", "gateway"}) {
      auto refused = testing::runAgent({second}, env());
      EXPECT_EQ(refused.status, 1);
      EXPECT_EQ(refused.err, "error: another vela-agent (pid " + std::to_string(agent.pid()) + ") is using " +
                                 state_.path() + "\n");
    }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.err();
    EXPECT_THAT(agent.err(), Not(HasSubstr("ws closed")));
  }
  EXPECT_EQ(proxy.log(), log);
  EXPECT_THAT(testing::runAgent({"status"}, env()).out, ::testing::EndsWith("\n  daemon: not running\n"));
  EXPECT_FALSE(std::filesystem::exists(state_.file("status.json")));

  // A proxy variable that does not parse: one warning, and nothing goes direct.
  testing::TempDir other;
  cp_.pinInto(other.path());
  testing::Environment broken = proxied("http://agent:s3cret@127.0.0.1:notaport");
  broken["VELA_STATE_DIR"] = other.path();
  auto enrol = testing::runAgent({"enroll", "--server", cp_.baseURL(), "--token", cp_.newToken()}, broken);
  EXPECT_NE(enrol.status, 0);
  EXPECT_EQ(occurrences(enrol.err, "proxy variable https_proxy is malformed ("), 2u) << enrol.err;
  EXPECT_EQ(occurrences(enrol.err, "WARN: proxy variable https_proxy is malformed ("), 1u) << enrol.err;
  EXPECT_THAT(enrol.err, Not(HasSubstr("s3cret")));
  auto brokenDoctor = testing::runAgent({"doctor"}, broken);
  EXPECT_EQ(brokenDoctor.status, 1);
  EXPECT_THAT(brokenDoctor.out,
              HasSubstr("  [\u2717] proxy: proxy variable https_proxy is malformed ("));
}

}  // namespace
}  // namespace vela
