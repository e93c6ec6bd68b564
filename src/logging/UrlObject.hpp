#pragma once
// Addresses and host names as the request helpers read them.

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <string>
#include <string_view>

#include "records/Settings.hpp"

namespace qv::QvUtils {

// A URL from its text (scheme and host in lower case). An absolute address
// is required; anything else throws BasicError "Invalid Url " followed by
// the text.
boost::urls::url getURLObject(std::string_view text);
inline boost::urls::url getURLObject(boost::urls::url_view url) { return boost::urls::url(url); }

// True exactly for the two loopback alias host names, which stand for this
// machine when a remote browser asks for them.
bool isLoopBackDomain(const Settings& settings, std::string_view host);

}  // namespace qv::QvUtils
