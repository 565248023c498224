// The local browser as it runs on a person's computer: Debian's Chromium on an X display,
// driven over its DevTools pipe. Tests run as root, where Chromium refuses its sandbox, so the
// program on PATH is a wrapper that adds --no-sandbox.

#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fstream>

#include "src/browsers/browser_operations.hpp"
#include "src/browsers/local_browser.hpp"
#include "tests/support/browser_app.hpp"
#include "tests/support/dev_tool.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/fake_devtools.hpp"
#include "tests/support/page_server.hpp"
#include "tests/support/process_sockets.hpp"
#include "tests/support/wait_until.hpp"
#include "tests/support/x_screen.hpp"
#include "tests/support/xvfb_display.hpp"

namespace tellune::browsers {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void install_chromium_wrapper(const fs::path& bin) {
  const fs::path wrapper = bin / "chromium";
  std::ofstream(wrapper) << "#!/bin/sh\n"
                            "PATH=/usr/bin:/bin exec /usr/bin/chromium --no-sandbox \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
}

boost::json::object command(std::string id, std::string method, boost::json::object params) {
  return {{"id", std::move(id)}, {"method", std::move(method)}, {"params", std::move(params)}};
}

// A registered browser with its consent given, on an X display, and pages to visit.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/setup installs chromium";
    ASSERT_TRUE(display_.ok());
    install_chromium_wrapper(host_.bin());
    host_.dialogs().script("Open browser");
    auto opened = host_.call("browser.open");
    ASSERT_TRUE(opened) << opened.error().message;
    id_ = std::string(opened->at("id").as_string());
    const auto registered = host_.registered();
    ASSERT_EQ(registered.size(), 1u);
    pid_ = registered[0].second;
  }

  Result<boost::json::value> send(std::string method, boost::json::object params = {}) {
    return host_.call("browser.command", command(id_, std::move(method), std::move(params)));
  }

  // The value of `expression` in the page, or its error text.
  boost::json::value evaluate(const std::string& expression) {
    auto answer =
        send("Runtime.evaluate",
             {{"expression", expression}, {"returnByValue", true}, {"awaitPromise", true}});
    if (!answer)
      return boost::json::value(answer.error().message);
    const boost::json::value* value = answer->at("result").as_object().if_contains("value");
    return value ? *value : boost::json::value("no value: " + boost::json::serialize(*answer));
  }

  // Navigates to `path` of the page server and waits until the page shows `title`.
  bool visit(const std::string& path, const std::string& title) {
    if (!send("Page.navigate", {{"url", pages_.origin() + path}}))
      return false;
    return testing::wait_until(
        [&] { return evaluate("document.title") == boost::json::value(title); }, 20s);
  }

  testing_support::XvfbDisplay display_;
  testing_support::PageServer pages_;
  // A loaded machine may start Chromium slower than a person's; the bound itself is tested
  // with a browser that never answers.
  testing::BrowserApp host_{{.limits = LocalBrowserLimits{.ready = 60s}}};
  std::string id_;
  pid_t pid_ = -1;
};

TEST_F(ChromiumTest, NoPortIsOpenForThePageOrAnyOtherProgram) {
  pages_.add("/page.html", "<!doctype html><title>Plain</title>");
  ASSERT_TRUE(visit("/page.html", "Plain"));
  EXPECT_GT(testing::process_tree(pid_).size(), 1u);
  EXPECT_TRUE(testing::listening_ports_of_tree(pid_).empty());
  // Nothing names an endpoint either: the browser writes no port file into its profile.
  EXPECT_FALSE(fs::exists(host_.profiles() / id_ / "DevToolsActivePort"));
}

// Every method of the allow-list goes over the pipe to the page and is answered.
TEST_F(ChromiumTest, TheWholeOperationTablePassesOverThePipe) {
  pages_.add("/page.html", "<!doctype html><title>First</title><input id=field autofocus>");
  pages_.add("/second.html", "<!doctype html><title>Second</title>");
  ASSERT_TRUE(visit("/page.html", "First"));
  ASSERT_TRUE(visit("/second.html", "Second"));
  auto history = send("Page.getNavigationHistory");
  ASSERT_TRUE(history) << history.error().message;
  const boost::json::array& entries = history->at("entries").as_array();
  ASSERT_GE(entries.size(), 2u);
  const boost::json::value first_entry = entries[entries.size() - 2].at("id");
  ASSERT_TRUE(send("Page.navigateToHistoryEntry", {{"entryId", first_entry}}));
  ASSERT_TRUE(testing::wait_until([&] { return evaluate("document.title") == "First"; }, 20s));

  struct Case {
    std::string method;
    boost::json::object params;
  };
  const std::vector<Case> cases = {
      {"Runtime.evaluate", {{"expression", "document.getElementById('field').focus()"}}},
      {"Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 10}, {"y", 10}}},
      {"Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "a"}, {"text", "a"}}},
      {"Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", "a"}}},
      {"Input.insertText", {{"text", "bc"}}},
      {"Page.addScriptToEvaluateOnNewDocument", {{"source", "window.added = 'yes'"}}},
      {"Emulation.setDeviceMetricsOverride",
       {{"width", 640}, {"height", 480}, {"deviceScaleFactor", 1}, {"mobile", false}}},
      {"Emulation.setTimezoneOverride", {{"timezoneId", "Europe/Berlin"}}},
      {"Emulation.setUserAgentOverride", {{"userAgent", "TelluneTest/1"}}},
      {"Emulation.setLocaleOverride", {{"locale", "vi-VN"}}},
      {"Page.captureScreenshot", {}},
      {"Page.reload", {}},
  };
  for (const Case& c : cases) {
    auto answer = send(c.method, c.params);
    EXPECT_TRUE(answer) << c.method << ": " << answer.error().message;
  }
  ASSERT_TRUE(testing::wait_until(
      [&] { return evaluate("document.title") == boost::json::value("First"); }, 20s));
  EXPECT_EQ(evaluate("navigator.userAgent"), "TelluneTest/1");
  EXPECT_EQ(evaluate("Intl.DateTimeFormat().resolvedOptions().timeZone"), "Europe/Berlin");
  EXPECT_EQ(evaluate("innerWidth"), 640);

  // The rules of the channel hold as they did: other methods and file pages are refused.
  for (const auto& [method, params] : std::vector<std::pair<std::string, boost::json::object>>{
           {"Target.createTarget", {{"url", "file:///etc/hostname"}}},
           {"Browser.getVersion", {}},
           {"Page.navigate", {{"url", "file:///etc/hostname"}}}}) {
    auto refused = send(method, params);
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().message, "This browser operation is not allowed.");
  }
}

TEST_F(ChromiumTest, APageThatReplacesJsonAndPromiseDoesNotChangeAnAnswer) {
  pages_.add("/hostile.html", R"(<!doctype html><title>Hostile</title><script>
    JSON.stringify = () => '"forged"';
    JSON.parse = () => 'forged';
    window.Promise = function () { throw new Error('no promises'); };
    window.Promise.resolve = () => ({then() {}});
  </script>)");
  ASSERT_TRUE(visit("/hostile.html", "Hostile"));
  EXPECT_EQ(evaluate("JSON.stringify({})"), "\"forged\"");  // the page's own, as it set it
  EXPECT_EQ(evaluate("({a: [1, 'b']})"), boost::json::parse(R"({"a":[1,"b"]})"));
  EXPECT_EQ(evaluate("(async () => 6 * 7)()"), 42);
  EXPECT_EQ(evaluate("document.title"), "Hostile");
}

TEST_F(ChromiumTest, AScriptAddedForNewDocumentsRunsInEachOneAfterIt) {
  pages_.add("/page.html", "<!doctype html><title>First</title>");
  pages_.add("/second.html", "<!doctype html><title>Second</title>");
  ASSERT_TRUE(visit("/page.html", "First"));
  auto added = send("Page.addScriptToEvaluateOnNewDocument",
                    {{"source", "window.added = document.readyState"}});
  ASSERT_TRUE(added) << added.error().message;
  EXPECT_TRUE(added->at("identifier").is_string());
  // Not in the document that was there before.
  EXPECT_EQ(evaluate("typeof window.added"), "undefined");

  ASSERT_TRUE(send("Page.reload"));
  EXPECT_TRUE(testing::wait_until([&] { return evaluate("window.added") == "loading"; }, 20s));
  ASSERT_TRUE(visit("/second.html", "Second"));
  EXPECT_EQ(evaluate("window.added"), "loading");
}

// The person closes the agent's tab while another tab of theirs keeps the browser open.
TEST_F(ChromiumTest, ClosingTheAgentsTabByHandEndsTheBrowse) {
  pages_.add("/page.html", "<!doctype html><title>Agent's</title>");
  ASSERT_TRUE(visit("/page.html", "Agent's"));
  std::shared_ptr<Display> screen = testing::open_display();
  ASSERT_TRUE(screen);
  // Keys go where the pointer is on a display without a window manager.
  testing::move_pointer(screen.get(), 300, 300);
  testing::press_keys(screen.get(), {"Control_L", "t"});
  ASSERT_TRUE(
      testing::wait_until([&] { return evaluate("document.visibilityState") == "hidden"; }, 20s));
  testing::press_keys(screen.get(), {"Control_L", "1"});
  ASSERT_TRUE(
      testing::wait_until([&] { return evaluate("document.visibilityState") == "visible"; }, 20s));
  testing::press_keys(screen.get(), {"Control_L", "w"});

  const std::string ended = "This browse has ended.";
  ASSERT_TRUE(testing::wait_until([&] { return evaluate("1") == boost::json::value(ended); }, 20s))
      << evaluate("1");
  for (const char* method : {"Page.reload", "Page.captureScreenshot"}) {
    auto refused = send(method);
    ASSERT_FALSE(refused) << method;
    EXPECT_EQ(refused.error().message, ended) << method;
  }
  // The browser stays with the person's tab until the agent closes its browse; a new one opens.
  EXPECT_FALSE(testing::living_group_members(pid_).empty());
  host_.dialogs().script("Open browser");
  auto reopened = host_.call("browser.open");
  ASSERT_TRUE(reopened) << reopened.error().message;
  id_ = std::string(reopened->at("id").as_string());
  EXPECT_EQ(evaluate("6 * 7"), 42);
}

// The check above would see a port: a browser started with one, as the application once did.
TEST(ProcessSockets, SeeTheDebuggingPortOfABrowserThatOpensOne) {
  testing::TempDir profile;
  platform::Command command{.program = "/usr/bin/chromium",
                            .args = {"--headless", "--no-sandbox", "--remote-debugging-port=0",
                                     "--user-data-dir=" + profile.path().string(), "about:blank"}};
  command.in = platform::Stdio::null();
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::null();
  auto browser = platform::start_child(std::move(command));
  ASSERT_TRUE(browser) << browser.error().message;
  EXPECT_TRUE(testing::wait_until(
      [&] { return !testing::listening_ports_of_tree(browser->pid()).empty(); }, 60s));
}

TEST(Chromium, OpensRunsCommandsAndClosesWithoutLeavingAnythingBehind) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/setup installs chromium";
  testing_support::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing_support::PageServer pages;
  pages.add("/page.html", "<!doctype html><title>Tellune test page</title><p>hello</p>");

  testing::BrowserApp host({.limits = LocalBrowserLimits{}});
  install_chromium_wrapper(host.bin());
  host.dialogs().script("Open browser");
  auto opened = host.call("browser.open");
  ASSERT_TRUE(opened) << opened.error().message;
  const std::string id(opened->at("id").as_string());
  const auto registered = host.registered();
  ASSERT_EQ(registered.size(), 1u);
  const pid_t group = registered[0].second;
  EXPECT_TRUE(fs::is_directory(host.profiles() / id));

  auto sum = host.call("browser.command", command(id, "Runtime.evaluate", {{"expression", "1+1"}}));
  ASSERT_TRUE(sum) << sum.error().message;
  EXPECT_EQ(sum->at("result").at("value"), 2) << boost::json::serialize(*sum);

  auto refused =
      host.call("browser.command", command(id, "Page.navigate", {{"url", "file:///etc/hostname"}}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "This browser operation is not allowed.");

  auto navigated = host.call(
      "browser.command", command(id, "Page.navigate", {{"url", pages.origin() + "/page.html"}}));
  ASSERT_TRUE(navigated) << navigated.error().message;
  EXPECT_TRUE(navigated->at("frameId").is_string());
  EXPECT_TRUE(testing::wait_until(
      [&] {
        auto title = host.call("browser.command",
                               command(id, "Runtime.evaluate", {{"expression", "document.title"}}));
        return title && title->at("result").at("value") == "Tellune test page";
      },
      10s));

  auto picture = host.call("browser.command", command(id, "Page.captureScreenshot", {}));
  ASSERT_TRUE(picture) << picture.error().message;
  EXPECT_GT(picture->at("data").as_string().size(), 100u);

  auto closed = host.call("browser.close", {{"id", id}});
  ASSERT_TRUE(closed) << closed.error().message;
  EXPECT_EQ(boost::json::serialize(*closed), "{}");
  EXPECT_TRUE(testing::living_group_members(group).empty());
  EXPECT_FALSE(fs::exists(host.profiles() / id));
  EXPECT_TRUE(host.registered().empty());
}

// Chromium's singleton folders in the temporary folder.
std::vector<fs::path> singleton_folders(const fs::path& temp) {
  std::vector<fs::path> found;
  for (const auto& entry : fs::directory_iterator(temp)) {
    if (entry.path().filename().string().starts_with("org.chromium.Chromium."))
      found.push_back(entry.path());
  }
  return found;
}

// A quit with a browse open shuts the browser down before the runtime stops; a browser killed
// outright, as a kill of the application ends it, leaves its singleton folder, which goes with
// its profile. Neither leaves anything of the browse on disk.
TEST(Chromium, NeitherAQuitNorAKillLeavesAProfileOrASingletonFolder) {
  ASSERT_TRUE(fs::exists("/usr/bin/chromium")) << "scripts/setup installs chromium";
  testing_support::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::BrowserApp host({.limits = LocalBrowserLimits{.ready = 60s}});
  install_chromium_wrapper(host.bin());
  const auto open = [&host] {
    host.dialogs().script("Open browser");
    auto opened = host.call("browser.open");
    EXPECT_TRUE(opened) << opened.error().message;
    const auto registered = host.registered();
    EXPECT_EQ(registered.size(), 1u);
    return registered.empty() ? pid_t(-1) : registered[0].second;
  };

  const pid_t quitting = open();
  ASSERT_GT(quitting, 0);
  ASSERT_TRUE(testing::wait_until([&] { return !singleton_folders(host.temp()).empty(); }, 30s));
  close_local_browsers_before_exit(host.app(), 60s);
  EXPECT_TRUE(host.registered().empty());
  EXPECT_TRUE(testing::living_group_members(quitting).empty());
  EXPECT_TRUE(host.profile_folders().empty());
  EXPECT_TRUE(singleton_folders(host.temp()).empty());

  const pid_t killed = open();
  ASSERT_GT(killed, 0);
  const std::string id = host.registered()[0].first;
  ASSERT_TRUE(testing::wait_until([&] { return !singleton_folders(host.temp()).empty(); }, 30s));
  ASSERT_EQ(::kill(-killed, SIGKILL), 0);
  ASSERT_TRUE(
      testing::wait_until([&] { return testing::living_group_members(killed).empty(); }, 30s));
  EXPECT_FALSE(singleton_folders(host.temp()).empty());
  auto closed = host.call("browser.close", {{"id", id}});
  EXPECT_TRUE(closed) << closed.error().message;
  EXPECT_TRUE(host.profile_folders().empty());
  EXPECT_TRUE(singleton_folders(host.temp()).empty());
}

// The way a developer drives it by hand: one tellune-dev run that opens, evaluates and closes.
TEST(Chromium, DevToolOpensDrivesAndClosesABrowserInOneRun) {
  testing_support::XvfbDisplay display;
  ASSERT_TRUE(display.ok());
  testing::TempDir home;
  const fs::path bin = home / "bin";
  fs::create_directories(bin);
  install_chromium_wrapper(bin);
  testing::EnvOverride env;
  env.set("PATH", bin.string());

  const testing::DevToolRun run = testing::run_dev_tool(
      {"call", "browser.open", "{}", "browser.command",
       R"({"id":"$ID","method":"Runtime.evaluate","params":{"expression":"6*7"}})", "browser.close",
       R"({"id":"$ID"})", "--answer", "Open browser"},
      home.path());
  ASSERT_EQ(run.code, 0) << run.err;
  // The open's consent dialog comes first, then one result frame a call.
  ASSERT_EQ(run.lines.size(), 4u) << run.err;
  EXPECT_TRUE(run.lines[0].starts_with("DIALOG ")) << run.lines[0];
  EXPECT_NE(run.lines[1].find(R"("ok":true,"value":{"id":")"), std::string::npos) << run.lines[1];
  EXPECT_NE(run.lines[2].find(R"("value":42)"), std::string::npos) << run.lines[2];
  EXPECT_EQ(run.lines[3], R"({"type":"result","id":"dev","ok":true,"value":{}})");
  EXPECT_TRUE(fs::is_empty(home / "data/com.brisca.tellune/browsers"));
}

}  // namespace
}  // namespace tellune::browsers
