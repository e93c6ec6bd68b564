#pragma once
// The content type a served file is sent with, by the extension of its name.

#include <string_view>

namespace qv {

// Text types carry "charset=UTF-8"; an unknown extension (or none) gives
// "application/octet-stream".
std::string_view contentTypeFor(std::string_view fileName);

}  // namespace qv
