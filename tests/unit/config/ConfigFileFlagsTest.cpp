// The YAML flags file: which of its keys reach the worker and in what form,
// the command line winning per flag, the warnings (quiet in daemon runs),
// and the files that cannot be read at all, which end the supervisor with
// catalogue code 3015.

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "../support/TempFiles.hpp"
#include "TestWorker.hpp"
#include "config/QvConfigFileFlags.hpp"

namespace qv {
namespace {

using test::TestWorker;
using Args = std::vector<std::string>;

// Takes its own copy of the output because colour sequences are cut out in place, each from the
// escape byte through the next 'm', until no escape byte is left. The result holds the bare
// message texts in the order they were printed.
std::vector<std::string> warningsIn(std::string out) {
  // Without colour sequences.
  for (size_t esc; (esc = out.find('\x1b')) != std::string::npos;) out.erase(esc, out.find('m', esc) - esc + 1);
  std::vector<std::string> lines;
  size_t at = 0;
  while ((at = out.find("[WARNING] ", at)) != std::string::npos) {
    // Ten is the length of the tag with its blank. Stepping past it keeps the next search from
    // finding the same tag again.
    at += 10;
    // On a last line without a newline `end` is npos, and substr then stops at the end of the
    // text.
    const size_t end = out.find('\n', at);
    lines.push_back(out.substr(at, end - at));
  }
  return lines;
}

// The first item is written before the loop, so separators stand only between items: ("x", 3)
// gives "x, x, x". A count below one still gives one item.
std::string repeatedAlias(const std::string& alias, int times) {
  std::string list = alias;
  for (int i = 1; i < times; ++i) list += ", " + alias;
  return list;
}

// `levels` anchors, each a list of `width` aliases of the one before.
std::string nestedAliases(int levels, int width) {
  // The first level holds plain text, as there is no earlier anchor to name. With (2, 2) the text
  // is `a0: &a0 [x, x]` and then `a1: &a1 [*a0, *a0]`, so a1 stands for four x.
  std::string text = "a0: &a0 [" + repeatedAlias("x", width) + "]\n";
  for (int i = 1; i < levels; ++i)
    text += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [" +
            repeatedAlias("*a" + std::to_string(i - 1), width) + "]\n";
  return text;
}

// `flags` without a value means the supervisor gave up; an empty list means it goes on with
// nothing to append. Tests therefore check the optional before its content. `out` keeps the output
// as printed, for searches and failure messages.
struct FlagsFileRun {
  std::optional<std::vector<std::string>> flags;
  std::vector<std::string> warnings;
  std::string out;
  std::optional<int> exitCode;
};

// The supervisor's step for `args`.
FlagsFileRun runFlagsFile(Args args) {
  TestWorker w(args);
  FlagsFileRun run;
  run.flags = configFileFlags(w.ctx, args);
  // Output and exit code are collected only after the loop has run, so that work the step left on
  // it is done by then.
  w.io.run();
  run.out = w.all();
  run.warnings = warningsIn(run.out);
  run.exitCode = w.exitCode;
  return run;
}

class FlagsFile : public ::testing::Test {
 protected:
  test::TempDir dir{"qv-yaml"};
  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir.path + "/" + name;
    // The stream is a temporary, flushed and closed at the end of this statement, so the file is
    // complete before its path is returned. Binary mode keeps the bytes exactly as given.
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }
};

TEST_F(FlagsFile, KeysReachTheWorkerUnlessTheCommandLineSetsThem) {
  const std::string basic = write("basic.yml", "key: FILEKEY\nproxyHost: proxy.test\nhelp: true\n");
  // Each line tries another form of value. `0x1F` must stay as written rather than become 31,
  // `TRUE` must come out as `true`, and `force-proxy` without a value must give the flag alone,
  // with no empty element after it.
  const std::string hosts = write("hosts.yaml",
                                  "include-hosts: a.test b.test c.test\n"
                                  "exclude-hosts: [x.test, y.test, z.test]\n"
                                  "force-local: false\n"
                                  "proxy-port: 0x1F\n"
                                  "verbose: 3\n"
                                  "local-identifier: 'true'\n"
                                  "only-gantrel: TRUE\n"
                                  "force-proxy:\n");
  // `bogus` would draw a warning in an ordinary run. The daemon key stands after it and must still
  // silence it, so the mode has to be known before any warning goes out.
  const std::string daemon = write("daemon.yml", "bogus: 1\ndaemon: start\nkey: FK\n");
  const std::string docs = write("docs.yml", "key: FIRST\n---\nkey: SECOND\n");
  const std::string empty = write("empty.yml", "");
  const std::string odd = write("odd.yml", "proxy-host: {a: 1}\nproxy-port: [1, [2]]\nkey: ok\n");
  const std::string aliased = write("aliased.yml", "proxy-host: &h a.test\ninclude-hosts: [*h, b.test]\nkey: *h\n");
  const std::string emptyDocs = write("empty-docs.yml", "---\n---\n");
  // Only the first document is read: a fault after it does not count.
  const std::string laterComma = write("later-comma.yml", "key: FIRST\n---\n,\n");

  struct Case {
    const char* name;
    Args args;
    Args appended;
    std::vector<std::string> warnings;
  };
  // With `-k K` typed, basic.yml offers key, proxyHost and help: help is refused, key gives way to
  // K, and only `--proxyHost proxy.test` is appended. The refusal is expected before the conflict
  // although help stands last in the file. A conflict names the key as the file spells it, so a
  // typed `--proxy-host` is reported as `proxyHost`.
  const std::vector<Case> cases{
      {"accepted keys in file order; help is no flag a file may give",
       {"--config-file", basic},
       {"--key", "FILEKEY", "--proxyHost", "proxy.test"},
       {"Key read from config-file is not valid: help"}},
      {"-k on the command line drops the file's key",
       {"-k", "K", "--config-file", basic},
       {"--proxyHost", "proxy.test"},
       {"Key read from config-file is not valid: help",
        "conflicting parameter key. Choosing command line value over config file"}},
      {"so does the = form of --key",
       {"--key=K", "--config-file", basic},
       {"--proxyHost", "proxy.test"},
       {"Key read from config-file is not valid: help",
        "conflicting parameter key. Choosing command line value over config file"}},
      {"a flag typed under its other name wins as well",
       {"--proxy-host", "typed.test", "--config-file", basic},
       {"--key", "FILEKEY"},
       {"Key read from config-file is not valid: help",
        "conflicting parameter proxyHost. Choosing command line value over config file"}},
      {"blanks split a value, lists give their items, booleans and numbers as written",
       {"--config-file", hosts},
       {"--include-hosts", "a.test", "b.test", "c.test", "--exclude-hosts", "x.test", "y.test", "z.test",
        "--force-local", "false", "--proxy-port", "0x1F", "--verbose", "3", "--local-identifier", "true",
        "--only-gantrel", "true", "--force-proxy"},
       {}},
      {"a list typed on the command line drops the file's whole list",
       {"--exclude-hosts", "q.test", "--config-file", hosts},
       {"--include-hosts", "a.test", "b.test", "c.test", "--force-local", "false", "--proxy-port", "0x1F", "--verbose",
        "3", "--local-identifier", "true", "--only-gantrel", "true", "--force-proxy"},
       {"conflicting parameter exclude-hosts. Choosing command line value over config file"}},
      {"a daemon key makes the run quiet and reaches the worker",
       {"--key", "K", "--config-file", daemon},
       {"--daemon", "start"},
       {}},
      {"so does -d on the command line",
       {"-d", "stop", "--config-file", basic},
       {"--key", "FILEKEY", "--proxyHost", "proxy.test"},
       {}},
      {"only the first document counts", {"--config-file", docs}, {"--key", "FIRST"}, {}},
      {"an empty file gives nothing", {"--config-file", empty}, {}, {}},
      {"a mapping or a list of lists is no flag value",
       {"--config-file", odd},
       {"--key", "ok"},
       {"Key read from config-file is not valid: proxy-host", "Key read from config-file is not valid: proxy-port"}},
      {"aliases give what they name",
       {"--config-file", aliased},
       {"--proxy-host", "a.test", "--include-hosts", "a.test", "b.test", "--key", "a.test"},
       {}},
      {"empty documents give nothing", {"--config-file", emptyDocs}, {}, {}},
      {"a later document is not read", {"--config-file", laterComma}, {"--key", "FIRST"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runFlagsFile(c.args);
    // The next check dereferences the optional, so a missing value has to end the test here.
    ASSERT_TRUE(run.flags) << run.out;
    EXPECT_EQ(*run.flags, c.appended);
    EXPECT_EQ(run.warnings, c.warnings) << run.out;
    EXPECT_FALSE(run.exitCode);
  }
}

TEST_F(FlagsFile, TextsThatAreNoFlagsFileAreIgnoredWithOneWarning) {
  // The big file is the limit's worth of 'a' plus six bytes for `key: ` and the newline, so it is
  // just too large. Seven levels of sixteen aliases would unfold to 268,435,456 items. The
  // repeated text takes about 200 KB in the file, but its twenty aliases stand for 4,096,000
  // characters.
  const std::vector<std::pair<const char*, std::string>> texts{
      {"syntax.yml", "key: [unclosed\n"},
      {"tab.yml", "key: a\n\tproxyHost: b\n"},
      {"list.yml", "- key\n- value\n"},
      {"scalar.yml", "just text\n"},
      {"twice.yml", "key: a\nkey: b\n"},
      {"tagged.yml", "key: !secret abc\n"},
      {"tagged-key.yml", "!custom key: abc\n"},
      {"deep.yml", std::string(100, '[') + std::string(100, ']') + "\n"},
      {"big.yml", "key: " + std::string(QvConfigFileFlags::MAX_FILE_BYTES, 'a') + "\n"},
      {"endless.yml", "a: &a [*a]\n"},
      // A few hundred bytes of anchors that name each other stand for 16^7
      // nodes: refused at once rather than walked.
      {"laughs.yml", nestedAliases(7, 16)},
      // More text repeated through aliases than a whole file may hold.
      {"repeated.yml",
       "x: &x " + std::string(200 * 1024, 'h') + "\ninclude-hosts: [" + repeatedAlias("*x", 20) + "]\n"},
      // A comma the reader cannot read ends its first document without an
      // error, and it would read empty documents from there without end: the
      // flags after it are no flags of a file it read, said at once.
      {"comma.yml", ","},
      {"comma-line.yml", ",\nkey: fromfile\n"},
      {"comma-key.yml", ",a: 0"},
      {"comma-after-start.yml", "%YAML 1.2\n---\n,\nkey: fromfile\n"},
      {"comma-after-anchor.yml", "&a ,\nkey: fromfile\n"},
  };
  for (const auto& [name, text] : texts) {
    SCOPED_TRACE(name);
    const std::string path = write(name, text);
    auto loud = runFlagsFile({"--config-file", path});
    ASSERT_TRUE(loud.flags);
    EXPECT_TRUE(loud.flags->empty());
    // Comparing the whole list proves that exactly one warning was printed. The run goes on: such
    // a file costs its flags, not the start.
    EXPECT_EQ(loud.warnings,
              std::vector<std::string>{"Error while parsing " + path + ", Ignoring config-file parameters."});
    auto daemon = runFlagsFile({"--daemon", "start", "--config-file", path});
    ASSERT_TRUE(daemon.flags);
    EXPECT_TRUE(daemon.warnings.empty()) << daemon.out;
  }
  // A folder under a YAML name cannot be read either, and says nothing.
  std::filesystem::create_directory(dir.path + "/folder.yml");
  // The path exists, so this is not the missing-file case that ends the supervisor: the result
  // must have a value, though an empty one.
  auto folder = runFlagsFile({"--config-file", dir.path + "/folder.yml"});
  ASSERT_TRUE(folder.flags);
  EXPECT_TRUE(folder.flags->empty());
  EXPECT_TRUE(folder.warnings.empty());
}

TEST_F(FlagsFile, AFileThatCannotBeReadEndsTheSupervisorWith3015) {
  const std::string json = write("flags.json", "key: K\n");
  const std::string locked = write("locked.yml", "key: K\n");
  std::filesystem::permissions(locked, std::filesystem::perms::none);
  struct Case {
    const char* name;
    Args args;
    std::string shown;
  };
  // `shown` is what the message must name: the path as given, or `undefined` when the flag is the
  // last argument. The JSON-named file holds text that would do as YAML, so its name alone must
  // get it refused.
  std::vector<Case> cases{
      {"no path after the flag", {"--key", "K", "--config-file"}, "undefined"},
      {"a name that is not YAML, whatever it holds", {"--config-file", json}, json},
      {"no such file", {"--config-file", dir.path + "/missing.yaml"}, dir.path + "/missing.yaml"},
  };
  // Root can open a file whatever its mode, so the case would not fail as expected there.
  if (::geteuid() != 0) cases.push_back({"no permission", {"--config-file", locked}, locked});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto run = runFlagsFile(c.args);
    EXPECT_FALSE(run.flags);
    EXPECT_EQ(run.exitCode, 127);
    EXPECT_NE(run.out.find("Could not read config file provided at: " + c.shown), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("Please supply a valid YAML file - check out our sample file here: "), std::string::npos);
    // No error line: the catalogue lines say it all.
    EXPECT_EQ(run.out.find("Exited at config file"), std::string::npos) << run.out;
  }
}

// A reader that runs out of memory has not read the file: the supervisor
// ends with 3015 as for a file it cannot open, rather than with an uncaught
// exception.
TEST_F(FlagsFile, AReaderThatRunsOutOfMemoryEndsTheSupervisorWith3015) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit leaves";
#else
  // Many small keys: the loaded document needs many times the memory of its text.
  std::string text;
  // Stops once the text reaches 900 KB, after some fifty thousand entries such as `k0: [a, b, c]`.
  // Each has a key, a list and three items to be held in memory.
  for (int i = 0; text.size() < 900 * 1024; ++i) text += "k" + std::to_string(i) + ": [a, b, c]\n";
  const std::string path = write("many.yml", text);
  const Args args{"--config-file", path};
  // Built before the limit is set, so its own memory is already counted in what the process holds.
  TestWorker w(args);
  // Room for little more than the process holds now, for the reading alone.
  struct AddressSpaceLimit {
    // The limit to put back. The destructor does so even when the scope is left by an exception;
    // otherwise the rest of the test process would stay short of memory.
    rlimit old{};
    AddressSpaceLimit() {
      long pages = 0;
      // The first number in statm is the process's total virtual size in pages, the quantity that
      // RLIMIT_AS bounds.
      std::ifstream("/proc/self/statm") >> pages;
      ::getrlimit(RLIMIT_AS, &old);
      rlimit tight = old;
      // Only the soft limit is lowered. The hard one stays as copied from `old`, so an
      // unprivileged process may raise the soft limit again. With 100,000 pages of 4,096 bytes the
      // limit would be 409,600,000 + 25,165,824 = 434,765,824 bytes.
      tight.rlim_cur = static_cast<rlim_t>(pages) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (24u << 20);
      ::setrlimit(RLIMIT_AS, &tight);
    }
    ~AddressSpaceLimit() { ::setrlimit(RLIMIT_AS, &old); }
  };
  std::optional<std::vector<std::string>> flags;
  {
    // Covers this one call. The limit is lifted before the loop runs and the checks build their
    // strings, and `flags` is declared outside so that it outlives the scope.
    AddressSpaceLimit limit;
    flags = configFileFlags(w.ctx, args);
  }
  w.io.run();
  EXPECT_FALSE(flags);
  EXPECT_EQ(w.exitCode, 127);
  EXPECT_NE(w.all().find("Could not read config file provided at: " + path), std::string::npos) << w.all();
#endif
}

}  // namespace
}  // namespace qv

namespace qv {
namespace {

// Which source wins, seen in the worker's configuration: the worker parses
// the typed arguments followed by what the supervisor appended from the
// flags file, and then reads the JSON settings file next to the executable.
TEST_F(FlagsFile, PrecedenceOfCommandLineFlagsFileSettingsFileAndDefaults) {
  const std::string exeDir = dir.path + "/bin";
  std::filesystem::create_directories(exeDir);
  const std::string exe = exeDir + "/QuorvaneLocal";
  // This file is picked up without being named. nohost.json is used only where a case types
  // `--conf`, and it sets no `qv_host`, so that the flags' own order can be seen.
  std::ofstream(exeDir + "/qv_local.json") << R"({"qv_host": "json.test"})";
  std::ofstream(exeDir + "/nohost.json") << R"({"event_host": "e.test"})";
  const std::string file = write("p.yml",
                                 "key: file-key\n"
                                 "proxy-host: file-proxy.test\n"
                                 "proxy-port: 3128\n"
                                 "force-local: false\n"
                                 "verbose: 2\n"
                                 "qv-host: yaml.test\n");
  struct Case {
    const char* name;
    Args typed;
    std::function<void(TestWorker&)> check;
  };
  // The second case types `-k`, `--proxyHost` and `--verbose=3` where the file has `key`,
  // `proxy-host` and `verbose`. If a pair were not recognised as the same flag, the file's value
  // would still be appended after the typed one.
  const std::vector<Case> cases{
      {"the file over the defaults; the settings file's host over every flag",
       {"--config-file", file},
       [](TestWorker& w) {
         EXPECT_EQ(w.key().key(), "file#key");
         EXPECT_EQ(w.cc().proxy->host, "file-proxy.test");
         EXPECT_EQ(w.cc().proxy->port, "3128");
         EXPECT_EQ(w.switches.forwardAllHosts, false);
         // The flag arrives as the text `2` but is expected as a JSON number; the JSON string "2"
         // would not compare equal.
         EXPECT_EQ(w.cc().logLevel, nlohmann::json(2));
         EXPECT_EQ(w.repeaterConfig.qvHost, "json.test");
       }},
      {"typed flags over the file, each in whatever form it was typed",
       {"-k", "typed", "--proxyHost", "typed-proxy.test", "--proxyPort", "8080", "--verbose=3", "--config-file", file},
       [](TestWorker& w) {
         EXPECT_EQ(w.key().key(), "typed");
         EXPECT_EQ(w.cc().proxy->host, "typed-proxy.test");
         EXPECT_EQ(w.cc().proxy->port, "8080");
         EXPECT_EQ(w.cc().logLevel, nlohmann::json(3));
       }},
      {"without the settings file's host the file's flag sets it",
       {"--conf", "nohost.json", "--config-file", file},
       [](TestWorker& w) { EXPECT_EQ(w.repeaterConfig.qvHost, "yaml.test"); }},
      {"a typed --qv-host wins over the file's",
       {"--conf", "nohost.json", "--qv-host", "typed.test", "--config-file", file},
       [](TestWorker& w) { EXPECT_EQ(w.repeaterConfig.qvHost, "typed.test"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto appended = runFlagsFile(c.typed).flags;
    ASSERT_TRUE(appended);
    Args workerArgs = c.typed;
    // Typed arguments stay in front and the file's follow, the order in which the worker is to
    // parse them.
    workerArgs.insert(workerArgs.end(), appended->begin(), appended->end());
    TestWorker w(workerArgs, exe);
    w.run();
    // The checks read through pointers such as `proxy`, so a worker that stopped early must end
    // the test here.
    ASSERT_TRUE(w.continued) << w.all();
    c.check(w);
  }
}

}  // namespace
}  // namespace qv
