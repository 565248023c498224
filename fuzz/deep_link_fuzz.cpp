// Reads arbitrary bytes as the arguments a start or a second start brings (one a line): the
// links of the application's scheme among them, each checked as the sign-in callback of a
// pending sign-in. An accepted callback takes the pending secret, so the same link is refused
// after it.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "framework/plugins/deep_link.hpp"
#include "shell_core/sign_in.hpp"

namespace {

std::vector<std::string> lines_of(std::string_view input) {
  std::vector<std::string> lines;
  while (!input.empty()) {
    const std::size_t end = input.find('\n');
    lines.emplace_back(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace sign_in = tellune::shell_core;
  static const std::optional<tellune::url::Url> server =
      *tellune::url::Url::parse("https://morvik.example:8443/team/");
  const std::string secret(96, 'a');
  for (const std::string& link : tellune::framework::deep_links_in(
           lines_of(std::string_view(reinterpret_cast<const char*>(data), size)))) {
    (void)sign_in::check_provider_page_url(link);
    if (const auto url = tellune::url::Url::parse(link))
      (void)sign_in::is_provider_login_url(server, *url);
    sign_in::PendingSignIn pending(secret);
    const std::optional<sign_in::AcceptedCallback> accepted =
        sign_in::accept_auth_callback(pending, server, link);
    if (accepted && (accepted->secret != secret ||
                     sign_in::accept_auth_callback(pending, server, link).has_value())) {
      std::fprintf(stderr, "a callback did not take the pending secret: %s\n", link.c_str());
      std::abort();
    }
  }
  return 0;
}
