#pragma once
// What the dashboard server hands to the groups of routes it carries (the
// settings form and configure request, the debug requests), and what they
// may call back in it.

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace qv::dashboard {

// A request as a route sees it, after the server's access rule, Host and
// Origin checks and body parsing have passed.
struct RouteRequest {
  std::string method;                        // "GET" or "POST"
  std::string path;                          // without the query string
  std::map<std::string, std::string> query;  // decoded query parameters
  nlohmann::json body;                       // the parsed JSON or form body; null without one
  // Sent by the dashboard's own page (its origin, and the browser says the
  // same origin): the only caller that may be handed a secret.
  bool ownPage = false;
};

// The answer of a route. With `error` set the server's error handler
// answers `status` with {"status": false, "msg": *error} and sends its
// events; otherwise `body` is sent as JSON with `status`.
struct RouteAnswer {
  unsigned status = 200;
  nlohmann::ordered_json body;
  std::optional<std::string> error;
};

// Called at most once per request. A route may never call it (the server's
// time-out then answers 408); a call after the time-out answered is ignored.
using RouteReply = std::function<void(RouteAnswer)>;

// Thrown by a route that finds a body member of a type it cannot take (a
// list where a text belongs). It is the caller's error, not the server's:
// the server answers 400 with the text, which names the member, and the
// route has changed nothing.
class BadBodyMember : public std::invalid_argument {
 public:
  explicit BadBodyMember(const std::string& member)
      : std::invalid_argument("Invalid value for " + member + ": a text is expected") {}
};

// A group of routes. The server asks each group in the order they were
// added; an exception thrown from `handle` takes the server's 500 path,
// `BadBodyMember` its 400.
class RouteGroup {
 public:
  virtual ~RouteGroup() = default;
  // True when the group serves this method and path; it then owns `reply`.
  virtual bool handle(const RouteRequest& request, RouteReply reply) = 0;
};

// Dashboard events: `name` without its prefix (the sender adds "KAVREL_"
// and the common members).
class DashboardEvents {
 public:
  virtual ~DashboardEvents() = default;
  virtual void sendDashboardEvent(std::string name, nlohmann::ordered_json data) = 0;
};

}  // namespace qv::dashboard
