#pragma once
// Reading a dashboard request's body: JSON, URL-encoded forms whose keys
// may nest ("proxy[host]=..."), and, where a route takes it, plain text
// (the web UI's beacon on page exit). Compressed bodies are inflated; every
// kind is limited in size, depth and fields.

#include <nlohmann/json.hpp>
#include <string>

#include "net/HttpServer.hpp"
#include "net/RequestBody.hpp"

namespace qv::dashboard {

struct DashboardBody {
  // 0 when read (or when there was nothing to read); otherwise the refusal's
  // status (400 not parseable, 413 too large, 415 an encoding or character
  // set that cannot be read) and its text.
  unsigned status = 0;
  std::string message;
  // The body: an object or array, a text for a plain-text body; null when
  // the request has no body of a kind that is read.
  nlohmann::json value;
};

// `tooLarge`: the server did not read the body because of its size.
DashboardBody parseDashboardBody(const net::ServerRequest& request, bool tooLarge, bool acceptText,
                                 const net::RequestBodyLimits& limits = {});

// Form fields named with brackets become nested records: "a[b]=1" gives
// {"a":{"b":"1"}}, "a[]=1&a[]=2" gives {"a":["1","2"]}. Keys nest at most
// `maxDepth` levels; deeper brackets stay part of the last key. A field
// whose place is already taken by a value of another kind keeps the first.
nlohmann::json nestFormFields(const nlohmann::json& flat, int maxDepth = 5);

}  // namespace qv::dashboard
