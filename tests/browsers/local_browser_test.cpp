#include "src/browsers/local_browser.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>
#include <future>
#include <map>
#include <sstream>

#include "tests/support/browser_app.hpp"
#include "tests/support/fake_devtools.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::browsers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::BrowserApp;
using testing::FakeDevtools;
using testing::TempDir;

constexpr char kOpen[] = "Open browser";

TEST(BrowserDiscovery, InstalledPlacesComeInTheirFixedOrder) {
  struct Case {
    std::map<std::string, std::string, std::less<>> env;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{}, {}},
      {{{"PROGRAMFILES(X86)", "/x86"}},
       {"/x86/Google/Chrome/Application/chrome.exe", "/x86/Microsoft/Edge/Application/msedge.exe",
        "/x86/BraveSoftware/Brave-Browser/Application/brave.exe"}},
      {{{"LOCALAPPDATA", "/local"}, {"PROGRAMFILES", "/pf"}, {"PROGRAMFILES(X86)", "/x86"}},
       {"/pf/Google/Chrome/Application/chrome.exe", "/pf/Microsoft/Edge/Application/msedge.exe",
        "/pf/BraveSoftware/Brave-Browser/Application/brave.exe",
        "/x86/Google/Chrome/Application/chrome.exe", "/x86/Microsoft/Edge/Application/msedge.exe",
        "/x86/BraveSoftware/Brave-Browser/Application/brave.exe",
        "/local/Google/Chrome/Application/chrome.exe",
        "/local/Microsoft/Edge/Application/msedge.exe",
        "/local/BraveSoftware/Brave-Browser/Application/brave.exe"}},
  };
  for (const Case& c : cases) {
    auto env = [&](std::string_view name) -> std::optional<std::string> {
      auto found = c.env.find(name);
      return found == c.env.end() ? std::nullopt : std::optional<std::string>(found->second);
    };
    std::vector<std::string> got;
    for (const fs::path& path : browser_install_candidates(env))
      got.push_back(path.string());
    EXPECT_EQ(got, c.expected);
  }
}

TEST(BrowserDiscovery, FirstRegularFileWinsThenThePathBrowsers) {
  BrowserApp host({});
  TempDir places;
  testing::EnvOverride env;
  env.set("PROGRAMFILES", (places / "pf").string());
  env.set("PROGRAMFILES(X86)", (places / "x86").string());
  env.set("LOCALAPPDATA", (places / "local").string());

  EXPECT_EQ(find_local_browser().error().message,
            "Install Chrome, Chromium, Edge or Brave to browse on this computer.");

  // A folder named like the program does not count; PATH is looked at last.
  fs::create_directories(places / "pf/Google/Chrome/Application/chrome.exe");
  testing::write_fake_browser(host.bin() / "brave-browser", std::nullopt);
  testing::write_fake_browser(host.bin() / "chromium", std::nullopt);
  EXPECT_EQ(find_local_browser().value(), host.bin() / "chromium");

  places.write("local/Google/Chrome/Application/chrome.exe", "");
  EXPECT_EQ(find_local_browser().value(), places / "local/Google/Chrome/Application/chrome.exe");
  places.write("x86/Microsoft/Edge/Application/msedge.exe", "");
  EXPECT_EQ(find_local_browser().value(), places / "x86/Microsoft/Edge/Application/msedge.exe");
}

// A fake browser on PATH whose DevTools channel the fake browser side answers.
class FakeBrowserTest : public ::testing::Test {
 protected:
  explicit FakeBrowserTest(BrowserApp::Options options = {}) : host_(options) {}

  fs::path program() const { return host_.bin() / "chromium"; }
  void install(std::optional<unsigned short> port,
               const std::string& then = "exec /bin/sleep 600") {
    testing::write_fake_browser(program(), port, then);
  }
  void install() { install(devtools_.port()); }

  std::string open() {
    host_.dialogs().script(kOpen);
    auto opened = host_.call("browser.open");
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? std::string(opened->at("id").as_string()) : std::string();
  }

  std::vector<std::string> started_arguments() const {
    std::vector<std::string> lines;
    std::istringstream in(testing::read_file(program().string() + ".args"));
    for (std::string line; std::getline(in, line);)
      lines.push_back(line);
    return lines;
  }

  pid_t started_pid() const { return std::stoi(testing::read_file(program().string() + ".pid")); }

  bool gone(pid_t group) const {
    return testing::wait_until([&] { return testing::living_group_members(group).empty(); }, 5s);
  }

  std::string error_of(const std::string& op, boost::json::object args = {}) {
    auto outcome = host_.call(op, std::move(args));
    return outcome ? "ok " + boost::json::serialize(*outcome) : outcome.error().message;
  }

  FakeDevtools devtools_;
  BrowserApp host_;
};

TEST_F(FakeBrowserTest, StartsWithTheFixedArgumentsInAFreshProfileAfterConsent) {
  install();
  const std::string id = open();
  ASSERT_EQ(id.size(), 36u);
  const fs::path profile = host_.profiles() / id;
  EXPECT_TRUE(fs::is_directory(profile));
  EXPECT_EQ(started_arguments(),
            (std::vector<std::string>{"--remote-debugging-pipe", "--no-first-run",
                                      "--no-default-browser-check",
                                      "--user-data-dir=" + profile.string(), "about:blank"}));
  const auto dialogs = host_.dialogs().records();
  ASSERT_EQ(dialogs.size(), 1u);
  EXPECT_EQ(dialogs[0].title, "Browse on this computer?");
  EXPECT_EQ(dialogs[0].kind, "warning");
  EXPECT_EQ(dialogs[0].text,
            "Allow your agent to open and control a local browser window? It uses a separate "
            "temporary profile, can reach websites and local network apps, and closes when the "
            "browse ends. Your personal browser tabs and saved passwords are not shared.");
  EXPECT_EQ(dialogs[0].buttons, (std::vector<std::string>{"Open browser", "Cancel"}));

  // A second open asks again and gets a browser of its own.
  const std::string second = open();
  EXPECT_NE(second, id);
  EXPECT_EQ(host_.dialogs().records().size(), 2u);
  EXPECT_EQ(host_.profile_folders().size(), 2u);
  EXPECT_EQ(host_.registered().size(), 2u);
}

TEST_F(FakeBrowserTest, RefusedConsentStartsNothing) {
  install();
  for (const std::string answer : {"Cancel", ""}) {
    if (!answer.empty())
      host_.dialogs().script(answer);
    EXPECT_EQ(error_of("browser.open"), "Local browsing was cancelled.");
  }
  EXPECT_FALSE(fs::exists(program().string() + ".args"));
  EXPECT_FALSE(fs::exists(host_.profiles()));
}

TEST_F(FakeBrowserTest, NoBrowserMeansNoQuestion) {
  EXPECT_EQ(error_of("browser.open"),
            "Install Chrome, Chromium, Edge or Brave to browse on this computer.");
  EXPECT_TRUE(host_.dialogs().records().empty());
}

TEST_F(FakeBrowserTest, TheFirstPageTargetGetsTheSessionThatCommandsUse) {
  devtools_.set_targets(R"([{"targetId":"W","type":"service_worker"},
                            {"targetId":"B","type":"page"},{"targetId":"C","type":"page"}])");
  install();
  const std::string id = open();
  ASSERT_TRUE(host_.call("browser.command", {{"id", id}, {"method", "Page.reload"}}));
  const std::vector<std::string> sent = devtools_.received();
  ASSERT_EQ(sent.size(), 5u);
  EXPECT_EQ(sent[0], R"({"id":1,"method":"Browser.getVersion","params":{}})");
  EXPECT_EQ(sent[1], R"({"id":2,"method":"Target.getTargets","params":{}})");
  EXPECT_EQ(
      sent[2],
      R"({"id":3,"method":"Target.attachToTarget","params":{"targetId":"B","flatten":true}})");
  EXPECT_EQ(sent[3], R"({"id":4,"method":"Page.enable","params":{},"sessionId":"fake-session"})");
  EXPECT_EQ(sent[4], R"({"id":5,"method":"Page.reload","params":{},"sessionId":"fake-session"})");
}

TEST_F(FakeBrowserTest, FailedStartsLeaveNoProcessAndNoProfile) {
  struct Case {
    std::string name;
    std::optional<unsigned short> port;
    std::string then;
    std::string targets;  // "Target.getTargets" list, empty for the default
    std::string error;
  };
  const std::vector<Case> cases = {
      {"never reads", std::nullopt, "exec /bin/sleep 600", "",
       "The local browser did not become ready in time."},
      {"reads and never answers", std::nullopt, "exec /bin/cat <&3 >/dev/null", "",
       "The local browser did not become ready in time."},
      {"no page listed", devtools_.port(), "exec /bin/sleep 600",
       R"([{"targetId":"W","type":"service_worker"}])",
       "The local browser did not become ready in time."},
      {"exits while starting", std::nullopt, "exit 3", "",
       "The browser stopped before it was ready."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    devtools_.set_targets(c.targets.empty() ? R"([{"targetId":"P","type":"page"}])" : c.targets);
    install(c.port, c.then);
    host_.dialogs().script(kOpen);
    auto outcome = host_.call("browser.open");
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().message, c.error);
    EXPECT_TRUE(gone(started_pid()));
    EXPECT_TRUE(host_.profile_folders().empty());
    EXPECT_TRUE(host_.registered().empty());
  }
}

TEST_F(FakeBrowserTest, CloseRemovesTheBrowserItsProcessAndItsProfile) {
  install();
  const std::string id = open();
  const pid_t pid = started_pid();
  const std::size_t before = devtools_.received().size();
  EXPECT_EQ(error_of("browser.close", {{"id", id}}), "ok {}");
  // The fake ignores "Browser.close": it is killed once the wait has passed.
  ASSERT_TRUE(testing::wait_until([&] { return devtools_.received().size() > before; }));
  EXPECT_EQ(devtools_.received().back(), R"({"id":0,"method":"Browser.close"})");
  EXPECT_TRUE(gone(pid));
  EXPECT_TRUE(host_.profile_folders().empty());
  EXPECT_TRUE(host_.registered().empty());
  // Closing it again, or a browser never opened, succeeds; a command for it does not.
  EXPECT_EQ(error_of("browser.close", {{"id", id}}), "ok {}");
  EXPECT_EQ(error_of("browser.command", {{"id", id}, {"method", "Page.reload"}}),
            "This browse has ended.");
}

TEST_F(FakeBrowserTest, CloseOfABrowserWhoseProfileWasRemovedAnswersTheSystemText) {
  install();
  const std::string id = open();
  fs::remove_all(host_.profiles() / id);
  EXPECT_EQ(error_of("browser.close", {{"id", id}}), "No such file or directory");
  EXPECT_TRUE(host_.registered().empty());
  EXPECT_TRUE(gone(started_pid()));
}

TEST_F(FakeBrowserTest, CommandsGoThroughTheAllowListToTheBrowser) {
  install();
  const std::string id = open();
  devtools_.set_responder([](const boost::json::object& message) {
    const auto id = static_cast<std::uint64_t>(message.at("id").as_int64());
    const boost::json::value* params = message.if_contains("params");
    if (!params || message.at("method") == "Page.reload")
      return FakeDevtools::Replies{};  // never answers
    return FakeDevtools::Replies{{FakeDevtools::answer(
        id, boost::json::serialize(*params) == "{}" ? R"({"empty":true})" : R"({"given":true})")}};
  });
  struct Case {
    std::string op;
    boost::json::object args;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"browser.command", {{"id", id}, {"method", "Runtime.evaluate"}}, R"(ok {"empty":true})"},
      {"browser.command",
       {{"id", id}, {"method", "Page.navigate"}, {"params", {{"url", "https://example.test/"}}}},
       R"(ok {"given":true})"},
      {"browser.command",
       {{"id", id}, {"method", "Page.navigate"}, {"params", {{"url", "about:blank"}}}},
       R"(ok {"given":true})"},
      {"browser.command", {{"id", id}, {"method", "Page.reload"}}, "The local browser timed out."},
      {"browser.command",
       {{"id", id}, {"method", "Page.navigate"}, {"params", {{"url", "file:///etc/passwd"}}}},
       "This browser operation is not allowed."},
      {"browser.command",
       {{"id", id}, {"method", "Page.navigate"}, {"params", {{"url", "javascript:alert(1)"}}}},
       "This browser operation is not allowed."},
      {"browser.command",
       {{"id", id}, {"method", "Page.navigate"}},
       "This browser operation is not allowed."},
      {"browser.command",
       {{"id", id}, {"method", "Browser.close"}},
       "This browser operation is not allowed."},
      {"browser.command",
       {{"id", id}, {"method", "runtime.evaluate"}},
       "This browser operation is not allowed."},
      {"browser.command",
       {{"id", "never-opened"}, {"method", "Browser.close"}},
       "This browser operation is not allowed."},
      {"browser.command",
       {{"id", "never-opened"}, {"method", "Page.reload"}},
       "This browse has ended."},
      {"browser.command", {{"id", id}, {"method", 5}}, "Name a browser operation."},
      {"browser.command", {{"method", "Page.reload"}}, "Name this browse's window."},
      {"browser.heartbeat", {{"id", id}}, "Unknown local browser operation."},
      {"browser.heartbeat", {}, "Name this browse's window."},
      {"browser.release", {{"id", id}, {"engine", "Native"}}, "Unknown local browser operation."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.op, c.args), c.expected) << c.op << " " << boost::json::serialize(c.args);
  // Only the allowed commands reached the browser, each to the page; the navigation to a file
  // never did.
  const std::vector<std::string> sent = devtools_.received();
  ASSERT_GT(sent.size(), 3u);
  for (std::size_t at = 3; at < sent.size(); ++at) {
    EXPECT_EQ(sent[at].find("file:"), std::string::npos) << sent[at];
    EXPECT_NE(sent[at].find(R"("sessionId":"fake-session")"), std::string::npos) << sent[at];
  }
}

TEST_F(FakeBrowserTest, CallsForNativeTabsDoNotReachLocalBrowsers) {
  for (const boost::json::object& args :
       {boost::json::object{{"engine", "native"}}, boost::json::object{{"id", "native-browser-"}},
        boost::json::object{{"id", "native-browser-1"}, {"engine", "local"}}}) {
    EXPECT_EQ(error_of("browser.open", args), "Name the browser's initial address.");
  }
  EXPECT_TRUE(host_.dialogs().records().empty());
}

TEST_F(FakeBrowserTest, CloseAllTakesEveryBrowserOutAndShutsThemDown) {
  install();
  open();
  open();
  const std::vector<std::pair<std::string, pid_t>> running = host_.registered();
  ASSERT_EQ(running.size(), 2u);
  boost::asio::co_spawn(host_.runtime().executor(), close_all_local_browsers(host_.app()),
                        boost::asio::use_future)
      .get();
  EXPECT_TRUE(host_.registered().empty());
  for (const auto& [id, pid] : running)
    EXPECT_TRUE(gone(pid)) << id;
  EXPECT_TRUE(host_.profile_folders().empty());
}

// What a quit or a crash with a browse open left behind: a profile with the person's browsing
// data, and the singleton folder a browser keeps in the temporary folder, linked from its
// profile. A second profile links outside the temporary folder: what it points to stays.
struct EarlierRun {
  explicit EarlierRun(const BrowserApp& host)
      : profile(host.profiles() / "0d2c0b5e-9d1c-4f3a-9a3e-0f6d7b1a2c3d"),
        singleton(host.temp() / "org.chromium.Chromium.Ab12Cd"),
        outside(host.bin().parent_path() / "kept") {
    const fs::path other = host.profiles() / "7f1e2d3c-4b5a-4968-8776-a5b4c3d2e1f0";
    for (const fs::path& folder : {profile / "Default", singleton, other, outside})
      fs::create_directories(folder);
    std::ofstream(profile / "Default" / "Cookies") << "the person's cookies";
    std::ofstream(singleton / "SingletonSocket") << "";
    std::ofstream(outside / "SingletonSocket") << "";
    fs::create_symlink(singleton / "SingletonSocket", profile / "SingletonSocket");
    fs::create_symlink(outside / "SingletonSocket", other / "SingletonSocket");
  }
  bool gone() const { return !fs::exists(profile) && !fs::exists(singleton); }

  fs::path profile;
  fs::path singleton;
  fs::path outside;
};

TEST_F(FakeBrowserTest, ProfilesOfEarlierRunsGoBeforeTheFirstBrowserOfThisOne) {
  install();
  const EarlierRun earlier(host_);
  const std::string id = open();
  EXPECT_EQ(host_.profile_folders(), std::vector<fs::path>{host_.profiles() / id});
  EXPECT_TRUE(earlier.gone());
  EXPECT_TRUE(fs::exists(earlier.outside / "SingletonSocket"));
}

TEST(BrowserProfiles, TheStartUpRemovesEarlierRunsProfilesWithoutAnyBrowse) {
  BrowserApp host({});
  const EarlierRun earlier(host);
  start_removing_earlier_profiles(host.app());
  EXPECT_TRUE(testing::wait_until([&] { return host.profile_folders().empty(); }, 30s));
  EXPECT_TRUE(earlier.gone());
  EXPECT_TRUE(fs::exists(earlier.outside / "SingletonSocket"));
}

// A browser that reads its pipe and never answers is given up by the clock at the ready limit,
// whatever the machine's load; the shutdown of the unready browser follows.
TEST(BrowserReadiness, ABrowserThatNeverAnswersIsGivenUpWithinTheLimit) {
  const LocalBrowserLimits limits;
  BrowserApp host({.limits = limits});
  const fs::path program = host.bin() / "chromium";
  testing::write_fake_browser(program, std::nullopt, "exec /bin/cat <&3 >/dev/null");
  host.dialogs().script(kOpen);
  const auto started = std::chrono::steady_clock::now();
  auto outcome = host.call("browser.open");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The local browser did not become ready in time.");
  const auto ceiling = limits.ready + limits.close_message + limits.exit_wait + 10s;
  EXPECT_LT(took, ceiling);
  EXPECT_TRUE(host.profile_folders().empty());
}

class HeldConsentTest : public FakeBrowserTest {
 protected:
  HeldConsentTest() : FakeBrowserTest(BrowserApp::Options{.hold_dialog_answers = true}) {}
};

TEST_F(HeldConsentTest, ABrowserStartedAcrossACloseAllIsShutDownInsteadOfRegistered) {
  install();
  host_.dialogs().script(kOpen);
  std::promise<Result<boost::json::value>> opened;
  host_.start_call("browser.open", {}, [&](Result<boost::json::value> outcome) {
    opened.set_value(std::move(outcome));
  });
  ASSERT_TRUE(testing::wait_until([&] { return host_.held_answers().holds_one(); }, 30s));
  boost::asio::co_spawn(host_.runtime().executor(), close_all_local_browsers(host_.app()),
                        boost::asio::use_future)
      .get();
  ASSERT_TRUE(host_.held_answers().release());
  auto outcome = opened.get_future().get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().message, "The device disconnected while opening the browser.");
  EXPECT_TRUE(gone(started_pid()));
  EXPECT_TRUE(host_.profile_folders().empty());
  EXPECT_TRUE(host_.registered().empty());
}

}  // namespace
}  // namespace tellune::browsers
