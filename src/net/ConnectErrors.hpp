#pragma once
// How a failed TCP connect is told: the messages and error names users and
// logs see. (Streams themselves are opened by a StreamOpener, HttpClient.hpp.)

#include <boost/system/error_code.hpp>
#include <cstdint>
#include <string>

namespace qv::net {

// A message for a failed connect in the usual form: "connect ECONNREFUSED
// 127.0.0.1:443", "getaddrinfo ENOTFOUND repeater.example".
std::string describeConnectError(const boost::system::error_code& ec, const std::string& host, uint16_t port);

// The symbolic name of a system error ("ECONNREFUSED"), or empty.
std::string errorCodeName(const boost::system::error_code& ec);

// The same error as a system error, when it is one (an operating-system
// error number with a symbolic name); nothing for any other error.
boost::system::error_code systemError(const boost::system::error_code& ec);

}  // namespace qv::net
