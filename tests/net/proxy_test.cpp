#include "net/proxy.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <string>

namespace {

using Env = std::map<std::string, std::string>;

// An environment of exactly these variables, so the real one cannot leak in.
EnvLookup lookupIn(const Env& env) {
  return [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
}

struct ProxyCase {
  const char* why;
  Env env;
  std::string url;
  std::string proxy;       // "" for a direct request
  std::string error = {};  // a part of the error that refuses the request, or ""
};

void PrintTo(const ProxyCase& c, std::ostream* os) {
  *os << c.why << ": " << c.url << " with";
  for (const auto& [name, value] : c.env) *os << " " << name << "=\"" << value << "\"";
}

class ChooseProxyTest : public testing::TestWithParam<ProxyCase> {};

TEST_P(ChooseProxyTest, FollowsTheEnvironment) {
  const ProxyCase& c = GetParam();
  ProxyChoice choice = chooseProxy(c.url, lookupIn(c.env));
  EXPECT_EQ(choice.proxy, c.proxy);
  if (c.error.empty()) {
    EXPECT_EQ(choice.error, "");
  } else {
    EXPECT_NE(choice.error.find(c.error), std::string::npos) << choice.error;
  }
}

const char kHttp[] = "http://files.example.org/dl/x";
const char kHttps[] = "https://files.example.org/dl/x";

INSTANTIATE_TEST_SUITE_P(
    Variables, ChooseProxyTest,
    testing::Values(
        ProxyCase{"nothing set", {}, kHttp, ""},
        ProxyCase{
            "uppercase", {{"HTTP_PROXY", "http://up.test:3128"}}, kHttp, "http://up.test:3128"},
        ProxyCase{
            "lowercase", {{"http_proxy", "http://low.test:3128"}}, kHttp, "http://low.test:3128"},
        ProxyCase{"uppercase wins",
                  {{"HTTP_PROXY", "http://up.test:1"}, {"http_proxy", "http://low.test:2"}},
                  kHttp,
                  "http://up.test:1"},
        ProxyCase{"empty counts as unset",
                  {{"HTTP_PROXY", ""}, {"http_proxy", "http://low.test:2"}},
                  kHttp,
                  "http://low.test:2"},
        ProxyCase{"empty everywhere", {{"HTTP_PROXY", ""}, {"http_proxy", ""}}, kHttp, ""},
        ProxyCase{"https uses HTTPS_PROXY",
                  {{"HTTPS_PROXY", "http://sec.test:8443"}, {"HTTP_PROXY", "http://plain.test:1"}},
                  kHttps,
                  "http://sec.test:8443"},
        ProxyCase{"https uses https_proxy",
                  {{"https_proxy", "http://sec.test:8443"}, {"HTTP_PROXY", "http://plain.test:1"}},
                  kHttps,
                  "http://sec.test:8443"},
        ProxyCase{
            "https never uses HTTP_PROXY", {{"HTTP_PROXY", "http://plain.test:1"}}, kHttps, ""},
        ProxyCase{"https never uses http_proxy, an empty HTTPS_PROXY neither",
                  {{"HTTPS_PROXY", ""}, {"http_proxy", "http://plain.test:1"}},
                  kHttps,
                  ""},
        ProxyCase{"empty HTTPS_PROXY gives way to https_proxy",
                  {{"HTTPS_PROXY", ""}, {"https_proxy", "http://sec.test:2"}},
                  kHttps,
                  "http://sec.test:2"},
        ProxyCase{"http never uses HTTPS_PROXY",
                  {{"HTTPS_PROXY", "http://sec.test:8443"}, {"https_proxy", "http://s.test:1"}},
                  kHttp,
                  ""},
        ProxyCase{"not an http URL", {{"HTTP_PROXY", "http://p.test:1"}}, "ftp://h/x", ""}));

INSTANTIATE_TEST_SUITE_P(
    ProxyValues, ChooseProxyTest,
    testing::Values(
        ProxyCase{
            "no scheme means http", {{"HTTP_PROXY", "p.test:3128"}}, kHttp, "http://p.test:3128"},
        ProxyCase{"http default port", {{"HTTP_PROXY", "p.test"}}, kHttp, "http://p.test:80"},
        ProxyCase{"http default port with scheme",
                  {{"HTTP_PROXY", "http://p.test/"}},
                  kHttp,
                  "http://p.test:80"},
        ProxyCase{
            "https default port", {{"HTTP_PROXY", "https://p.test"}}, kHttp, "https://p.test:443"},
        ProxyCase{"socks5 resolves names itself",
                  {{"HTTP_PROXY", "socks5://s.test"}},
                  kHttp,
                  "socks5h://s.test:1080"},
        ProxyCase{"socks5 with port",
                  {{"HTTP_PROXY", "socks5://s.test:9050"}},
                  kHttp,
                  "socks5h://s.test:9050"},
        ProxyCase{
            "scheme case", {{"HTTP_PROXY", "HTTP://p.test:8080"}}, kHttp, "http://p.test:8080"},
        ProxyCase{"credentials kept",
                  {{"HTTP_PROXY", "http://u:pw@p.test:3128"}},
                  kHttp,
                  "http://u:pw@p.test:3128"},
        ProxyCase{"IPv6 proxy",
                  {{"HTTP_PROXY", "http://[fd00::5]:3128"}},
                  kHttp,
                  "http://[fd00::5]:3128"},
        ProxyCase{
            "IPv6 proxy default port", {{"HTTP_PROXY", "[fd00::5]"}}, kHttp, "http://[fd00::5]:80"},
        ProxyCase{"credentials in an https proxy",
                  {{"HTTPS_PROXY", "https://u:pw@p.test"}},
                  kHttps,
                  "https://u:pw@p.test:443"}));

// A setting that cannot be used refuses the request, naming the variable; the
// value itself is never quoted, as it may carry a password.
INSTANTIATE_TEST_SUITE_P(
    UnusableValues, ChooseProxyTest,
    testing::Values(
        ProxyCase{"unknown scheme",
                  {{"HTTP_PROXY", "ftp://p.test:21"}},
                  kHttp,
                  "",
                  "unusable proxy in HTTP_PROXY: the scheme \"ftp\" is not http, https, socks5 or "
                  "socks5h"},
        ProxyCase{"socks4 is not offered",
                  {{"https_proxy", "socks4://p.test:1080"}},
                  kHttps,
                  "",
                  "unusable proxy in https_proxy: the scheme \"socks4\""},
        ProxyCase{"not a scheme at all",
                  {{"HTTP_PROXY", "a b://p.test"}},
                  kHttp,
                  "",
                  "unusable proxy in HTTP_PROXY: it is not a proxy address"},
        ProxyCase{"empty scheme",
                  {{"HTTP_PROXY", "://p.test"}},
                  kHttp,
                  "",
                  "unusable proxy in HTTP_PROXY: it is not a proxy address"},
        ProxyCase{"port not a number",
                  {{"HTTP_PROXY", "http://p.test:abc"}},
                  kHttp,
                  "",
                  "unusable proxy in HTTP_PROXY: its port is not a number from 1 to 65535"},
        ProxyCase{"port out of range",
                  {{"HTTPS_PROXY", "http://u:secret@p.test:65536"}},
                  kHttps,
                  "",
                  "unusable proxy in HTTPS_PROXY: its port is not a number from 1 to 65535"},
        ProxyCase{"port zero", {{"http_proxy", "http://p.test:0"}}, kHttp, "", "its port"},
        ProxyCase{"empty port", {{"HTTP_PROXY", "http://p.test:"}}, kHttp, "http://p.test:80"},
        ProxyCase{"no host", {{"HTTP_PROXY", "http://:8080"}}, kHttp, "", "it names no host"},
        ProxyCase{"only credentials", {{"HTTP_PROXY", "http://u:p@"}}, kHttp, "", "no host"},
        ProxyCase{"space in host",
                  {{"HTTP_PROXY", "http://p test:8080"}},
                  kHttp,
                  "",
                  "it is not a proxy address"},
        ProxyCase{"the other scheme's variable does not matter",
                  {{"HTTPS_PROXY", "ftp://p.test"}, {"HTTP_PROXY", "p.test:1"}},
                  kHttp,
                  "http://p.test:1"},
        ProxyCase{"NO_PROXY still sends a covered host direct",
                  {{"HTTP_PROXY", "ftp://p.test"}, {"NO_PROXY", "files.example.org"}},
                  kHttp,
                  ""},
        ProxyCase{
            "loopback stays direct", {{"HTTP_PROXY", "ftp://p.test"}}, "http://127.0.0.1/", ""}));

INSTANTIATE_TEST_SUITE_P(
    LocalHost, ChooseProxyTest,
    testing::Values(
        ProxyCase{"localhost", {{"HTTP_PROXY", "p.test:1"}}, "http://localhost:8080/dl/", ""},
        ProxyCase{"localhost in capitals", {{"HTTP_PROXY", "p.test:1"}}, "http://LocalHost/", ""},
        ProxyCase{
            "localhost with root dot", {{"HTTP_PROXY", "p.test:1"}}, "http://localhost./", ""},
        ProxyCase{"127.0.0.1", {{"HTTP_PROXY", "p.test:1"}}, "http://127.0.0.1:8080/", ""},
        ProxyCase{"all of 127/8", {{"HTTPS_PROXY", "p.test:1"}}, "https://127.200.3.4/", ""},
        ProxyCase{"::1", {{"HTTP_PROXY", "p.test:1"}}, "http://[::1]:8080/", ""},
        // libcurl connects to these as 127.0.0.1, so they are loopback too.
        ProxyCase{"short form 127.1", {{"HTTP_PROXY", "p.test:1"}}, "http://127.1/", ""},
        ProxyCase{"decimal form", {{"HTTP_PROXY", "p.test:1"}}, "http://2130706433/", ""},
        ProxyCase{"hex form", {{"HTTP_PROXY", "p.test:1"}}, "http://0x7f000001/", ""},
        ProxyCase{
            "IPv4-mapped IPv6", {{"HTTP_PROXY", "p.test:1"}}, "http://[::ffff:127.0.0.1]/", ""},
        ProxyCase{"a hex-looking name is a name",
                  {{"HTTP_PROXY", "p.test:1"}},
                  "http://deadbeef.test/",
                  "http://p.test:1"},
        ProxyCase{"whatever NO_PROXY says",
                  {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "example.org"}},
                  "http://127.0.0.1/",
                  ""},
        ProxyCase{"a name that merely starts with localhost",
                  {{"HTTP_PROXY", "p.test:1"}},
                  "http://localhost.example.org/",
                  "http://p.test:1"},
        ProxyCase{"128.0.0.1 is not loopback",
                  {{"HTTP_PROXY", "p.test:1"}},
                  "http://128.0.0.1/",
                  "http://p.test:1"}));

ProxyCase noProxy(const char* why, std::string list, std::string url, bool bypassed) {
  return ProxyCase{
      why,
      {{"HTTP_PROXY", "p.test:3128"}, {"HTTPS_PROXY", "p.test:3128"}, {"NO_PROXY", list}},
      std::move(url),
      bypassed ? "" : "http://p.test:3128"};
}

INSTANTIATE_TEST_SUITE_P(
    NoProxy, ChooseProxyTest,
    testing::Values(
        noProxy("star", "*", "http://anything.test/", true),
        noProxy("star among others", "a.test, *", "http://anything.test/", true),
        noProxy("IPv4", "10.1.2.3", "http://10.1.2.3/", true),
        noProxy("other IPv4", "10.1.2.3", "http://10.1.2.4/", false),
        noProxy("IPv4 with port", "10.1.2.3:8080", "http://10.1.2.3:8080/", true),
        noProxy("IPv4 other port", "10.1.2.3:8080", "http://10.1.2.3/", false),
        noProxy("IPv6", "fd00::1", "http://[fd00::1]/", true),
        noProxy("IPv6 in brackets with port", "[fd00::1]:8080", "http://[fd00::1]:8080/", true),
        noProxy("IPv6 written differently", "fd00:0:0::1", "http://[fd00::1]/", true),
        noProxy("CIDR inside", "10.0.0.0/8", "http://10.200.3.4/", true),
        noProxy("CIDR outside", "10.0.0.0/8", "http://11.0.0.1/", false),
        noProxy("CIDR /24 edge", "192.168.7.0/24", "http://192.168.7.255/", true),
        noProxy("CIDR /24 beyond", "192.168.7.0/24", "http://192.168.8.0/", false),
        noProxy("CIDR odd prefix", "172.16.0.0/12", "http://172.31.255.1/", true),
        noProxy("CIDR odd prefix beyond", "172.16.0.0/12", "http://172.32.0.1/", false),
        noProxy("IPv6 CIDR", "fd00::/8", "http://[fd12:3456::1]/", true),
        noProxy("IPv6 CIDR outside", "fd00::/8", "http://[fe80::1]/", false),
        noProxy("CIDR does not match names", "10.0.0.0/8", "http://ten.test/", false),
        noProxy("name itself", "example.org", "http://example.org/", true),
        noProxy("name's subdomain", "example.org", "http://a.b.example.org/", true),
        noProxy("name's lookalike", "example.org", "http://badexample.org/", false),
        noProxy("name as prefix", "example.org", "http://example.org.evil.test/", false),
        noProxy("dot: subdomain", ".example.org", "http://www.example.org/", true),
        noProxy("dot: not the name itself", ".example.org", "http://example.org/", false),
        noProxy("star dot: subdomain", "*.example.org", "http://www.example.org/", true),
        noProxy("star dot: not the name itself", "*.example.org", "http://example.org/", false),
        noProxy("name with port", "example.org:8080", "http://example.org:8080/", true),
        noProxy("name with other port", "example.org:8080", "http://example.org/", false),
        noProxy("port 80 of http", "example.org:80", "http://example.org/x", true),
        noProxy("port 443 of https", "example.org:443", "https://example.org/x", true),
        noProxy("port 80 is not https's", "example.org:80", "https://example.org/x", false),
        noProxy("subdomain with port", "example.org:8080", "http://www.example.org:8080/", true),
        noProxy("trimmed and lowercased", " a.test ,\tEXAMPLE.Org\t, b.test", "http://example.org/",
                true),
        noProxy("URL host case", "example.org", "http://WWW.Example.ORG/", true),
        noProxy("empty entries skipped", ",,", "http://example.org/", false),
        noProxy("no match", "a.test,b.test", "http://example.org/", false)));

INSTANTIATE_TEST_SUITE_P(
    NoProxyVariables, ChooseProxyTest,
    testing::Values(
        ProxyCase{"lowercase no_proxy",
                  {{"HTTP_PROXY", "p.test:1"}, {"no_proxy", "example.org"}},
                  "http://example.org/",
                  ""},
        ProxyCase{"NO_PROXY wins over no_proxy",
                  {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", "a.test"}, {"no_proxy", "example.org"}},
                  "http://example.org/",
                  "http://p.test:1"},
        ProxyCase{"an empty NO_PROXY counts as unset",
                  {{"HTTP_PROXY", "p.test:1"}, {"NO_PROXY", ""}, {"no_proxy", "example.org"}},
                  "http://example.org/",
                  ""}));

INSTANTIATE_TEST_SUITE_P(
    Cgi, ChooseProxyTest,
    testing::Values(
        ProxyCase{"HTTP_PROXY refused",
                  {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "p.test:1"}},
                  kHttp,
                  "",
                  "refusing to use HTTP_PROXY in a CGI environment"},
        ProxyCase{"http_proxy refused",
                  {{"REQUEST_METHOD", "POST"}, {"http_proxy", "p.test:1"}},
                  kHttp,
                  "",
                  "refusing to use HTTP_PROXY in a CGI environment"},
        ProxyCase{"HTTP_PROXY plays no part for https",
                  {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "p.test:1"}},
                  kHttps,
                  ""},
        ProxyCase{
            "HTTPS_PROXY allowed",
            {{"REQUEST_METHOD", "GET"}, {"HTTPS_PROXY", "sec.test:2"}, {"HTTP_PROXY", "p.test:1"}},
            kHttps,
            "http://sec.test:2"},
        ProxyCase{"no proxy, nothing to refuse", {{"REQUEST_METHOD", "GET"}}, kHttp, ""},
        ProxyCase{"a direct local request is not refused",
                  {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "p.test:1"}},
                  "http://127.0.0.1/",
                  ""}));

TEST(ParseUrlHostTest, SplitsSchemeHostAndPort) {
  struct Case {
    std::string url;
    bool ok;
    std::string scheme, host, port;
  };
  const Case cases[] = {
      {"http://Example.ORG/x", true, "http", "example.org", "80"},
      {"https://example.org", true, "https", "example.org", "443"},
      {"HTTPS://example.org:8443/a?b", true, "https", "example.org", "8443"},
      {"http://user:pw@host:81/", true, "http", "host", "81"},
      {"http://user:p@ss@host/", true, "http", "host", "80"},
      {"http://[::1]:8080/", true, "http", "::1", "8080"},
      {"http://[FD00::1]/", true, "http", "fd00::1", "80"},
      {"http://example.org./", true, "http", "example.org", "80"},
      {"http://host?x=1", true, "http", "host", "80"},
      {"http://host#frag", true, "http", "host", "80"},
      {"http://10.0.0.1:8080", true, "http", "10.0.0.1", "8080"},
      {"ftp://host/", false, "", "", ""},
      {"host/path", false, "", "", ""},
      {"localhost:8080/x/", false, "", "", ""},
      {"http:///path", false, "", "", ""},
      {"http://", false, "", "", ""},
      {"http://user@/", false, "", "", ""},
  };
  for (const Case& c : cases) {
    UrlHost host;
    ASSERT_EQ(parseUrlHost(c.url, &host), c.ok) << c.url;
    if (!c.ok) continue;
    EXPECT_EQ(host.scheme, c.scheme) << c.url;
    EXPECT_EQ(host.host, c.host) << c.url;
    EXPECT_EQ(host.port, c.port) << c.url;
  }
}

}  // namespace
