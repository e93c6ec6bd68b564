/*
 * Finds the process listening on a TCP port by joining two views of /proc. The socket tables turn
 * the port into inode numbers, and these become the link texts that a holder's descriptors show.
 * The process directories are then searched for such a link, and the holder's name comes from its
 * executable path or, failing that, its short name.
 */
#include "platform/PortOwner.hpp"

#include <dirent.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>

namespace qv::platform {

namespace {

constexpr std::string_view LISTEN_STATE = "0A";

// An unreadable file gives an empty text, so a missing table simply adds no sockets.
std::string readTableFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// readlink adds no terminator, so the length it returns bounds the string.
std::optional<std::string> readLink(const std::string& path) {
  char target[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
  if (n < 0) return std::nullopt;
  return std::string(target, static_cast<size_t>(n));
}

bool isProcessDirName(const char* s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// Whether one of the process's descriptors is the socket `inode`.
bool holdsSocket(const std::string& procRoot, const std::string& pid, const std::vector<std::string>& links) {
  const std::string fdDir = procRoot + "/" + pid + "/fd";
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(fdDir.c_str()), ::closedir);
  // A process that has ended or may not be inspected counts as not holding the socket, and the
  // search goes on.
  if (!dir) return false;
  while (const dirent* e = ::readdir(dir.get())) {
    if (e->d_name[0] == '.') continue;
    auto target = readLink(fdDir + "/" + e->d_name);
    if (!target) continue;
    for (const auto& link : links)
      if (*target == link) return true;
  }
  return false;
}

std::string ownerName(const std::string& procRoot, const std::string& pid) {
  if (auto exe = readLink(procRoot + "/" + pid + "/exe")) return ownerNameFromExecutable(*exe);
  // The executable of another user's process cannot be read; its short name can.
  std::string comm = readTableFile(procRoot + "/" + pid + "/comm");
  while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\0')) comm.pop_back();
  return comm;
}

}  // namespace

// Rows that are too short or do not parse are skipped rather than ending the scan.
std::vector<unsigned long> listeningSocketInodes(std::string_view table, uint16_t port) {
  std::vector<unsigned long> inodes;
  std::istringstream lines{std::string(table)};
  std::string line;
  std::getline(lines, line);  // the column titles
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
    if (!(fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode))
      continue;
    if (state != LISTEN_STATE) continue;
    const auto colon = local.rfind(':');
    if (colon == std::string::npos) continue;
    char* end = nullptr;
    // The port is the hexadecimal part after the last colon: "0100007F:1F90" gives 0x1F90, which
    // is 8080.
    const unsigned long localPort = std::strtoul(local.c_str() + colon + 1, &end, 16);
    if (*end != '\0' || localPort != port) continue;
    const unsigned long number = std::strtoul(inode.c_str(), &end, 10);
    // Inode 0 names no socket that a descriptor could link to.
    if (*end != '\0' || number == 0) continue;
    inodes.push_back(number);
  }
  return inodes;
}

std::string ownerNameFromExecutable(std::string_view path) {
  std::string p(path);
  constexpr std::string_view deleted = " (deleted)";
  if (p.size() > deleted.size() && p.compare(p.size() - deleted.size(), deleted.size(), deleted) == 0)
    p.resize(p.size() - deleted.size());
  // The first match picks the outermost bundle: "/Applications/Foo.app/Contents/MacOS/foo" gives
  // "Foo".
  const auto bundleEnd = p.find(".app/");
  if (bundleEnd != std::string::npos) {
    const auto start = p.rfind('/', bundleEnd);
    return p.substr(start == std::string::npos ? 0 : start + 1,
                    bundleEnd - (start == std::string::npos ? 0 : start + 1));
  }
  const auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// No value means that nothing listens; an owner without a pid means that a listener exists but its
// process was not found.
std::optional<PortOwner> findPortOwner(uint16_t port, const std::string& procRoot) {
  std::vector<std::string> links;
  // The same port can be listening in both tables, so the links of both are gathered before the
  // search.
  for (const char* table : {"/net/tcp", "/net/tcp6"})
    for (unsigned long inode : listeningSocketInodes(readTableFile(procRoot + table), port))
      links.push_back("socket:[" + std::to_string(inode) + "]");
  if (links.empty()) return std::nullopt;

  PortOwner owner;
  std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(procRoot.c_str()), ::closedir);
  if (!dir) return owner;
  while (const dirent* e = ::readdir(dir.get())) {
    if (!isProcessDirName(e->d_name)) continue;
    if (!holdsSocket(procRoot, e->d_name, links)) continue;
    owner.pid = static_cast<pid_t>(std::strtol(e->d_name, nullptr, 10));
    owner.name = ownerName(procRoot, e->d_name);
    // Several processes can share one socket, for instance after a fork; the first one listed is
    // reported.
    break;
  }
  return owner;
}

}  // namespace qv::platform
