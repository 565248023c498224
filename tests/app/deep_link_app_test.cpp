// Deep links reaching the real program on a private display, as the desktop hands them over:
// as an argument of the first start, from a second copy, and through `xdg-open` once the
// scheme handler entry is installed. The console pages are fake-morvik's; the system browser
// is a fake xdg-open on the program's PATH that writes down each address it is given.

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "framework/plugins/deep_link.hpp"
#include "platform/process.hpp"
#include "shell_core/sign_in.hpp"
#include "tests/support/app_process.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// The dashboard starts one provider sign-in; the callback page claims its secret twice.
constexpr char kSignInPages[] = R"js(
if (location.pathname === '/dashboard' && !sessionStorage.getItem('signed')) {
  sessionStorage.setItem('signed', '1');
  location.href = '/api/v1/oauth/example/login?client=web';
}
if (location.pathname === '/auth/callback') {
  const code = new URLSearchParams(location.search).get('code');
  window.fakeMorvik.invoke('oauth_verifier', {code})
      .then(() => window.fakeMorvik.invoke('oauth_verifier', {code}));
}
)js";

class DeepLinkAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(bin_);
    std::ofstream(bin_ / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_file().string() << "'\n";
    std::filesystem::permissions(bin_ / "xdg-open", std::filesystem::perms::owner_all);
    std::filesystem::create_directories(desk_.config_dir());
    std::ofstream(desk_.settings_file())
        << json::serialize(json::object{{"server_url", server_.url()}, {"deployment", "server"}});
  }

  std::map<std::string, std::string> env() const {
    return {{"PATH", bin_.string() + ":/usr/bin:/bin"}};
  }
  std::filesystem::path opened_file() const { return desk_.home() / "opened.txt"; }

  std::string first_opened() const {
    std::string line;
    wait_until(
        [&] {
          std::ifstream in(opened_file());
          return static_cast<bool>(std::getline(in, line));
        },
        kAppStart);
    return line;
  }

  // A second copy handing `link` over: it ends at once, with 0.
  void hand_over(const std::string& link) {
    AppProcess second(desk_, {link}, env());
    const auto ended = second.wait_exit(kAppStart);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
  }

  AppDesk desk_;
  TempDir server_dir_;
  FakeMorvik server_{server_dir_.path()};
  std::filesystem::path bin_ = desk_.home() / "bin";
};

TEST_F(DeepLinkAppTest, ABrowserSignInIsFinishedByTheCallbackFromASecondCopy) {
  server_.set_page_script(kSignInPages);
  AppProcess app(desk_, {}, env());

  const std::string opened = first_opened();
  ASSERT_TRUE(opened.starts_with(server_.url() + "api/v1/oauth/example/login?client=desktop&"))
      << opened;
  const std::string nonce = opened.substr(opened.find("desktop_nonce=") + 14);
  ASSERT_EQ(nonce.size(), 43u);
  // The console stayed on its page: the provider's page never loaded inside it.
  EXPECT_TRUE(server_.journal({{"path", "/api/v1/oauth/example/login"}}).empty());

  hand_over("morvik://auth/callback?code=c-1&desktop_nonce=" + nonce);
  const auto claims = server_.wait_reports({{"report.command", "oauth_verifier"}}, 2, kAppStart);
  ASSERT_EQ(claims.size(), 2u);
  const json::object& first = claims[0];
  ASSERT_TRUE(first.at("ok").as_bool()) << json::serialize(first);
  EXPECT_EQ(first.at("page").as_string(), "/auth/callback");
  EXPECT_EQ(shell_core::sign_in_proof(std::string(first.at("value").as_string())), nonce);
  const json::object& second = claims[1];
  EXPECT_FALSE(second.at("ok").as_bool());
  EXPECT_EQ(second.at("error").as_string(), "No app sign-in is waiting for that code.");
  EXPECT_TRUE(app.running());
}

TEST_F(DeepLinkAppTest, WidgetLinksOpenTheirPagesAtStartAndThroughXdgOpen) {
  AppProcess app(desk_, {"morvik://widget/inbox"}, env());
  server_.wait_reports({{"report.page", "/inbox"}, {"report.loaded", "true"}}, 1, kAppStart);

  // The desktop's own opener starts a copy through the installed entry, which hands it over.
  EnvOverride own_desktop;
  own_desktop.set("HOME", desk_.home().string());
  own_desktop.set("XDG_DATA_HOME", (desk_.home() / "data").string());
  own_desktop.set("XDG_CONFIG_HOME", (desk_.home() / "config").string());
  const auto entry = framework::install_scheme_handler(app_program(), {});
  ASSERT_TRUE(entry) << entry.error().message;
  platform::Command open;
  open.program = "/usr/bin/xdg-open";
  open.args = {"morvik://widget/activity"};
  open.env = desk_.environment(env());
  auto opener = platform::start_child(std::move(open));
  ASSERT_TRUE(opener) << opener.error().message;
  server_.wait_reports({{"report.page", "/runs"}, {"report.loaded", "true"}}, 1, kAppStart);
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace tellune::testing
