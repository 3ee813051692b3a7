#include "net/proxy_rule.h"

#include <map>

#include <gtest/gtest.h>

namespace vela {
namespace {

ProxyRule ruleOf(std::map<std::string, std::string> variables) {
  return ProxyRule::fromLookup([variables](const std::string& name) -> std::optional<std::string> {
    auto it = variables.find(name);
    return it == variables.end() ? std::nullopt : std::optional<std::string>(it->second);
  });
}

std::string routeText(const ProxyRule& rule, std::string_view host) {
  auto route = rule.routeFor(host);
  if (!route) return "error: " + route.error().message;
  return *route ? (*route)->displayURL + " from " + (*route)->variable : "direct";
}

TEST(ProxyRuleTest, VariablesAreReadAsLibcurlReadsThemAndBrokenOnesNeverGoDirect) {
  EXPECT_EQ(routeText(ruleOf({}), "cp.example"), "direct");
  EXPECT_EQ(routeText(ruleOf({{"HTTPS_PROXY", "proxy:3128"}}), "cp.example"), "http://proxy:3128 from HTTPS_PROXY");
  EXPECT_EQ(routeText(ruleOf({{"https_proxy", "http://a:8080"}, {"HTTPS_PROXY", "http://b:8080"},
                              {"all_proxy", "http://c:8080"}}),
                      "cp.example"),
            "http://a:8080 from https_proxy");
  EXPECT_EQ(routeText(ruleOf({{"ALL_PROXY", "http://c"}}), "cp.example"), "http://c:1080 from ALL_PROXY");

  auto withCredentials = ProxyRule::parse("https_proxy", "http://us%40er:s3cret@[::1]:8080/").value();
  EXPECT_EQ(withCredentials.displayURL, "http://[::1]:8080");
  EXPECT_TRUE(withCredentials.hasCredentials);

  // Each broken value is an error for every host it covers, and never quotes a password.
  for (const char* broken : {"http://u:s3cret@proxy:99999", "http://u:s3cret@:8080", "http://u:s3cret@proxy/x",
                             "socks5://u:s3cret@proxy:1080", "https://u:s3cret@proxy:443", "http://u:s3cret@pr oxy"}) {
    std::string text = routeText(ruleOf({{"https_proxy", broken}}), "cp.example");
    EXPECT_TRUE(text.starts_with("error: proxy variable https_proxy ")) << broken << ": " << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
  }
  EXPECT_EQ(routeText(ruleOf({{"https_proxy", "SOCKS5://proxy:1080"}}), "cp.example"),
            "error: proxy variable https_proxy names a socks5:// proxy; only http:// proxies are supported, so "
            "connections it covers are refused");
  EXPECT_EQ(routeText(ruleOf({{"https_proxy", "http://proxy:99999"}, {"no_proxy", "cp.example"}}), "cp.example"),
            "direct");
}

TEST(ProxyRuleTest, NoProxyNamesDomainsAddressesAndRanges) {
  const std::tuple<const char*, const char*, bool> cases[] = {
      {"*", "anything.example", true}, {".example.com", "a.b.example.com", true},
      {"example.com", "EXAMPLE.COM.", true}, {"example.com", "badexample.com", false},
      {"other, a.example.com", "example.com", false},
      {"127.0.0.0/8", "127.9.9.9", true}, {"10.0.0.0/8", "127.0.0.1", false},
      {"::1", "[::1]", true}, {"fd00::/8", "fd12::1", true},
      {"127.0.0.1/40", "127.0.0.1", false},
  };
  for (const auto& [list, host, exempt] : cases) {
    EXPECT_EQ(ProxyRule::exempts(list, host), exempt) << list << " / " << host;
  }
  ProxyRule rule = ruleOf({{"https_proxy", "http://proxy:3128"}, {"NO_PROXY", "localhost,127.0.0.1"}});
  EXPECT_EQ(routeText(rule, "localhost"), "direct");
  EXPECT_EQ(routeText(rule, "cp.example"), "http://proxy:3128 from https_proxy");
}

}  // namespace
}  // namespace vela
