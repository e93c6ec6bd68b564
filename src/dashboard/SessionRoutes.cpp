/*
 * Matches a request's method and path to one of the session actions and answers it through the
 * reply callback. Some answers go out at once; those that wait for a start or a stop go out later,
 * from callbacks that hold a copy of the reply and a plain `this` where they need the object, so
 * the routes must outlive a pending start. The connection status record is shared by these
 * actions: it supplies the success body of a status or key request and the error text of a failed
 * start.
 */
#include "dashboard/SessionRoutes.hpp"

#include <boost/asio/post.hpp>

#include "config/ShownSecret.hpp"
#include "dashboard/OrderedCopy.hpp"
#include "net/JsonText.hpp"

namespace qv::dashboard {

namespace {

nlohmann::ordered_json statusTrue() { return {{"status", true}}; }

RouteAnswer okAnswer(nlohmann::ordered_json body) {
  RouteAnswer a;
  a.body = std::move(body);
  return a;
}

}  // namespace

RouteAnswer routeError(unsigned status, std::string text) {
  RouteAnswer a;
  a.status = status;
  a.error = std::move(text);
  return a;
}

SessionRoutes::SessionRoutes(SessionRouteRecords records, KavrelHelpers& helpers, DashboardEvents& events,
                             DashboardStops& stops)
    : r_(records), helpers_(helpers), events_(events), stops_(stops) {}

// True means the route was taken, not that the answer has been sent; false leaves the request
// unanswered and `reply` uncalled.
bool SessionRoutes::handle(const RouteRequest& request, RouteReply reply) {
  const bool get = request.method == "GET";
  const bool post = request.method == "POST";
  const auto& path = request.path;
  if (get && path == "/status") return status(reply), true;
  if (post && path == "/authorize") return authorize(request, reply), true;
  if (post && path == "/disconnect") return disconnect(reply), true;
  if (post && path == "/reconnect") return reconnect(reply), true;
  if (post && path == "/kill") return kill(reply), true;
  if (post && path == "/send_event") return sendEvent(request, reply), true;
  return false;
}

// Reads the state when called, so a start's failure callback reports the message left at that
// moment, or the disconnected text when there is none.
RouteAnswer SessionRoutes::stateError() const {
  return routeError(400, r_.status.state().msg.value_or(ConnectionState::DISCONNECTED));
}

void SessionRoutes::status(const RouteReply& reply) {
  // The token is handed to the status before the body is built from it.
  r_.status.showToken(r_.facts.uniqueSessionId);
  auto body = r_.status.toJson();
  // A missing token is sent as an explicit null.
  if (!r_.status.state().token) body["token"] = nullptr;
  reply(okAnswer(std::move(body)));
}

void SessionRoutes::authorize(const RouteRequest& request, const RouteReply& reply) {
  std::string accessKey;
  if (request.body.is_object()) {
    const auto it = request.body.find("accessKey");
    if (it != request.body.end() && it->is_string()) accessKey = it->get<std::string>();
    // A key sent as a JSON number is taken as its text: 12345 becomes "12345". Other types leave
    // the key empty, which answers 400.
    if (it != request.body.end() && it->is_number()) accessKey = it->dump();
  }
  // What a page shows of the client's own key stands for that key.
  const bool currentKey = isShownSecret(accessKey);
  // `currentKey` was settled from the text as sent, since after this line the shown form is gone.
  // Without a stored key the result is empty and is refused below.
  if (currentKey) accessKey = r_.keys.accessKey().key().value_or("");
  if (accessKey.empty()) return reply(routeError(400, "Access key is missing."));
  // While connected nothing is started again: the key in use gets the current state, a different
  // one gets 400.
  if (helpers_.checkConnected()) {
    if (!currentKey && !helpers_.holdsKey(accessKey))
      return reply(routeError(400, "Binary is already running with another key."));
    return reply(okAnswer(r_.status.toJson()));
  }
  // The key must be in place before the start that is to use it.
  helpers_.setKey(accessKey);
  helpers_.startBinaryWithProxyPort(
      [this, reply] {
        r_.status.keyConnectSettled();
        events_.sendDashboardEvent("SUCCESS_KEY_CONNECT", nlohmann::ordered_json::object());
        reply(okAnswer(r_.status.toJson()));
      },
      [this, reply](const std::optional<SessionStartFailure>&) {
        // An unset flag counts as not being in app mode, and the stored key is then left alone.
        if (r_.identity.isApp.value_or(false)) {
          r_.keys.setAccessKey(r_.keys.accessKey().withCredential("").withAccepted(false));
        }
        reply(stateError());
      });
}

void SessionRoutes::disconnect(const RouteReply& reply) {
  if (!helpers_.checkConnected()) return reply(routeError(400, "Already disconnected"));
  // The status learns that the user asked for this before anything is stopped, and the answer
  // waits until the last stop calls back.
  r_.status.disconnectedByUser();
  helpers_.killAllBinaryForks();
  stops_.disconnectWithoutExit();
  helpers_.killWSCurrentProcess([reply] { reply(okAnswer(statusTrue())); });
}

void SessionRoutes::reconnect(const RouteReply& reply) {
  r_.analytics.AUTHENTICATION_SOURCE = "reconnect";
  helpers_.reconnect(
      [this, reply] {
        // The helpers' start has said connected already.
        events_.sendDashboardEvent("SUCCESS_DASHBOARD_CONNECT", {{"authenticationSource", "reconnect"}});
        reply(okAnswer(statusTrue()));
      },
      [this, reply](const std::optional<SessionStartFailure>&) { reply(stateError()); });
}

void SessionRoutes::kill(const RouteReply& reply) {
  // Answered before the interrupt, because a process that is already ending might not send it.
  reply(okAnswer(statusTrue()));
  stops_.interruptProcess();
}

void SessionRoutes::sendEvent(const RouteRequest& request, const RouteReply& reply) {
  nlohmann::ordered_json body;
  if (request.body.is_string()) {
    // The web UI's beacon on page exit: JSON sent as text. A text that is
    // no JSON throws, which answers 500.
    body = net::parseJson<nlohmann::ordered_json>(request.body.get_ref<const std::string&>());
  } else {
    body = orderedCopy(request.body);
  }
  const nlohmann::ordered_json* name = nullptr;
  if (body.is_object()) {
    auto it = body.find("name");
    if (it != body.end()) name = &*it;
  }
  // A missing name, null, "" and false are refused. The number 0 passes and becomes the event name
  // "0".
  const bool named = name && !name->is_null() && !(name->is_string() && name->get_ref<const std::string&>().empty()) &&
                     !(name->is_boolean() && !name->get<bool>());
  if (!named) return reply(routeError(400, "No name in send_event"));
  // `name` points into `body`, so its text is copied out before `body` is moved away on the next
  // line.
  const std::string eventName = name->is_string() ? name->get<std::string>() : net::jsonText(*name);
  events_.sendDashboardEvent(eventName, std::move(body));
  reply(okAnswer(statusTrue()));
}

}  // namespace qv::dashboard
