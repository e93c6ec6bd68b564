#include "config/AppCompatibility.hpp"

#include "config/ArgumentProcessor.hpp"
#include "logging/QvLogger.hpp"
#include "net/HttpGet.hpp"
#include "net/JsonText.hpp"
#include "records/Context.hpp"

namespace qv {

QvAppCompatibility::QvAppCompatibility(Context& ctx, ArgumentProcessor& args) : ctx_(ctx), args_(args) {}

void QvAppCompatibility::init() {
  if (checkForAppParameter()) applyAppCompatRules();
}

bool QvAppCompatibility::checkForAppParameter() const { return ctx_.process.hasArg(QvConstants::APP_PARAM); }

bool QvAppCompatibility::isAppIdentifier() const {
  const auto& local = ctx_.cmd.commandConfigs.tunnelIdentifier;
  const auto& app = ctx_.global.appIdentifier;
  if (!local && !app) return false;
  return local == app;
}

bool QvAppCompatibility::checkForApp() const { return checkForAppParameter() || isAppIdentifier(); }

bool QvAppCompatibility::setAppIdentifier() {
  // "--app" without "--identifier" leaves nothing to apply.
  if (!ctx_.global.appIdentifier) return false;
  return args_.setLocalIdentifier(*ctx_.global.appIdentifier);
}

void QvAppCompatibility::applyAppCompatRules() {
  // Setting the identifier switched identifier-only mode on; the app needs
  // the control interface, so it goes off again.
  if (setAppIdentifier()) args_.toggleOnlyGantrel();
}

AccessKey QvAppCompatibility::getConfigKeyForApp(const std::string& key) const {
  return AccessKey(key, ctx_.global.appIdentifier.value_or(""));
}

AccessKey QvAppCompatibility::getConfigKeyForBinary(const std::string& key) const {
  return AccessKey(key, ctx_.cmd.commandConfigs.tunnelIdentifier.value_or(""));
}

void QvAppCompatibility::getRemoteLocalIdentifier(std::function<void(std::optional<std::string>)> answer) {
  net::httpGetText(ctx_.io, "127.0.0.1", std::to_string(controlHttpPort), "/local_identifier", remoteIdentifierTimeout,
                   [answer = std::move(answer)](boost::system::error_code ec, net::HttpTextResponse response) {
                     if (ec) return answer(std::nullopt);
                     auto body = net::parseJson(response.body, false);
                     if (body.is_discarded() || !body.is_object()) return answer(std::nullopt);
                     auto it = body.find("localIdentifier");
                     if (it == body.end() || !it->is_string()) return answer(std::string());
                     answer(it->get<std::string>());
                   });
}

void QvAppCompatibility::handleAuthServerPortClash(std::function<void()> onAvoided, std::function<void()> onClash) {
  getRemoteLocalIdentifier(
      [this, onAvoided = std::move(onAvoided), onClash = std::move(onClash)](std::optional<std::string> remote) {
        if (!remote || remote->rfind(APP_IDENTIFIER_PREFIX, 0) != 0) {
          if (onClash) onClash();
          return;
        }
        args_.toggleOnlyGantrel();
        if (onAvoided) onAvoided();
        ctx_.log.warning(ctx_.env.warnings.PORT_CLASH_AVOIDED);
        if (sendDashboardEvent) {
          nlohmann::ordered_json data;
          data["binaryVersion"] = ctx_.global.appVersion.value_or(ctx_.env.binaryVersion);
          data["semanticVersion"] = ctx_.global.semanticBinaryVersion.value_or(ctx_.env.semanticBinaryVersion);
          sendDashboardEvent("PORT_CLASH_AVOIDED", std::move(data));
        }
      });
}

std::string QvAppCompatibility::getServerHost() const {
  return ctx_.cmd.commandConfigs.publicInterfaceServices.value_or(false) ? "0.0.0.0" : "127.0.0.1";
}

}  // namespace qv
