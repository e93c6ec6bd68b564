/*
 * Turns text into an owned, normalized URL and compares hosts with the configured aliases.
 */
#include "logging/UrlObject.hpp"

#include <boost/url/parse.hpp>

#include "logging/RequestErrors.hpp"

namespace qv::QvUtils {

boost::urls::url getURLObject(std::string_view text) {
  auto parsed = boost::urls::parse_uri(text);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty()) {
    throw BasicError("Invalid Url " + std::string(text));
  }
  boost::urls::url url(*parsed);
  url.normalize_scheme();
  url.normalize_authority();
  return url;
}

bool isLoopBackDomain(const Settings& settings, std::string_view host) {
  return host == settings.loopbackAliasHost || host == settings.loopbackAliasHostAlt;
}

}  // namespace qv::QvUtils
