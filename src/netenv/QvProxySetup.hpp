#pragma once
// The process's own outgoing traffic through the user's proxy: installing
// the route for an upstream proxy ("--proxy-host") or a PAC file
// ("--pac-file") into the request transport, the PAC lookups others ask
// for, the extra certificate authorities, and the proxy step that ends
// argument processing.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/StartupSteps.hpp"
#include "netenv/CaCertificates.hpp"
#include "netenv/PacEvaluator.hpp"
#include "records/CommandConfigs.hpp"

namespace qv {

struct Context;
class QvRequests;

// How a set-up that must not end the process went.
struct ProxySetupResult {
  bool status = true;
  std::string message;
};

// Also the proxy step that ends argument processing (`StartupProxyStep`):
// the discovery's notices, the system certificates, the route of `proxy`.
class QvProxySetup final : public StartupProxyStep {
 public:
  Context& context() { return ctx_; }
  QvProxySetup(Context& ctx, QvRequests& requests);

  // Installs the route for the record and calls `done`: a host-port record
  // at once, a PAC file once it has been read and has answered for the
  // service host (3012 and 4004 end the process otherwise). Any other record
  // ends the process with 2001.
  void setup(const std::optional<ProxyRecord>& record, std::function<void()> done);

  // The same without ending the process (a running worker re-configured):
  // a host-port record at once; a PAC file once it compiles (else its 3012
  // lines are printed after `done`) and answers for `checkHost`. A failure
  // installs nothing. Any other record installs nothing and `done` is not
  // called.
  void setUpProxy(const ProxyRecord& record, const std::string& checkHost, std::function<void(ProxySetupResult)> done);

  // The installation itself. Every request of the process (http and https)
  // and every tunnel (`QvRequests::openTunnel`) goes through the route from
  // then on; the direct route stays in `QvRequests::vanillaOpenStream` for
  // the event posts' direct retry. A second installation keeps the first
  // route. A local proxy record then takes the place of `proxy`.
  void patchHttpAndHttpsModules(const ProxyRecord& record, std::function<void()> done);

  // Back to direct connections (a reset of the configuration).
  void resetRouting();

  // With "--use-system-installed-ca": the certificates of the system
  // bundles that exist among `bundlePaths` are trusted by every TLS client
  // connection of the process from then on.
  void addSystemCA(const std::vector<std::string>& bundlePaths = SYSTEM_CA_BUNDLE_PATHS);

  // FindProxyForURL of the PAC file loaded by `setup`; an error when none is.
  void findProxyForURL(const std::string& url, const std::string& host, std::function<void(PacResult)> answer);
  // "DIRECT" or "host:port" for a host, as the connected notice asks; DIRECT
  // without a PAC file.
  void pacRouteFor(const std::string& host, std::function<void(std::string)> answer);

  // The proxy step of start-up.
  void printProxyDiscoveryNotices() override;
  void addSystemCertificates() override { addSystemCA(); }
  void installProxyRouting(Done done) override;

  // Made at first use: its threads are not needed without a PAC file.
  PacEvaluator& pacEvaluator();
  const std::optional<std::string>& pacScript() const { return pacScript_; }
  const std::vector<std::string>& caAll() const { return caAll_; }

 private:
  Context& ctx_;
  QvRequests& requests_;
  std::unique_ptr<PacEvaluator> pac_;
  std::optional<std::string> pacScript_;
  std::vector<std::string> caAll_;
};

}  // namespace qv
