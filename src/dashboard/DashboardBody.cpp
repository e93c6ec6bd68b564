/*
 * Turns a request body into one JSON value, or into an error status with a message. The media type
 * picks the path: plain text is checked here and kept as a string, while JSON and form bodies go
 * through the general body parser first. A form comes back from it as flat fields, whose bracketed
 * keys are then split into paths and placed one by one into a nested object.
 */
#include "dashboard/DashboardBody.hpp"

#include <boost/beast/http/field.hpp>
#include <string_view>
#include <vector>

namespace qv::dashboard {

namespace {

namespace http = boost::beast::http;

std::string bodyLowered(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which bytes
  // above 127 can be where char is signed.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The media type of a Content-Type value, and whether it names a character
// set other than UTF-8.
struct BodyMedia {
  std::string type;
  bool foreignCharset = false;
};

BodyMedia bodyMediaOf(std::string_view value) {
  BodyMedia m;
  const auto semicolon = value.find(';');
  std::string_view type = value.substr(0, semicolon);
  while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
  while (!type.empty() && (type.back() == ' ' || type.back() == '\t')) type.remove_suffix(1);
  m.type = bodyLowered(type);
  if (semicolon != std::string_view::npos) {
    const std::string params = bodyLowered(value.substr(semicolon + 1));
    const auto at = params.find("charset=");
    if (at != std::string::npos) {
      std::string charset = params.substr(at + 8);
      // With no further parameter, find gives npos and substr keeps the whole rest. Quotes and
      // spaces go next, so `charset="UTF-8"; x=1` ends up as "utf-8".
      charset = charset.substr(0, charset.find(';'));
      std::erase(charset, '"');
      std::erase(charset, ' ');
      m.foreignCharset = charset != "utf-8" && charset != "utf8";
    }
  }
  return m;
}

// "a[b][]" -> {"a", "b", ""}; at most `maxDepth` bracket levels are split off.
std::vector<std::string> keyPath(const std::string& key, int maxDepth) {
  std::vector<std::string> parts;
  const auto open = key.find('[');
  // A key that starts with a bracket or has none stays whole, as a single part.
  if (open == 0 || open == std::string::npos) return {key};
  parts.push_back(key.substr(0, open));
  size_t at = open;
  int depth = 0;
  while (at < key.size() && key[at] == '[' && depth < maxDepth) {
    const auto close = key.find(']', at);
    if (close == std::string::npos) break;
    parts.push_back(key.substr(at + 1, close - at - 1));
    at = close + 1;
    ++depth;
  }
  // What does not parse as brackets stays with the last key.
  if (at < key.size()) parts.back() += key.substr(at);
  return parts;
}

// Walks one path down the tree, creating containers where it meets null. A value whose path runs
// into a different kind of container or a scalar is dropped without an error: after "a" is set to
// "1", "a[b]" has no effect.
void placeField(nlohmann::json& into, const std::vector<std::string>& path, size_t index, const nlohmann::json& value) {
  const std::string& part = path[index];
  const bool last = index + 1 == path.size();
  // An empty first part is an ordinary object key; just a later one means "append".
  if (part.empty() && index > 0) {
    // "[]": appends to a list.
    if (into.is_null()) into = nlohmann::json::array();
    if (!into.is_array()) return;
    if (last) {
      // A list value is spread out, so "a[]" holding ["1", "2"] gives two elements instead of one
      // nested list.
      if (value.is_array()) {
        for (const auto& v : value) into.push_back(v);
      } else {
        into.push_back(value);
      }
      return;
    }
    // Each such key starts a new element: "a[][b]" and "a[][c]" give a list of two objects, not
    // one object with both keys.
    into.push_back(nlohmann::json());
    placeField(into.back(), path, index + 1, value);
    return;
  }
  if (into.is_null()) into = nlohmann::json::object();
  if (!into.is_object()) return;
  auto& slot = into[part];
  if (last) {
    // The first value to reach a slot stays; a later key with the same path doesn't overwrite it.
    if (slot.is_null()) slot = value;
    return;
  }
  placeField(slot, path, index + 1, value);
}

}  // namespace

nlohmann::json nestFormFields(const nlohmann::json& flat, int maxDepth) {
  nlohmann::json out = nlohmann::json::object();
  if (!flat.is_object()) return out;
  for (const auto& [key, value] : flat.items()) placeField(out, keyPath(key, maxDepth), 0, value);
  return out;
}

DashboardBody parseDashboardBody(const net::ServerRequest& request, bool tooLarge, bool acceptText,
                                 const net::RequestBodyLimits& limits) {
  DashboardBody out;
  const bool hasBody = request.find(http::field::transfer_encoding) != request.end() ||
                       request.find(http::field::content_length) != request.end();
  if (!hasBody) return out;
  const BodyMedia media = bodyMediaOf(request[http::field::content_type]);
  const bool json = media.type == "application/json";
  const bool form = media.type == "application/x-www-form-urlencoded";
  const bool text = acceptText && media.type == "text/plain";
  // A type not handled here is no error: the result is returned as it was constructed, just as for
  // a request without a body. Plain text falls under this too unless the caller accepts it.
  if (!json && !form && !text) return out;

  auto refuse = [&out](unsigned status) {
    out.status = status;
    // Clears the value so that a refused body leaves no partial content behind.
    out.value = nullptr;
    if (status == 413) {
      out.message = "request entity too large";
    } else if (status == 415) {
      out.message = "unsupported charset or content encoding";
    } else {
      out.message = "The request body could not be parsed";
    }
    return out;
  };
  if (text) {
    // Plain text bypasses the general parser, so the size, charset and encoding limits are applied
    // here. Compressed text is refused, not unpacked.
    if (tooLarge || request.body().size() > limits.maxBytes) return refuse(413);
    if (media.foreignCharset) return refuse(415);
    const std::string encoding = bodyLowered(request[http::field::content_encoding]);
    if (!encoding.empty() && encoding != "identity") return refuse(415);
    out.value = request.body();
    return out;
  }
  auto parsed = net::parseRequestBody(request, tooLarge, limits);
  if (parsed.status != 0) return refuse(parsed.status);
  // A form's fields arrive flat and need nesting; JSON already has its structure and is moved
  // through unchanged.
  out.value = form ? nestFormFields(parsed.value) : std::move(parsed.value);
  return out;
}

}  // namespace qv::dashboard
