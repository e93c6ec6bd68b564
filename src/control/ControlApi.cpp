/*
 * Brings up the HTTP and HTTPS control servers in steps on the event loop and passes control back
 * to the start sequence. `startControlAPI` builds the servers, a posted step looks up who holds
 * the ports, `listen` opens them, and `onHttpsListening` either calls the continuation or, in app
 * mode, starts the dashboard instead. Both servers feed the same router, which shares the access
 * rule and the relay with this class. The posted step, the timer and the callbacks capture `this`,
 * so the object must still exist when they run.
 */
#include "control/ControlApi.hpp"

#include <boost/asio/post.hpp>

#include "config/AppCompatibility.hpp"
#include "logging/ConsoleErrors.hpp"
#include "net/TlsServer.hpp"
#include "platform/HostInfo.hpp"

namespace qv {

namespace {

// This machine's addresses, as its interfaces list them.
std::vector<std::string> interfaceAddresses() {
  std::vector<std::string> out;
  const nlohmann::ordered_json interfaces = platform::getLocalIPAddresses();
  // The outer loop walks the interfaces and the inner one the addresses listed for each; entries
  // that are not strings are passed over.
  for (auto it = interfaces.begin(); it != interfaces.end(); ++it)
    for (const auto& a : *it)
      if (a.is_string()) out.push_back(a.get<std::string>());
  return out;
}

}  // namespace

// The access rule receives this object while it is still being built, so its constructor may only
// store the reference. The router takes `access_` and `relay_`, which therefore have to be
// declared before it in the class.
ControlApi::ControlApi(boost::asio::io_context& io, ControlOptions options, ControlRecords records, ControlPeers peers,
                       QvLogger& log, QvFatalExit& fatal, const QvErrorCatalogue& catalogue)
    : io_(io),
      options_(std::move(options)),
      r_(records),
      peers_(peers),
      log_(log),
      fatal_(fatal),
      catalogue_(catalogue),
      access_(records.identity.POSSIBLE_ACCES_HEADER_VALUES,
              AccessRuleSettings{records.settings.stagingWebDomain,
                                 records.settings.fallbackWebOrigin,
                                 {records.settings.loopbackAliasHost, records.settings.loopbackAliasHostAlt}},
              static_cast<const OwnAddresses&>(*this)),
      relay_(
          io,
          TurnTunnelOptions{options_.relayIdleCheckInterval, std::chrono::milliseconds(500), options_.relayQueueLimit},
          records.cmd.commandConfigs, peers.tls, log),
      router_(io, records, peers, log, catalogue, access_, relay_),
      pingTimer_(io) {
  router_.httpPort = options_.httpPort;
}

ControlApi::~ControlApi() {
  // Stops the servers and the timer while the router and the relay, which their handlers lead to,
  // still exist.
  releasePorts();
  relay_.stop(true);
}

std::vector<std::string> ControlApi::ownAddresses() const {
  // Addressed by one of its own addresses only while the servers listen on
  // every interface.
  if (serverHostFor(r_.cmd.commandConfigs) != "0.0.0.0") return {};
  // The interfaces are read again at each call, so an address gained after the start counts too.
  return interfaceAddresses();
}

ControlApi::ReadyCallback ControlApi::readyCallback() {
  // The key is marked accepted only when the start sequence calls this, not when the ports open.
  // The record is replaced by the copy that `withAccepted` returns.
  return [this] {
    router_.printReadyLine();
    r_.keys.setAccessKey(r_.keys.accessKey().withAccepted(true));
  };
}

void ControlApi::startControlAPI(Continuation continuation) {
  // No server is built on this path, so `http_` and `https_` stay null; hence the null checks in
  // `releasePorts` and the listening queries.
  if (r_.identity.onlyGantrel) {
    continuation(readyCallback());
    return;
  }
  const std::string portText = std::to_string(options_.httpsPort);
  if (options_.tlsCertificateFile.empty() || options_.tlsKeyFile.empty()) {
    log_.warning("The HTTPS control port " + portText +
                 " is not opened: no certificate and key are configured (settings \"control_tls_cert_file\" and "
                 "\"control_tls_key_file\")");
  } else {
    auto identity = net::loadTlsServerIdentity(options_.tlsCertificateFile, options_.tlsKeyFile);
    // A certificate that fails to load costs only the HTTPS port: `identity_` stays null, `https_`
    // is not built, and the start goes on with HTTP alone.
    if (!identity.context) log_.warning("The HTTPS control port " + portText + " is not opened: " + identity.why);
    identity_ = std::move(identity.context);
  }
  const std::string host = serverHostFor(r_.cmd.commandConfigs);
  auto handler = [this](const std::shared_ptr<net::HttpExchange>& exchange) { router_.handle(exchange); };
  net::HttpServerOptions plain;
  plain.host = host;
  plain.port = options_.httpPort;
  // Building a server here does not open its port yet; that waits for `listen`, after the owner
  // checks.
  http_ = std::make_unique<net::HttpServer>(io_, plain, handler);
  if (identity_) {
    net::HttpServerOptions secure = plain;
    secure.port = options_.httpsPort;
    secure.tls = identity_;
    https_ = std::make_unique<net::HttpServer>(io_, secure, handler);
  }

  // The owner of the HTTP port is looked up on the next turn of the loop.
  boost::asio::post(io_, [this, continuation = std::move(continuation)] {
    const auto owner = peers_.ports.ownerOf(options_.httpPort);
    if (!owner) return afterHttpOwnerCheck(continuation);
    // This path returns without calling the continuation, so the start sequence does not go on
    // from here.
    if (peers_.app.checkForApp()) {
      // The desktop app's instance runs on without the interface.
      log_.warning("Port " + std::to_string(options_.httpPort) + " is in use by PID " +
                   (owner->pid ? std::to_string(*owner->pid) : std::string("-")) +
                   ": the local control interface is not started");
      return;
    }
    // The first callback goes straight to `onHttpsListening`, so the start sequence continues
    // although neither server listens. The second reports the clash with the owner found above.
    peers_.app.handleAuthServerPortClash([this, continuation] { onHttpsListening(continuation); },
                                         [this, owner] { portClashReport(options_.httpPort, owner); });
  });
}

void ControlApi::afterHttpOwnerCheck(const Continuation& continuation) {
  // The HTTPS port matters only when a server was built for it; without an identity, another
  // program may hold it.
  if (https_) {
    if (const auto owner = peers_.ports.ownerOf(options_.httpsPort)) return portClashReport(options_.httpsPort, owner);
  }
  listen(continuation);
}

void ControlApi::listen(const Continuation& continuation) {
  // `listen` yields a true value on failure. This catches a port taken after the lookup; the
  // holder is then unknown, and the report shows "-" as its PID.
  if (http_->listen()) return portClashReport(options_.httpPort, std::nullopt);
  pingTimer_.expires_after(options_.pingDelay);
  pingTimer_.async_wait([this](const boost::system::error_code& ec) {
    // Cancelling the timer in `releasePorts` completes the wait with an error, so no self-check
    // goes to a closed port.
    if (!ec) peers_.process.pingPollingServer();
  });
  if (https_ && https_->listen()) return portClashReport(options_.httpsPort, std::nullopt);
  onHttpsListening(continuation);
}

void ControlApi::onHttpsListening(const Continuation& continuation) {
  // An unset `isApp` counts as not being the app.
  if (!r_.identity.isApp.value_or(false)) {
    continuation(readyCallback());
    return;
  }
  // The tunnel starts once a key arrives through "/keyData" or the dashboard.
  peers_.dashboard.startDashboard();
  peers_.process.sendResponseToAppInstaller(
      "App Setup Successful, Local is Running! Start pellam session from Firefox!", "Success");
}

void ControlApi::portClashReport(uint16_t port, const std::optional<platform::PortOwner>& owner) {
  const std::string portText = std::to_string(port);
  fatal_.helpAndExit(
      {"Either another quorvane local client is running on your machine or some server is listening on port " +
           portText,
       "error", 1001, true});
  const std::string pid = owner && owner->pid ? std::to_string(*owner->pid) : std::string("-");
  // Prints one numbered line of catalogue entry 1001, with `values` filling its placeholders. In
  // both cases below, only the last line carries the link.
  auto line = [&](int index, std::vector<std::pair<std::string, std::string>> values, bool link) {
    CatalogueOptions options;
    options.printableIndex = index;
    options.values = std::move(values);
    options.printErrorCodeLink = link;
    consoleErrorCode(io_, log_, &catalogue_, 1001, options);
  };
  // `rfind` with position 0 tests for a prefix, so "QuorvaneLocal.exe" counts as another client,
  // while "MyQuorvaneLocal" is treated as a foreign program.
  if (owner && owner->name.rfind("QuorvaneLocal", 0) == 0) {
    line(2, {{"local_pid", pid}}, false);
    line(3, {}, true);
    return;
  }
  line(0, {{"other_pid", pid}, {"port", portText}}, false);
  line(1, {{"port", portText}}, true);
}

// The destructor calls this again after an explicit call, so stopping twice has to stay harmless.
void ControlApi::releasePorts() {
  pingTimer_.cancel();
  if (http_) http_->stop();
  if (https_) https_->stop();
}

namespace {

class SystemPortOwners final : public PortOwnerLookup {
 public:
  std::optional<platform::PortOwner> ownerOf(uint16_t port) const override { return platform::findPortOwner(port); }
};

}  // namespace

const PortOwnerLookup& systemPortOwners() {
  // Built on first use and kept until the process ends, so callers may hold on to the reference.
  static const SystemPortOwners owners;
  return owners;
}

}  // namespace qv
