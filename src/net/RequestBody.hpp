#pragma once
// Reading the body of a request the way web pages and apps send it: JSON
// (objects and arrays) or a URL-encoded form, possibly gzip- or
// deflate-compressed, up to a size limit. Other bodies are not read.

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>

#include "net/HttpServer.hpp"

namespace qv::net {

struct RequestBodyLimits {
  // After decompression.
  size_t maxBytes = 100 * 1024;
  // JSON nesting, and the fields of a form.
  int maxDepth = 64;
  size_t maxFormFields = 1000;
};

struct RequestBody {
  // 0 when the body was read (or there was none to read); otherwise the
  // status of the refusal: 400 (not parseable), 413 (too large), 415
  // (an encoding or character set that cannot be read).
  unsigned status = 0;
  // The parsed body: an object or array; an empty object when there is none
  // or its type is not one of the two.
  nlohmann::json value = nlohmann::json::object();
};

// `tooLarge`: the server did not read the body because of its size.
RequestBody parseRequestBody(const ServerRequest& request, bool tooLarge, const RequestBodyLimits& limits = {});

// A URL-encoded form with flat keys ("a[b]" is a key of its own); a key
// given more than once holds the array of its values. False when it has
// more than `maxFields` fields.
bool parseFlatForm(const std::string& text, size_t maxFields, nlohmann::json& out);

}  // namespace qv::net
