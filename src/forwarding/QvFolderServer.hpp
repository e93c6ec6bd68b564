#pragma once
// The folder server of folder testing ("--folder"): a static file server on
// this machine's loopback addresses that local forwarding reaches for the
// folder host name. It owns its live connections, can stop them all, and is
// restarted with another folder by closing it and starting it again.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "forwarding/FolderServerOptions.hpp"
#include "forwarding/FolderSession.hpp"
#include "forwarding/FolderSessionHooks.hpp"
#include "logging/QvLogger.hpp"
#include "net/AcceptLoop.hpp"

namespace qv {

class QvFolderServer : private FolderSessionHooks {
 public:
  //   from       to         when
  //   Stopped    Listening  initApp() could bind at least one address
  //   Listening  Closing    closeApp(): no new connections; those under way finish their answer
  //   Listening  Stopped    stopAll()
  //   Closing    Stopped    the last connection ended, or stopAll()
  enum class State : uint8_t { Stopped, Listening, Closing };

  QvFolderServer(boost::asio::io_context& io, FolderServerOptions options, QvLogger& log);
  ~QvFolderServer();
  QvFolderServer(const QvFolderServer&) = delete;
  QvFolderServer& operator=(const QvFolderServer&) = delete;

  // Serves `folder` and returns the port. A port that cannot be bound is not
  // reported: the server is then simply absent. A server still running is
  // stopped first.
  int initApp(const std::string& folder);
  // Stops listening; `done` runs (on the loop) once every connection has ended.
  void closeApp(std::function<void()> done);
  // Closes every connection and stops listening at once.
  void stopAll();

  State state() const { return state_; }
  size_t liveConnections() const { return live_.size(); }
  // The port of the first address listened on; 0 while stopped.
  uint16_t listeningPort() const;

 private:
  const std::string& folder() const override { return folder_; }
  void readFile(int fd, uint64_t offset, std::span<uint8_t> into,
                std::function<void(boost::system::error_code, size_t)> done) override;
  void finished(FolderSession& session) override;

  void accepted(boost::asio::ip::tcp::socket socket);
  void closeAcceptors();
  void settleIfDone();

  boost::asio::io_context& io_;
  FolderServerOptions options_;
  QvLogger& log_;
  State state_ = State::Stopped;
  std::string folder_;
  std::vector<std::unique_ptr<net::AcceptLoop>> acceptors_;
  std::unordered_map<FolderSession*, std::shared_ptr<FolderSession>> live_;
  std::vector<std::function<void()>> closeWaiters_;
  // Started with the first folder served: file reads wait here, not on the loop.
  std::unique_ptr<boost::asio::thread_pool> files_;
  // Handlers still queued when the server goes find it gone.
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace qv
