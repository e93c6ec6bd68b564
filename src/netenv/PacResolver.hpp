#pragma once
// PAC files at start-up and the reading of PAC answers: loading and checking
// a PAC file, asking it for the service host, turning an answer such as
// "PROXY p1:8080; DIRECT" into the proxy to use, and the "[Pac Resolver]"
// lines.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace qv {

struct Context;
class QvLogger;
class PacEvaluator;

namespace PacTexts {
inline constexpr const char* PARSE_ERROR = "Unable to parse pac-file. Please check for syntax errors.";
std::string errorForHost(std::string_view host, std::string_view error);
std::string exceptionForHost(std::string_view host, std::string_view exception);
std::string routedThrough(std::string_view host, std::string_view answer);
// Local forwarding's lines for a tunnelled connection's route.
std::string errorForConnection(std::string_view error);
std::string proxyToUse(std::string_view host, std::string_view proxyHost, std::string_view proxyPort);
}  // namespace PacTexts

// The proxy a PAC answer names: DIRECT, or the host and port of its first
// entry when that is a PROXY entry. `port` is the text the answer gives, or
// the number 80.
struct PacProxyDetails {
  bool direct = true;
  std::string host;
  nlohmann::json port;

  // "DIRECT" or {"host", "port"}.
  nlohmann::ordered_json toJson() const;
  static PacProxyDetails Direct() { return {}; }
};
PacProxyDetails getProxyDetails(std::string_view answer, QvLogger& log);

// The script of a PAC file that can be read and compiles; nothing otherwise.
std::optional<std::string> readPacScript(const std::string& path, size_t memoryLimit);
// The catalogue lines of a PAC file that cannot be used (3012 lines 0 and 1).
void printPacParseError(Context& ctx, const std::string& path);

// Reads the PAC file and checks that it compiles. On failure the process ends
// with 3012 (its catalogue lines printed) and nothing is returned.
std::optional<std::string> loadPacFile(Context& ctx, const std::string& path);

// Asks the script which proxy serves `host` (with an empty address). On
// failure the process ends with 4004; otherwise the route is told (verbose,
// not in forks) and `next` gets the answer.
void resolveServiceHost(Context& ctx, PacEvaluator& evaluator, const std::string& script, const std::string& host,
                        std::function<void(std::string answer)> next);

// Both, as start-up runs them for "--pac-file": load, then resolve the service
// host; `next` gets the script.
void loadAndValidatePacFile(Context& ctx, PacEvaluator& evaluator, const std::string& path,
                            std::function<void(std::string script)> next);

// The route the connected notice asks about: "DIRECT" or "host:port"; a
// failed evaluation is a debug line and counts as DIRECT.
void pacRouteFor(Context& ctx, PacEvaluator& evaluator, const std::string& script, const std::string& host,
                 std::function<void(std::string route)> answer);

}  // namespace qv
