/*
 * Maps a file name to the content type it is served with. The rows are constants checked at
 * compile time for order, and the lookup cuts the extension off the name, lowers its case and
 * finds it by binary search. Whatever has no row falls back to one generic binary type.
 */
#include "forwarding/ContentTypes.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <string>
#include <utility>

namespace qv {

namespace {

// Sorted by extension, for a binary search.
constexpr std::array<std::pair<std::string_view, std::string_view>, 45> CONTENT_TYPES{{
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"css", "text/css; charset=UTF-8"},
    {"csv", "text/csv; charset=UTF-8"},
    {"eot", "application/vnd.ms-fontobject"},
    {"gif", "image/gif"},
    {"gz", "application/gzip"},
    {"htm", "text/html; charset=UTF-8"},
    {"html", "text/html; charset=UTF-8"},
    {"ico", "image/x-icon"},
    {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},
    {"js", "application/javascript; charset=UTF-8"},
    {"json", "application/json; charset=UTF-8"},
    {"jsonld", "application/ld+json"},
    {"m4a", "audio/mp4"},
    {"manifest", "text/cache-manifest; charset=UTF-8"},
    {"map", "application/json; charset=UTF-8"},
    {"md", "text/markdown; charset=UTF-8"},
    {"mjs", "application/javascript; charset=UTF-8"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"mpeg", "video/mpeg"},
    {"oga", "audio/ogg"},
    {"ogg", "audio/ogg"},
    {"ogv", "video/ogg"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"png", "image/png"},
    {"svg", "image/svg+xml"},
    {"tif", "image/tiff"},
    {"tiff", "image/tiff"},
    {"ttf", "font/ttf"},
    {"txt", "text/plain; charset=UTF-8"},
    {"vtt", "text/vtt; charset=UTF-8"},
    {"wasm", "application/wasm"},
    {"wav", "audio/wav"},
    {"weba", "audio/webm"},
    {"webm", "video/webm"},
    {"webmanifest", "application/manifest+json"},
    {"webp", "image/webp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"xml", "application/xml"},
    {"zip", "application/zip"},
}};

// A row put in the wrong place would make the binary search miss extensions that are in the table,
// so the build stops instead.
static_assert(std::is_sorted(CONTENT_TYPES.begin(), CONTENT_TYPES.end(),
                             [](const auto& a, const auto& b) { return a.first < b.first; }));

}  // namespace

// Only the part after the last dot counts: "a.tar.GZ" is looked up as "gz", while "README" and
// "a." have no extension to look up. The returned view points at constants, so it stays valid
// after `fileName` is gone.
std::string_view contentTypeFor(std::string_view fileName) {
  const auto dot = fileName.rfind('.');
  if (dot == std::string_view::npos || dot + 1 == fileName.size()) return "application/octet-stream";
  std::string ext(fileName.substr(dot + 1));
  // std::tolower is undefined for negative values, hence the unsigned char parameter.
  std::transform(ext.begin(), ext.end(), ext.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  auto it = std::lower_bound(CONTENT_TYPES.begin(), CONTENT_TYPES.end(), std::string_view(ext),
                             [](const auto& row, std::string_view key) { return row.first < key; });
  // The search gives the first row not below the key, which need not match: "jpe" lands on "jpeg".
  if (it == CONTENT_TYPES.end() || it->first != ext) return "application/octet-stream";
  return it->second;
}

}  // namespace qv
