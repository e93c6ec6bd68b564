#pragma once
// How a request to the service's web application is addressed and encoded.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "logging/ServiceAddress.hpp"

namespace qv {

// A parameter value as a query string carries it: a missing (null) value as
// "undefined", a list as its items joined by ",", numbers and booleans in
// their script form.
std::string paramText(const nlohmann::ordered_json& value);

// Form-encodes one name or value of a query string (everything but letters,
// digits and - _ . ! ~ * ' ( ) is percent-encoded as UTF-8).
std::string formEncode(std::string_view text);

struct EncodedServiceRequest {
  std::string target;  // path, and for GET "?" and the query
  std::string body;    // JSON text
};

// GET: every parameter but `key` and `auth_token` in the query string, those
// two in a JSON body. POST: all parameters as one JSON body, members without
// a value left out. `params` is a record of name -> value.
EncodedServiceRequest encodeServiceRequest(std::string_view method, std::string_view path,
                                           const nlohmann::ordered_json& params);

}  // namespace qv
