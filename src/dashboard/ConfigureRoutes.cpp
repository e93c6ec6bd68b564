#include "dashboard/ConfigureRoutes.hpp"

#include <stdexcept>

#include "config/ArgParser.hpp"
#include "config/CommandLineProcessor.hpp"
#include "config/FlagTable.hpp"
#include "config/ShownSecret.hpp"
#include "config/StartupChecks.hpp"
#include "dashboard/CommandLineText.hpp"
#include "dashboard/ConfigureChecks.hpp"
#include "dashboard/PacUpload.hpp"
#include "dashboard/SettingsForm.hpp"
#include "logging/SecretText.hpp"
#include "net/Text.hpp"
#include "platform/System.hpp"

namespace qv::dashboard {

namespace {

using json = nlohmann::json;
using ordered = nlohmann::ordered_json;

constexpr const char* CONFIGURE_PATH = "/configure";
constexpr const char* COMMAND_LINE_PATH = "/cli-command";

// A password the form left untouched stays, but only for the same proxy and
// user: it never goes to a proxy the user has just named.
std::string keptProxyPassword(const std::optional<ProxyRecord>& previous, const std::string& host,
                              const std::string& user) {
  if (!previous || previous->host != host || previous->username.value_or("") != user) return {};
  return previous->password.value_or("");
}

}  // namespace

// The members of a configure body as the steps read them.
class ConfigureBody {
 public:
  explicit ConfigureBody(const json& body) : body_(body) {}

  const json* raw(const char* name) const {
    if (!body_.is_object()) return nullptr;
    auto it = body_.find(name);
    return it == body_.end() || it->is_null() ? nullptr : &*it;
  }
  // A text member without surrounding blanks; "" when absent. A number or
  // switch is taken as its text; a record or list is no text at all.
  std::string text(const char* name) const {
    const json* v = raw(name);
    if (v == nullptr) return {};
    if (v->is_object() || v->is_array()) throw BadBodyMember(name);
    return std::string(text::trim(valueText(*v)));
  }
  // true, "true", 1 or "1".
  bool on(const char* name) const {
    const json* v = raw(name);
    return v != nullptr && QvUtils::parseBoolean(*v);
  }
  // Anything but missing, false, 0 and the empty text ("false" counts).
  bool set(const char* name) const {
    const json* v = raw(name);
    if (v == nullptr) return false;
    if (v->is_boolean()) return v->get<bool>();
    if (v->is_number()) return v->get<double>() != 0;
    if (v->is_string()) return !v->get_ref<const std::string&>().empty();
    return true;
  }

 private:
  const json& body_;
};

// One POST "/configure" on its way: what it brought, what it found before
// the reset, what it does outside the records once every check has passed,
// and the proxy routes still being installed.
struct ConfigureRoutes::Post {
  Post(const json& b, RouteReply r) : bodyJson(b), body(bodyJson), reply(std::move(r)) {}

  json bodyJson;
  ConfigureBody body;
  RouteReply reply;
  std::string authenticationSource;
  // The secrets a form leaves untouched, as they were before the reset.
  AccessKey previousKey;
  std::optional<ProxyRecord> previousProxy;
  bool folderTestingBefore = false;
  bool keyFromCommandLine = false;
  // An uploaded PAC file, decoded, and where it is to be kept.
  std::optional<PacUpload> upload;
  std::string uploadHome;
  std::string uploadedPacFile;
  // A log file to send the output to.
  std::string logFile;
  // Routes, output, the process title and the folder server: changed in
  // this order, and only once the whole request has been found right.
  std::vector<std::function<void()>> effects;
  // Proxy routes being installed; the reconnect waits for them, so that
  // the new session's requests take the new route.
  int pendingRoutes = 0;
  bool stepsDone = false;
  bool finished = false;
  // The settings the request builds, on a copy of the live ones, until
  // every step has passed and they are taken at once.
  std::optional<CommandReconfiguration::Draft> draft;

  SettingsDraft& settings() { return draft->settings(); }
  // A request found wrong: its settings and the effects it would have had
  // go (the effects hold the request).
  void drop() {
    effects.clear();
    draft.reset();
  }

  void fail(const std::string& text) {
    finished = true;
    RouteAnswer answer;
    answer.status = 400;
    answer.error = text;
    reply(std::move(answer));
  }
};

ConfigureRoutes::ConfigureRoutes(ConfigureRecords records, QvLogger& log, CommandReconfiguration& reconfiguration,
                                 DashboardEvents& events, ConfigurePeers peers)
    : r_(records), log_(log), reconfiguration_(reconfiguration), events_(events), peers_(peers) {}

bool ConfigureRoutes::handle(const RouteRequest& request, RouteReply reply) {
  if (request.path == COMMAND_LINE_PATH && request.method == "POST") {
    reply(commandLine(request));
    return true;
  }
  if (request.path != CONFIGURE_PATH) return false;
  if (request.method == "GET") {
    auto subset = request.query.find("subset");
    const std::string name = subset == request.query.end() ? std::string() : subset->second;
    RouteAnswer answer;
    if (auto body = form(name)) {
      answer.body = std::move(*body);
    } else {
      answer.status = 400;
      answer.error = unknownSubsetMessage(name);
    }
    reply(std::move(answer));
    return true;
  }
  if (request.method == "POST") {
    configure(request.body, std::move(reply));
    return true;
  }
  return false;
}

std::optional<ordered> ConfigureRoutes::form(const std::string& subset) const {
  auto items = formItemsFor(FormRecords{r_.switches, r_.facts, r_.repeaterConfig, r_.cmd, r_.key}, subset);
  if (!items) return std::nullopt;
  const bool app = r_.identity.isApp.value_or(false);
  ordered answer;
  answer["status"] = true;
  answer["response"] = ordered::array();
  for (const auto& item : *items) answer["response"].push_back(item.toJson());
  ordered user;
  user["fullName"] = r_.facts.fullName ? ordered(*r_.facts.fullName) : ordered(nullptr);
  user["userId"] = r_.facts.userId ? ordered(*r_.facts.userId) : ordered(nullptr);
  user["localIdentifier"] = r_.cmd.commandConfigs.tunnelIdentifier.value_or("");
  user["groupId"] = r_.facts.groupId && !r_.facts.groupId->is_null() ? ordered(*r_.facts.groupId) : ordered(0);
  answer["user"] = std::move(user);
  ordered tunnelInfo;
  tunnelInfo["source"] = app ? "app" : "binary";
  tunnelInfo["version"] = app ? ordered(r_.identity.installerVersion.value_or("")) : ordered(r_.env.versionText());
  tunnelInfo["platform"] = platform::platformName();
  answer["tunnelInfo"] = std::move(tunnelInfo);
  answer["host"] = r_.repeaterConfig.qvHost;
  return answer;
}

RouteAnswer ConfigureRoutes::commandLine(const RouteRequest& request) const {
  RouteAnswer answer;
  // The one answer that carries the secrets: for the dashboard's own page only.
  if (!request.ownPage) {
    answer.status = 400;
    answer.error = "Unauthorized";
    return answer;
  }
  const ConfigureBody body(request.body);
  const CommandShell shell = body.text("shell") == "windows" ? CommandShell::Windows : CommandShell::Posix;
  FormRecords records{r_.switches, r_.facts, r_.repeaterConfig, r_.cmd, r_.key, true};
  const auto items = formItemsFor(records, FORM_SUBSET_DASHBOARD);
  answer.body["status"] = true;
  answer.body["command"] = replicaCommandLine(items.value_or(std::vector<FormItem>{}),
                                              r_.cmd.commandConfigs.tunnelIdentifier.value_or(""), shell);
  return answer;
}

void ConfigureRoutes::configure(const json& bodyJson, RouteReply reply) {
  auto post = std::make_shared<Post>(bodyJson, std::move(reply));
  const ConfigureBody& body = post->body;
  const json* source = body.raw("authenticationSource");
  const ordered newSource = source != nullptr ? ordered(*source) : ordered(nullptr);

  if (r_.status.state().msg == ConnectionState::CONNECTING) {
    ordered data;
    data["pendingSource"] = r_.analytics.AUTHENTICATION_SOURCE;
    data["newSource"] = newSource;
    events_.sendDashboardEvent("CONFIGURE_REQUEST_CONFLICT", std::move(data));
    // Not answered: the session under way decides; the server's time-out answers.
    constexpr size_t MAX_PARKED = 32;
    if (parked_.size() >= MAX_PARKED) parked_.erase(parked_.begin());
    parked_.push_back(std::move(post->reply));
    return;
  }
  post->authenticationSource = source != nullptr ? valueText(*source) : std::string();
  r_.analytics.AUTHENTICATION_SOURCE = post->authenticationSource;

  post->previousKey = r_.key;
  post->previousProxy = r_.cmd.commandConfigs.proxy;
  post->folderTestingBefore = r_.switches.localServerFlag == 1;

  // The new settings are built on a draft: a request found wrong (or a step
  // that throws) drops it, and neither the settings nor anything outside
  // them has changed.
  auto& draft = post->draft.emplace(reconfiguration_);
  try {
    draft.clearCommandLineArray();
    draft.resetConfiguration();
    using Step = std::optional<std::string> (ConfigureRoutes::*)(const PostPtr&);
    static constexpr Step steps[] = {&ConfigureRoutes::applyCommandLine, &ConfigureRoutes::applyFormSwitches,
                                     &ConfigureRoutes::applyPacUpload,   &ConfigureRoutes::applyProxy,
                                     &ConfigureRoutes::applyHosts,       &ConfigureRoutes::applyLogFile,
                                     &ConfigureRoutes::applyFolder,      &ConfigureRoutes::keepFiles};
    for (Step step : steps) {
      if (auto error = (this->*step)(post)) {
        post->drop();
        post->fail(*error);
        return;
      }
    }
  } catch (...) {
    post->drop();
    throw;
  }
  // Every step passed: the settings are taken at once, then what lies
  // outside them follows.
  reconfiguration_.commit(std::move(draft.settings()));
  post->draft.reset();
  reconfiguration_.resetRouting();
  reconfiguration_.redactProcessTitle();
  const auto effects = std::move(post->effects);
  post->effects.clear();
  for (const auto& effect : effects) effect();
  post->stepsDone = true;
  if (post->pendingRoutes == 0) reconnect(post);
}

void ConfigureRoutes::sendDraftEvent(const Post& post, std::string name, ordered data) {
  maskSecretsInJson(data, post.draft->secrets());
  events_.sendDashboardEvent(std::move(name), std::move(data));
}

std::optional<std::string> ConfigureRoutes::applyCommandLine(const PostPtr& post) {
  const std::string cliArgs = post->body.text("cliArgs");
  if (cliArgs.empty()) return std::nullopt;
  const std::string masked = CommandReconfiguration::maskedText(cliArgs);
  ordered init;
  init["args"] = masked;
  sendDraftEvent(*post, "CLI_ARGS_INIT", std::move(init));
  post->draft->initViaCLI(cliArgs);
  post->keyFromCommandLine = post->settings().key.hasKey();
  const auto problems = post->draft->validateCliArgs();
  if (!problems.empty()) {
    ordered errors = ordered::array();
    for (size_t i = 0; i < problems.size(); ++i) {
      ordered problem = ordered::object();
      if (problems[i].code) problem["code"] = *problems[i].code;
      if (i == 0) problem["status"] = 400;
      errors.push_back(std::move(problem));
    }
    ordered data;
    data["args"] = masked;
    data["errors"] = std::move(errors);
    sendDraftEvent(*post, "CLI_ARGS_ERROR", std::move(data));
    return problems.front().message;
  }
  post->effects.emplace_back([this, post] {
    ++post->pendingRoutes;
    reconfiguration_.postProcess([this, post] { routeSettled(post); });
  });
  return std::nullopt;
}

std::optional<std::string> ConfigureRoutes::applyFormSwitches(const PostPtr& post) {
  auto& settings = post->settings();
  auto& cc = settings.cmd.commandConfigs;
  const std::string key = post->body.text("key");
  if (!key.empty() && !isShownSecret(key)) {
    settings.key = peers_.session.acceptedKey(key);
  } else if (!post->keyFromCommandLine) {
    // No key given, or what a page shows of the client's own: it stays.
    settings.key = post->previousKey;
  }
  if (post->body.on("forceProxy")) settings.switches.forceProxy = true;
  if (post->body.on("forceLocal")) {
    settings.switches.forwardAllHosts = true;
    commandline::setUpForceLocalConfig(cc, settings.repeaterConfig);
  }
  if (post->body.set("verbose")) {
    cc.requestParsing = cc.verboseLogging = cc.debugLogging = true;
    cc.logLevel = 3;
  }
  return std::nullopt;
}

std::optional<std::string> ConfigureRoutes::applyPacUpload(const PostPtr& post) {
  const std::string data = post->body.text("pacFileData");
  if (data.empty() || !post->body.text("pacFile").empty()) return std::nullopt;
  PacUpload upload = decodePacFile(data);
  if (!upload.errors.empty()) return uploadFailed(upload);
  post->uploadHome = peers_.home.homeDirectory();
  post->uploadedPacFile = keptPacFilePath(post->uploadHome);
  post->upload = std::move(upload);
  return std::nullopt;
}

std::string ConfigureRoutes::uploadFailed(const PacUpload& upload) {
  log_.info(upload.failure);
  std::string joined;
  for (const auto& e : upload.errors) joined += (joined.empty() ? "" : ",") + e;
  return joined;
}

std::optional<std::string> ConfigureRoutes::applyProxy(const PostPtr& post) {
  auto& settings = post->settings();
  auto& cc = settings.cmd.commandConfigs;
  // A proxy of the command-line text wins over the form's.
  if (settings.switches.setUpProxy || cc.proxy) return std::nullopt;
  const ConfigureBody& body = post->body;
  const std::string pacFile = post->uploadedPacFile.empty() ? body.text("pacFile") : post->uploadedPacFile;
  const std::string proxyHost = body.text("proxyHost");
  const bool hasPort = body.set("proxyPort");
  if (!pacFile.empty()) {
    // An upload is written only once the whole request has been found right.
    if (post->uploadedPacFile.empty())
      if (auto error = checkPacfile(pacFile)) return error;
    const auto kept = cc.pacFile;
    cc.pacFile = pacFile;
    post->effects.emplace_back([this, kept, pacFile, post] {
      ++post->pendingRoutes;
      const ProxyRecord record{ProxyRecord::Type::PacFile, {}, nullptr, std::nullopt, std::nullopt};
      peers_.proxy.setUpProxy(record, r_.settings.webHost, [this, kept, pacFile, post](ProxySetupResult r) {
        if (!r.status) {
          peers_.proxy.printPacFailure(pacFile);
          reconfiguration_.pacFileRefused(kept);
        } else {
          reconfiguration_.pacFileRouted(pacFile);
          log_.verbose("proxy setting changed");
        }
        routeSettled(post);
      });
    });
    return std::nullopt;
  }
  if (!proxyHost.empty() && hasPort) {
    const json& port = *body.raw("proxyPort");
    if (auto error = checkProxyPort(port)) return error;
    ProxyRecord record;
    record.host = proxyHost;
    record.port = port.is_string() ? json(std::string(text::trim(port.get_ref<const std::string&>()))) : port;
    cc.proxy = record;
    const std::string user = body.text("proxyUser");
    std::string pass = body.text("proxyPass");
    if (pass.empty() || isShownSecret(pass)) pass = keptProxyPassword(post->previousProxy, proxyHost, user);
    if (!user.empty() && pass.empty()) return std::string(ConfigureTexts::PROXY_PASSWORD);
    if (!user.empty()) cc.proxy->username = user;
    if (!pass.empty()) cc.proxy->password = pass;
    if (body.set("proxyType")) {
      // A proxy in front of the local servers (MITM): no outgoing route.
      cc.cmdLineProxy = "--local-proxy-host";
      settings.switches.setUpProxy = false;
      cc.proxy->type = ProxyRecord::Type::LocalProxy;
      return std::nullopt;
    }
    cc.cmdLineProxy = "--proxy-host";
    settings.switches.setUpProxy = true;
    post->effects.emplace_back([this, post] {
      ++post->pendingRoutes;
      peers_.proxy.setUpProxy(*r_.cmd.commandConfigs.proxy, r_.settings.webHost, [this, post](ProxySetupResult r) {
        if (r.status) log_.verbose("proxy setting changed");
        routeSettled(post);
      });
    });
    return std::nullopt;
  }
  if (!proxyHost.empty()) return std::string(ConfigureTexts::PROXY_PORT_MISSING);
  if (hasPort) return std::string(ConfigureTexts::PROXY_HOST_MISSING);
  return std::nullopt;
}

std::optional<std::string> ConfigureRoutes::applyHosts(const PostPtr& post) {
  auto& settings = post->settings();
  auto& cc = settings.cmd.commandConfigs;
  const ConfigureBody& body = post->body;
  // The lists go to the service with the next allocation and to the forks;
  // this process's host filters are not rebuilt from them.
  if (const std::string include = body.text("includeHosts"); !include.empty())
    cc.includeHosts = text::split(include, ',');
  if (const std::string exclude = body.text("excludeHosts"); !exclude.empty())
    cc.excludeHosts = text::split(exclude, ',');
  const std::string only = body.text("only");
  if (only.empty()) return std::nullopt;
  if (body.on("forceLocal")) {
    log_.warning(ConfigureTexts::ONLY_WITH_FORCE_LOCAL);
    return std::nullopt;
  }
  cc.hostOnly = only;
  settings.switches.hostOnly = true;
  if (setUpOnlyServers(only, cc, settings.repeaterConfig)) return std::string(ConfigureTexts::HOST_PORT);
  return std::nullopt;
}

std::optional<std::string> ConfigureRoutes::applyLogFile(const PostPtr& post) {
  const std::string logFile = post->body.text("logFile");
  if (logFile.empty()) {
    // Decided once a command-line text has had its say about a log file.
    post->effects.emplace_back([this] {
      if (!r_.cmd.isLoggingToFile) peers_.output.restoreConsoleOutput();
    });
    return std::nullopt;
  }
  if (auto error = checkValidLogfilePath(logFile)) return error;
  post->logFile = logFile;
  post->settings().cmd.commandConfigs.logFilePath = logFile;
  return std::nullopt;
}

std::optional<std::string> ConfigureRoutes::keepFiles(const PostPtr& post) {
  // The last checks write: the uploaded PAC file, then the log file opened.
  if (post->upload) {
    keepPacFile(*post->upload, post->uploadHome);
    if (!post->upload->path) return uploadFailed(*post->upload);
    ordered event;
    event["prefix"] = post->upload->prefix;
    event["mimeType"] = post->upload->mimeType;
    event["errors"] = ordered::array();
    sendDraftEvent(*post, "PAC_FILE_DATA_MIME", std::move(event));
  }
  if (!post->logFile.empty()) {
    if (const std::error_code ec = peers_.output.logIntoFile(post->logFile)) {
      const bool missing = ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
      return std::string(missing ? ConfigureTexts::LOGFILE_MISSING : ConfigureTexts::LOGFILE_NOT_WRITABLE);
    }
    // Output goes to the file from now on: the settings taken say so.
    post->settings().cmd.isLoggingToFile = true;
  }
  return std::nullopt;
}

std::optional<std::string> ConfigureRoutes::applyFolder(const PostPtr& post) {
  auto& switches = post->settings().switches;
  auto& cc = post->settings().cmd.commandConfigs;
  const ConfigureBody& body = post->body;
  // The HTTPS ports come right before the folder.
  if (const json* ports = body.raw("httpsPorts")) {
    if (!ports->is_string()) throw BadBodyMember("httpsPorts");
    if (const std::string text = std::string(text::trim(ports->get_ref<const std::string&>())); !text.empty()) {
      cc.httpsPorts = text::split(text, ',');
      for (const auto& port : *cc.httpsPorts) switches.SSL_ALLOWED_PORTS.emplace_back(text::trim(port));
    }
  }
  const std::string folder = body.text("localFolderPath");
  if (!folder.empty()) {
    if (!validateFolderPath(folder)) return std::string(ConfigureTexts::FOLDER_MISSING);
    const std::string path = absolutePath(folder);
    switches.localServerFlag = 1;
    cc.path = path;
    switches.localFolderPath = path;
    post->effects.emplace_back([this, path] {
      peers_.folders.closeFolderServer(
          [this, path] { reconfiguration_.folderServerListens(peers_.folders.serveFolder(path)); });
    });
    return std::nullopt;
  }
  if (post->folderTestingBefore) {
    switches.localServerFlag = 0;
    cc.path = "";
    switches.localFolderPath = "";
    post->effects.emplace_back([this] { peers_.folders.closeFolderServer([] {}); });
  }
  return std::nullopt;
}

void ConfigureRoutes::routeSettled(const PostPtr& post) {
  --post->pendingRoutes;
  if (post->stepsDone && post->pendingRoutes == 0) reconnect(post);
}

void ConfigureRoutes::reconnect(const PostPtr& post) {
  if (post->finished) return;
  post->finished = true;
  reconfiguration_.populateCommandLineArray();
  auto success = [this, post] {
    ordered data;
    data["authenticationSource"] = post->authenticationSource;
    events_.sendDashboardEvent("SUCCESS_DASHBOARD_CONNECT", std::move(data));
    post->reply(RouteAnswer{200, r_.status.toJson(), std::nullopt});
  };
  auto failure = [this, post](const std::optional<SessionStartFailure>& f) {
    const std::optional<int> status = f ? f->status : std::nullopt;
    const ordered answerBody = f ? f->body : ordered(nullptr);
    auto failed = reconnectFailureText(r_.status.state(), status, answerBody, r_.repeaterConfig.qvHost);
    if (failed.startupFailEvent) {
      ordered event;
      event["event_name"] = "binary_startup_fail";
      event["message"] = failed.text;
      event["versionShown"] = r_.progress.versionShown;
      event["kavrelEnabled"] = true;
      if (f && f->metadata.is_object())
        for (const auto& [name, value] : f->metadata.items()) event[name] = value;
      peers_.serviceEvents.sendEvent(std::move(event));
    }
    RouteAnswer answer;
    answer.status = 400;
    answer.error = failed.text;
    post->reply(std::move(answer));
  };
  peers_.session.reconnect(std::move(success), std::move(failure));
}

}  // namespace qv::dashboard
