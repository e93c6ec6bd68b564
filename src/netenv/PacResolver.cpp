/*
 * Turns a PAC script on disk into routes for single hosts. The script is read and compiled without
 * being run, then evaluated once for the service host, and is handed on only if that evaluation
 * succeeds; later look-ups evaluate the same text again for each host. Answers arrive through
 * callbacks on the event loop, which keep a reference to the context, so the context must outlive
 * pending evaluations. Failures during start-up go to the fatal exit handler, while a failed later
 * look-up falls back to a direct connection.
 */
#include "netenv/PacResolver.hpp"
#include "net/Text.hpp"

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "logging/ConsoleErrors.hpp"
#include "logging/FatalExit.hpp"
#include "logging/QvLogger.hpp"
#include "net/JsonText.hpp"
#include "netenv/PacEvaluator.hpp"
#include "records/Context.hpp"

namespace qv {

namespace PacTexts {
std::string errorForHost(std::string_view host, std::string_view error) {
  return "[Pac Resolver] Error in resolving proxy via PAC for " + std::string(host) + ": " + std::string(error);
}
std::string exceptionForHost(std::string_view host, std::string_view exception) {
  return "[Pac Resolver] Uncaught exception found in resolving proxy for " + std::string(host) + ": " +
         std::string(exception);
}
std::string routedThrough(std::string_view host, std::string_view answer) {
  return "[Pac Resolver] Request to " + std::string(host) + " will be routed through " + std::string(answer);
}
std::string errorForConnection(std::string_view error) {
  return "[Pac Resolver] Error in resolving proxy via PAC: " + std::string(error);
}
std::string proxyToUse(std::string_view host, std::string_view proxyHost, std::string_view proxyPort) {
  return "[Pac Resolver] Proxy to use for " + std::string(host) + " is " + std::string(proxyHost) + ":" +
         std::string(proxyPort);
}
}  // namespace PacTexts

namespace {

// The words are views into `s`, so the text behind it must outlive the result. Runs of blanks
// yield no empty words: "PROXY  a:1 " gives "PROXY" and "a:1".
std::vector<std::string_view> splitWords(std::string_view s) {
  std::vector<std::string_view> words;
  size_t pos = 0;
  while (pos < s.size()) {
    size_t start = s.find_first_not_of(" \t", pos);
    if (start == std::string_view::npos) break;
    size_t end = s.find_first_of(" \t", start);
    words.push_back(s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    pos = end == std::string_view::npos ? s.size() : end;
  }
  return words;
}

// The port is a JSON number when defaulted and a string when taken from the answer, so both forms
// have to be handled here.
std::string portAsText(const nlohmann::json& port) {
  return port.is_string() ? port.get<std::string>() : net::jsonText(port);
}

}  // namespace

nlohmann::ordered_json PacProxyDetails::toJson() const {
  if (direct) return "DIRECT";
  nlohmann::ordered_json j;
  j["host"] = host;
  j["port"] = port;
  return j;
}

// Anything other than a usable PROXY entry in first place means direct, even if a later entry
// names a proxy. "PROXY p:3128; DIRECT" gives host p and port "3128"; "SOCKS s:1080; PROXY p:3128"
// gives direct.
PacProxyDetails getProxyDetails(std::string_view answer, QvLogger& log) {
  if (answer == "DIRECT") return PacProxyDetails::Direct();
  // Only the first entry counts.
  std::string_view first;
  // Empty entries are skipped, so "; PROXY p:3128" still finds its proxy. The bound includes the
  // size because a trailing semicolon leaves `pos` there, where substr is still valid and yields
  // an empty entry.
  for (size_t pos = 0; pos <= answer.size();) {
    size_t semi = answer.find(';', pos);
    auto entry = text::trim(answer.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos));
    if (!entry.empty()) {
      first = entry;
      break;
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  auto words = splitWords(first);
  if (words.empty() || words[0] != "PROXY" || words.size() < 2) return PacProxyDetails::Direct();

  std::string_view target = words[1];
  auto colon = target.find(':');
  std::string_view host = target.substr(0, colon);
  if (host.empty()) return PacProxyDetails::Direct();
  PacProxyDetails d;
  d.direct = false;
  d.host = std::string(host);
  d.port = 80;
  if (colon != std::string_view::npos) {
    auto rest = target.substr(colon + 1);
    // Text after a second colon is dropped, and an empty port, as in "p:", keeps the default 80.
    auto port = rest.substr(0, rest.find(':'));
    if (!port.empty()) {
      // The length cap and digit check come before stol, which would throw on non-digits or on a
      // value too large; five digits reach at most 99999, leaving only the 65535 limit to test.
      bool numeric = port.size() <= 5;
      for (char c : port) numeric = numeric && c >= '0' && c <= '9';
      if (!numeric || std::stol(std::string(port)) > 65535) {
        log.verbose("[Pac Resolver] Invalid port number " + std::string(port) + " for " + std::string(answer) +
                    ". Using DIRECT proxy.");
        return PacProxyDetails::Direct();
      }
      d.port = std::string(port);
    }
  }
  if (log.extraVerboseOn()) log.extraVerbose("[Pac Resolver] " + net::jsonText(d.toJson()));
  return d;
}

// An unreadable file and a script that does not compile both give nothing, so callers cannot tell
// them apart.
std::optional<std::string> readPacScript(const std::string& path, size_t memoryLimit) {
  std::optional<std::string> script;
  std::error_code ec;
  // The error_code overload reports a missing or inaccessible path as false instead of throwing.
  if (std::filesystem::is_regular_file(path, ec)) {
    std::ifstream in(path, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in && !in.bad()) script = std::move(text);
  }
  // A value from checkPacSyntax is the error text, so an empty result is the success case.
  if (script && !checkPacSyntax(*script, memoryLimit)) return script;
  return std::nullopt;
}

void printPacParseError(Context& ctx, const std::string& path) {
  consoleErrorCode(ctx, 3012, CatalogueOptions{0, false, {{"provided_location", path}}});
  consoleErrorCode(ctx, 3012, CatalogueOptions{1, true, {}});
}

std::optional<std::string> loadPacFile(Context& ctx, const std::string& path) {
  auto script = readPacScript(path, static_cast<size_t>(ctx.settings.pacMemoryLimitBytes));
  if (script) return script;

  ctx.fatal->helpAndExit(ExitRecord{PacTexts::PARSE_ERROR, "error", 3012, true});
  printPacParseError(ctx, path);
  return std::nullopt;
}

// `next` runs only after a successful evaluation. The catch covers exceptions from starting the
// evaluation; the callback runs later on the loop, outside this try block.
void resolveServiceHost(Context& ctx, PacEvaluator& evaluator, const std::string& script, const std::string& host,
                        std::function<void(std::string answer)> next) {
  try {
    evaluator.findProxyForURL(script, "", host, [&ctx, host, next = std::move(next)](PacResult r) {
      if (r.error) {
        ctx.fatal->helpAndExit(ExitRecord{PacTexts::errorForHost(host, *r.error), std::nullopt, 4004, false});
        return;
      }
      if (ctx.identity.isMainProcess) ctx.log.verbose(PacTexts::routedThrough(host, r.answer));
      next(std::move(r.answer));
    });
  } catch (const std::exception& e) {
    ctx.fatal->helpAndExit(ExitRecord{PacTexts::exceptionForHost(host, e.what()), std::nullopt, 4004, false});
  }
}

void loadAndValidatePacFile(Context& ctx, PacEvaluator& evaluator, const std::string& path,
                            std::function<void(std::string script)> next) {
  auto script = loadPacFile(ctx, path);
  if (!script) return;
  // The trial's answer is discarded and `next` receives the script itself, copied into the
  // callback because the local is gone by the time it runs.
  resolveServiceHost(ctx, evaluator, *script, ctx.repeaterConfig.qvHost,
                     [script = *script, next = std::move(next)](std::string) { next(script); });
}

// The route is "DIRECT" or "host:port", so "PROXY p" yields "p:80". A script error is answered as
// "DIRECT" too, so the caller still gets a route.
void pacRouteFor(Context& ctx, PacEvaluator& evaluator, const std::string& script, const std::string& host,
                 std::function<void(std::string route)> answer) {
  evaluator.findProxyForURL(script, "", host, [&ctx, host, answer = std::move(answer)](PacResult r) {
    if (r.error) {
      ctx.log.debug("[Pac Resolver] Error in resolving proxy via PAC for " + host + ": " + *r.error);
      answer("DIRECT");
      return;
    }
    auto d = getProxyDetails(r.answer, ctx.log);
    answer(d.direct ? std::string("DIRECT") : d.host + ":" + portAsText(d.port));
  });
}

}  // namespace qv
