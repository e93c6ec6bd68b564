// Where the diagnostics' probes go: the service host and its ports, the
// parts of a URL, URLs as the report shows them, the probe texts.

#include <gtest/gtest.h>

#include "debugutil/DebugTargets.hpp"

namespace qv {
namespace {

TEST(DebugTargets, ServiceHostKeepsItsOwnPort) {
  struct Case {
    const char* qvHost;
    const char* defaultPort;
    const char* host;
    const char* port;
    const char* shown;
  };
  const Case cases[] = {
      {"local.quorvane.test", "80", "local.quorvane.test", "80", "local.quorvane.test:80"},
      {"local.quorvane.test", "443", "local.quorvane.test", "443", "local.quorvane.test:443"},
      {"127.0.0.1:8080", "80", "127.0.0.1", "8080", "127.0.0.1:8080"},
      {"127.0.0.1:8080", "443", "127.0.0.1", "8080", "127.0.0.1:8080"},
      {"[::1]:9000", "80", "::1", "9000", "[::1]:9000"},
      {"[::1]", "443", "::1", "443", "[::1]:443"},
  };
  for (const auto& c : cases) {
    auto e = serviceEndpoint(c.qvHost, c.defaultPort);
    EXPECT_EQ(e.host, c.host) << c.qvHost;
    EXPECT_EQ(e.port, c.port) << c.qvHost;
    EXPECT_EQ(hostPortText(e), c.shown) << c.qvHost;
  }
}

TEST(DebugTargets, ServiceProbeTexts) {
  auto p = makeRequestParams("local.quorvane.test", "www.quorvane.test");
  EXPECT_EQ(p.http.info, "Connecting to www.quorvane.test over HTTP - without proxy");
  EXPECT_EQ(p.http.description, "Accessing http://local.quorvane.test:80/local-debug/http");
  EXPECT_EQ(p.https.info, "Connecting to www.quorvane.test over HTTPS - without proxy");
  EXPECT_EQ(p.https.description, "Accessing https://local.quorvane.test:443/local-debug/https");
  EXPECT_EQ(p.proxyHttp.info, "Connecting to www.quorvane.test over HTTP - via proxyHost, proxyPort");
  EXPECT_EQ(p.proxyHttp.description, p.http.description);
  EXPECT_EQ(p.proxyHttps.info, "Connecting to www.quorvane.test over HTTPS - via proxyHost, proxyPort");
  EXPECT_EQ(p.proxyHttps.endpoint.port, "443");

  // A service host with a port of its own is probed there, over both schemes.
  auto own = makeRequestParams("127.0.0.1:8080", "www.quorvane.test");
  EXPECT_EQ(own.http.description, "Accessing http://127.0.0.1:8080/local-debug/http");
  EXPECT_EQ(own.https.description, "Accessing https://127.0.0.1:8080/local-debug/https");
  EXPECT_EQ(own.proxyHttps.endpoint.port, "8080");
}

TEST(DebugTargets, UrlParts) {
  struct Case {
    const char* text;
    const char* protocol;
    const char* host;
    const char* hostname;
    const char* port;
    const char* path;
  };
  const Case cases[] = {
      {"http://Example.TEST", "http:", "example.test", "example.test", "", "/"},
      {"https://example.test:8443/a/b?c=d#frag", "https:", "example.test:8443", "example.test", "8443", "/a/b?c=d"},
      {"HTTP://u:p@example.test/x", "http:", "example.test", "example.test", "", "/x"},
      {"http://[::1]:3000/", "http:", "[::1]:3000", "::1", "3000", "/"},
      {"ftp://files.test/f", "ftp:", "files.test", "files.test", "", "/f"},
  };
  for (const auto& c : cases) {
    auto u = urlParserAndReturnOption(c.text);
    ASSERT_TRUE(u) << c.text;
    EXPECT_EQ(u->protocol, c.protocol) << c.text;
    EXPECT_EQ(u->host, c.host) << c.text;
    EXPECT_EQ(u->hostname, c.hostname) << c.text;
    EXPECT_EQ(u->port, c.port) << c.text;
    EXPECT_EQ(u->path, c.path) << c.text;
    EXPECT_EQ(u->href, c.text);
  }
  for (const char* bad : {"", "example.test/x", "http://exa mple.test/", "mailto:someone@example.test"})
    EXPECT_FALSE(urlParserAndReturnOption(bad)) << bad;
}

TEST(DebugTargets, UrlCredentialsAreMasked) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"http://user:secret@example.test/a", "http://i!$?l-htzulmcv-nkc@example.test/a"},
      {"https://token@example.test:8443", "https://i!$?l-htzulmcv-nkc@example.test:8443"},
      {"http://a:b@c@example.test/?q=x@y", "http://i!$?l-htzulmcv-nkc@example.test/?q=x@y"},
      {"http://example.test/path@with-at", "http://example.test/path@with-at"},
      {"http://example.test", "http://example.test"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskUrlCredentials(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace qv
