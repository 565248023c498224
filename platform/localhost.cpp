#include "platform/localhost.hpp"

#include <algorithm>
#include <cctype>

namespace tellune::platform {

namespace {

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(
      a, b, [](unsigned char x, unsigned char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

bool is_localhost_name(std::string_view host) {
  if (host.ends_with('.')) {
    host.remove_suffix(1);
  }
  constexpr std::string_view kName = "localhost";
  if (host.size() < kName.size() ||
      !equals_ignoring_case(host.substr(host.size() - kName.size()), kName)) {
    return false;
  }
  return host.size() == kName.size() || host[host.size() - kName.size() - 1] == '.';
}

std::vector<boost::asio::ip::address> localhost_addresses() {
  return {boost::asio::ip::address_v4::loopback(), boost::asio::ip::address_v6::loopback()};
}

}  // namespace tellune::platform
