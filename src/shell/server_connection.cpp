#include "src/shell/server_connection.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "base/async/runtime.hpp"
#include "platform/reachability.hpp"
#include "shell_core/server_address.hpp"
#include "src/app/app_services.hpp"
#include "src/app/blocking_job.hpp"
#include "src/shell/server_switch.hpp"

namespace tellune::shell {
namespace {

constexpr std::string_view kInvitations = "invitations";
constexpr std::array<std::string_view, 4> kLanguagePrefixes = {"en", "pl", "de", "tr"};
constexpr std::size_t kMaxTokenLength = 512;

std::string_view trim_slashes(std::string_view path) {
  while (!path.empty() && path.front() == '/')
    path.remove_prefix(1);
  while (!path.empty() && path.back() == '/')
    path.remove_suffix(1);
  return path;
}

// Empty segments stay, so a doubled slash is noticed.
std::vector<std::string_view> segments_of(std::string_view path) {
  std::vector<std::string_view> segments;
  while (true) {
    const std::size_t slash = path.find('/');
    segments.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos)
      return segments;
    path.remove_prefix(slash + 1);
  }
}

bool is_token_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

bool is_token(std::string_view token) {
  return token != "pending" && !token.empty() && token.size() <= kMaxTokenLength &&
         std::ranges::all_of(token, is_token_character);
}

// The token of an invitation path, none for a path that names no invitation, or the refusal.
Result<std::optional<std::string_view>> invitation_token(
    const std::vector<std::string_view>& segments) {
  if (segments.size() == 2 && segments[0] == kInvitations)
    return segments[1];
  if (segments.size() == 3 && segments[1] == kInvitations &&
      std::ranges::find(kLanguagePrefixes, segments[0]) != kLanguagePrefixes.end())
    return segments[2];
  if (std::ranges::find(segments, kInvitations) != segments.end())
    return fail(kNotAnInvitation);
  return std::optional<std::string_view>();
}

}  // namespace

Result<ServerInput> check_server_address_input(std::string_view text) {
  auto address = shell_core::normalize_typed_server_address(text);
  if (!address) {
    // The normaliser refuses credentials too; they get their own text.
    if (address.error().message == shell_core::kCredentialsRefused)
      return fail(std::string(shell_core::kCredentialsRefused));
    return fail(kNotAServerAddress);
  }
  if (!address->username().empty() || !address->password().empty())
    return fail(std::string(shell_core::kCredentialsRefused));

  const std::string path = address->pathname();
  auto token = invitation_token(segments_of(trim_slashes(path)));
  if (!token)
    return fail(token.error());
  if (!*token)
    return ServerInput{std::move(*address), std::nullopt};
  // A literal "?" or "#" in the serialisation can only start a query or a fragment: the parser
  // escapes them everywhere else.
  const bool query_or_fragment = address->href().find_first_of("?#") != std::string::npos;
  if (!is_token(**token) || query_or_fragment)
    return fail(kNotAnInvitation);

  std::string invitation(std::string_view(path).substr(path.find_first_not_of('/')));
  address->set_pathname("/");
  return ServerInput{std::move(*address), std::move(invitation)};
}

boost::asio::awaitable<Result<void>> connect(framework::App app, framework::Window window,
                                             std::string url) {
  auto input = check_server_address_input(url);
  if (!input)
    co_return fail(input.error());
  // Named before the wait: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto probe = [server = input->server] { return platform::probe_server_reachable(server); };
  if (Result<void> reachable = co_await app::run_blocking_job(app, std::move(probe)); !reachable)
    co_return reachable;
  co_return co_await leave_server(app, window, input->server, input->invitation_path,
                                  settings::Deployment::kServer);
}

}  // namespace tellune::shell
