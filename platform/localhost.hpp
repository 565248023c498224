#pragma once

// The `localhost` names of RFC 6761: `localhost` itself and every name ending in `.localhost`
// belong to this computer. Both network clients answer such names from here and never ask DNS,
// so a plain-http address on this computer cannot be sent elsewhere by a resolver.

#include <boost/asio/ip/address.hpp>
#include <string_view>
#include <vector>

namespace tellune::platform {

// True for `localhost` and for any name ending in `.localhost`, in any letter case, with or
// without the trailing dot of a fully qualified name.
bool is_localhost_name(std::string_view host);

// The only addresses a `localhost` name reaches, in the order they are tried: 127.0.0.1, ::1.
std::vector<boost::asio::ip::address> localhost_addresses();

}  // namespace tellune::platform
