// Moving the application between two servers, the browser sign-in and deep links, on the real
// assembly and setup (headless backend) against two fake-morvik servers. The system browser is
// a fake xdg-open on PATH that writes down each address it is given.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json.hpp>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/uuid.hpp"
#include "framework/app_pages.hpp"
#include "shell_core/sign_in.hpp"
#include "src/agents/agent_session.hpp"
#include "src/agents/coding_runtime.hpp"
#include "src/app/app_services.hpp"
#include "src/app/managed_config.hpp"
#include "src/app/navigation.hpp"
#include "src/app/start_page.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/browsers/local_browser.hpp"
#include "src/screen/computer_access.hpp"
#include "src/shell/companion_refresh.hpp"
#include "src/shell/console_commands.hpp"
#include "src/shell/deep_links.hpp"
#include "src/shell/server_connection.hpp"
#include "tellune/build_config.hpp"
#include "tests/shell/started_shell.hpp"
#include "tests/support/agent_sessions.hpp"
#include "tests/support/agent_tools.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/fake_devtools.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/session_bus.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::shell {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

constexpr framework::Monitor kMonitor{{0, 0}, {1920, 1080}, 1.0};

TEST(CheckServerAddressInput, PlainAddressesInvitationsAndRefusals) {
  const std::string token512(512, 'a');
  struct Case {
    std::string input;
    std::string server;  // empty when refused
    std::optional<std::string> invitation;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"morvik.example", "https://morvik.example/", std::nullopt, ""},
      {"https://morvik.example/dashboard", "https://morvik.example/dashboard", std::nullopt, ""},
      {"https://m.example/invitations/Ab-9_z", "https://m.example/", "invitations/Ab-9_z", ""},
      {"https://m.example/en/invitations/tok", "https://m.example/", "en/invitations/tok", ""},
      {"https://m.example/tr/invitations/tok/", "https://m.example/", "tr/invitations/tok/", ""},
      {"https://m.example//invitations/tok", "https://m.example/", "invitations/tok", ""},
      {"https://m.example/invitations/" + token512, "https://m.example/", "invitations/" + token512,
       ""},
      {"https://m.example/vi/invitations/tok", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/invitations/" + token512 + "a", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/invitations/pending", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/invitations/to.k", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/invitations/tok?x=1", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/invitations/tok?", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/invitations/tok#top", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/team/invitations", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/invitations//tok", "", std::nullopt, kNotAnInvitation},
      {"https://m.example/a/invitations/tok", "", std::nullopt, kNotAnInvitation},
      {"", "", std::nullopt, kNotAServerAddress},
      {"ftp://m.example/", "", std::nullopt, kNotAServerAddress},
      {"http://192.168.1.5/", "", std::nullopt, kNotAServerAddress},
      {"http://m.example/", "", std::nullopt, kNotAServerAddress},
      {"https://ana:secret@m.example/", "", std::nullopt,
       std::string(shell_core::kCredentialsRefused)},
  };
  for (const Case& c : cases) {
    const Result<ServerInput> checked = check_server_address_input(c.input);
    if (c.server.empty()) {
      ASSERT_FALSE(checked) << c.input;
      EXPECT_EQ(checked.error().message, c.error) << c.input;
      continue;
    }
    ASSERT_TRUE(checked) << c.input << ": " << checked.error().message;
    EXPECT_EQ(checked->server.href(), c.server) << c.input;
    EXPECT_EQ(checked->invitation_path, c.invitation) << c.input;
  }
}

class ServerSwitchTest : public StartedShell {
 protected:
  void SetUp() override {
    StartedShell::SetUp();
    // The system browser: each address on a line of its own.
    const std::filesystem::path bin = home_ / "bin";
    std::filesystem::create_directories(bin);
    const std::filesystem::path opener = bin / "xdg-open";
    std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_path().string()
                          << "'\n";
    std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
    env_.set("PATH", bin.string() + ":/usr/bin:/bin");
  }

  std::filesystem::path opened_path() const { return home_ / "opened.txt"; }
  std::filesystem::path marker() const {
    return home_ / "data/com.brisca.tellune/runtime-setup-pending";
  }

  // Runs an agent-side action to its end, pumping the main loop meanwhile: its consent dialog
  // is answered there.
  Result<json::value> run_pumping(boost::asio::awaitable<Result<json::value>> action) {
    auto running =
        boost::asio::co_spawn(runtime_->executor(), std::move(action), boost::asio::use_future);
    if (!testing::wait_until(
            [&] {
              backend_->pump();
              return running.wait_for(0s) == std::future_status::ready;
            },
            20s))
      return fail("The action did not end in time.");
    return running.get();
  }

  // The addresses the system browser got, waiting for `count` of them.
  std::vector<std::string> opened(std::size_t count) const {
    std::vector<std::string> lines;
    testing::wait_until(
        [&] {
          lines.clear();
          std::ifstream in(opened_path());
          for (std::string line; std::getline(in, line);)
            lines.push_back(line);
          return lines.size() >= count;
        },
        10s);
    return lines;
  }

  void start_on(const testing::FakeMorvik& server, json::object extra = {}) {
    json::object settings = {{"server_url", server.url()}, {"deployment", "server"}};
    for (auto& [key, value] : extra)
      settings[key] = value;
    write_settings(settings);
    start({}, kMonitor);
  }

  // From the start page, where the person types the address.
  Result<json::value> connect_to(const std::string& url) {
    if (main_url() != start_page()) {
      EXPECT_TRUE(backend_->load("main", start_page()));
    }
    return backend_->invoke("main", "connect", json::object{{"url", url}}, 20s);
  }

  std::string oauth_verifier_reply(const std::string& code) {
    const Result<json::value> reply =
        backend_->invoke("main", "oauth_verifier", json::object{{"code", code}});
    return reply ? std::string(reply->as_string()) : reply.error().message;
  }

  static std::string start_page() { return framework::app_page_url("index.html"); }

  std::string main_url() const { return backend_->webview("main")->url; }

  // The paths the loaded console page was sent to inside itself since `after`.
  std::vector<std::string> page_navigations(std::size_t after) const {
    std::vector<std::string> out;
    const auto evals = backend_->evals();
    for (std::size_t i = after; i < evals.size(); ++i) {
      if (evals[i].label == "main" && evals[i].script.starts_with("window.__morvikNavigate"))
        out.push_back(evals[i].script);
    }
    return out;
  }

  // The nonce of the sign-in address the browser was given.
  static std::string nonce_of(const std::string& address) {
    const std::string key = "desktop_nonce=";
    const std::size_t at = address.find(key);
    return at == std::string::npos ? std::string() : address.substr(at + key.size());
  }

  // One whole-computer consent for the server the application is on.
  void remember_computer_consent() {
    const std::filesystem::path file = screen::computer_access_path(*app_).value();
    const screen::Consent consent{.id = std::string(Uuid::new_v4()->to_string()),
                                  .root = home_.path().string(),
                                  .origin = screen::current_grant_origin(*app_).value(),
                                  .conversation_id = std::nullopt,
                                  .agent_id = "agent-1",
                                  .agent_name = "Agent"};
    ASSERT_TRUE(screen::save_computer_grants(file, {consent}));
  }
  std::size_t computer_consents() const {
    return screen::list_computer_grants(*app_).value().size();
  }

  // What the old server's agents hold in the settings: a folder grant, a remembered coding
  // session and a coding consent, given under `revision`.
  static json::object agents_access(const std::string& revision) {
    return {
        {"connection_revision", revision},
        {"local_grants", json::array{json::object{{"path", "/srv/work"}, {"mode", "read_only"}}}},
        {"coding_sessions", json::array{json::object{{"key", json::object{{"scope", "c1"},
                                                                          {"root", "/srv/work"},
                                                                          {"connection", revision},
                                                                          {"agent", "codex"}}},
                                                     {"session_id", "s-1"}}}},
        {"coding_consents", json::array{json::object{{"root", "/srv/work"},
                                                     {"connection", revision},
                                                     {"agent", "codex"},
                                                     {"adapter", "codex-acp"}}}},
    };
  }

  testing::TempDir dir_a_;
  testing::TempDir dir_b_;
  testing::FakeMorvik server_a_{dir_a_.path()};
  testing::FakeMorvik server_b_{dir_b_.path()};
};

TEST_F(ServerSwitchTest, RefusedAddressesLeaveTheOldServerInUse) {
  start_on(server_a_);
  const json::object before = saved();
  const std::string closed = testing::closed_loopback_url();
  struct Case {
    std::string url;
    std::string error;  // empty: the probe's own text, which names the address
  };
  const std::vector<Case> cases = {
      {"  ", kNotAServerAddress},
      {"http://10.0.0.7:3000", kNotAServerAddress},
      {"https://a:b@morvik.example", std::string(shell_core::kCredentialsRefused)},
      {server_b_.url() + "de/invitations/pending", kNotAnInvitation},
      {closed, ""},
  };
  for (const Case& c : cases) {
    const Result<json::value> reply = connect_to(c.url);
    ASSERT_FALSE(reply) << c.url;
    if (c.error.empty())
      EXPECT_NE(reply.error().message.find(closed), std::string::npos) << reply.error().message;
    else
      EXPECT_EQ(reply.error().message, c.error) << c.url;
  }
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(main_url(), start_page());
}

TEST_F(ServerSwitchTest, ASwitchTakesBackTheOldServersAccessAndMovesEveryWindow) {
  start_on(server_a_, {{"connection_revision", "revision-of-a"}, {"onboarding_language", "pl"}});
  home_.write("data/com.brisca.tellune/runtime-setup-pending", "");
  ASSERT_TRUE(app::settings_of(*app_).add_local_grant((home_ / "work").string(),
                                                      settings::Grant::Mode::kReadOnly));
  ASSERT_TRUE(app::settings_of(*app_).add_local_service(
      {"svc", "Model", settings::Service::Kind::kModel, "http://127.0.0.1:11434", std::nullopt}));
  // A browser sign-in half way: one pending, one accepted and not yet claimed.
  **app::pending_sign_in_of(*app_).lock() = std::string(96, 'a');
  ASSERT_TRUE(shell_core::store_sign_in_proof(
      app::sign_in_proof_of(*app_), *url::Url::parse(server_a_.url() + "auth/callback?code=c1"),
      "s1"));

  // Start-up gave the server its companion windows; extra quick-ask panels come and go.
  ASSERT_TRUE(backend_->window("blobby"));
  ASSERT_TRUE(backend_->window("quick-ask"));
  EXPECT_FALSE(backend_->window("quick-ask")->visible);
  ASSERT_TRUE(app_->window("quick-ask")->show());
  const std::string extra = "quick-ask-" + Uuid::new_v4()->to_string();
  const std::string look_alike = "quick-ask-later";
  for (const std::string& label : {extra, look_alike}) {
    framework::WindowOptions options;
    options.webview.label = label;
    options.webview.url = server_a_.url() + "desktop/quick-ask";
    ASSERT_TRUE(app_->create_window(std::move(options)));
  }

  const Result<json::value> reply = connect_to(server_b_.url());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(reply->is_null());

  const json::object now = saved();
  EXPECT_EQ(now.at("server_url").as_string(), server_b_.url());
  EXPECT_EQ(now.at("deployment").as_string(), "server");
  const std::string revision(now.at("connection_revision").as_string());
  EXPECT_NE(revision, "revision-of-a");
  ASSERT_TRUE(Uuid::parse(revision));
  EXPECT_EQ(Uuid::parse(revision)->to_string(), revision);
  for (const char* list : {"local_grants", "local_services", "coding_sessions", "coding_consents"})
    EXPECT_TRUE(now.at(list).as_array().empty()) << list;
  EXPECT_FALSE(std::filesystem::exists(marker()));

  EXPECT_EQ(main_url(), server_b_.url() + "pl/desktop/readiness?connection=1");
  EXPECT_EQ(backend_->webview("blobby")->url, server_b_.url() + "desktop/blobby");
  EXPECT_EQ(backend_->webview("quick-ask")->url, server_b_.url() + "desktop/quick-ask");
  EXPECT_FALSE(backend_->window("quick-ask")->visible);
  EXPECT_FALSE(app_->window(extra));
  EXPECT_TRUE(app_->window(look_alike));

  // Nothing of the sign-in is left to finish or claim.
  EXPECT_FALSE(app::pending_sign_in_of(*app_).lock().value()->has_value());
  EXPECT_EQ(oauth_verifier_reply("c1"), "No app sign-in is waiting for that code.");

  // The new server's pages have their commands, the old server's have none.
  EXPECT_TRUE(backend_->invoke("main", "device_status", json::object()));
  ASSERT_TRUE(backend_->load("main", server_a_.url() + "dashboard"));
  EXPECT_FALSE(backend_->invoke("main", "device_status", json::object()));
}

// The console keeps showing the start page until its load of the server's page commits; only
// then do the companion windows see where it is.
TEST_F(ServerSwitchTest, TheCompanionWindowsComeOnceTheConsoleHasLoadedAPageOfTheServer) {
  write_settings({{"server_url", testing::closed_loopback_url()}, {"deployment", "server"}});
  start({}, kMonitor);
  ASSERT_EQ(main_url(), start_page());
  EXPECT_FALSE(backend_->window("blobby"));
  EXPECT_FALSE(backend_->window("quick-ask"));

  // On the readiness page the character stays away; the panel is built, hidden.
  ASSERT_TRUE(connect_to(server_b_.url()));
  backend_->pump();
  EXPECT_EQ(main_url(), server_b_.url() + "desktop/readiness?connection=1");
  EXPECT_FALSE(backend_->window("blobby"));
  ASSERT_TRUE(backend_->window("quick-ask"));
  EXPECT_EQ(backend_->webview("quick-ask")->url, server_b_.url() + "desktop/quick-ask");
  EXPECT_FALSE(backend_->window("quick-ask")->visible);

  // A page of the server brings the character.
  ASSERT_TRUE(app_->window("main")->webview().navigate(server_b_.url() + "dashboard"));
  backend_->pump();
  ASSERT_TRUE(backend_->window("blobby"));
  EXPECT_TRUE(backend_->window("blobby")->visible);
  EXPECT_EQ(backend_->webview("blobby")->url, server_b_.url() + "desktop/blobby");
}

TEST_F(ServerSwitchTest, AnInvitationLinkOpensItsPageOnTheNewServer) {
  start_on(server_a_);
  // A missing marker is no failure.
  const Result<json::value> reply = connect_to(server_b_.url() + "en/invitations/tok_1/");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(saved().at("server_url").as_string(), server_b_.url());
  EXPECT_EQ(main_url(), server_b_.url() + "en/invitations/tok_1/");
}

TEST_F(ServerSwitchTest, ASwitchStopsTheAgentSessions) {
  const std::filesystem::path folder = home_ / "work";
  std::filesystem::create_directories(folder);
  start_on(server_a_, {{"local_grants", json::array{json::object{{"path", folder.string()},
                                                                 {"mode", "full_access"}}}}});
  const std::filesystem::path journal = home_ / "adapter-journal";
  const std::string adapter = testing::fake_adapter(journal);
  testing::write_ready_runtime(
      home_ / "data/com.brisca.tellune" / agents::kCodingRuntimeFolder /
          agents::coding_runtime_fingerprint(),
      {.node = testing::machine_node(), .claude_adapter = adapter, .codex_adapter = adapter});
  dialogs_->script("Allow for this folder");
  const Result<json::value> opened = run_pumping(agents::handle_agent_action(
      *app_, "agent.open", {{"agent", "codex"}, {"root", folder.string()}}));
  ASSERT_TRUE(opened) << opened.error().message;
  ASSERT_TRUE(testing::wait_until([&] { return testing::lines_of(journal).size() == 1; }, 20s));
  const int adapter_pid =
      static_cast<int>(json::parse(testing::lines_of(journal)[0]).at("pid").as_int64());

  const Result<json::value> reply = connect_to(server_b_.url());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_running(adapter_pid); }, 20s));
  const Result<json::value> gone = async::run(
      *runtime_, agents::handle_agent_action(*app_, "agent.poll", {{"id", opened->at("id")}}));
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "That agent is not running.");
}

TEST_F(ServerSwitchTest, ALockedManagedServerRefusesTheSwitchBeforeAnythingIsTakenBack) {
  home_.write(
      "program-data/managed.json",
      json::serialize(json::object{{"serverUrl", server_a_.url()}, {"serverLocked", true}}));
  start_on(server_a_, agents_access("revision-of-a"));
  home_.write("data/com.brisca.tellune/runtime-setup-pending", "");
  remember_computer_consent();
  **app::pending_sign_in_of(*app_).lock() = std::string(96, 'a');
  const json::object before = saved();

  const Result<json::value> reply = connect_to(server_b_.url());
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, app::kManagedLockNotice);
  EXPECT_EQ(saved(), before);
  EXPECT_EQ(main_url(), start_page());
  // The set-up waiting for its restart, the agents' consents and the sign-in all stay.
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(computer_consents(), 1u);
  EXPECT_TRUE(app::pending_sign_in_of(*app_).lock().value()->has_value());
}

TEST_F(ServerSwitchTest, ASwitchWaitsForTheAgentsBrowserToEndAndTakesBackEveryConsent) {
  start_on(server_a_, agents_access("revision-of-a"));
  remember_computer_consent();
  // A local browser an agent opened: a fake one on PATH that ends when it is asked to close.
  const std::filesystem::path program = home_ / "bin/google-chrome";
  testing::FakeDevtools devtools([&](const json::object& message) {
    const auto id = message.if_contains("id");
    if (message.contains("method") && message.at("method") == "Browser.close")
      ::kill(std::stoi(testing::read_file(program.string() + ".pid")), SIGTERM);
    return testing::FakeDevtools::Replies{
        {testing::FakeDevtools::answer(id ? static_cast<std::uint64_t>(id->as_int64()) : 0)}};
  });
  testing::write_fake_browser(program, devtools.port());
  dialogs_->script("Open browser");
  const Result<json::value> opened =
      run_pumping(browsers::handle_browser_action(*app_, "browser.open", {}));
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string browser(opened->at("id").as_string());
  const pid_t group = std::stoi(testing::read_file(program.string() + ".pid"));
  const std::filesystem::path profile = home_ / "data/com.brisca.tellune/browsers" / browser;
  ASSERT_TRUE(std::filesystem::is_directory(profile));

  const Result<json::value> reply = connect_to(server_b_.url());
  ASSERT_TRUE(reply) << reply.error().message;

  // The browser was shut down, its profile removed, before the switch answered.
  EXPECT_TRUE(testing::living_group_members(group).empty());
  EXPECT_FALSE(std::filesystem::exists(profile));
  EXPECT_TRUE(std::ranges::any_of(devtools.received(), [](const std::string& message) {
    return message.find("\"Browser.close\"") != std::string::npos;
  }));
  const json::object now = saved();
  EXPECT_EQ(now.at("server_url").as_string(), server_b_.url());
  for (const char* list : {"local_grants", "coding_sessions", "coding_consents"})
    EXPECT_TRUE(now.at(list).as_array().empty()) << list;
  EXPECT_EQ(computer_consents(), 0u);
}

// Settings writes longer than `bytes` fail as on a full disk, while the guard lives.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit limit{bytes, old_.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_);
    ::signal(SIGXFSZ, SIG_DFL);
  }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  rlimit old_{};
};

TEST_F(ServerSwitchTest, ANewServerThatCannotBeSavedLeavesTheOldOneWithItsAccessGone) {
  // A short revision: the new server's settings, with a fresh 36-character one, are longer
  // than the old server's with its access emptied, and only they do not fit.
  start_on(server_a_, agents_access("r"));
  home_.write("data/com.brisca.tellune/runtime-setup-pending", "");
  remember_computer_consent();
  settings::Settings cleared = settings::read_settings(testing::read_file(settings_file())).value();
  cleared.local_grants.clear();
  cleared.coding_sessions.clear();
  cleared.coding_consents.clear();
  const std::size_t cleared_size = settings::write_settings(cleared).size();

  Result<json::value> reply = fail("not run");
  {
    const FileSizeLimit full_disk(cleared_size + 8);
    reply = connect_to(server_b_.url());
  }
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message,
            "The old server's link and access were taken back, but the server was not changed: "
            "Cannot write " +
                settings_file().string() + ": File too large");
  const json::object now = saved();
  EXPECT_EQ(now.at("server_url").as_string(), server_a_.url());
  EXPECT_EQ(now.at("connection_revision").as_string(), "r");
  for (const char* list : {"local_grants", "coding_sessions", "coding_consents"})
    EXPECT_TRUE(now.at(list).as_array().empty()) << list;
  EXPECT_EQ(computer_consents(), 0u);
  EXPECT_TRUE(std::filesystem::exists(marker()));
  EXPECT_EQ(main_url(), start_page());
}

// A desktop without a Secret Service: a switch needs no keychain, also with routine approvals
// to clear, since clearing removes their store.
TEST_F(ServerSwitchTest, WithoutASecretServiceASwitchNeedsNoKeychainEvenToClearApprovals) {
  std::filesystem::create_directories(home_ / "no-services");
  const testing::SessionBus bus(home_ / "no-services");
  credentials_ = platform::system_credential_store();
  start_on(server_a_);
  Result<json::value> reply = connect_to(server_b_.url());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(saved().at("server_url").as_string(), server_b_.url());
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "routine-access.json"));

  home_.write("config/com.brisca.tellune/routine-access.json", R"([{"left":"by an earlier run"}])");
  reply = connect_to(server_a_.url());
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(saved().at("server_url").as_string(), server_a_.url());
  EXPECT_FALSE(std::filesystem::exists(config_dir() / "routine-access.json"));
}

class DeepLinkTest : public ServerSwitchTest {
 protected:
  // Hands the links over as one event, as a second copy of the program does.
  void deliver(const std::vector<std::string>& links) {
    handle_deep_links(*app_, links);
    backend_->pump();
  }
};

TEST_F(DeepLinkTest, WidgetLinksOpenTheirPagesAndEverythingElseDoesNothing) {
  start_on(server_a_);
  struct Case {
    std::string link;
    std::optional<std::string> path;  // none: nothing happens
  };
  const std::vector<Case> cases = {
      {"morvik://widget/chat", "/chat"},
      {"morvik://widget/inbox", "/inbox"},
      {"morvik://widget/activity", "/runs"},
      {"morvik://widget/chat?x=1", std::nullopt},
      {"morvik://widget/chat?", std::nullopt},
      {"morvik://widget/chat#top", std::nullopt},
      {"morvik://widget/chat/", std::nullopt},
      {"morvik://widget:8080/chat", std::nullopt},
      {"morvik://ana@widget/chat", std::nullopt},
      {"morvik://WIDGET/chat", std::nullopt},
      {"morvik://widget/runs", std::nullopt},
      {"web+morvik://widget/chat", std::nullopt},
      {"not a link", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::size_t evals = backend_->evals().size();
    const std::size_t loads = backend_->navigations().size();
    deliver({c.link});
    const std::vector<std::string> sent = page_navigations(evals);
    if (c.path)
      EXPECT_EQ(sent, std::vector<std::string>{app::navigation_script(*c.path)}) << c.link;
    else
      EXPECT_TRUE(sent.empty()) << c.link;
    EXPECT_EQ(backend_->navigations().size(), loads) << c.link;
  }

  // The first widget link ends the event, and one that is no address drops the whole event.
  std::size_t evals = backend_->evals().size();
  deliver({"morvik://widget/chat/", "morvik://widget/chat", "morvik://widget/inbox"});
  EXPECT_EQ(page_navigations(evals), std::vector<std::string>{app::navigation_script("/chat")});
  evals = backend_->evals().size();
  deliver({"morvik://widget/inbox", "not a link"});
  EXPECT_TRUE(page_navigations(evals).empty());
}

TEST_F(DeepLinkTest, QuickAskIsShownAndFocusedAndWithoutAServerEveryWidgetShowsTheConsole) {
  start_on(server_a_);
  deliver({"morvik://widget/quick-ask"});
  ASSERT_TRUE(backend_->window("quick-ask"));
  EXPECT_TRUE(backend_->window("quick-ask")->visible);
  EXPECT_TRUE(backend_->window("quick-ask")->focused);
  bool focused_event = false;
  for (const auto& event : backend_->events())
    focused_event |= event.label == "quick-ask" && event.event == "desktop:quick-focus";
  EXPECT_TRUE(focused_event);

  ASSERT_TRUE(app::settings_of(*app_).save_settings(settings::Settings{}));
  for (const char* link : {"morvik://widget/chat", "morvik://widget/quick-ask"}) {
    ASSERT_TRUE(app_->window("main")->hide());
    const std::size_t evals = backend_->evals().size();
    deliver({link});
    EXPECT_TRUE(backend_->window("main")->visible) << link;
    EXPECT_TRUE(page_navigations(evals).empty()) << link;
  }
}

TEST_F(DeepLinkTest, AProviderSignInGoesToTheBrowserAndItsCallbackFinishesItOnce) {
  start_on(server_a_);
  // Another host's page of the same path stays in the window.
  EXPECT_TRUE(backend_->load("main", server_b_.url() + "api/v1/oauth/example/login"));
  ASSERT_TRUE(backend_->load("main", server_a_.url() + "dashboard"));

  const std::string login = server_a_.url() + "api/v1/oauth/example/login";
  EXPECT_FALSE(backend_->load("main", login + "?client=web&desktop_nonce=old&x=1"));
  EXPECT_EQ(main_url(), server_a_.url() + "dashboard");
  const std::string first = opened(1).at(0);
  const std::string first_nonce = nonce_of(first);
  EXPECT_EQ(first, login + "?x=1&client=desktop&desktop_nonce=" + first_nonce);
  EXPECT_EQ(first_nonce.size(), 43u);

  // A second start replaces the first: the first proof no longer finishes anything.
  EXPECT_FALSE(backend_->load("main", login));
  const std::string second_nonce = nonce_of(opened(2).at(1));
  ASSERT_NE(second_nonce, first_nonce);

  const std::string callback = "morvik://auth/callback?code=abc&desktop_nonce=";
  std::string wrong = second_nonce;
  wrong[0] = wrong[0] == 'A' ? 'B' : 'A';
  const std::size_t loads = backend_->navigations().size();
  for (const std::string& refused :
       {callback + first_nonce, callback + wrong,
        "morvik://AUTH/callback?code=abc&desktop_nonce=" + second_nonce,
        "morvik://auth/callback/?code=abc&desktop_nonce=" + second_nonce,
        "morvik://auth/callback?code=&desktop_nonce=" + second_nonce}) {
    deliver({refused});
    EXPECT_EQ(backend_->navigations().size(), loads) << refused;
  }
  EXPECT_EQ(oauth_verifier_reply("abc"), "No app sign-in is waiting for that code.");

  ASSERT_TRUE(app_->window("main")->hide());
  deliver({callback + second_nonce});
  EXPECT_EQ(main_url(), server_a_.url() + "auth/callback?code=abc");
  EXPECT_TRUE(backend_->window("main")->focused);
  // The same callback again finds nothing pending.
  const std::size_t after = backend_->navigations().size();
  deliver({callback + second_nonce});
  EXPECT_EQ(backend_->navigations().size(), after);

  EXPECT_EQ(oauth_verifier_reply(""), "No app sign-in is waiting for that code.");
  EXPECT_EQ(oauth_verifier_reply("abd"), "No app sign-in is waiting for that code.");
  const std::string secret = oauth_verifier_reply("abc");
  EXPECT_EQ(secret.size(), 96u);
  EXPECT_EQ(shell_core::sign_in_proof(secret), second_nonce);
  EXPECT_EQ(oauth_verifier_reply("abc"), "No app sign-in is waiting for that code.");
}

TEST_F(DeepLinkTest, AWidgetLinkEndsTheEventBeforeASignInCallback) {
  start_on(server_a_);
  EXPECT_FALSE(backend_->load("main", server_a_.url() + "api/v1/oauth/login"));
  const std::string nonce = nonce_of(opened(1).at(0));
  const std::size_t evals = backend_->evals().size();
  deliver({"morvik://auth/callback?desktop_nonce=" + nonce + "&code=k", "morvik://widget/chat"});
  EXPECT_EQ(page_navigations(evals), std::vector<std::string>{app::navigation_script("/chat")});
  EXPECT_EQ(oauth_verifier_reply("k"), "No app sign-in is waiting for that code.");

  // Without a console window the proof is still kept for the page.
  ASSERT_TRUE(app_->window("main")->destroy());
  backend_->pump();
  deliver({"morvik://auth/callback?desktop_nonce=" + nonce + "&code=k"});
  auto secret = shell_core::take_sign_in_proof(app::sign_in_proof_of(*app_), "k");
  ASSERT_TRUE(secret) << secret.error().message;
  EXPECT_EQ(shell_core::sign_in_proof(*secret), nonce);
}

TEST_F(DeepLinkTest, OpenConsentOpensOnlyEncryptedOrLocalPagesWithoutCredentials) {
  start_on(server_a_);
  struct Case {
    std::string url;
    std::string error;  // empty: opened
  };
  const std::vector<Case> cases = {
      {"https://a.example/consent", ""},
      {"http://localhost:3000/api/v1/oauth/x/login", ""},
      {"http://a.example/consent", "Only a provider's https sign-in page opens in your browser."},
      {"https://ana:pw@a.example/consent",
       "Only a provider's https sign-in page opens in your browser."},
      {"not a url", "That is not a web address."},
  };
  std::size_t opened_count = 0;
  for (const Case& c : cases) {
    const Result<json::value> reply =
        backend_->invoke("main", "open_consent", json::object{{"url", c.url}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << c.url << ": " << reply.error().message;
      EXPECT_TRUE(reply->is_null());
      EXPECT_EQ(opened(++opened_count).back(), c.url);
    } else {
      ASSERT_FALSE(reply) << c.url;
      EXPECT_EQ(reply.error().message, c.error) << c.url;
    }
  }
  EXPECT_EQ(opened(opened_count).size(), opened_count);
}

// An opener that fails is the command's answer, whichever page it was to open.
TEST_F(DeepLinkTest, TheOpenersAnswerWithTheOpenersFailure) {
  start_on(server_a_);
  const std::filesystem::path opener = home_ / "bin/xdg-open";
  std::ofstream(opener) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << opened_path().string()
                        << "'\nexit 4\n";
  struct Case {
    const char* window;
    const char* command;
    json::object args;
    std::string page;
  };
  // The server's pages ask for these (the quick-ask panel for the settings); the start page for
  // Docker's.
  const std::vector<Case> cases = {
      {"quick-ask", "open_accessibility_settings", {}, kAccessibilitySettings},
      {"main", "open_consent", {{"url", "https://a.example/consent"}}, "https://a.example/consent"},
      {"main",
       "open_docker_download",
       {},
       std::string(build::kDockerSite) + "/products/docker-desktop/"},
  };
  std::size_t opened_count = 0;
  for (const Case& c : cases) {
    if (c.command == std::string_view("open_docker_download")) {
      ASSERT_TRUE(app_->window("main")->webview().navigate(app::local_start_page_url()));
      backend_->pump();
    }
    const Result<json::value> reply = backend_->invoke(c.window, c.command, c.args);
    ASSERT_FALSE(reply) << c.command;
    EXPECT_EQ(reply.error().message, "Cannot open " + c.page + ": xdg-open exited with status 4.");
    EXPECT_EQ(opened(++opened_count).back(), c.page);
  }
}

}  // namespace
}  // namespace tellune::shell
