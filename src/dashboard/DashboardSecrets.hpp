#pragma once
// Request URLs and bodies that reach a log line or an event lose their
// credentials first: the values the process knows to be secret wherever
// they stand, and the values of fields and query parameters whose names say
// they hold one (a key, a password), whatever their value.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qv::dashboard {

// Whether a field or parameter of this name holds a credential.
bool isSecretFieldName(std::string_view name);
// A request target with secret query values masked.
std::string maskedRequestUrl(std::string_view target, const std::vector<std::string>& secrets);
// A record (a request body, an event's data) with secret members masked.
void maskRequestSecrets(nlohmann::ordered_json& value, const std::vector<std::string>& secrets);

}  // namespace qv::dashboard
