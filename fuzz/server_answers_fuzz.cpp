// Reads arbitrary bytes as the server's HTTP answers: the token pair of a pairing or a refresh
// (and the identity its access token claims), and the published endpoints. An answer that reads
// gives either its identity or checked addresses, or one of the readers' sentences.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json/codec.hpp"
#include "shell_core/claims.hpp"
#include "shell_core/endpoints.hpp"
#include "src/app/session_store.hpp"

namespace {

namespace shell_core = tellune::shell_core;

void read_token_pair(std::string_view input) {
  const tellune::Result<tellune::app::TokenPair> pair =
      tellune::json::read<tellune::app::TokenPair>(input);
  if (!pair)
    return;
  const auto identity = shell_core::identity_and_fingerprint(
      "https://a.example", pair->access_token, pair->refresh_token);
  if (identity && (identity->identity.user_id.is_nil() || identity->identity.device_id.is_nil())) {
    std::fprintf(stderr, "an identity with a nil UUID was accepted\n");
    std::abort();
  }
  if (!identity && identity.error().message != shell_core::kNoIdentity) {
    std::fprintf(stderr, "a token failure named its step: %s\n", identity.error().message.c_str());
    std::abort();
  }
}

void read_endpoints(std::string_view input) {
  const auto answer = tellune::json::read<shell_core::EndpointsAnswer>(input);
  if (!answer)
    return;
  const tellune::Result<shell_core::ServerEndpoints> endpoints =
      shell_core::check_server_endpoints(*answer);
  if (!endpoints)
    return;
  const tellune::url::Url socket = shell_core::device_socket_url(*endpoints);
  if (socket.scheme() != "wss" && socket.scheme() != "ws") {
    std::fprintf(stderr, "the device socket is not a websocket address: %s\n",
                 std::string(socket.href()).c_str());
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_token_pair(input);
  read_endpoints(input);
  (void)shell_core::read_claims(input);
  return 0;
}
