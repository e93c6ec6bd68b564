/*
 * Decides whether a tunnelled connection's target passes the include and exclude lists, and finds
 * the address that this decision tests. The address given to `lookup`'s callback has the form
 * `hostPassesFilter` takes, with nothing standing for a failed look-up. The list bundles only
 * refer to vectors kept elsewhere.
 */
#include "forwarding/HostFilter.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "config/HostPatterns.hpp"
#include "records/HostFilters.hpp"

namespace qv {

HostFilterLists HostFilterLists::of(const HostFilters& g) {
  // These are references into `g`, so `g` must outlive the returned value.
  return {g.hostAllowedRegexes, g.hostAllowedSubnets, g.hostDisallowedRegexes, g.hostDisallowedSubnets};
}

HostFilterLists HostFilterLists::none() {
  // Static because the result holds references: local vectors would dangle once this returns.
  static const std::vector<HostRegex> noRegexes;
  static const std::vector<Ipv4Subnet> noSubnets;
  return {noRegexes, noSubnets, noRegexes, noSubnets};
}

bool hostFilterActive(const HostFilterLists& l) { return !l.disallowedSubnets.empty() || !l.allowedSubnets.empty(); }

bool hostPassesFilter(const HostFilterLists& l, std::string_view host, const std::optional<std::string>& address) {
  if (!address) return true;
  // Only a dotted IPv4 address can be inside one of the (IPv4) networks.
  auto inSubnets = [&](const std::vector<Ipv4Subnet>& subnets) {
    return QvUtils::testAgainstSubnetsArray(*address, subnets);
  };
  // Either kind of match is enough, and a non-empty allow list settles the answer, so the deny
  // lists below are then not read.
  if (!l.allowedSubnets.empty() || !l.allowedRegexes.empty())
    return inSubnets(l.allowedSubnets) || QvUtils::testAgainstRegexArray(host, l.allowedRegexes);
  if (!l.disallowedSubnets.empty() || !l.disallowedRegexes.empty())
    return !(inSubnets(l.disallowedSubnets) || QvUtils::testAgainstRegexArray(host, l.disallowedRegexes));
  return true;
}

bool hostNameResolvable(std::string_view host) { return !host.empty() && host.find('\0') == std::string_view::npos; }

void HostFilterResolver::lookup(const std::string& host, std::function<void(std::optional<std::string>)> done) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    // Posted rather than called, so `done` does not run before `lookup` returns, just as with a
    // real look-up.
    boost::asio::post(io_, [done = std::move(done), text = literal.to_string()] { done(text); });
    return;
  }
  if (!hostNameResolvable(host)) {
    boost::asio::post(io_, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  // Created at the first real look-up and then reused; the handler's `keep` copy holds it until
  // the answer arrives.
  if (!resolver_) resolver_ = std::make_shared<boost::asio::ip::tcp::resolver>(io_);
  resolver_->async_resolve(
      host, "",
      [done = std::move(done), keep = resolver_](const boost::system::error_code& err,
                                                 const boost::asio::ip::tcp::resolver::results_type& results) {
        if (err || results.empty()) {
          done(std::nullopt);
          return;
        }
        // The filter networks are IPv4, so an IPv6 address is given only when no IPv4 one exists.
        for (const auto& r : results)
          if (r.endpoint().address().is_v4()) {
            done(r.endpoint().address().to_string());
            return;
          }
        done(results.begin()->endpoint().address().to_string());
      });
}

}  // namespace qv
