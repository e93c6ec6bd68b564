#pragma once
// What the dashboard serves from the web UI's asset table: the two pages
// with the program's own settings written into them, every other file by
// its path and typed by its extension, and the headers that keep the pages
// from being framed or fed from elsewhere.

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "dashboard/DashboardAssets.hpp"

namespace qv::dashboard {

// The values both pages carry in their <meta name="qv-..."> tags.
struct PageSettings {
  std::string webHost;        // qv-web-host
  std::string webDomain;      // qv-web-domain
  std::string stagingDomain;  // qv-staging-domain
  std::string apiHost;        // qv-api-host
};

// The hosts a page may talk to and be framed by.
struct PageOrigins {
  uint16_t port = 45454;
  uint16_t wsPort = 45954;
  // The service's API host (the survey requests go there), the one the
  // running session uses when it differs, and the web host.
  std::string apiHost;
  std::string sessionApiHost;
  std::string webHost;
  // Pages under these domains may frame the connect page.
  std::string webDomain;
  std::string stagingDomain;
};

// The asset path of a request target: without the leading "/", query string
// included (the pages ask for their files by hashed names, never with one).
std::string assetPathOf(std::string_view target);

// The Content-Type of an asset: its extension's type (the table's), or for
// an extension the table does not know, the first of css, js, png, jpg and
// media found anywhere in its path, or raw bytes.
std::string assetContentType(const DashboardAsset& asset);

// What an asset is answered with: the brotli or the gzip copy when the
// request's Accept-Encoding takes it and the build made one, else the bytes
// as they are (`encoding` empty).
struct AssetBody {
  std::span<const std::uint8_t> bytes;
  std::string_view encoding;
};
AssetBody assetBodyFor(const DashboardAsset& asset, std::string_view acceptEncoding);

// A built file whose name carries the hash of its content
// ("static/.../name.<8 hex digits>.ext"): what it holds never changes, so a
// browser may keep it for a year without asking again.
bool isHashedAssetPath(std::string_view path);
inline constexpr const char* HASHED_ASSET_CACHE_CONTROL = "public, max-age=31536000, immutable";

// A page's text with each qv-... tag's content replaced by its setting,
// escaped for an HTML attribute.
std::string withPageSettings(std::string_view page, const PageSettings& settings);
// Escapes a text for a double-quoted HTML attribute.
std::string htmlAttributeEscaped(std::string_view text);

// The Content-Security-Policy of the web UI's pages; the connect page may be
// framed by the service's pages, the others by nobody.
std::string contentSecurityPolicy(const PageOrigins& origins, bool connectPage);

}  // namespace qv::dashboard
