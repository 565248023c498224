#pragma once

// The rules every server address passes before it is saved or opened: a loosely typed
// address becomes an absolute http(s) URL, plain http is refused unless the server runs on
// this computer, and an organisation's managed address decides which server may be used.
// Pure functions: no I/O, no state.

#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "base/url/url.hpp"

namespace tellune::shell_core {

// The organisation's server setting.
struct ManagedConfig {
  std::optional<url::Url> server;  // none when the configuration names no address
  bool locked = false;             // only ever true together with a server
  // Stored unchanged and never read here; the managed-configuration reader leaves it unset.
  std::optional<bool> flag;
};

// The text every normaliser refuses an address with credentials with: a password must never
// be saved, shown in a notice or sent in requests.
inline constexpr std::string_view kCredentialsRefused =
    "A server address cannot contain credentials.";

// Trims the text (Unicode white space), puts "https://" in front when it holds no "://", and
// checks it: an http or https URL with a host and without credentials; http only for this
// computer (or, when `allow_local_network`, a private IPv4 address). The messages quote the
// trimmed text.
Result<url::Url> normalize_server_address(std::string_view input, bool allow_local_network);

// `normalize_server_address` without the local network: for "--server" and typed addresses.
Result<url::Url> normalize_typed_server_address(std::string_view input);

// A managed address: no text or a blank one gives no server (and no lock).
Result<ManagedConfig> normalize_managed_server_address(std::optional<std::string_view> text,
                                                       bool locked, std::optional<bool> flag,
                                                       bool allow_local_network);

// "localhost", "*.localhost", 127.0.0.0/8 and ::1, with any brackets around the host.
bool is_loopback_host(std::string_view host);

// 10.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16 and 169.254.0.0/16.
bool is_private_ipv4_host(std::string_view host);

// Whether "://" occurs anywhere in the text.
bool has_scheme_separator(std::string_view text);

// The saved server wins unless the managed one is locked (or nothing is saved).
std::optional<url::Url> choose_server(const ManagedConfig& managed,
                                      const std::optional<url::Url>& saved);

// Whether `url` may be used under the managed configuration: any URL when not locked, else
// only one with the managed server's origin.
bool same_server(const ManagedConfig& managed, const url::Url& url);

}  // namespace tellune::shell_core
