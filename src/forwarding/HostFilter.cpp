#include "forwarding/HostFilter.hpp"

#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "config/HostPatterns.hpp"

namespace qv {

bool hostFilterActive(const QvGlobal& g) { return !g.hostDisallowedSubnets.empty() || !g.hostAllowedSubnets.empty(); }

bool hostPassesFilter(const QvGlobal& g, std::string_view host, const std::optional<std::string>& address) {
  if (!address) return true;
  // Only a dotted IPv4 address can be inside one of the (IPv4) networks.
  auto inSubnets = [&](const std::vector<Ipv4Subnet>& subnets) {
    return QvUtils::testAgainstSubnetsArray(*address, subnets);
  };
  if (!g.hostAllowedSubnets.empty() || !g.hostAllowedRegexes.empty())
    return inSubnets(g.hostAllowedSubnets) || QvUtils::testAgainstRegexArray(host, g.hostAllowedRegexes);
  if (!g.hostDisallowedSubnets.empty() || !g.hostDisallowedRegexes.empty())
    return !(inSubnets(g.hostDisallowedSubnets) || QvUtils::testAgainstRegexArray(host, g.hostDisallowedRegexes));
  return true;
}

bool hostNameResolvable(std::string_view host) { return !host.empty() && host.find('\0') == std::string_view::npos; }

void HostFilterResolver::lookup(const std::string& host, std::function<void(std::optional<std::string>)> done) {
  boost::system::error_code ec;
  auto literal = boost::asio::ip::make_address(host, ec);
  if (!ec) {
    boost::asio::post(io_, [done = std::move(done), text = literal.to_string()] { done(text); });
    return;
  }
  if (!hostNameResolvable(host)) {
    boost::asio::post(io_, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  if (!resolver_) resolver_ = std::make_shared<boost::asio::ip::tcp::resolver>(io_);
  resolver_->async_resolve(
      host, "",
      [done = std::move(done), keep = resolver_](const boost::system::error_code& err,
                                                 const boost::asio::ip::tcp::resolver::results_type& results) {
        if (err || results.empty()) {
          done(std::nullopt);
          return;
        }
        for (const auto& r : results)
          if (r.endpoint().address().is_v4()) {
            done(r.endpoint().address().to_string());
            return;
          }
        done(results.begin()->endpoint().address().to_string());
      });
}

}  // namespace qv
