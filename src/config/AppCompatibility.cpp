/*
 * Decides which local identifier and key form apply under the desktop app, and settles who holds a
 * taken control port. The free functions work on the context alone, so start-up can use them
 * without the class, whose methods mostly forward to them. On a port clash the other instance is
 * asked for its identifier over loopback HTTP, and the answer arrives later in a callback that
 * picks one of two outcomes.
 */
#include "config/AppCompatibility.hpp"

#include "config/CommandLineProcessor.hpp"
#include "logging/QvLogger.hpp"
#include "net/HttpGet.hpp"
#include "net/JsonText.hpp"
#include "records/Context.hpp"

namespace qv {

namespace {

// Two absent optionals compare equal, so that case is ruled out first; otherwise a plain run with
// neither identifier would count as the app's.
bool isAppIdentifier(const Context& ctx) {
  const auto& local = ctx.cmd.commandConfigs.tunnelIdentifier;
  const auto& app = ctx.identity.appIdentifier;
  if (!local && !app) return false;
  return local == app;
}

bool hasAppParameter(const Context& ctx) { return ctx.process.hasArg(QvConstants::APP_PARAM); }

// "--app" without "--identifier" leaves nothing to apply.
bool setAppIdentifier(Context& ctx) {
  return ctx.identity.appIdentifier && commandline::applyLocalIdentifier(ctx, *ctx.identity.appIdentifier);
}

// This flips the mode instead of setting it: a second call undoes the first, so callers must know
// the state they start from.
void toggleOnlyGantrel(Context& ctx) { ctx.identity.onlyGantrel = !ctx.identity.onlyGantrel; }

}  // namespace

bool checkForApp(const Context& ctx) { return hasAppParameter(ctx) || isAppIdentifier(ctx); }

bool applyAppRules(Context& ctx) {
  if (!hasAppParameter(ctx) || !ctx.identity.appIdentifier) return true;
  if (!commandline::applyLocalIdentifier(ctx, *ctx.identity.appIdentifier)) return false;
  // Setting the identifier switched identifier-only mode on; the app needs
  // the control interface, so it goes off again.
  toggleOnlyGantrel(ctx);
  return true;
}

QvAppCompatibility::QvAppCompatibility(Context& ctx, AppDashboardEvents& dashboard)
    : ctx_(ctx), dashboard_(dashboard) {}

bool QvAppCompatibility::checkForAppParameter() const { return hasAppParameter(ctx_); }

bool QvAppCompatibility::isAppIdentifier() const { return qv::isAppIdentifier(ctx_); }

bool QvAppCompatibility::checkForApp() const { return qv::checkForApp(ctx_); }

bool QvAppCompatibility::setAppIdentifier() { return qv::setAppIdentifier(ctx_); }

// With key "k" and app identifier "nativeapp:m1" the credential becomes "k-nativeapp:m1"; without
// an identifier it is just "k". The result is not yet marked accepted.
AccessKey QvAppCompatibility::getConfigKeyForApp(const std::string& key) const {
  return AccessKey(key, ctx_.identity.appIdentifier.value_or(""));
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
                     // An instance that answers with a JSON object but names no identifier gives
                     // "", distinct from the nothing of a failed request.
                     if (it == body.end() || !it->is_string()) return answer(std::string());
                     answer(it->get<std::string>());
                   });
}

void QvAppCompatibility::handleAuthServerPortClash(std::function<void()> onAvoided, std::function<void()> onClash) {
  // The callback keeps `this`, so the object must outlive the request.
  getRemoteLocalIdentifier(
      [this, onAvoided = std::move(onAvoided), onClash = std::move(onClash)](std::optional<std::string> remote) {
        // rfind with position 0 tests only the start of the text: "nativeapp:m1" passes, while ""
        // and "x-nativeapp:m1" count as a clash.
        if (!remote || remote->rfind(APP_IDENTIFIER_PREFIX, 0) != 0) {
          if (onClash) onClash();
          return;
        }
        // The mode changes before onAvoided runs, so that callback already sees the new one.
        toggleOnlyGantrel(ctx_);
        if (onAvoided) onAvoided();
        ctx_.log.warning(ctx_.env.warnings.PORT_CLASH_AVOIDED);
        nlohmann::ordered_json data;
        data["binaryVersion"] = ctx_.identity.appVersion.value_or(ctx_.env.binaryVersion);
        data["semanticVersion"] = ctx_.identity.semanticBinaryVersion.value_or(ctx_.env.semanticBinaryVersion);
        dashboard_.sendDashboardEvent("PORT_CLASH_AVOIDED", std::move(data));
      });
}

std::string serverHostFor(const CommandConfigs& configs) {
  return configs.publicInterfaceServices.value_or(false) ? "0.0.0.0" : "127.0.0.1";
}

std::string QvAppCompatibility::getServerHost() const { return serverHostFor(ctx_.cmd.commandConfigs); }

}  // namespace qv
