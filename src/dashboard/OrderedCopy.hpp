#pragma once
// A JSON value from outside as an ordered record. Texts that are no UTF-8
// (a form field with raw bytes, say) are carried over with U+FFFD instead of
// failing, as every JSON text the program writes.

#include <nlohmann/json.hpp>

#include "net/JsonText.hpp"

namespace qv::dashboard {

template <class Json>
nlohmann::ordered_json orderedCopy(const Json& value) {
  return nlohmann::ordered_json::parse(net::jsonText(value));
}

}  // namespace qv::dashboard
