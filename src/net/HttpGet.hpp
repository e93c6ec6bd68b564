#pragma once
// A plain HTTP/1.1 GET that reads the whole answer as text, with one time-out
// for the whole exchange.

#include <boost/asio/io_context.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <functional>
#include <string>

namespace qv::net {

struct HttpTextResponse {
  unsigned status = 0;
  std::string body;
};

// Calls `done` once, on the loop: with an error when the exchange failed or
// did not finish within `timeout`.
void httpGetText(boost::asio::io_context& io, const std::string& host, const std::string& port,
                 const std::string& target, std::chrono::milliseconds timeout,
                 std::function<void(boost::system::error_code, HttpTextResponse)> done);

}  // namespace qv::net
