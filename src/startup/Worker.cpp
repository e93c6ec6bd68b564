#include "startup/Worker.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/HelpText.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/post.hpp>

#include "logging/AppInstaller.hpp"
#include "logging/LogFile.hpp"
#include "netenv/PacResolver.hpp"
#include "netenv/ProxyDiscovery.hpp"
#include "platform/Allocator.hpp"
#include "platform/OpenFileLimit.hpp"
#include "platform/System.hpp"
#include "records/RunIdentity.hpp"
#include "records/TunnelSwitches.hpp"

namespace qv {

namespace {

ControlOptions controlOptions(const Settings& settings) {
  ControlOptions o;
  o.httpPort = static_cast<uint16_t>(settings.controlHttpPort);
  o.httpsPort = static_cast<uint16_t>(settings.controlHttpsPort);
  const std::string dir = platform::executableDir();
  o.tlsCertificateFile = Settings::pathInFolder(dir, settings.controlTlsCertFile);
  o.tlsKeyFile = Settings::pathInFolder(dir, settings.controlTlsKeyFile);
  o.relayIdleCheckInterval = std::chrono::milliseconds(settings.relayIdleCheckMs);
  return o;
}

DashboardOptions dashboardOptions(const Settings& settings) {
  DashboardOptions o;
  o.requestTimeout = std::chrono::milliseconds(settings.dashboardRequestTimeoutMs);
  o.page.webHost = settings.webHost;
  o.page.webDomain = settings.serviceDomain;
  o.page.stagingDomain = settings.stagingWebDomain;
  o.page.apiHost = settings.quorvaneServer;
  o.fallbackOrigin = settings.fallbackWebOrigin;
  return o;
}

// The debug requests answer before the dashboard's own time-out does, so
// that none of them is answered twice.
dashboard::DebugRouteOptions debugRouteOptions(const Settings& settings) {
  using std::chrono::milliseconds;
  const long dashboardLimit = settings.dashboardRequestTimeoutMs;
  const long below = std::max(dashboardLimit - 2000, dashboardLimit * 9 / 10);
  dashboard::DebugRouteOptions o;
  o.requestLimit = milliseconds(std::min<long>(settings.debugRouteLimitMs, below));
  o.repeaterWait = milliseconds(settings.debugRepeaterWaitMs);
  return o;
}

}  // namespace

Worker::Worker(std::string argv0, std::vector<std::string> args, Settings settings)
    : r_(std::move(settings)),
      requests_(r_.io, r_.analytics, r_.cmd.commandConfigs, r_.log),
      eventSecrets_(r_.cmd.commandConfigs, accessKey_.accessKey()),
      events_(
          r_.io,
          {r_.identity, r_.sessionFacts, r_.tunnelFacts, r_.env, r_.cmd, r_.process, r_.repeaterConfig, r_.settings},
          r_.log, requests_, eventSecrets_),
      proxySetup_(ctx_, requests_),
      debugUtility_(r_.io, {r_.settings, r_.repeaterConfig, r_.cmd.commandConfigs}, r_.log, requests_),
      startupChecks_(ctx_, accessKey_.accessKey(), proxySetup_),
      argumentProcessor_(ctx_, accessKey_, {startupChecks_, proxySetup_, debugUtility_}, *this),
      localServer_(r_.io, forwardingOptions(), r_.log, static_cast<ForwardingHooks&>(*this)),
      folderServer_(r_.io, folderServerOptions(), r_.log),
      session_(r_.io,
               {r_.settings, r_.identity, r_.switches, r_.hostFilters, r_.analytics, r_.sessionFacts, r_.tunnelFacts,
                r_.progress, r_.repeaterConfig, r_.cmd, r_.process, accessKey_},
               r_.log, requests_, r_.fatal, r_.catalogue, localServer_, sessionPeers()),
      updater_(r_.io, UpdateOptions::from(r_.settings),
               {r_.identity, r_.progress, r_.sessionFacts, r_.env, r_.repeaterConfig, r_.process}, r_.log, requests_,
               events_, *this),
      children_(r_.io),
      processUtils_(r_.io, r_.log),
      forks_(r_.io, r_.identity, r_.sessionFacts, r_.cmd, r_.process, r_.log, children_, *this),
      mainWorker_(r_.io),
      daemon_(r_.io, {}, r_.process, r_.cmd.daemon, daemonCalls()),
      runner_(ctx_, accessKey_.accessKey(), session_.connectionStatus(), runnerPeers()),
      kavrelHelpers_({r_.identity, accessKey_}, session_, argumentProcessor_.appCompat(), *this, *this),
      controlApi_(r_.io, controlOptions(r_.settings),
                  {r_.identity, r_.switches, r_.analytics, r_.sessionFacts, r_.repeaterConfig, r_.cmd, r_.env,
                   r_.settings, accessKey_, session_.connectionStatus()},
                  controlPeers(), r_.log, r_.fatal, r_.catalogue),
      dashboardEvents_({r_.identity, r_.analytics, r_.sessionFacts, r_.env, r_.cmd}, events_, eventSecrets_),
      kavrelLinks_(controlApi_, events_, mainWorker_, argumentProcessor_.appCompat(), runner_),
      configureLinks_(ctx_, kavrelHelpers_, proxySetup_, folderServer_, events_),
      debugLinks_(debugUtility_, session_, requests_),
      browserOpener_(r_.io, children_, std::chrono::milliseconds(r_.settings.browserOpenWaitMs)),
      kavrelApp_(r_.io, dashboardOptions(r_.settings),
                 {r_.identity, r_.analytics, r_.sessionFacts, r_.cmd, r_.repeaterConfig}, r_.log, dashboardEvents_,
                 {kavrelLinks_, kavrelLinks_, kavrelLinks_, kavrelLinks_, browserOpener_, eventSecrets_, r_.fatal}),
      sessionRoutes_({r_.identity, r_.analytics, r_.sessionFacts, session_.connectionStatus(), accessKey_},
                     kavrelHelpers_, dashboardEvents_, kavrelLinks_),
      reconfiguration_(ctx_, accessKey_, *this),
      configureRoutes_({r_.identity, r_.switches, r_.analytics, r_.sessionFacts, r_.progress, r_.repeaterConfig, r_.cmd,
                        r_.env, r_.settings, accessKey_.accessKey(), session_.connectionStatus()},
                       r_.log, reconfiguration_, dashboardEvents_,
                       {configureLinks_, configureLinks_, configureLinks_, configureLinks_, configureLinks_,
                        dashboard::systemHomeFolder()}),
      debugRoutes_(r_.io, debugRouteOptions(r_.settings), r_.log, dashboardEvents_,
                   {debugLinks_, debugLinks_, debugLinks_}),
      tunnelEvents_(requests_, r_.settings, r_.log),
      analytics_(r_.io, {r_.identity, r_.sessionFacts, r_.env}, tunnelEvents_),
      signals_(r_.io),
      exceptionExit_(r_.io),
      freedMemoryCheck_(r_.io),
      argv0_(std::move(argv0)) {
  r_.identify(std::move(args), platform::executablePath());
  installUsageText(ctx_, r_.fatal);
  ctx_.requests = &requests_;
  ctx_.events = &events_;
  ctx_.proxySetup = &proxySetup_;
  r_.log.follow(r_.cmd);
  processUtils_.killWait = std::chrono::milliseconds(r_.settings.instanceStopWaitMs);
  wire();
}

Worker::~Worker() = default;

FolderServerOptions Worker::folderServerOptions() {
  FolderServerOptions o;
  o.hostNames = [&repeaterConfig = r_.repeaterConfig, &settings = r_.settings] {
    std::vector<std::string> names{settings.loopbackAliasHost, settings.loopbackAliasHostAlt};
    if (repeaterConfig.localFolderServer) names.push_back(*repeaterConfig.localFolderServer);
    return names;
  };
  return o;
}

LocalServerOptions Worker::forwardingOptions() {
  const CommandLineProcessor& cmd = r_.cmd;
  const RunIdentity& identity = r_.identity;
  const TunnelSwitches& switches = r_.switches;
  const RepeaterConfig& repeaterConfig = r_.repeaterConfig;
  LocalServerOptions o;
  o.connection.connectTimeout = [&cmd] { return cmd.commandConfigs.connectTimeout; };
  o.connection.preferredFamily = [&cmd] { return cmd.getPreferredProtocol(); };
  o.connection.fallbackFamily = [&cmd] { return cmd.getErrorFallbackProtocol(); };
  o.connection.socketTimeout = [&facts = r_.sessionFacts] { return facts.SOCKET_TIMEOUT; };
  o.proxy = [&cmd]() -> const std::optional<ProxyRecord>& { return cmd.commandConfigs.proxy; };
  o.usePacFile = [&cmd] { return cmd.commandConfigs.usePacConfig && !cmd.commandConfigs.usePacConfig->empty(); };
  o.forceProxy = [&switches] { return switches.forceProxy; };
  o.ntlmCredentials = [&cmd]() -> std::optional<ntlm::Credentials> {
    if (!cmd.commandConfigs.ntlmAuth.value_or(false)) return std::nullopt;
    return ntlm::credentialsFrom(cmd.commandConfigs);
  };
  o.sslAllowedPorts = [&switches]() -> const std::vector<std::string>& { return switches.SSL_ALLOWED_PORTS; };
  o.folderRoute = [&switches, &repeaterConfig]() -> std::optional<FolderRoute> {
    if (switches.localServerFlag == 0 || !repeaterConfig.localFolderServer) return std::nullopt;
    return FolderRoute{*repeaterConfig.localFolderServer, switches.localServerPort};
  };
  o.loopbackAliasHosts = {r_.settings.loopbackAliasHost, r_.settings.loopbackAliasHostAlt};
  o.hostFilters = [&filters = r_.hostFilters] { return HostFilterLists::of(filters); };
  o.maxParseLength = [&facts = r_.sessionFacts] { return facts.MAX_PARSE_LENGTH; };
  o.version = [&identity, &env = r_.env] { return identity.semanticBinaryVersion.value_or(env.semanticBinaryVersion); };
  o.forkIndex = [&identity]() -> std::optional<std::string> {
    if (identity.isMainProcess) return std::nullopt;
    return platform::getEnv(EnvVars::FORKED_PROCESS_ID);
  };
  return o;
}

void Worker::sendWSMsgToKavrel(const nlohmann::ordered_json& message) { kavrelApp_.sendWSMsgToKavrel(message); }

// Local forwarding's log records take the way of the tunnel's and the
// session's.
void Worker::postLogsToMurlox(nlohmann::ordered_json record, std::string type, std::string kind, bool ual) {
  events_.postLogsToMurlox(std::move(record), std::move(type), std::move(kind), ual);
}

void Worker::pushToTavix(nlohmann::ordered_json event) { events_.pushToTavix(std::move(event)); }

void Worker::findProxyForURL(const std::string& host, std::function<void(PacResult)> answer) {
  proxySetup_.findProxyForURL("", host, std::move(answer));
}

void Worker::wire() {
  requests_.reportEvent = [this](nlohmann::ordered_json event) { events_.pushToTavix(std::move(event)); };
  // The process ends once its failure report, and whatever it reported
  // before (a repeater's give-up, a log record), has answered or failed; the
  // fatal exit bounds the wait.
  r_.fatal.reportFailure = [this](const nlohmann::ordered_json& payload, std::function<void()> done) {
    events_.pushToTavix(payload);
    events_.whenSettled(std::move(done));
  };
  wireProcesses();
  wireUpdate();
  wireControl();
  wireAnalytics();
  wireDashboard();
}

// Tunnelled connections reach local forwarding through the pool the session
// was built with; the tunnel's disconnect closes them (`closeSockets`) before
// the repeater connections. The diagnostics give their records to the
// allocation request; the Worker answers the rest.
SessionPeers Worker::sessionPeers() {
  return {*this, *this, *this, *this, *this, *this, localServer_, debugUtility_, *this, *this};
}

void Worker::selfUpdate(std::function<void()> continuation) { updater_.update(std::move(continuation)); }

void Worker::startForks(int forksCount) { forks_.startForks(forksCount); }

InstanceCounts Worker::countInstances() const { return processUtils_.countInstances(); }

void Worker::minimumConnectionEstablished() { runner_.minimumConnectionEstablished(); }

void Worker::connectionComplete() { runner_.connectionComplete(); }

void Worker::sessionFailed() { runner_.failureHook(); }

bool Worker::stopping() const { return runner_.exiting; }

bool Worker::dashboardAvailable() const { return kavrelApp_.isKavrelEnabled(); }

void Worker::startPostbackAnalytics(double seconds, bool sendInit) {
  analytics_.startPostbackAnalytics(seconds, sendInit);
}

// Repeaters' answers to the dashboard's URL fetches.
void Worker::urlFetchAnswered(const nlohmann::ordered_json& answer) { debugRoutes_.onUrlFetchAnswer(answer); }

void Worker::killForks() { forks_.killAllBinaryForks(); }

void Worker::disconnectConnections(std::function<void()> done) { runner_.disconnectConnections(std::move(done)); }

void Worker::startConnectedPoll() { runner_.startConnectedPoll(); }

void Worker::wireProcesses() {
  // However the main worker ends, its forks are told.
  r_.process.beforeExit.push_back([this] { forks_.signalOnExit(); });
}

void Worker::wireControl() { argumentProcessor_.appCompat().controlHttpPort = r_.settings.controlHttpPort; }

void Worker::toDashboard(const nlohmann::json& record) { kavrelApp_.handleMsgFromChild(record); }

void Worker::postStartupTime() { analytics_.postStartupTime(std::chrono::system_clock::now()); }

// The argument processing, the daemon path, the search for other instances,
// the forks and the channel to the main worker are called directly; the
// Worker answers for the session, the control interface, the dashboard, the
// folder server and the process's own services.
RunnerPeers Worker::runnerPeers() {
  return {argumentProcessor_, daemon_, processUtils_, *this, *this, *this, *this, *this, mainWorker_, forks_};
}

void Worker::getForks(std::function<void()> done) {
  session_.getForksToRunFromRails(std::move(done), session_.portsErrorCallback());
}

void Worker::getPortFromRails(std::function<void()> success) {
  session_.getPortFromRails(std::move(success), session_.portsErrorCallback(), session_.updateEntry());
}

void Worker::closeTunnel() { session_.disconnectTunnel(); }

void Worker::sendDisconnectTunnel(std::function<void()> done) { session_.sendDisconnectTunnel(std::move(done)); }

void Worker::startControlAPI(std::function<void(std::function<void()>)> continuation) {
  controlApi_.startControlAPI(std::move(continuation));
}

int Worker::serveFolder(const std::string& folder) { return folderServer_.initApp(folder); }

void Worker::pacProxyFor(const std::string& host, std::function<void(std::string)> answer) {
  proxySetup_.pacRouteFor(host, std::move(answer));
}

// Started without a key: the dashboard asks for one.
void Worker::openDashboardInBrowser() { kavrelApp_.openKavrelDashboard(2001); }

// The stops are the runner's, the app rules the argument processor's, the
// table sizes local forwarding's and the TLS settings the process requests';
// the Worker answers the rest.
ControlPeers Worker::controlPeers() {
  return {*this, runner_, *this, *this, argumentProcessor_.appCompat(), localServer_, requests_, systemPortOwners()};
}

bool Worker::isConnected() const { return session_.isConnected(); }

void Worker::setupSpecificHosts(const std::optional<std::vector<std::string>>& hosts) {
  session_.setupSpecificHosts(hosts);
}

void Worker::startBinaryWithProxyPort(std::function<void()> success, std::function<void()> failure) {
  kavrelHelpers_.startBinaryWithProxyPort(
      std::move(success), [failure = std::move(failure)](const std::optional<SessionStartFailure>&) { failure(); });
}

void Worker::startDashboard() { kavrelApp_.initialise(); }

void Worker::pingPollingServer() {
  events_.pingPollingServer(static_cast<unsigned short>(r_.settings.controlHttpPort));
}

void Worker::sendResponseToAppInstaller(const std::string& message, const std::string& type) {
  InstallerPipe pipe;
  pipe.path = r_.settings.installerPipePath;
  qv::sendResponseToAppInstaller(ctx_, message, type, pipe);
}

void Worker::initLogFile() { qv::initLogFile(ctx_); }

void Worker::wireDashboard() {
  // The session routes come first; the settings form and the debug requests
  // follow in their own groups.
  kavrelApp_.addRoutes(sessionRoutes_);
  kavrelApp_.addRoutes(configureRoutes_);
  kavrelApp_.addRoutes(debugRoutes_);
  session_.connectionStatus().follow(kavrelApp_);
}

void Worker::resetRouting() { proxySetup_.resetRouting(); }

bool Worker::compilePacFile(const std::string& path) {
  return readPacScript(path, static_cast<size_t>(r_.settings.pacMemoryLimitBytes)).has_value();
}

void Worker::sendDashboardEvent(std::string name, nlohmann::ordered_json data) {
  dashboardEvents_.sendDashboardEvent(std::move(name), std::move(data));
}

void Worker::addSystemCA() { proxySetup_.addSystemCA(); }

void Worker::runDiagnostics(std::function<void()> done) { debugUtility_.start(std::move(done)); }

void Worker::installProxyRouting(std::function<void(std::optional<std::string>)> done) {
  const auto& proxy = r_.cmd.commandConfigs.proxy;
  if (!proxy) return done(std::string("No proxy to set up"));
  auto answered = std::make_shared<bool>(false);
  proxySetup_.setUpProxy(*proxy, r_.repeaterConfig.qvHost, [done, answered](ProxySetupResult r) {
    *answered = true;
    done(r.status ? std::nullopt : std::optional<std::string>(r.message));
  });
  // A record that cannot be installed is not answered: nothing to wait for.
  if (!*answered && proxy->type != ProxyRecord::Type::PacFile) done(std::string("Invalid value for proxy params."));
}

void Worker::wireUpdate() {
  // A worker that ends in the middle of an update leaves no half-written file.
  r_.process.beforeExit.push_back([this] { updater_.abandon(); });
}

void Worker::reportUpdateFailure(std::function<void()> acknowledged) {
  session_.sendBinaryUpdateFailed(std::move(acknowledged));
}

DaemonCalls Worker::daemonCalls() {
  DaemonCalls c;
  c.loadEnv = [this] { r_.env.loadEnv(r_.repeaterConfig, r_.identity); };
  c.runWorker = [this] { runner_.init(); };
  c.disconnectConnections = [this](DaemonCalls::Done done) { runner_.disconnectConnections(std::move(done)); };
  c.findAndKill = [this](ProcessQuery query, QvProcessUtils::KillDone done) {
    processUtils_.findAndKill(std::move(query), {}, std::move(done));
  };
  c.sendToLauncher = [this](const nlohmann::ordered_json& report) { mainWorker_.send(report); };
  c.watchChild = [this](pid_t pid, std::function<void(platform::ExitStatus)> onExit) {
    children_.watch(pid, std::move(onExit));
  };
  return c;
}

// The health reports read the counters of forwarding, the session's pool
// and the forks; the session starts them with each allocation that asks.
void Worker::wireAnalytics() {
  auto& src = analytics_.sources;
  src.activeForksCount = [this] { return forks_.connectedForksCount(); };
  src.localSockets = [this] {
    return LocalSocketCounts{localServer_.localResolvedSocketCount, localServer_.localFailedSocketCount,
                             localServer_.localServerSocketsCount(), localServer_.totalUpstreamData,
                             localServer_.totalDownstreamData};
  };
  src.resolutionTimes = [this]() -> const ResolutionTimes& { return localServer_.localSocketResolutionTimes; };
  src.repeaterCount = [this] { return session_.pool().managerCount(); };
  src.repeatersHealth = [this] { return session_.pool().repeatersHealth; };
}

void Worker::returnFreedMemoryEveryWhile() {
  // The allocator keeps what was freed (see keepFreedMemory), so the memory
  // of a burst of connections, and the holes that connections of different
  // lives leave in the heap, would stay with the process for good. Once in
  // a while the local sockets' write buffers that went unused since the last
  // time are let go, and what the allocator keeps beyond a few MiB goes back
  // to the system.
  constexpr auto every = std::chrono::seconds(10);
  constexpr size_t kept = 4u << 20;
  freedMemoryCheck_.expires_after(every);
  freedMemoryCheck_.async_wait([this](const boost::system::error_code& ec) {
    if (ec) return;
    localServer_.giveBackIdleWriteBuffers();
    if (platform::freedMemoryHeld() >= kept) platform::returnFreedMemory();
    returnFreedMemoryEveryWhile();
  });
}

void Worker::listenForSignals() {
  signals_.async_wait([this](const boost::system::error_code& ec, int sig) {
    if (ec) return;
    onStopSignal(sig);
    listenForSignals();
  });
}

void Worker::onStopSignal(int sig) {
  // SIGUSR2 closes without telling the service.
  if (sig == SIGUSR2) platform::setEnv(EnvVars::NOTIFY_AND_CLOSE, "true");
  if (sig == SIGINT || sig == SIGTERM) forks_.signalAll(sig);
  runner_.disconnect();
}

void Worker::onUncaughtException(const std::string& what) {
  r_.log.info("Received runtime exception: ", what);
  r_.log.info("Exiting.");
  // A further exception while the first one's event is on its way ends the
  // worker the same way; one report is enough.
  if (endingOnException_) return;
  endingOnException_ = true;
  forks_.signalAll(SIGTERM);
  nlohmann::ordered_json message;
  message["error"] = nlohmann::ordered_json::object();
  message["type"] = "Node CommandLine";
  message["stack"] = what;
  nlohmann::ordered_json ev;
  ev["event_name"] = "zazavaRezivu-exception";
  ev["message"] = std::move(message);
  // The worker ends once the event has answered or failed, and never later
  // than a fatal exit would wait for its report.
  exceptionExit_.expires_after(r_.fatal.reportTimeout);
  exceptionExit_.async_wait([this](const boost::system::error_code& ec) {
    if (!ec) endAfterException();
  });
  events_.pushToTavix(std::move(ev), [this] { boost::asio::post(r_.io, [this] { endAfterException(); }); });
}

void Worker::endAfterException() {
  if (endedOnException_) return;
  endedOnException_ = true;
  exceptionExit_.cancel();
  // An uncaught exception is a failure, whatever state the worker was in.
  r_.process.exit(1);
}

int Worker::run() {
  platform::keepFreedMemory();
  // Every tunnelled connection holds descriptors; the soft limit of a
  // desktop session would refuse them long before the hard one.
  if (const auto files = platform::raiseOpenFileLimit(); !files.failure.empty()) {
    r_.log.warning(r_.env.warnings.OPEN_FILE_LIMIT, std::to_string(files.before), std::to_string(files.hard),
                   files.failure);
  }
  signals_.add(SIGINT);
  signals_.add(SIGTERM);
  signals_.add(SIGUSR2);
  listenForSignals();
  returnFreedMemoryEveryWhile();
  boost::asio::post(r_.io, [this] { runner_.start(); });
  for (;;) {
    try {
      r_.io.run();
      return 0;
    } catch (const std::exception& e) {
      onUncaughtException(e.what());
      r_.io.restart();
    }
  }
}

int runWorker(const std::string& argv0, const std::vector<std::string>& args) {
  Worker worker(argv0, args, Settings::load(platform::executableDir(), args));
  return worker.run();
}

}  // namespace qv
