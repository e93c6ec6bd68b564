/*
 * Switches the process's own requests over to a proxy and back. setup() and setUpProxy() check a
 * proxy record, with a PAC file checked first, and both end in patchHttpAndHttpsModules(), which
 * swaps the stream openers in the shared requests object. They differ on failure: setup() ends the
 * process, while setUpProxy() hands a bad PAC file or evaluation to its callback. The patched
 * flags guard the saved original opener that resetRouting() puts back, and the loaded script
 * serves the PAC queries made outside those openers.
 */
#include "netenv/QvProxySetup.hpp"

#include <boost/asio/buffer.hpp>
#include <boost/asio/post.hpp>

#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "logging/QvRequests.hpp"
#include "net/ProxyTunnel.hpp"
#include "netenv/PacResolver.hpp"
#include "netenv/PacRoute.hpp"
#include "netenv/ProxyDiscovery.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// The port of a proxy record as text: the flag's text (blanks around it
// dropped) or the number of the older form.
std::string portText(const nlohmann::json& port) {
  if (port.is_number_integer()) return std::to_string(port.get<long long>());
  if (!port.is_string()) return {};
  const auto& text = port.get_ref<const std::string&>();
  auto b = text.find_first_not_of(" \t");
  // Text of blanks alone gives an empty port. Past this point the search from the end is sure to
  // find a character.
  if (b == std::string::npos) return {};
  return text.substr(b, text.find_last_not_of(" \t") - b + 1);
}

// A numeric port of 0 counts as missing, like a null or an empty string. Text is only checked for
// being non-empty; its digits are not examined.
bool hasHostAndPort(const ProxyRecord& record) {
  if (record.host.empty()) return false;
  if (record.port.is_number()) return record.port.get<double>() != 0;
  return record.port.is_string() && !record.port.get_ref<const std::string&>().empty();
}

}  // namespace

QvProxySetup::QvProxySetup(Context& ctx, QvRequests& requests) : ctx_(ctx), requests_(requests) {}

// Created on first use, with the limits the settings hold at that moment. The PAC openers keep a
// reference to it, so it must not be replaced while they can still be called.
PacEvaluator& QvProxySetup::pacEvaluator() {
  if (!pac_) pac_ = std::make_unique<PacEvaluator>(ctx_.io, PacLimits::fromSettings(ctx_.settings));
  return *pac_;
}

void QvProxySetup::setup(const std::optional<ProxyRecord>& record, std::function<void()> done) {
  if (record && record->type == ProxyRecord::Type::HostPort && hasHostAndPort(*record)) {
    ctx_.log.verbose("Setting up proxy connection to " + record->host + ":" + portText(record->port));
    return patchHttpAndHttpsModules(*record, std::move(done));
  }
  if (record && record->type == ProxyRecord::Type::PacFile) {
    const std::string path = ctx_.cmd.commandConfigs.pacFile.value_or("");
    return loadAndValidatePacFile(ctx_, pacEvaluator(), path,
                                  [this, record = *record, done = std::move(done)](std::string script) {
                                    // Stored before the routing is installed, so that `done` can
                                    // already ask findProxyForURL() or pacRouteFor().
                                    pacScript_ = std::move(script);
                                    patchHttpAndHttpsModules(record, done);
                                  });
  }
  // Reached with no record at all, and with a host-and-port record that lacks one of the two.
  // `done` is not called.
  ctx_.fatal->helpAndExit(ExitRecord{"Invalid value for proxy params.", "error", 2001, false});
}

void QvProxySetup::setUpProxy(const ProxyRecord& record, const std::string& checkHost,
                              std::function<void(ProxySetupResult)> done) {
  auto installed = [done] { done(ProxySetupResult{}); };
  if (record.type == ProxyRecord::Type::HostPort && hasHostAndPort(record)) {
    ctx_.log.verbose("Setting up proxy connection to " + record.host + ":" + portText(record.port));
    return patchHttpAndHttpsModules(record, installed);
  }
  if (record.type != ProxyRecord::Type::PacFile) return;
  const std::string path = ctx_.cmd.commandConfigs.pacFile.value_or("");
  auto script = readPacScript(path, static_cast<size_t>(ctx_.settings.pacMemoryLimitBytes));
  if (!script) {
    done(ProxySetupResult{false, PacTexts::PARSE_ERROR});
    printPacParseError(ctx_, path);
    return;
  }
  // The script and the routing change only after the script has answered for checkHost, so a
  // failed evaluation leaves the earlier ones in place. The script is captured by value because
  // the local copy is gone when the answer arrives.
  auto evaluated = [this, record, checkHost, script = *script, installed, done](PacResult r) {
    if (r.error) return done(ProxySetupResult{false, PacTexts::errorForHost(checkHost, *r.error)});
    if (ctx_.identity.isMainProcess) ctx_.log.verbose(PacTexts::routedThrough(checkHost, r.answer));
    pacScript_ = script;
    patchHttpAndHttpsModules(record, installed);
  };
  try {
    pacEvaluator().findProxyForURL(*script, "", checkHost, std::move(evaluated));
  } catch (const std::exception& e) {
    // `done` is still usable here because the callback above took a copy of it.
    done(ProxySetupResult{false, PacTexts::exceptionForHost(checkHost, e.what())});
  }
}

void QvProxySetup::patchHttpAndHttpsModules(const ProxyRecord& record, std::function<void()> done) {
  auto& patched = requests_.proxyMonkeyPatched;
  // Installing twice would save the proxy opener as the original, and resetRouting() could no
  // longer get back to a direct one. A new record therefore takes effect only after a reset.
  if (!patched.http && !patched.https) {
    net::StreamOpener route;
    net::StreamOpener tunnel;
    if (record.type == ProxyRecord::Type::PacFile) {
      const std::string path = ctx_.cmd.commandConfigs.pacFile.value_or("");
      // These openers read the file themselves for each connection and do not use pacScript_. The
      // last argument makes the second one tunnel plain http targets too.
      route = pacStreamOpener(pacEvaluator(), path, false);
      tunnel = pacStreamOpener(pacEvaluator(), path, true);
    } else {
      net::ProxyServer proxy{record.host, portText(record.port), std::nullopt};
      // Both parts are needed; a user name alone leaves the proxy without credentials.
      if (record.username && record.password) proxy.credentials = *record.username + ":" + *record.password;
      route = net::proxyStreamOpener(proxy);
      tunnel = net::proxyTunnelOpener(proxy);
    }
    requests_.vanillaOpenStream = requests_.openStream;
    requests_.openStream = std::move(route);
    requests_.openTunnel = std::move(tunnel);
    patched.http = patched.https = true;
  }
  ctx_.log.verbose("Proxy is configured");
  // Local servers are reached through the local proxy from now on; the
  // route keeps the upstream proxy it was built with.
  auto& configs = ctx_.cmd.commandConfigs;
  if (configs.localProxy) {
    // `record` may refer to this very field when the call comes from installProxyRouting(), so it
    // must not be read from here on.
    configs.proxy = std::move(*configs.localProxy);
    // Moving from the optional leaves it engaged; without the reset a second call would move the
    // emptied record over the proxy.
    configs.localProxy.reset();
  }
  done();
}

// Does nothing unless a route is installed, since only then has the original opener been saved.
// The loaded script and the change to the local proxy settings stay as they are.
void QvProxySetup::resetRouting() {
  auto& patched = requests_.proxyMonkeyPatched;
  if (!patched.http && !patched.https) return;
  requests_.openStream = requests_.vanillaOpenStream;
  requests_.openTunnel = net::directStreamOpener();
  patched.http = patched.https = false;
}

void QvProxySetup::addSystemCA(const std::vector<std::string>& bundlePaths) {
  if (!ctx_.cmd.commandConfigs.useSystemCA.value_or(false)) return;
  auto certificates = readSystemCaBundles(ctx_, bundlePaths);
  auto& tls = requests_.tlsContext();
  for (const auto& pem : certificates) {
    // A certificate the store holds already is no error.
    boost::system::error_code ignored;
    tls.add_certificate_authority(boost::asio::buffer(pem), ignored);
  }
  // The texts are moved only after the loop, which still reads them through buffers that do not
  // own them.
  caAll_.insert(caAll_.end(), std::make_move_iterator(certificates.begin()),
                std::make_move_iterator(certificates.end()));
}

void QvProxySetup::findProxyForURL(const std::string& url, const std::string& host,
                                   std::function<void(PacResult)> answer) {
  if (!pacScript_) {
    // Posted, so that without a script the callback does not run before this method has returned.
    boost::asio::post(ctx_.io, [answer = std::move(answer)] { answer(PacResult{"No PAC file is loaded", ""}); });
    return;
  }
  pacEvaluator().findProxyForURL(*pacScript_, url, host, std::move(answer));
}

void QvProxySetup::pacRouteFor(const std::string& host, std::function<void(std::string)> answer) {
  if (!pacScript_) {
    boost::asio::post(ctx_.io, [answer = std::move(answer)] { answer("DIRECT"); });
    return;
  }
  // The qualified name is needed: inside this class the plain one would find the member function
  // itself.
  qv::pacRouteFor(ctx_, pacEvaluator(), *pacScript_, host, std::move(answer));
}

void QvProxySetup::printProxyDiscoveryNotices() { printDiscoveryNotices(ctx_); }

void QvProxySetup::installProxyRouting(Done done) { setup(ctx_.cmd.commandConfigs.proxy, std::move(done)); }

}  // namespace qv
