/*
 * Prepares what the web UI's files are answered with. A request target becomes an asset path, and
 * for that asset come the content type, the stored copy that suits Accept-Encoding, and whether
 * its name allows long caching. Page texts get the program's settings written into their tags, and
 * a policy header is built from the hosts they may reach. The functions share no changing state,
 * so they can be called in any order.
 */
#include "dashboard/DashboardPages.hpp"

#include <array>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>

#include "net/ErrorPage.hpp"

namespace qv::dashboard {

namespace {

// The raw-bytes type of the asset table, given to extensions it does not know.
constexpr std::string_view PAGES_RAW_TYPE = "application/octet-stream";

// Looked for anywhere in the path of a file whose extension says nothing, in
// this order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 5> CONTENT_TYPE_MAPPING{{
    {"css", "text/css; charset=utf-8"},
    {"js", "application/javascript; charset=utf-8"},
    {"png", "image/png"},
    {"jpg", "image/jpeg; charset=UTF-8"},
    {"media", "image/svg+xml"},
}};

// Ties each tag name to the member that fills it; a new setting needs a row here and a larger
// array size.
constexpr std::array<std::pair<std::string_view, std::string PageSettings::*>, 4> PAGE_TAGS{{
    {"qv-web-host", &PageSettings::webHost},
    {"qv-web-domain", &PageSettings::webDomain},
    {"qv-staging-domain", &PageSettings::stagingDomain},
    {"qv-api-host", &PageSettings::apiHost},
}};

// Writes `value` as the content of the tag named `name`, wherever it stands.
void setMetaContent(std::string& page, std::string_view name, const std::string& value) {
  // The closing quote is part of the marker, so a longer name that begins the same does not match.
  const std::string marker = "name=\"" + std::string(name) + "\"";
  size_t from = 0;
  for (;;) {
    const auto at = page.find(marker, from);
    if (at == std::string::npos) return;
    const auto tagStart = page.rfind('<', at);
    const auto tagEnd = page.find('>', at);
    if (tagStart == std::string::npos || tagEnd == std::string::npos) return;
    const auto content = page.find("content=\"", tagStart);
    if (content == std::string::npos || content > tagEnd) {
      // A tag without content is left alone and the search goes on behind it, whereas a tag cut
      // off before its end stops the search.
      from = tagEnd;
      continue;
    }
    const auto valueStart = content + 9;
    const auto valueEnd = page.find('"', valueStart);
    if (valueEnd == std::string::npos || valueEnd > tagEnd) return;
    const std::string escaped = htmlAttributeEscaped(value);
    page.replace(valueStart, valueEnd - valueStart, escaped);
    from = valueStart + escaped.size();
  }
}

}  // namespace

std::string assetPathOf(std::string_view target) {
  if (!target.empty() && target.front() == '/') target.remove_prefix(1);
  return std::string(target);
}

std::string assetContentType(const DashboardAsset& asset) {
  // A path such as "static/css/main.css.map", if the table types it as raw bytes, is answered as
  // CSS because "css" is tried first.
  if (asset.type != PAGES_RAW_TYPE) return std::string(asset.type);
  for (const auto& [key, type] : CONTENT_TYPE_MAPPING)
    if (asset.path.find(key) != std::string_view::npos) return std::string(type);
  return std::string(PAGES_RAW_TYPE);
}

namespace {

std::string_view pagesTrimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Whether Accept-Encoding takes a coding: named with a weight above 0, or
// not named while "*" has one.
bool acceptsCoding(std::string_view acceptEncoding, std::string_view coding) {
  // Empty until the coding is named, which keeps a refusal apart from no mention: "gzip;q=0, *"
  // refuses gzip although the wildcard takes it.
  std::optional<bool> named;
  bool wildcard = false;
  while (!acceptEncoding.empty()) {
    const auto comma = acceptEncoding.find(',');
    std::string_view item = pagesTrimmed(acceptEncoding.substr(0, comma));
    acceptEncoding = comma == std::string_view::npos ? std::string_view() : acceptEncoding.substr(comma + 1);
    const auto semicolon = item.find(';');
    std::string name(pagesTrimmed(item.substr(0, semicolon)));
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    bool weighted = true;
    if (semicolon != std::string_view::npos) {
      std::string_view params = item.substr(semicolon + 1);
      const auto q = params.find("q=");
      if (q != std::string_view::npos) {
        // Without a further ";" the count wraps to a huge number, which substr cuts to the rest of
        // the text.
        const std::string value(pagesTrimmed(params.substr(q + 2, params.find(';', q) - q - 2)));
        char* end = nullptr;
        const double weight = std::strtod(value.c_str(), &end);
        // A weight that does not start with a number counts as 0.
        weighted = end != value.c_str() && weight > 0;
      }
    }
    if (name == coding || (coding == "gzip" && name == "x-gzip")) named = named.value_or(false) || weighted;
    if (name == "*") wildcard = weighted;
  }
  return named.value_or(wildcard);
}

}  // namespace

AssetBody assetBodyFor(const DashboardAsset& asset, std::string_view acceptEncoding) {
  // Brotli goes first whatever the weights say, so "br;q=0.1, gzip;q=1" still gets it when the
  // copy exists.
  if (!asset.brotli.empty() && acceptsCoding(acceptEncoding, "br")) return {asset.brotli, "br"};
  if (!asset.gzip.empty() && acceptsCoding(acceptEncoding, "gzip")) return {asset.gzip, "gzip"};
  return {asset.bytes, {}};
}

bool isHashedAssetPath(std::string_view path) {
  if (!path.starts_with("static/")) return false;
  const auto dot = path.rfind('.');
  if (dot == std::string_view::npos || dot < 9) return false;
  const auto hashDot = path.rfind('.', dot - 1);
  // Nine is the eight digits and one dot: in "static/js/main.1a2b3c4d.js" the dots stand at 14 and
  // 23. In "static/js/main.1a2b3c4d.js.map" the last two are 3 apart, so it does not count as
  // hashed.
  if (hashDot == std::string_view::npos || dot - hashDot != 9) return false;
  for (char c : path.substr(hashDot + 1, 8))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string htmlAttributeEscaped(std::string_view text) { return net::escapeHtml(text); }

std::string withPageSettings(std::string_view page, const PageSettings& settings) {
  std::string out(page);
  for (const auto& [name, member] : PAGE_TAGS) setMetaContent(out, name, settings.*member);
  return out;
}

std::string contentSecurityPolicy(const PageOrigins& o, bool connectPage) {
  const std::string port = std::to_string(o.port);
  const std::string wsPort = std::to_string(o.wsPort);
  std::string connect = "'self' http://localhost:" + port + " http://127.0.0.1:" + port + " ws://*:" + wsPort;
  if (!o.apiHost.empty()) connect += " https://" + o.apiHost;
  if (!o.sessionApiHost.empty() && o.sessionApiHost != o.apiHost) connect += " https://" + o.sessionApiHost;
  if (!o.webHost.empty()) connect += " https://" + o.webHost;
  std::string policy =
      "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
      "font-src 'self' data:; connect-src " +
      connect + "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors ";
  if (!connectPage) return policy + "'none'";
  std::string ancestors;
  for (const auto* domain : {&o.webDomain, &o.stagingDomain}) {
    if (domain->empty()) continue;
    if (!ancestors.empty()) ancestors += ' ';
    ancestors += "https://" + *domain + " https://*." + *domain;
  }
  // With no domain set, the connect page cannot be framed either.
  return policy + (ancestors.empty() ? std::string("'none'") : ancestors);
}

}  // namespace qv::dashboard
