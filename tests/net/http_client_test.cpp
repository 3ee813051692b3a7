#include "net/http_client.h"

#include <chrono>

#include <gmock/gmock.h>

#include "net/proxy_tunnel.h"
#include "net/spki_pin.h"
#include "support/connect_proxy.h"
#include "support/peak_memory.h"
#include "support/temp_dir.h"
#include "support/test_pki.h"
#include "support/tls_test_server.h"

namespace vela {
namespace {

using ::testing::StartsWith;
using testing::ClientCertificates;
using testing::KeyKind;
using testing::ScopedEnv;
using testing::TestCA;
using testing::TestCertificate;
using testing::TLSTestServer;

constexpr char kServerNames[] = "DNS:localhost,IP:127.0.0.1";

Certificate certificateOf(const TestCertificate& material) {
  return shareCertificate(material.certificate.get());
}

PinnedTrust trustWith(std::vector<Certificate> anchors, std::set<std::string> pins) {
  auto key = AgentCrypto::ed25519PublicKey("11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=").value();
  return PinnedTrust{std::move(anchors), std::move(pins), key, key, "unused"};
}

// An internal CA the agent pins, and a "public" CA that stands in for the system roots
// by way of SSL_CERT_FILE.
struct PKI {
  TestCA internalCA{"Vela Internal Test CA"};
  TestCA publicCA{"Public Test Root"};
  TestCertificate internalLeaf = internalCA.issue("cp.internal", kServerNames);
  TestCertificate publicLeaf = publicCA.issue("cp.public", kServerNames);
  testing::TempDir rootsDir;
};

class HTTPClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new PKI();
    testing::writeFile(pki_->rootsDir.file("roots.pem"), pki_->publicCA.certificatePEM());
  }
  static void TearDownTestSuite() { delete pki_; }

  static PinnedTrust internalTrust(std::set<std::string> pins = {}) {
    return trustWith({certificateOf(pki_->internalCA.identity())}, std::move(pins));
  }
  static std::string pinOf(const TestCertificate& leaf) {
    return SPKIPin::sha256Base64(certificateOf(leaf)).value();
  }
  static std::string failureOf(const Result<HTTPClient::Response, HTTPError>& result) {
    EXPECT_FALSE(result);
    if (result) return "(succeeded)";
    EXPECT_EQ(result.error().kind(), HTTPError::Kind::transport);
    return result.error().message();
  }
  static HTTPClient::Response succeeded(Result<HTTPClient::Response, HTTPError> result) {
    EXPECT_TRUE(result) << result.error().description();
    return result ? std::move(*result) : HTTPClient::Response{};
  }

  ScopedEnv systemRoots_{"SSL_CERT_FILE", pki_->rootsDir.file("roots.pem")};
  // A proxy configured on the machine must not capture loopback requests.
  ScopedEnv noProxy_{"no_proxy", "127.0.0.1,localhost"};

  static inline PKI* pki_ = nullptr;
  TLSTestServer server_{pki_->internalLeaf};
  HTTPClient client_{internalTrust()};
};

TEST_F(HTTPClientTest, PinnedCAIsTheOnlyAnchorAndPinsAreNotConsulted) {
  succeeded(HTTPClient(internalTrust({"matches-nothing="})).get(server_.url("/hello?x=1")));
  ASSERT_EQ(server_.requests().size(), 1u);
  auto request = server_.requests().front();
  EXPECT_EQ(request.method, "GET");
  EXPECT_EQ(request.target, "/hello?x=1");
  EXPECT_EQ(request.header("user-agent"), "vela-agent/0.1.0 (Linux)");

  // A server the system roots trust is still refused while a CA is pinned, even with
  // its leaf pinned.
  TLSTestServer publicServer(pki_->publicLeaf);
  EXPECT_EQ(failureOf(HTTPClient(internalTrust({pinOf(pki_->publicLeaf)})).get(publicServer.url())),
            "server trust evaluation failed for 127.0.0.1: unable to get local issuer certificate");
  EXPECT_TRUE(publicServer.requests().empty());
}

TEST_F(HTTPClientTest, ServerNameMustMatchTheCertificate) {
  TestCertificate otherName = pki_->internalCA.issue("elsewhere", "DNS:other.example");
  TLSTestServer server(otherName);
  EXPECT_EQ(failureOf(client_.get(server.url())),
            "server trust evaluation failed for 127.0.0.1: IP address mismatch");
  EXPECT_EQ(failureOf(client_.get(server.urlWithHost("localhost"))),
            "server trust evaluation failed for localhost: hostname mismatch");
  EXPECT_TRUE(server.requests().empty());

  succeeded(client_.get(server_.urlWithHost("localhost")));
}

TEST_F(HTTPClientTest, WithoutCASystemRootsCountOnlyForAPinnedLeaf) {
  TLSTestServer server(pki_->publicLeaf);
  succeeded(HTTPClient(trustWith({}, {"other=", pinOf(pki_->publicLeaf)})).get(server.url()));

  EXPECT_EQ(failureOf(HTTPClient(trustWith({}, {"other="})).get(server.url())),
            "SPKI pin mismatch for 127.0.0.1: leaf key not in the pinned set.");

  // A pin does not stand in for a chain to a trusted root.
  EXPECT_THAT(failureOf(HTTPClient(trustWith({}, {pinOf(pki_->internalLeaf)})).get(server_.url())),
              StartsWith("server trust evaluation failed"));
  EXPECT_EQ(server.requests().size(), 1u);  // key types without a pin: the SPKI pin test
}

TEST_F(HTTPClientTest, RefusesBeforeConnectingWithoutTrustOrHTTPS) {
  TLSTestServer server(pki_->publicLeaf);
  EXPECT_EQ(failureOf(HTTPClient(trustWith({}, {})).get(server.url())),
            "refusing TLS for 127.0.0.1: no CA pin and no SPKI pin (fail closed).");

  std::string plain = "http://127.0.0.1:" + std::to_string(server.port()) + "/x";
  auto http = client_.postJSON(plain, std::string_view("{}"));
  ASSERT_FALSE(http);
  EXPECT_EQ(http.error().description(), "transport error: refusing non-https request to " + plain);
  EXPECT_EQ(failureOf(client_.get("")), "refusing non-https request to ?");
  EXPECT_EQ(server.acceptedConnections(), 0);
}

// Quick assist's trust: the operating system's store (here SSL_CERT_FILE), not the pins.
TEST_F(HTTPClientTest, TheSystemStoreTrustsWhatItHoldsAndOnlyOverHTTPS) {
  HTTPClient system(SystemTrustStore{}, 10);
  TLSTestServer publicServer(pki_->publicLeaf);
  EXPECT_EQ(succeeded(system.get(publicServer.url())).bodyString(), "ok");

  TLSTestServer misnamed(pki_->publicCA.issue("elsewhere", "DNS:other.example"));
  EXPECT_EQ(failureOf(system.get(server_.url())),
            "SSL certificate problem: unable to get local issuer certificate");
  EXPECT_EQ(failureOf(system.get(misnamed.url())),
            "SSL: no alternative certificate subject name matches target host name '127.0.0.1'");
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(misnamed.requests().empty());

  std::string plain = "http://127.0.0.1:" + std::to_string(publicServer.port()) + "/x";
  EXPECT_EQ(failureOf(system.get(plain)), "refusing non-https request to " + plain);
  EXPECT_EQ(publicServer.acceptedConnections(), 1);
}

TEST_F(HTTPClientTest, AFileBodyIsReadAsItIsSentAndWaitsForTheServersAgreement) {
  testing::TempDir dir;
  const std::string content(300 * 1024, 'u');
  testing::writeFile(dir.file("recording"), content);
  HTTPClient::Request upload;
  upload.method = "PUT";
  upload.url = server_.url("/upload");
  upload.bodyFile = dir.file("recording");
  succeeded(client_.send(upload));
  succeeded(client_.postJSON(server_.url("/small"), std::string_view("{}")));
  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].method, "PUT");
  EXPECT_EQ(requests[0].body, content);
  EXPECT_EQ(requests[0].header("expect"), "100-continue");
  EXPECT_EQ(requests[1].header("expect"), "");
  // A request built without the header still names the agent.
  EXPECT_EQ(requests[0].header("user-agent"), "vela-agent/0.1.0 (Linux)");

  upload.bodyFile = dir.file("missing");
  EXPECT_EQ(failureOf(client_.send(upload)), "cannot read " + dir.file("missing"));
  EXPECT_EQ(server_.requests().size(), 2u);
}

TEST_F(HTTPClientTest, EveryStatusIsAResponseWithBodyAndHeaders) {
  const std::string html = "<html><body>Internal Server Error</body></html>";
  server_.setResponse({500, {{"Content-Type", "text/html"}, {"X-Trace", "a"}, {"X-Trace", "b"}}, html});
  auto response = succeeded(client_.get(server_.url()));
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.bodyString(), html);
  EXPECT_EQ(response.header("content-type"), "text/html");
  EXPECT_EQ(response.header("X-TRACE"), "a, b");

  server_.setResponse({200, {}, std::string("ok\xff\xfe", 4)});
  response = succeeded(client_.get(server_.url()));
  EXPECT_EQ(response.body.size(), 4u);
  EXPECT_EQ(response.bodyString(), "");
}

TEST_F(HTTPClientTest, PostJSONOverridesContentHeadersAndKeepsOneConnection) {
  ASSERT_TRUE(client_.get(server_.url("/first")));
  succeeded(client_.postJSON(server_.url("/second"), std::string_view(R"({"a":1})"),
                             {{"content-type", "text/plain"},
                              {"Authorization", "Bearer device-token"},
                              {"User-Agent", "caller"}}));
  ASSERT_TRUE(client_.get("HTTPS" + server_.url("/third").substr(5)));  // config accepts "HTTPS://"

  auto requests = server_.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "POST");
  EXPECT_EQ(requests[1].body, R"({"a":1})");
  EXPECT_EQ(requests[1].header("content-type"), "application/json");
  EXPECT_EQ(requests[1].header("accept"), "application/json");
  EXPECT_EQ(requests[1].header("authorization"), "Bearer device-token");
  EXPECT_EQ(requests[1].header("user-agent"), "caller");
  EXPECT_EQ(requests[2].header("authorization"), "");
  for (const auto& request : requests) EXPECT_EQ(request.connection, 1);
  EXPECT_EQ(server_.acceptedConnections(), 1);

  // A kept connection that closes under a request fails it; nothing is sent again.
  testing::CannedResponse hangUp;
  hangUp.hangUp = true;
  server_.setResponse(hangUp);
  EXPECT_EQ(failureOf(client_.postJSON(server_.url("/result"), std::string_view("{}"))),
            "Empty reply from server");
  server_.setResponse({200, {}, "ok"});
  ASSERT_TRUE(client_.get(server_.url("/again")));
  server_.setResponse(hangUp);
  EXPECT_EQ(failureOf(client_.get(server_.url("/poll"))), "Empty reply from server");
  EXPECT_EQ(server_.requests().size(), 6u);
}

TEST_F(HTTPClientTest, ClientCertificateIsPresentedOnlyByAClientWithAnIdentity) {
  TestCertificate device =
      pki_->internalCA.issue("device-1", "", KeyKind::p256, testing::Usage::client);
  auto identity = ClientIdentity::fromPEM(device.certificatePEM, device.privateKeyPEM);
  ASSERT_TRUE(identity) << identity.error().message;

  TLSTestServer asking(pki_->internalLeaf, ClientCertificates::request);
  HTTPClient mutual(internalTrust(), *identity);
  ASSERT_TRUE(client_.get(asking.url()));
  ASSERT_TRUE(mutual.get(asking.url()));
  auto requests = asking.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].clientCertificateSubject, std::nullopt);
  EXPECT_THAT(requests[1].clientCertificateSubject,
              ::testing::Optional(::testing::HasSubstr("CN=device-1")));
}

TEST_F(HTTPClientTest, BodiesAreCappedAfterDecodingOrStreamedToASink) {
  server_.setResponse({200, {}, std::string(1000, 'x')});
  EXPECT_TRUE(client_.get(server_.url(), {}, 1000));
  EXPECT_EQ(failureOf(client_.get(server_.url(), {}, 999)),
            "reply body exceeds the 999-byte limit for this call; transfer aborted");

  // A few kilobytes on the wire that inflate to 64 MiB.
  server_.setResponse({200, {{"Content-Encoding", "gzip"}}, testing::gzipOfZeros(64u << 20)});
  testing::resetPeakRSS();
  const auto before = testing::peakRSSBytes();
  EXPECT_EQ(failureOf(client_.get(server_.url(), {}, BodyLimits::kCommandPoll)),
            "reply body exceeds the 4194304-byte limit for this call; transfer aborted");
  EXPECT_LT(testing::peakRSSBytes() - before, 16u << 20);
  server_.setResponse({200, {{"Content-Encoding", "gzip"}}, testing::gzip("[1,2]")});
  EXPECT_EQ(succeeded(client_.get(server_.url())).bodyString(), "[1,2]");

  // A sink takes a 2xx body whole, raw when decoding is off; an error body stays in the
  // response under the limit.
  const std::string packed = testing::gzip("artifact");
  server_.setResponse({200, {{"Content-Encoding", "gzip"}}, packed});
  std::string sunk;
  auto request = HTTPClient::makeGET(server_.url(), {});
  request.decodeContent = false;
  request.maxBodyBytes = 1;
  request.bodySink = [&](std::span<const std::uint8_t> chunk) {
    sunk.append(chunk.begin(), chunk.end());
    return true;
  };
  EXPECT_TRUE(succeeded(client_.send(request)).body.empty());
  EXPECT_EQ(sunk, packed);
  EXPECT_EQ(server_.requests().back().header("accept-encoding"), "");

  server_.setResponse({404, {}, "missing"});
  sunk.clear();
  request.maxBodyBytes = 100;
  EXPECT_EQ(succeeded(client_.send(request)).bodyString(), "missing");
  EXPECT_EQ(sunk, "");
  // An error page beyond the limit still reports its status, with what fits of it.
  server_.setResponse({502, {}, "<html>" + std::string(100000, 'e')});
  auto cut = succeeded(client_.send(request));
  EXPECT_EQ(cut.status, 502);
  EXPECT_EQ(cut.bodyString(), "<html>" + std::string(94, 'e'));

  server_.setResponse({200, {}, std::string(100000, 'y')});
  request.bodySink = [](std::span<const std::uint8_t>) { return false; };
  EXPECT_EQ(failureOf(client_.send(request)), "reply body refused by its receiver");
  EXPECT_TRUE(client_.get(server_.url(), {}, 100000));  // the client is still usable
}

// Refusals named by status, a TLS-inspecting proxy refused by pinning, a broken variable
// never going direct; connections carried through it with credentials: the daemon's test.
TEST_F(HTTPClientTest, TheEnvironmentsProxyCarriesEveryConnectionOrNone) {
  using namespace std::chrono_literals;
  TLSTestServer refused(pki_->internalLeaf), inspected(pki_->internalLeaf);
  const std::string target = "127.0.0.1:" + std::to_string(server_.port());
  const std::string refusedTarget = "127.0.0.1:" + std::to_string(refused.port());
  testing::ConnectProxy proxy({"--auth", "agent:s3cret", "--refuse", std::to_string(refused.port()),
                               "--intercept", std::to_string(inspected.port())});
  ScopedEnv noProxy("no_proxy", std::nullopt);
  const std::string refusal = "proxy " + proxy.url() + " refused the tunnel to " + refusedTarget + ": CONNECT 403";
  {
    ScopedEnv env("https_proxy", proxy.url("agent:s3cret"));
    EXPECT_EQ(failureOf(client_.get(refused.url())), refusal);
    EXPECT_THAT(failureOf(client_.get(inspected.url())),
                StartsWith("server trust evaluation failed for 127.0.0.1: "));
  }
  {
    ScopedEnv lower("https_proxy", std::nullopt);
    ScopedEnv env("HTTPS_PROXY", proxy.url());
    EXPECT_EQ(failureOf(client_.get(server_.url())),
              "proxy " + proxy.url() + " refused the tunnel to " + target +
                  ": CONNECT 407 (proxy authentication required: put user:password@ in HTTPS_PROXY)");
  }
  {
    ScopedEnv env("https_proxy", "http://agent:s3cret@127.0.0.1:notaport");
    std::string failure = failureOf(client_.get(server_.url("/never")));
    EXPECT_THAT(failure, StartsWith("proxy variable https_proxy is malformed ("));
    EXPECT_EQ(openTunnelledSocket("127.0.0.1", server_.port(), 10s).error().message, failure);
  }
  EXPECT_TRUE(inspected.requests().empty());
}

}  // namespace
}  // namespace vela
