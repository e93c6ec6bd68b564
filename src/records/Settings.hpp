#pragma once
// Configurable values with built-in defaults, overridden by the JSON settings
// file next to the executable ("qv_local.json", or the name given by "--conf").

#include <cstddef>
#include <string>
#include <vector>

namespace qv {

struct Settings {
  // A settings file larger than this is not read: its settings keep their
  // defaults (the worker says why).
  static constexpr size_t MAX_FILE_BYTES = 1u << 20;

  // The service's API host (the build environment's default) and its
  // enterprise host.
  std::string quorvaneServer = "local.quorvane.com";
  std::string enterpriseServer = "local-enterprise.quorvane.com";
  // The public web site: account settings, documentation, sample files.
  std::string webHost = "www.quorvane.com";
  // Host of the error documentation links.
  std::string docsHost = "www.quorvane.com";
  // The domain every service host lives under (firewall advice).
  std::string serviceDomain = "quorvane.com";
  std::string supportAddress = "support@quorvane.com";
  // Event service ("/send_event_internal").
  std::string eventHost = "events.quorvane.com";
  // Host names that remote browsers use for this machine's loopback address.
  std::string loopbackAliasHost = "qv-local.quorvane.com";
  std::string loopbackAliasHostAlt = "qvlocal.quorvane.com";

  // The service's web pages that may use the local control interface
  // ("https://" and a host name): the main site, the interactive-testing
  // site and its app variant, the enterprise variants of these three, the
  // mobile-internet check site, the test-automation site and its app variant.
  std::vector<std::string> allowedWebOrigins{"https://www.quorvane.com",
                                             "https://live.quorvane.com",
                                             "https://app-live.quorvane.com",
                                             "https://www.quorvane-enterprise.com",
                                             "https://live.quorvane-enterprise.com",
                                             "https://app-live.quorvane-enterprise.com",
                                             "https://mobile-check.quorvane.com",
                                             "https://automate.quorvane.com",
                                             "https://app-automate.quorvane.com"};
  // The origin the control interface names when a request names none (the
  // interactive-testing site).
  std::string fallbackWebOrigin = "https://live.quorvane.com";
  // Every host under this domain is one of the service's staging pages.
  std::string stagingWebDomain = "quorvane-staging.com";
  // The web-analytics host a page may ask to have forwarded.
  std::string webAnalyticsHost = "analytics.quorvane.com";
  // The control interface's ports. Other instances look for this one on
  // the HTTP port; tests that run instances side by side move them.
  int controlHttpPort = 45691;
  int controlHttpsPort = 45690;
  // The identity of the HTTPS control port: PEM files of the certificate
  // chain and of its private key (unencrypted PKCS#8), relative to the
  // executable's folder unless absolute. Without both, the port is not opened.
  std::string controlTlsCertFile;
  std::string controlTlsKeyFile;
  // The named pipe the desktop installer reads.
  std::string installerPipePath = "/tmp/qvpipe.pipe";
  // Example host names and domains that help texts show.
  std::string helpExampleHost = "abc.example.com";
  std::string helpExampleInternalSite = "internal-site";
  std::string helpExampleDomain = "example.com";

  // Container detection looks at these two files.
  std::string dockerEnvPath = "/.dockerenv";
  std::string cgroupPath = "/proc/self/cgroup";
  // Extra CA file named by "--use-system-installed-ca" off macOS.
  std::string systemCaFile = "/usr/local/etc/openssl/cert.pem";

  // Limits of one PAC script evaluation: its deadline and its memory.
  long pacEvaluationTimeoutMs = 5000;
  long pacMemoryLimitBytes = 64L << 20;
  // What a settings file may set them to.
  static constexpr long MAX_PAC_EVALUATION_TIMEOUT_MS = 10L * 60 * 1000;
  static constexpr long MIN_PAC_MEMORY_LIMIT_BYTES = 1L << 20;
  static constexpr long MAX_PAC_MEMORY_LIMIT_BYTES = 1L << 30;
  // Interval of the pings on each WebSocket repeater connection; the pong
  // limit is three intervals. Tests shorten it.
  int repeaterPingIntervalMs = 10000;
  // Wait between failed connect attempts of a repeater connection. Tests
  // shorten it.
  int repeaterRetryIntervalMs = 3000;
  // How often a port relay checks that it still carries data. Tests
  // shorten it.
  int relayIdleCheckMs = 5000;
  // The most processes the service's answer on forks may start, the main
  // worker included; 0: the larger of 10 and the number of processors.
  int maxForkProcesses = 0;
  // Socket inactivity after which a service request times out.
  int serviceRequestTimeoutMs = 30000;
  // How long ending other instances ("--force", the daemon stop) waits for
  // them to go. Tests shorten it.
  int instanceStopWaitMs = 5000;
  // One unit of the back-off after an unexplained refusal of the service:
  // the waits are 2, 4, 8, 16 and 32 units. Tests shorten it.
  int serviceRetryUnitMs = 1000;
  // Socket inactivity after which a probe of the connectivity diagnostics
  // gives up. Tests shorten it.
  int debugRequestTimeoutMs = 30000;
  // The longest a dashboard debug request takes before it answers: below
  // the dashboard's own 60 s limit, so that none is answered twice. And how
  // long a fetch through a repeater waits for the repeater's answer. Tests
  // shorten them.
  int debugRouteLimitMs = 58000;
  int debugRepeaterWaitMs = 55000;

  // The dashboard answers a request that none of its routes answered within
  // this time with 408. Tests shorten it.
  int dashboardRequestTimeoutMs = 60000;
  // How long opening the dashboard waits for the opener program to end; 0
  // waits as long as it runs. An opener still running then counts as opened.
  int browserOpenWaitMs = 0;

  // The public half of the key that signs releases (PEM, Ed25519): a
  // self-update installs only what it verifies. The private half never
  // leaves the publisher's signing machine.
  std::string updatePublicKey =
      "-----BEGIN PUBLIC KEY-----\n"
      "MCowBQYDK2VwAyEA4+pCybHqoTeVxjRvsXcHEE7znc0qOo5pIHJVYmEr1mQ=\n"
      "-----END PUBLIC KEY-----\n";
  // How long a self-update's download may take once it has its connection.
  // Tests shorten it.
  int updateDownloadTimeoutMs = 100000;

  // Where the settings came from, for messages; empty when no file was read.
  std::string loadedFrom;

  std::string accountSettingsUrl() const { return "https://" + webHost + "/accounts/settings"; }
  std::string webUrl(const std::string& pathAndFragment) const { return "https://" + webHost + pathAndFragment; }

  // A path named by a setting: relative ones lie in the executable's folder.
  static std::string pathInFolder(const std::string& executableDir, const std::string& path);

  // Reads the settings file that the process arguments name (see above);
  // a missing or unreadable file leaves the defaults.
  static Settings load(const std::string& executableDir, const std::vector<std::string>& args);
  // The settings file's path for these arguments.
  static std::string filePath(const std::string& executableDir, const std::vector<std::string>& args);
  // Applies the members a JSON text sets; false when the text is no JSON object.
  bool applyJson(const std::string& text);
};

}  // namespace qv
