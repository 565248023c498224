// Browser sign-in: secret and proof, the provider page rules and the callback hand-over.

#include "shell_core/sign_in.hpp"

#include <gtest/gtest.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <stdexcept>
#include <string>

#include "tests/support/node_url.hpp"

namespace tellune::shell_core {
namespace {

using testing::parsed_url;

bool is_url_safe(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// SHA-256 and base64url from node's crypto module, independent of ours.
std::string node_proof(const std::string& secret) {
  const std::string command =
      "node -e \"process.stdout.write(require('crypto').createHash("
      "'sha256').update(process.argv[1]).digest('base64url'))\" " +
      secret;
  std::string out;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 256> chunk;
    while (const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), pipe))
      out.append(chunk.data(), read);
    pclose(pipe);
  }
  return out;
}

TEST(SignIn, SecretIsThreeVersionFourUuids) {
  const std::string secret = *new_sign_in_secret();
  ASSERT_EQ(secret.size(), 96u);
  for (char c : secret)
    EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << secret;
  for (std::size_t uuid = 0; uuid < 3; ++uuid) {
    EXPECT_EQ(secret[uuid * 32 + 12], '4') << secret;
    EXPECT_NE(std::string("89ab").find(secret[uuid * 32 + 16]), std::string::npos) << secret;
  }
  EXPECT_NE(*new_sign_in_secret(), secret);
}

TEST(SignIn, ProofIsTheS256Challenge) {
  // The example of RFC 7636, appendix B.
  EXPECT_EQ(sign_in_proof("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
            "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
  for (int i = 0; i < 3; ++i) {
    const std::string secret = *new_sign_in_secret();
    const std::string proof = sign_in_proof(secret);
    EXPECT_EQ(proof.size(), 43u);
    for (char c : proof)
      EXPECT_TRUE(is_url_safe(c)) << proof;
    EXPECT_EQ(proof, node_proof(secret)) << secret;
  }
}

TEST(SignIn, SignInUrlReplacesTheApplicationsQueryPairs) {
  const std::string secret(96, 'a');
  const std::string proof = sign_in_proof(secret);
  EXPECT_EQ(sign_in_url(parsed_url("https://idp.example/login?client=web&desktop_nonce=old&x=1#f"),
                        secret)
                .href(),
            "https://idp.example/login?x=1&client=desktop&desktop_nonce=" + proof + "#f");
  EXPECT_EQ(sign_in_url(parsed_url("https://idp.example/login"), secret).search(),
            "?client=desktop&desktop_nonce=" + proof);
  EXPECT_EQ(
      sign_in_url(parsed_url("https://idp.example/?a+b=%C3%A9&&Client=1&client"), secret).search(),
      "?a+b=%C3%A9&Client=1&client=desktop&desktop_nonce=" + proof);
}

TEST(SignIn, ProviderPageRules) {
  struct Row {
    const char* text;
    const char* message;  // nullptr when accepted
  };
  const char* kProvider = "Only a provider's https sign-in page opens in your browser.";
  const Row rows[] = {
      {"https://idp.example/login", nullptr},
      {"http://localhost:3000/api/v1/oauth/x/login", nullptr},
      {"http://[::1]/x", nullptr},
      {"http://a.example/login", kProvider},
      {"https://user:pw@idp.example/login", kProvider},
      {"https://user@idp.example/login", kProvider},
      {"http://u:p@localhost/", kProvider},
      {"ftp://idp.example/", kProvider},
      {"morvik://auth/callback", kProvider},
      {"not a url", "That is not a web address."},
  };
  for (const Row& row : rows) {
    const Result<url::Url> url = check_provider_page_url(row.text);
    if (row.message)
      EXPECT_EQ(url.error().message, row.message) << row.text;
    else
      EXPECT_TRUE(url.has_value()) << row.text;
  }
}

TEST(SignIn, ProviderLoginUrlOfTheSavedServer) {
  const std::optional<url::Url> server = parsed_url("https://a.example/dashboard");
  const std::pair<const char*, bool> rows[] = {
      {"https://a.example/api/v1/oauth/example/login", true},
      {"https://a.example:443/api/v1/oauth/login", true},
      {"https://a.example/api/v1/oauth/example/login?x=1", true},
      {"https://a.example:8443/api/v1/oauth/example/login", false},
      {"http://a.example/api/v1/oauth/example/login", false},
      {"https://a.example/api/v1/oauth/example/login/", false},
      {"https://a.example/api/v1/oauth/", false},
      {"https://a.example/api/v2/oauth/x/login", false},
  };
  for (const auto& [text, expected] : rows)
    EXPECT_EQ(is_provider_login_url(server, parsed_url(text)), expected) << text;
  EXPECT_FALSE(
      is_provider_login_url(std::nullopt, parsed_url("https://a.example/api/v1/oauth/x/login")));
}

class SignInCallback : public ::testing::Test {
 protected:
  void SetUp() override { **pending_.lock() = secret_; }
  std::string link(std::string_view nonce, std::string_view rest = "&code=abc") const {
    return "morvik://auth/callback?desktop_nonce=" + std::string(nonce) + std::string(rest);
  }

  PendingSignIn pending_;
  const std::string secret_ = *new_sign_in_secret();
  const std::string proof_ = sign_in_proof(secret_);
  const std::optional<url::Url> server_ = parsed_url("https://a.example/app?x=1#frag");
};

TEST_F(SignInCallback, AcceptsOnceAndBuildsTheConsoleUrl) {
  const std::optional<AcceptedCallback> accepted =
      accept_auth_callback(pending_, server_, link(proof_, "&code=a+b%26c&code=second"));
  ASSERT_TRUE(accepted.has_value());
  EXPECT_EQ(accepted->console_url.href(), "https://a.example/auth/callback?code=a+b%26c#frag");
  EXPECT_EQ(accepted->secret, secret_);
  EXPECT_FALSE(pending_.lock().value()->has_value());
  EXPECT_FALSE(accept_auth_callback(pending_, server_, link(proof_)).has_value());
}

TEST_F(SignInCallback, RefusedLinksLeaveTheSecretPending) {
  std::string wrong = proof_;
  wrong[10] = wrong[10] == 'A' ? 'B' : 'A';
  const std::string refused[] = {
      link(wrong),
      link(proof_.substr(0, 42)),
      link(proof_, "&code="),
      link(proof_, ""),
      "morvik://AUTH/callback?desktop_nonce=" + proof_ + "&code=abc",
      "morvik://auth/callback/?desktop_nonce=" + proof_ + "&code=abc",
      "https://auth/callback?desktop_nonce=" + proof_ + "&code=abc",
      "morvik://auth/callback?code=abc",
      "not a link",
  };
  for (const std::string& text : refused)
    EXPECT_FALSE(accept_auth_callback(pending_, server_, text).has_value()) << text;
  EXPECT_FALSE(accept_auth_callback(pending_, std::nullopt, link(proof_)).has_value());
  EXPECT_EQ(pending_.lock().value()->value_or(""), secret_);
  EXPECT_TRUE(accept_auth_callback(pending_, server_, link(proof_)).has_value());
}

TEST_F(SignInCallback, NothingPendingOrAPoisonedLockAcceptsNothing) {
  PendingSignIn empty;
  EXPECT_FALSE(accept_auth_callback(empty, server_, link(proof_)).has_value());
  try {
    auto guard = pending_.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(accept_auth_callback(pending_, server_, link(proof_)).has_value());
}

TEST(SignInProofState, TakesTheSecretOnceForTheRightCode) {
  SignInProof proof;
  EXPECT_EQ(store_sign_in_proof(proof, parsed_url("https://a.example/auth/callback"), "s")
                .error()
                .message,
            "Missing sign-in code");
  ASSERT_TRUE(
      store_sign_in_proof(proof, parsed_url("https://a.example/auth/callback?code=c1"), "secret"));
  const std::string waiting = "No app sign-in is waiting for that code.";
  EXPECT_EQ(take_sign_in_proof(proof, "c2").error().message, waiting);
  EXPECT_EQ(take_sign_in_proof(proof, "c").error().message, waiting);
  EXPECT_EQ(take_sign_in_proof(proof, "c1").value_or(""), "secret");
  EXPECT_EQ(take_sign_in_proof(proof, "c1").error().message, waiting);

  ASSERT_TRUE(
      store_sign_in_proof(proof, parsed_url("https://a.example/auth/callback?code=c3"), "x"));
  ASSERT_TRUE(clear_sign_in_proof(proof));
  EXPECT_EQ(take_sign_in_proof(proof, "c3").error().message, waiting);

  try {
    auto guard = proof.lock();
    throw std::runtime_error("failed inside");
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "poisoned lock: another task failed inside";
  EXPECT_EQ(take_sign_in_proof(proof, "c3").error().message, poisoned);
  EXPECT_EQ(clear_sign_in_proof(proof).error().message, poisoned);
  EXPECT_EQ(
      store_sign_in_proof(proof, parsed_url("https://a/auth/callback?code=c"), "s").error().message,
      poisoned);
}

TEST(SignIn, AddressesMatchNode) {
  const std::vector<std::string> inputs = {
      "https://idp.example/login?client=web&desktop_nonce=old&x=1#f",
      "https://idp.example/?a+b=%C3%A9&&Client=1&client",
      "morvik://auth/callback?desktop_nonce=x&code=abc",
      "morvik://AUTH/callback/?code=abc",
      "https://a.example:443/api/v1/oauth/login",
      "http://localhost:3000/api/v1/oauth/x/login",
      "https://user:pw@idp.example/login",
      "not a url"};
  testing::expect_parsed_as_node(inputs);
}

}  // namespace
}  // namespace tellune::shell_core
