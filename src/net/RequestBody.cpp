/*
 * Turns the body of an HTTP request into a JSON value. The headers alone decide first whether
 * there is a body of a supported type. A compressed body is then inflated under the size limit,
 * and the text goes to the JSON or the form reader. Each step that fails sets a status and ends
 * the work, so a later step can rely on what the earlier ones checked. The helpers keep no state
 * between calls and report failure through their return values; parseRequestBody turns these into
 * statuses.
 */
#include "net/RequestBody.hpp"
#include "net/JsonText.hpp"

#include <zlib.h>

#include <boost/beast/core/string.hpp>
#include <boost/beast/http/field.hpp>
#include <optional>
#include <string_view>

namespace qv::net {

namespace {

namespace http = boost::beast::http;

enum class BodyKind { None, Json, Form };

// The cast to unsigned char is needed because tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lowerText(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trimBlanks(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

// The media type of a Content-Type value and its charset parameter.
struct MediaType {
  std::string type;
  std::optional<std::string> charset;
};

// Cuts the value at each semicolon: the first part is the type, later ones are parameters, of
// which only charset is kept. `Application/JSON; charset="UTF-8"` gives the type
// "application/json" and the charset "utf-8". Without a charset parameter the optional stays
// empty, which differs from an empty charset; if it is repeated, the last one wins.
MediaType mediaTypeOf(std::string_view value) {
  MediaType m;
  bool first = true;
  for (;;) {
    const auto semicolon = value.find(';');
    const auto part = trimBlanks(value.substr(0, semicolon));
    if (first) {
      m.type = lowerText(part);
      first = false;
    } else if (const auto eq = part.find('='); eq != std::string_view::npos) {
      if (lowerText(trimBlanks(part.substr(0, eq))) == "charset") {
        auto v = trimBlanks(part.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        m.charset = lowerText(v);
      }
    }
    if (semicolon == std::string_view::npos) break;
    value = value.substr(semicolon + 1);
  }
  return m;
}

// Inflates a gzip or zlib stream; false when it is damaged or grows past `limit`.
enum class InflateResult { Ok, Damaged, TooLarge };

// Appends to `out` chunk by chunk, so a small input that expands enormously is stopped early:
// `out` passes `limit` by at most one chunk of 16384 bytes. Empty input counts as damaged, since
// zlib can make no progress on it.
InflateResult inflateBody(const std::string& in, size_t limit, std::string& out) {
  z_stream zs{};
  // 15 window bits, plus 32: either header is recognised.
  if (inflateInit2(&zs, 15 + 32) != Z_OK) return InflateResult::Damaged;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  char chunk[16384];
  int rc = Z_OK;
  InflateResult result = InflateResult::Ok;
  while (rc != Z_STREAM_END) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof(chunk);
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      result = InflateResult::Damaged;
      break;
    }
    out.append(chunk, sizeof(chunk) - zs.avail_out);
    if (out.size() > limit) {
      result = InflateResult::TooLarge;
      break;
    }
    // Room left in the chunk means zlib has no more output waiting. With a full chunk the loop
    // must go round again even when all input is used.
    if (rc == Z_OK && zs.avail_in == 0 && zs.avail_out != 0) {
      // The stream ended before its end mark.
      result = InflateResult::Damaged;
      break;
    }
  }
  inflateEnd(&zs);
  return result;
}

// Gives -1 for anything but a hex digit, which decodeFormText relies on to recognise a broken
// escape.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '+' is a blank; "%xx" a byte; a broken escape stays as it is written.
std::string decodeFormText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '+') {
      // "%4a" becomes 4 * 16 + 10 = 74, the letter J, while "%4" and "%zz" pass through unchanged.
      out += ' ';
    } else if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// A blank text counts as an empty object, so a request that announces JSON but sends nothing is
// not refused. On failure `out` is left untouched.
bool parseJsonBody(const std::string& text, int maxDepth, nlohmann::json& out) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) {
    out = nlohmann::json::object();
    return true;
  }
  // Only objects and arrays are bodies.
  if (text[first] != '{' && text[first] != '[') return false;
  auto value = parseJson(text, false, static_cast<size_t>(maxDepth));
  if (value.is_discarded()) return false;
  out = std::move(value);
  return true;
}

}  // namespace

bool parseFlatForm(const std::string& text, size_t maxFields, nlohmann::json& out) {
  out = nlohmann::json::object();
  size_t fields = 0;
  size_t start = 0;
  // `start` moves one past each separator, so it exceeds the size once the last piece is done, and
  // that ends the loop.
  while (start <= text.size()) {
    auto end = text.find('&', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view piece(text.data() + start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Counts pieces, not distinct keys, so repeating one key also uses up the limit. On refusal
    // `out` still holds the fields read so far.
    if (++fields > maxFields) return false;
    const auto eq = piece.find('=');
    const std::string key = decodeFormText(piece.substr(0, eq));
    const std::string value = eq == std::string_view::npos ? std::string() : decodeFormText(piece.substr(eq + 1));
    // "a=1&a=2&a=3" stores "1" first, then turns it into ["1","2"], then appends "3". The keys are
    // compared after decoding.
    auto it = out.find(key);
    if (it == out.end()) {
      out[key] = value;
    } else if (it->is_array()) {
      it->push_back(value);
    } else {
      *it = nlohmann::json::array({*it, value});
    }
  }
  return true;
}

// The order of the checks decides the answer: a body of another type gives status 0 and an empty
// object even when it is too large, and size is judged before the charset.
RequestBody parseRequestBody(const ServerRequest& request, bool tooLarge, const RequestBodyLimits& limits) {
  RequestBody out;
  const bool hasBody = request.find(http::field::transfer_encoding) != request.end() ||
                       request.find(http::field::content_length) != request.end();
  if (!hasBody) return out;
  const MediaType media = mediaTypeOf(request[http::field::content_type]);
  BodyKind kind = BodyKind::None;
  if (media.type == "application/json") kind = BodyKind::Json;
  if (media.type == "application/x-www-form-urlencoded") kind = BodyKind::Form;
  if (kind == BodyKind::None) return out;
  if (tooLarge) {
    out.status = 413;
    return out;
  }
  if (media.charset && *media.charset != "utf-8") {
    out.status = 415;
    return out;
  }

  const std::string encoding = lowerText(trimBlanks(request[http::field::content_encoding]));
  // Declared outside the switch because `text` may point to it until the body is parsed.
  std::string inflated;
  const std::string* text = &request.body();
  if (encoding == "gzip" || encoding == "deflate") {
    switch (inflateBody(request.body(), limits.maxBytes, inflated)) {
      case InflateResult::Ok:
        text = &inflated;
        break;
      case InflateResult::Damaged:
        out.status = 400;
        return out;
      case InflateResult::TooLarge:
        out.status = 413;
        return out;
    }
  } else if (!encoding.empty() && encoding != "identity") {
    out.status = 415;
    return out;
  }
  // Inflated text has already passed this limit; the check is for bodies that came uncompressed.
  if (text->size() > limits.maxBytes) {
    out.status = 413;
    return out;
  }

  if (kind == BodyKind::Json) {
    if (!parseJsonBody(*text, limits.maxDepth, out.value)) out.status = 400;
  } else if (!parseFlatForm(*text, limits.maxFormFields, out.value)) {
    out.status = 413;
  }
  // Drops fields that a refused form had already stored, so a refusal carries an empty object.
  if (out.status != 0) out.value = nlohmann::json::object();
  return out;
}

}  // namespace qv::net
