#pragma once

// The check every request header passes before it reaches a peer, shared by the HTTP and the
// websocket clients: a name is an HTTP token, and a value holds no CR, LF or NUL, the bytes that
// would let a caller's text end the header early and smuggle another header or request in.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tellune::platform {

// One request or answer header as the clients pass them around.
struct Header {
  std::string name;
  std::string value;

  friend bool operator==(const Header&, const Header&) = default;
};

// Nothing when `name: value` can be sent as one header line; otherwise an error naming the header.
Result<void> check_header(std::string_view name, std::string_view value);

// True when `text` is a non-empty HTTP token (the form of header names and of methods).
bool is_http_token(std::string_view text);

}  // namespace tellune::platform
