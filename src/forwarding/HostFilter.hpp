#pragma once
// The include and exclude host filters applied to the target of each
// tunnelled connection, and the look-up of the address they test.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "records/HostFilters.hpp"

namespace qv {

// The include and exclude lists, as the arguments and the account set them.
struct HostFilterLists {
  const std::vector<HostRegex>& allowedRegexes;
  const std::vector<Ipv4Subnet>& allowedSubnets;
  const std::vector<HostRegex>& disallowedRegexes;
  const std::vector<Ipv4Subnet>& disallowedSubnets;

  static HostFilterLists of(const HostFilters& filters);
  // No lists at all.
  static HostFilterLists none();
};

// The filters apply only while a network list is set; pattern lists alone
// are not consulted here.
bool hostFilterActive(const HostFilterLists& lists);

// Whether the target passes, given the first address its name resolved to
// (nothing when the look-up failed: such a target passes). An allow list
// wins over the deny lists: with one set, only the allowed pass.
bool hostPassesFilter(const HostFilterLists& lists, std::string_view host, const std::optional<std::string>& address);

// Looks a name up with the system resolver (any family) and answers with its
// first address, IPv4 addresses first; nothing when it has none.
class HostFilterResolver {
 public:
  explicit HostFilterResolver(boost::asio::io_context& io) : io_(io) {}
  void lookup(const std::string& host, std::function<void(std::optional<std::string> address)> done);

 private:
  boost::asio::io_context& io_;
  std::shared_ptr<boost::asio::ip::tcp::resolver> resolver_;
};

// A name that cannot be a host name for the resolver (it would be cut short
// at an embedded NUL and reach another host than the one filtered).
bool hostNameResolvable(std::string_view host);

}  // namespace qv
