// The folder server: which request paths reach which file of the folder
// (and that nothing outside it, nothing hidden and no folder listing is
// ever served), and the server itself over loopback: answers, HEAD,
// keep-alive, the error pages and closing with connections open.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "../support/TempFiles.hpp"
#include "forwarding/ContentTypes.hpp"
#include "forwarding/FolderFiles.hpp"
#include "forwarding/QvFolderServer.hpp"
#include "logging/QvLogger.hpp"

namespace qv {
namespace {

namespace fs = std::filesystem;
namespace http = boost::beast::http;
using FolderTcp = boost::asio::ip::tcp;

void writeFolderFile(const fs::path& p, const std::string& text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

std::string readFolderFd(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// A folder with files, index files, hidden names and links that stay
// inside or lead out, next to a folder outside it.
struct TestFolder {
  test::TempDir tmp{"qv-folder"};
  fs::path root = fs::path(tmp.path) / "site";
  fs::path outside = fs::path(tmp.path) / "outside";

  TestFolder() {
    writeFolderFile(root / "index.html", "<h1>home</h1>");
    writeFolderFile(root / "a.txt", "alpha");
    writeFolderFile(root / "style.css", "b{}");
    fs::create_directories(root / "sub");
    writeFolderFile(root / "sub" / "b.js", "var b;");
    writeFolderFile(root / "site" / "index.htm", "htm index");
    writeFolderFile(root / "both" / "index.html", "html wins");
    writeFolderFile(root / "both" / "index.htm", "htm loses");
    fs::create_directories(root / "indexdir" / "index.html");
    writeFolderFile(root / "indexdir" / "index.htm", "file index after a folder named index.html");
    writeFolderFile(root / "with space" / "c.txt", "spaced");
    fs::create_directories(root / "\\evil.test");
    writeFolderFile(root / ".secret", "hidden");
    writeFolderFile(root / ".hidden" / "x.txt", "hidden too");
    writeFolderFile(outside / "secret.txt", "TOP-SECRET");
    fs::create_symlink("a.txt", root / "linkin");
    fs::create_symlink(root / "a.txt", root / "linkabs");
    fs::create_symlink("sub", root / "linkdir");
    fs::create_symlink(outside / "secret.txt", root / "linkout");
    fs::create_symlink("../outside/secret.txt", root / "linkup");
    fs::create_symlink(outside, root / "dirout");
    fs::create_symlink(".secret", root / "linkhidden");
    fs::create_symlink("missing", root / "dangling");
    ::mkfifo((root / "fifo").c_str(), 0600);
  }
};

TEST(FolderFiles, ServesOnlyWhatLiesInsideTheFolderAndIsNotHidden) {
  TestFolder f;
  using K = FolderFile::Kind;
  struct Case {
    const char* path;
    const char* query;
    K kind;
    const char* body;  // File: the content; Redirect: the location
    const char* name = nullptr;
  };
  const std::vector<Case> cases{
      // Files and index files.
      {"/", "", K::File, "<h1>home</h1>", "index.html"},
      {"/index.html", "", K::File, "<h1>home</h1>", "index.html"},
      {"/a.txt", "", K::File, "alpha", "a.txt"},
      {"/a%2etxt", "", K::File, "alpha", "a.txt"},
      {"/./a.txt", "", K::File, "alpha", "a.txt"},
      {"//sub//b.js", "", K::File, "var b;", "b.js"},
      {"/with%20space/c.txt", "", K::File, "spaced", "c.txt"},
      {"/site/", "", K::File, "htm index", "index.htm"},
      {"/both/", "", K::File, "html wins", "index.html"},
      {"/indexdir/", "", K::File, "file index after a folder named index.html", "index.htm"},
      // Links that stay inside.
      {"/linkin", "", K::File, "alpha", "linkin"},
      {"/linkabs", "", K::File, "alpha", "linkabs"},
      {"/linkdir/b.js", "", K::File, "var b;", "b.js"},
      // A folder without its "/" is redirected, with its query, never to another host.
      {"/sub", "", K::Redirect, "/sub/"},
      {"/sub", "?x=1", K::Redirect, "/sub/?x=1"},
      {"//sub", "", K::Redirect, "/sub/"},
      {"/\\evil.test", "", K::Redirect, "/evil.test/"},
      {"/%5Cevil.test", "", K::Redirect, "/%5Cevil.test/"},
      {"/with%20space", "", K::Redirect, "/with%20space/"},
      // No folder listing, no file asked for as a folder.
      {"/sub/", "", K::NotFound, nullptr},
      {"/a.txt/", "", K::NotFound, nullptr},
      // Dot segments, plain and encoded, and absolute paths stay inside.
      {"/../outside/secret.txt", "", K::NotFound, nullptr},
      {"/%2e%2e/outside/secret.txt", "", K::NotFound, nullptr},
      {"/%2E%2E%2Foutside%2Fsecret.txt", "", K::NotFound, nullptr},
      {"/sub/..%2f..%2foutside/secret.txt", "", K::NotFound, nullptr},
      {"/sub/../a.txt", "", K::NotFound, nullptr},
      {"/etc/passwd", "", K::NotFound, nullptr},
      {"//etc/passwd", "", K::NotFound, nullptr},
      {"a.txt", "", K::NotFound, nullptr},
      // Links that lead out.
      {"/linkout", "", K::NotFound, nullptr},
      {"/linkup", "", K::NotFound, nullptr},
      {"/dirout/secret.txt", "", K::NotFound, nullptr},
      {"/dirout", "", K::NotFound, nullptr},
      // Hidden names, also through a link or an escape.
      {"/.secret", "", K::NotFound, nullptr},
      {"/%2esecret", "", K::NotFound, nullptr},
      {"/.hidden/x.txt", "", K::NotFound, nullptr},
      {"/linkhidden", "", K::NotFound, nullptr},
      // NUL, malformed escapes, and what is not a regular file.
      {"/a.txt%00.html", "", K::NotFound, nullptr},
      {"/a%", "", K::NotFound, nullptr},
      {"/a%zz", "", K::NotFound, nullptr},
      {"/missing.txt", "", K::NotFound, nullptr},
      {"/dangling", "", K::NotFound, nullptr},
      {"/fifo", "", K::NotFound, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + std::string(c.query));
    FolderFile found = findFolderFile(f.root.string(), c.path, c.query);
    ASSERT_EQ(found.kind, c.kind);
    if (c.kind == K::File) {
      EXPECT_EQ(found.size, std::string(c.body).size());
      EXPECT_EQ(readFolderFd(found.file.get()), c.body);
      EXPECT_EQ(found.name, c.name);
    } else if (c.kind == K::Redirect) {
      EXPECT_EQ(found.location, c.body);
      EXPECT_FALSE(found.file);
    } else {
      EXPECT_FALSE(found.file);
    }
  }
}

TEST(FolderFiles, AFolderGivenThroughALinkIsServedAndAMissingOneServesNothing) {
  TestFolder f;
  const fs::path link = fs::path(f.tmp.path) / "site-link";
  fs::create_symlink(f.root, link);
  EXPECT_EQ(findFolderFile(link.string(), "/a.txt").kind, FolderFile::Kind::File);
  EXPECT_EQ(findFolderFile(link.string(), "/linkout").kind, FolderFile::Kind::NotFound);
  EXPECT_EQ(findFolderFile((fs::path(f.tmp.path) / "gone").string(), "/a.txt").kind, FolderFile::Kind::NotFound);
}

TEST(FolderFiles, AFileThatCannotBeReadIsAFailureNotAMissingFile) {
  if (::geteuid() == 0) GTEST_SKIP() << "every file is readable to root";
  TestFolder f;
  writeFolderFile(f.root / "locked.txt", "x");
  fs::permissions(f.root / "locked.txt", fs::perms::none);
  EXPECT_EQ(findFolderFile(f.root.string(), "/locked.txt").kind, FolderFile::Kind::Failed);
}

TEST(FolderFiles, ContentTypesByExtension) {
  const std::vector<std::pair<const char*, const char*>> cases{
      {"index.html", "text/html; charset=UTF-8"},
      {"INDEX.HTM", "text/html; charset=UTF-8"},
      {"app.js", "application/javascript; charset=UTF-8"},
      {"a.css", "text/css; charset=UTF-8"},
      {"data.json", "application/json; charset=UTF-8"},
      {"logo.png", "image/png"},
      {"photo.JPG", "image/jpeg"},
      {"icon.svg", "image/svg+xml"},
      {"font.woff2", "font/woff2"},
      {"archive.tar.gz", "application/gzip"},
      {"README", "application/octet-stream"},
      {"file.", "application/octet-stream"},
      {"x.unknownext", "application/octet-stream"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(contentTypeFor(name), type) << name;
}

// The server on a loopback port, its loop on a thread of its own so that the
// test can talk to it with blocking calls.
class FolderServerRun {
 public:
  explicit FolderServerRun(const std::string& folder) {
    FolderServerOptions options;
    options.port = 0;
    options.addresses = {"127.0.0.1"};
    options.chunkSize = 4096;
    options.hostNames = [] { return std::vector<std::string>{"folder.test", "qv-local.test"}; };
    server_ = std::make_unique<QvFolderServer>(io_, options, log_);
    log_.sink = [](int, std::string_view) {};
    server_->initApp(folder);
    port = server_->listeningPort();
    thread_ = std::thread([this] { io_.run(); });
  }
  template <class F>
  auto onLoop(F f) {
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto result = task.get_future();
    boost::asio::post(io_, [&task] { task(); });
    return result.get();
  }

  ~FolderServerRun() {
    onLoop([this] { server_.reset(); });
    work_.reset();
    thread_.join();
  }

  QvFolderServer& server() { return *server_; }
  uint16_t port = 0;

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_{io_.get_executor()};
  QvLogger log_;
  std::unique_ptr<QvFolderServer> server_;
  std::thread thread_;
};

struct FolderClient {
  boost::asio::io_context io;
  FolderTcp::socket socket{io};
  boost::beast::flat_buffer buffer;

  explicit FolderClient(uint16_t port) { socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}); }

  http::response<http::string_body> ask(http::verb method, const std::string& target, std::string body = {},
                                        bool keepAlive = true) {
    http::request<http::string_body> req{method, target, 11};
    req.set(http::field::host, "folder.test");
    req.keep_alive(keepAlive);
    if (!body.empty()) {
      req.body() = std::move(body);
      req.prepare_payload();
    }
    http::write(socket, req);
    http::response_parser<http::string_body> parser;
    parser.body_limit(64 << 20);
    parser.skip(method == http::verb::head);
    http::read(socket, buffer, parser);
    return parser.release();
  }

  // Whether the server closed the connection.
  bool closedByServer() {
    char c;
    boost::system::error_code ec;
    socket.read_some(boost::asio::buffer(&c, 1), ec);
    return ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset;
  }
};

TEST(FolderServer, AnswersFilesRedirectsAndErrorPagesOnOneConnection) {
  TestFolder f;
  std::string big(3 * 1024 * 1024 + 17, '\0');
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  writeFolderFile(f.root / "big.bin", big);
  FolderServerRun run(f.root.string());
  ASSERT_NE(run.port, 0);
  FolderClient client(run.port);

  auto small = client.ask(http::verb::get, "/a.txt?cache=1");
  EXPECT_EQ(small.result(), http::status::ok);
  EXPECT_EQ(small.body(), "alpha");
  EXPECT_EQ(small[http::field::content_type], "text/plain; charset=UTF-8");
  EXPECT_EQ(small[http::field::content_length], "5");
  EXPECT_EQ(small[http::field::x_frame_options], "DENY");
  EXPECT_EQ(small[http::field::cache_control], "no-store, max-age=0");

  // Many chunks, byte for byte; a Range is not honoured.
  http::request<http::empty_body> ranged{http::verb::get, "/big.bin", 11};
  ranged.set(http::field::host, "folder.test");
  ranged.set(http::field::range, "bytes=0-9");
  http::write(client.socket, ranged);
  http::response_parser<http::string_body> bigParser;
  bigParser.body_limit(64 << 20);
  http::read(client.socket, client.buffer, bigParser);
  EXPECT_EQ(bigParser.get().result(), http::status::ok);
  EXPECT_EQ(bigParser.get()[http::field::content_type], "application/octet-stream");
  EXPECT_TRUE(bigParser.get().body() == big);

  auto head = client.ask(http::verb::head, "/");
  EXPECT_EQ(head.result(), http::status::ok);
  EXPECT_EQ(head[http::field::content_type], "text/html; charset=UTF-8");
  EXPECT_EQ(head[http::field::content_length], "13");
  EXPECT_TRUE(head.body().empty());

  auto moved = client.ask(http::verb::get, "/sub?q=1");
  EXPECT_EQ(moved.result(), http::status::moved_permanently);
  EXPECT_EQ(moved[http::field::location], "/sub/?q=1");
  EXPECT_NE(moved.body().find("Redirecting to <a href=\"/sub/?q=1\">/sub/?q=1</a>"), std::string::npos);

  auto missing = client.ask(http::verb::get, "/nope/%3Cscript%3E?<x>");
  EXPECT_EQ(missing.result(), http::status::not_found);
  EXPECT_EQ(missing[http::field::content_type], "text/html; charset=utf-8");
  EXPECT_EQ(missing["Content-Security-Policy"], "default-src 'none'");
  EXPECT_EQ(missing["X-Content-Type-Options"], "nosniff");
  EXPECT_NE(missing.body().find("<pre>Cannot GET /nope/%3Cscript%3E</pre>"), std::string::npos) << missing.body();

  auto posted = client.ask(http::verb::post, "/a.txt", "payload");
  EXPECT_EQ(posted.result(), http::status::not_found);
  EXPECT_NE(posted.body().find("Cannot POST /a.txt"), std::string::npos);

  for (const char* refused : {"/.secret", "/linkout", "/%2e%2e/outside/secret.txt", "/sub/"}) {
    auto r = client.ask(http::verb::get, refused);
    EXPECT_EQ(r.result(), http::status::not_found) << refused;
    EXPECT_EQ(r.body().find("TOP-SECRET"), std::string::npos) << refused;
  }

  auto last = client.ask(http::verb::get, "/style.css", {}, false);
  EXPECT_EQ(last.body(), "b{}");
  EXPECT_TRUE(client.closedByServer());
}

// Only requests addressed to the folder host name, a loopback name or a
// loopback alias name are answered: a page whose own name was re-pointed at
// this machine must not read the folder. A request names its host once.
TEST(FolderServer, AnswersOnlyRequestsAddressedToItsNames) {
  TestFolder f;
  FolderServerRun run(f.root.string());
  const std::string port = std::to_string(run.port);
  struct Case {
    std::vector<std::string> hosts;
    unsigned version;
    http::status status;
  };
  const std::vector<Case> cases{
      {{"folder.test"}, 11, http::status::ok},
      {{"FOLDER.test.:80"}, 11, http::status::ok},
      {{"qv-local.test:" + port}, 11, http::status::ok},
      {{"localhost:" + port}, 11, http::status::ok},
      {{"app.localhost"}, 11, http::status::ok},
      {{"127.0.0.1:" + port}, 11, http::status::ok},
      {{"[::1]:" + port}, 11, http::status::ok},
      {{}, 10, http::status::ok},
      {{"evil.test:" + port}, 11, http::status::bad_request},
      {{"localhost:" + port + ".evil.test"}, 11, http::status::bad_request},
      {{"127.0.0.1:" + port + "x"}, 11, http::status::bad_request},
      {{"folder.test:80.evil.test"}, 11, http::status::bad_request},
      {{"evillocalhost:" + port}, 11, http::status::bad_request},
      {{"notlocalhost"}, 11, http::status::bad_request},
      {{"[::1]x"}, 11, http::status::bad_request},
      {{"folder.test.evil.test"}, 11, http::status::bad_request},
      {{"127.0.0.1.evil.test"}, 11, http::status::bad_request},
      {{"10.1.2.3:" + port}, 11, http::status::bad_request},
      {{""}, 11, http::status::bad_request},
      {{}, 11, http::status::bad_request},
      {{"folder.test", "evil.test"}, 11, http::status::bad_request},
      {{"evil.test", "folder.test"}, 11, http::status::bad_request},
      {{"folder.test", "folder.test"}, 11, http::status::bad_request},
  };
  for (const auto& c : cases) {
    std::string name;
    for (const auto& h : c.hosts) name += "[" + h + "]";
    SCOPED_TRACE(name + " HTTP/1." + std::to_string(c.version % 10));
    FolderClient client(run.port);
    http::request<http::empty_body> req{http::verb::get, "/a.txt", c.version};
    for (const auto& h : c.hosts) req.insert(http::field::host, h);
    http::write(client.socket, req);
    http::response_parser<http::string_body> parser;
    http::read(client.socket, client.buffer, parser);
    // A wrong answer fails here at once; only a refusal is waited on to
    // close the connection (a file served would keep it open until the
    // server's idle time-out).
    EXPECT_EQ(parser.get().result(), c.status);
    if (parser.get().result() != c.status) continue;
    if (c.status == http::status::ok) {
      EXPECT_EQ(parser.get().body(), "alpha");
    } else {
      EXPECT_EQ(parser.get().body().find("alpha"), std::string::npos);
      EXPECT_TRUE(client.closedByServer());
    }
  }
}

TEST(FolderServer, ThePathEchoedInTheErrorPageIsEscaped) {
  TestFolder f;
  FolderServerRun run(f.root.string());
  FolderClient client(run.port);
  auto r = client.ask(http::verb::get, "/\"'&<img>");
  EXPECT_EQ(r.result(), http::status::not_found);
  EXPECT_NE(r.body().find("Cannot GET /&quot;&#39;&amp;&lt;img&gt;"), std::string::npos) << r.body();
  EXPECT_EQ(r.body().find("<img>"), std::string::npos);
}

TEST(FolderServer, ClosingEndsIdleConnectionsAndStopsListening) {
  TestFolder f;
  FolderServerRun run(f.root.string());
  FolderClient idle(run.port);
  EXPECT_EQ(idle.ask(http::verb::get, "/a.txt").body(), "alpha");
  ASSERT_EQ(run.onLoop([&] { return run.server().liveConnections(); }), 1u);

  std::promise<void> closed;
  run.onLoop([&] { run.server().closeApp([&] { closed.set_value(); }); });
  ASSERT_EQ(closed.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(idle.closedByServer());
  EXPECT_EQ(run.onLoop([&] { return run.server().state(); }), QvFolderServer::State::Stopped);

  boost::asio::io_context io;
  FolderTcp::socket late(io);
  boost::system::error_code ec;
  late.connect({boost::asio::ip::make_address("127.0.0.1"), run.port}, ec);
  EXPECT_TRUE(ec);

  // Started again on another folder.
  const fs::path other = fs::path(f.tmp.path) / "other";
  writeFolderFile(other / "a.txt", "second");
  const uint16_t port = run.onLoop([&] {
    run.server().initApp(other.string());
    return run.server().listeningPort();
  });
  FolderClient again(port);
  EXPECT_EQ(again.ask(http::verb::get, "/a.txt").body(), "second");
}

}  // namespace
}  // namespace qv
