#pragma once
// The process's TLS client settings as a test sets them: every caller gets
// `context`, which the test may swap between calls.

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <utility>

#include "net/TlsClient.hpp"

namespace qv::test {

struct TestTlsSettings : net::TlsClientSettings {
  explicit TestTlsSettings(std::shared_ptr<boost::asio::ssl::context> initial) : context(std::move(initial)) {}

  const std::shared_ptr<boost::asio::ssl::context>& sharedTlsContext() override { return context; }

  std::shared_ptr<boost::asio::ssl::context> context;
};

}  // namespace qv::test
