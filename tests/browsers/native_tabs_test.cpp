// The native tab table and its rules: the address rule with its host patterns, leases on a
// moved clock, the sweep, consents and the revision, hiding on a console page load and the app
// menu's actions, on the headless backend.

#include "src/browsers/native_tabs.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <future>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "src/browsers/host_pattern.hpp"
#include "src/browsers/native_eval.hpp"
#include "src/browsers/native_operations.hpp"
#include "src/browsers/native_view.hpp"
#include "tests/support/browser_app.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::browsers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;
using Domains = std::optional<std::vector<std::string>>;

TEST(NativeAddressRule, AdmitsWebAddressesThatAPatternMatches) {
  struct Case {
    std::string address;
    Domains domains;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"https://example.com/", std::nullopt, true},
      {"http://127.0.0.1:8080/x", std::nullopt, true},
      {"file:///etc/passwd", std::nullopt, false},
      {"ftp://example.com/", std::nullopt, false},
      {"https://user@example.com/", std::nullopt, false},
      {"https://:secret@example.com/", std::nullopt, false},
      {"http://example.com:0/", std::nullopt, false},
      {"https://example.com/", std::vector<std::string>{}, false},
      {"https://example.com/", std::vector<std::string>{"example.com"}, true},
      {"https://www.example.com/", std::vector<std::string>{"example.com"}, false},
      {"https://example.com/", std::vector<std::string>{"*.example.com"}, false},
      {"https://a.b.example.com/", std::vector<std::string>{"*.example.com"}, true},
      {"https://EXAMPLE.com/", std::vector<std::string>{"Example.COM"}, true},
      {"https://docs.test/", std::vector<std::string>{"[abcd]ocs.test"}, true},
      {"https://docs.test/", std::vector<std::string>{"[!d]ocs.test"}, false},
      {"https://docs.test/", std::vector<std::string>{"[a-e]ocs.tes?"}, true},
      {"https://docs.test/", std::vector<std::string>{"[docs.test"}, false},
      {"https://docs.test/", std::vector<std::string>{"[docs.test", "docs.test"}, true},
      {"https://any.where.test/", std::vector<std::string>{"**"}, true},
      {"https://any.where.test/", std::vector<std::string>{"**.test"}, false},
      {"https://any.where.test/", std::vector<std::string>{"***"}, false},
      {"https://any.where.test/", std::vector<std::string>{"*"}, true},
      {"https://ab.test/", std::vector<std::string>{"a*b*.test"}, true},
  };
  for (const Case& c : cases) {
    auto url = url::Url::parse(c.address);
    ASSERT_TRUE(url) << c.address;
    EXPECT_EQ(address_allowed(*url, c.domains), c.allowed)
        << c.address << " " << (c.domains ? json::serialize(json::value_from(*c.domains)) : "-");
  }
}

class NativeTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<framework::headless::HeadlessBackend>();
    backend_ = owned.get();
    auto app = framework::App::create(std::move(owned), {});
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(*app);
    NativeLimits limits;
    limits.now = [offset = offset_] { return std::chrono::steady_clock::now() + *offset; };
    app_->manage(NativeBrowsers(limits));
    framework::WindowOptions options;
    options.webview.label = "main";
    auto window = app_->create_window(std::move(options));
    ASSERT_TRUE(window);
    console_.emplace(*window);
  }

  NativeBrowsers browsers() const { return native_browsers_of(*app_); }
  SteadyTime now() const { return browsers().now(); }

  // A tab with a web view and a lease "L-<id>" seen now.
  void add_tab(const std::string& id, std::optional<std::string> scope,
               std::optional<std::string> consent_scope = std::nullopt) {
    framework::WebviewOptions options;
    options.label = id;
    ASSERT_TRUE(console_->add_child_webview(std::move(options)));
    auto table = browsers().table().lock();
    ASSERT_TRUE(table);
    (*table)->tabs[id] = NativeTab{.scope = std::move(scope),
                                   .consent_scope = std::move(consent_scope),
                                   .allowed_domains = std::nullopt,
                                   .lease = "L-" + id,
                                   .mount = std::nullopt,
                                   .last_used = now(),
                                   .lease_seen = now()};
  }

  Result<std::string> check(const std::string& id, const std::string& lease) {
    return check_native_lease(*app_, json::object{{"id", id}, {"lease", lease}});
  }

  std::vector<std::string> sweep() {
    auto table = browsers().table().lock();
    return sweep_native_tabs(**table, *app_, browsers().limits(), now());
  }

  std::shared_ptr<std::chrono::seconds> offset_ = std::make_shared<std::chrono::seconds>(0);
  framework::headless::HeadlessBackend* backend_ = nullptr;
  std::optional<framework::App> app_;
  std::optional<framework::Window> console_;
};

TEST_F(NativeTableTest, ALeaseLivesFor120SecondsAfterEachUse) {
  add_tab("native-browser-a", "s");
  struct Case {
    json::object args;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{
           {{{"lease", "L-native-browser-a"}}, "Name the browser tab."},
           {{{"id", 1}, {"lease", "x"}}, "Name the browser tab."},
           {{{"id", "native-browser-a"}}, "Name the browser lease."},
           {{{"id", "native-browser-b"}, {"lease", "x"}}, "This browser tab is closed."},
           {{{"id", "native-browser-a"}, {"lease", "other"}}, "This browser lease has ended."},
       }) {
    auto refused = check_native_lease(*app_, c.args);
    ASSERT_FALSE(refused) << json::serialize(c.args);
    EXPECT_EQ(refused.error().message, c.error);
  }
  *offset_ += 119s;
  EXPECT_EQ(check("native-browser-a", "L-native-browser-a").value(), "native-browser-a");
  // The use renewed it: 119 more seconds pass, then one more.
  *offset_ += 119s;
  EXPECT_TRUE(check("native-browser-a", "L-native-browser-a"));
  *offset_ += 120s;
  auto ended = check("native-browser-a", "L-native-browser-a");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().message, "This browser lease has ended.");
  // The refused check left the lease in place for the sweep to clear.
  EXPECT_EQ(browsers().table().lock().value()->tabs.at("native-browser-a").lease,
            "L-native-browser-a");
}

TEST_F(NativeTableTest, TheSweepRemovesGoneExpiredUnscopedAndIdleTabs) {
  add_tab("native-browser-scoped", "s1");
  add_tab("native-browser-unscoped", std::nullopt);
  add_tab("native-browser-gone", "s2");
  ASSERT_TRUE(app_->webview("native-browser-gone")->close());
  EXPECT_EQ(sweep(), std::vector<std::string>{"native-browser-gone"});

  *offset_ += 120s;
  EXPECT_EQ(sweep(), std::vector<std::string>{"native-browser-unscoped"});
  {
    auto table = browsers().table().lock();
    ASSERT_EQ((*table)->tabs.size(), 1u);
    EXPECT_FALSE((*table)->tabs.at("native-browser-scoped").lease);
    EXPECT_EQ((*table)->revision, 0u);
  }
  *offset_ += 7200s - 121s;
  EXPECT_TRUE(sweep().empty());
  *offset_ += 1s;
  EXPECT_EQ(sweep(), std::vector<std::string>{"native-browser-scoped"});
}

TEST_F(NativeTableTest, ConsentsAreKeptPerScopeAndForgottenWithTheScopesLastTab) {
  auto table = browsers().table().lock();
  ASSERT_TRUE(table);
  browsers::NativeTable& t = **table;
  const Domains docs = std::vector<std::string>{"docs.test"};
  EXPECT_FALSE(has_native_consent(t, std::nullopt, std::nullopt));
  ASSERT_TRUE(remember_consent(t, 0, "c1", std::nullopt));
  EXPECT_TRUE(has_native_consent(t, "c1", std::nullopt));
  EXPECT_FALSE(has_native_consent(t, "c1", docs));
  // A second consent of the scope replaces the first.
  ASSERT_TRUE(remember_consent(t, 0, "c1", docs));
  EXPECT_TRUE(has_native_consent(t, "c1", docs));
  EXPECT_FALSE(has_native_consent(t, "c1", std::nullopt));
  EXPECT_FALSE(has_native_consent(t, "c1", std::vector<std::string>{"DOCS.test"}));
  // Without a consent scope nothing is remembered.
  ASSERT_TRUE(remember_consent(t, 0, std::nullopt, std::nullopt));
  EXPECT_EQ(t.consents.size(), 1u);

  // 128 scopes at most: the oldest goes.
  for (int i = 0; i < 128; ++i)
    ASSERT_TRUE(remember_consent(t, 0, "more" + std::to_string(i), std::nullopt));
  EXPECT_EQ(t.consents.size(), kNativeConsentLimit);
  EXPECT_FALSE(has_native_consent(t, "c1", docs));
  EXPECT_TRUE(has_native_consent(t, "more0", std::nullopt));

  // Two tabs of one consent scope: closing the first keeps the consent, the second drops it.
  t.tabs["one"] = NativeTab{.consent_scope = "more5"};
  t.tabs["two"] = NativeTab{.consent_scope = "more5"};
  forget_native_tab(t, "one");
  EXPECT_TRUE(has_native_consent(t, "more5", std::nullopt));
  forget_native_tab(t, "two");
  EXPECT_FALSE(has_native_consent(t, "more5", std::nullopt));
  forget_native_tab(t, "never");
  EXPECT_EQ(t.revision, 3u);

  // A consent given after the table moved on is refused.
  auto late = remember_consent(t, 0, "c2", std::nullopt);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message, "The browser connection changed while awaiting consent.");
  EXPECT_FALSE(has_native_consent(t, "c2", std::nullopt));

  t.tabs["three"] = NativeTab{};
  EXPECT_EQ(take_native_tabs(t).size(), 1u);
  EXPECT_TRUE(t.tabs.empty());
  EXPECT_TRUE(t.consents.empty());
  EXPECT_EQ(t.revision, 4u);
}

TEST_F(NativeTableTest, APageLoadOfTheConsoleHidesEveryTab) {
  add_tab("native-browser-a", "s1");
  add_tab("native-browser-b", "s2");
  for (const char* id : {"native-browser-a", "native-browser-b"})
    ASSERT_TRUE(app_->webview(id)->show());
  browsers().table().lock().value()->tabs.at("native-browser-a").mount = "pane";
  hide_native_browsers(*app_);
  for (const char* id : {"native-browser-a", "native-browser-b"})
    EXPECT_FALSE(backend_->webview(id)->visible) << id;
  EXPECT_FALSE(browsers().table().lock().value()->tabs.at("native-browser-a").mount);
}

TEST_F(NativeTableTest, TheMenuActsOnTheShownTabWhichThePersonThenHolds) {
  auto unknown = run_native_browser_menu_action(*app_, "home");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message, "Unknown browser menu action.");
  add_tab("native-browser-a", "s1");
  EXPECT_EQ(run_native_browser_menu_action(*app_, "back").value(), false);
  auto& tab = browsers().table().lock().value()->tabs.at("native-browser-a");
  EXPECT_FALSE(tab.held->load());

  tab.mount = "pane";
  EXPECT_EQ(run_native_browser_menu_action(*app_, "back").value(), true);
  EXPECT_TRUE(tab.held->load());
  // Both in the application's own world, where the page cannot replace what they use.
  std::vector<std::string> scripts;
  for (const auto& eval : backend_->evals()) {
    if (eval.label == "native-browser-a") {
      scripts.push_back(eval.script);
      EXPECT_EQ(eval.world, framework::ScriptWorld::kIsolated) << eval.script;
    }
  }
  EXPECT_EQ(scripts,
            (std::vector<std::string>{"window.__morvikNative.setHeld(true)", "history.back()"}));

  ASSERT_TRUE(app_->webview("native-browser-a")->close());
  auto gone = run_native_browser_menu_action(*app_, "reload");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error().message, "This native browser tab is closed.");
}

TEST(NativeReply, IsDecodedOnceMoreWhenItIsAStringAndBoundedInSize) {
  struct Case {
    std::string reply;
    Result<json::value> expected;
  };
  const std::string at_limit = "\"" + std::string(kNativeReplyLimit - 2, 'x') + "\"";
  const std::vector<Case> cases = {
      {"5", json::value(5)},
      {R"("{\"a\":[1,null]}")", json::parse(R"({"a":[1,null]})")},
      {"\"hello\"", fail("The native browser returned invalid data.")},
      {"nope", fail("The native browser returned an invalid reply.")},
      {at_limit, fail("The native browser returned invalid data.")},
      {at_limit + " ", fail("The browser reply exceeded its size limit.")},
      {"\"" + std::string(kNativeReplyLimit - 4, ' ') + "7\"", json::value(7)},
  };
  for (const Case& c : cases) {
    const Result<json::value> decoded = decode_native_reply(c.reply);
    if (c.expected) {
      ASSERT_TRUE(decoded) << c.reply.substr(0, 40) << ": " << decoded.error().message;
      EXPECT_EQ(*decoded, *c.expected);
    } else {
      ASSERT_FALSE(decoded) << c.reply.substr(0, 40);
      EXPECT_EQ(decoded.error().message, c.expected.error().message);
    }
  }
}

TEST(NativeViewport, MustFitTheConsoleWithinOneLogicalPixel) {
  struct Case {
    Bounds bounds;
    framework::PhysicalSize inner;
    double scale;
    bool fits;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {{0, 0, 1001, 601}, {1000, 600}, 1, true},   {{0, 0, 1002, 600}, {1000, 600}, 1, false},
      {{0, 0, 1001, 601}, {1500, 900}, 1.5, true}, {{0, 0, 1001.5, 601}, {1500, 900}, 1.5, false},
      {{-0.1, 0, 10, 10}, {1000, 600}, 1, false},  {{0, 0, 0.5, 10}, {1000, 600}, 1, false},
      {{0, nan, 10, 10}, {1000, 600}, 1, false},   {{10, 20, 1, 1}, {1000, 600}, 1, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fits_console(c.bounds, c.inner, c.scale), c.fits)
        << c.bounds.x << "," << c.bounds.y << " " << c.bounds.width << "x" << c.bounds.height;
}

// Opens that end before a web view is made, on the headless backend.
class NativeOpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    framework::WindowOptions options;
    options.webview.label = "main";
    auto window = host_.app().create_window(std::move(options));
    ASSERT_TRUE(window);
    console_.emplace(*window);
  }

  std::string error_of(json::object args, const std::string& op = "browser.open") {
    args["engine"] = "native";
    auto reply = host_.call(op, std::move(args));
    return reply ? "answered " + json::serialize(*reply) : reply.error().message;
  }

  // A tab of `scope` with a web view, as an earlier open leaves it.
  void add_tab(const std::string& id, std::optional<std::string> scope, bool leased) {
    framework::WebviewOptions options;
    options.label = id;
    ASSERT_TRUE(console_->add_child_webview(std::move(options)));
    const NativeBrowsers browsers = native_browsers_of(host_.app());
    auto table = browsers.table().lock();
    (*table)->tabs[id] = NativeTab{.scope = std::move(scope),
                                   .lease = leased ? std::optional<std::string>("L") : std::nullopt,
                                   .last_used = browsers.now(),
                                   .lease_seen = browsers.now()};
  }

  testing::BrowserApp host_{{.hold_dialog_answers = false}};
  std::optional<framework::Window> console_;
};

const std::string kTabsConsentScope(64, 'a');

TEST_F(NativeOpenTest, ArgumentsAndAddressesAreCheckedBeforeThePersonIsAsked) {
  struct Case {
    json::object args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {{{"scope", std::string(63, 'a')}}, "Invalid browser conversation scope."},
      {{{"scope", std::string(65, 'a')}}, "Invalid browser conversation scope."},
      {{{"scope", std::string(63, 'a') + "g"}}, "Invalid browser conversation scope."},
      {{{"consent_scope", kTabsConsentScope}}, "Invalid browser consent scope."},
      {{{"scope", kTabsConsentScope}, {"consent_scope", "short"}},
       "Invalid browser consent scope."},
      {{{"allowed_domains", "docs.test"}}, "Invalid browser domains."},
      {{{"allowed_domains", json::array{"docs.test", 1}}}, "Invalid browser domains."},
      {{{"scope", kTabsConsentScope}, {"resume", true}, {"start_url", 5}},
       "No browser tab is open for this conversation."},
      {{{"scope", 5}}, "Name the browser's initial address."},
      {{{"start_url", "docs.test"}}, "Use a web address."},
      {{{"start_url", "file:///etc/passwd"}},
       "This address is outside the agent's allowed domains."},
      {{{"start_url", "https://other.test/"}, {"allowed_domains", json::array{"docs.test"}}},
       "This address is outside the agent's allowed domains."},
      {{{"start_url", "https://docs.test/"}, {"allowed_domains", json::array()}},
       "This address is outside the agent's allowed domains."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.args), c.error) << json::serialize(c.args);
  EXPECT_TRUE(host_.dialogs().records().empty());

  host_.dialogs().script("Cancel");
  EXPECT_EQ(error_of({{"start_url", "https://docs.test/"}}), "Local browsing was cancelled.");
  ASSERT_EQ(host_.dialogs().records().size(), 1u);
  const framework::DialogRecord asked = host_.dialogs().records().front();
  EXPECT_EQ(asked.title, "Allow browsing for this conversation?");
  EXPECT_EQ(asked.buttons, (std::vector<std::string>{"OK", "Cancel"}));
  EXPECT_EQ(asked.kind, "info");
}

TEST_F(NativeOpenTest, EightTabsAreTheLimitButAConversationResumesItsOwn) {
  for (int i = 0; i < 7; ++i)
    add_tab("native-browser-" + std::to_string(i), std::string(64, static_cast<char>('0' + i)),
            true);
  add_tab("native-browser-mine", kTabsConsentScope, false);
  EXPECT_EQ(error_of({{"scope", std::string(64, 'b')}, {"start_url", "https://docs.test/"}}),
            "Close an open browser tab before opening another (limit: 8).");
  EXPECT_EQ(error_of({{"scope", std::string(64, '1')}}),
            "Another run is using this conversation's browser. Wait for it to finish; a stopped "
            "run's lease expires after two minutes.");
  EXPECT_EQ(error_of({{"scope", kTabsConsentScope}, {"allowed_domains", json::array{"docs.test"}}}),
            "This conversation's browser policy changed. Close its tab before reopening it.");
  auto resumed = host_.call("browser.open",
                            {{"engine", "native"}, {"scope", kTabsConsentScope}, {"resume", true}});
  ASSERT_TRUE(resumed) << resumed.error().message;
  EXPECT_EQ(resumed->at("id"), "native-browser-mine");
  EXPECT_EQ(resumed->at("reused"), true);
  EXPECT_EQ(resumed->at("native"), true);
  EXPECT_TRUE(host_.dialogs().records().empty());
  // The new lease works; the run that held none before is now the one using the tab.
  EXPECT_EQ(error_of({{"id", "native-browser-mine"}, {"lease", resumed->at("lease")}},
                     "browser.heartbeat"),
            "answered {}");
  EXPECT_EQ(error_of({{"scope", kTabsConsentScope}}),
            "Another run is using this conversation's browser. Wait for it to finish; a stopped "
            "run's lease expires after two minutes.");
}

TEST_F(NativeOpenTest, AReleaseKeepsAScopedTabForLaterAndClosesTheRest) {
  add_tab("native-browser-kept", kTabsConsentScope, true);
  add_tab("native-browser-once", std::nullopt, true);
  struct Case {
    json::object args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {{{"lease", "L"}}, "Name the browser tab."},
      {{{"id", "native-browser-kept"}}, "Name the browser lease."},
      {{{"id", "native-browser-never"}, {"lease", "L"}}, "answered {}"},
      {{{"id", "native-browser-kept"}, {"lease", "other"}}, "This browser lease has ended."},
      {{{"id", "native-browser-kept"}, {"lease", "L"}}, "answered {}"},
      {{{"id", "native-browser-kept"}, {"lease", "L"}}, "answered {}"},
      {{{"id", "native-browser-once"}, {"lease", "L"}}, "answered {}"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.args, "browser.release"), c.answer) << json::serialize(c.args);
  EXPECT_EQ(error_of({{"id", "native-browser-kept"}, {"lease", "L"}}, "browser.heartbeat"),
            "This browser lease has ended.");
  EXPECT_TRUE(host_.app().webview("native-browser-kept"));
  EXPECT_FALSE(host_.app().webview("native-browser-once"));
  const auto table = native_browsers_of(host_.app()).table().lock();
  EXPECT_EQ((*table)->tabs.count("native-browser-kept"), 1u);
  EXPECT_EQ((*table)->tabs.count("native-browser-once"), 0u);
}

TEST_F(NativeOpenTest, NativeCommandsAreCheckedBeforeTheyReachThePage) {
  add_tab("native-browser-a", kTabsConsentScope, true);
  const json::object tab{{"id", "native-browser-a"}, {"lease", "L"}};
  auto with = [&](json::object more) {
    json::object args = tab;
    for (auto& [key, value] : more)
      args[key] = value;
    return args;
  };
  struct Case {
    std::string op;
    json::object args;
    std::string answer;
  };
  const std::vector<Case> cases = {
      {"browser.close", tab, "Name a browser operation."},
      {"browser.command", with({{"method", "Page.captureScreenshot"}}),
       "Native DOM browsing does not provide screenshots. Use the Chromium browser for vision "
       "tasks."},
      {"browser.command", with({{"method", "Page.getNavigationHistory"}}),
       "This native browser operation is not supported."},
      {"browser.command", with({{"method", "Runtime.evaluate"}, {"params", json::object()}}),
       "Name the expression."},
      {"browser.command", with({{"method", "Runtime.evaluate"}, {"params", nullptr}}),
       "Name the expression."},
      {"browser.heartbeat", with({{"lease", "M"}}), "This browser lease has ended."},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(c.args, c.op), c.answer) << c.op << " " << json::serialize(c.args);
}

TEST_F(NativeOpenTest, AConsentAnsweredAfterTheCleanUpIsRefused) {
  testing::BrowserApp held({.hold_dialog_answers = true});
  framework::WindowOptions options;
  options.webview.label = "main";
  ASSERT_TRUE(held.app().create_window(std::move(options)));
  held.dialogs().script("OK");
  std::promise<Result<json::value>> outcome;
  held.start_call(
      "browser.open",
      {{"engine", "native"}, {"scope", kTabsConsentScope}, {"start_url", "https://docs.test/"}},
      [&](Result<json::value> reply) { outcome.set_value(std::move(reply)); });
  ASSERT_TRUE(testing::wait_until([&] { return held.held_answers().holds_one(); }, 30s));
  close_all_native_tabs(held.app());
  ASSERT_TRUE(held.held_answers().release());
  const Result<json::value> reply = outcome.get_future().get();
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error().message, "The browser connection changed while awaiting consent.");
  EXPECT_TRUE(native_browsers_of(held.app()).table().lock().value()->consents.empty());
}

TEST_F(NativeOpenTest, WithoutAConsoleTheOpenFailsAfterTheConsentIsRemembered) {
  ASSERT_TRUE(console_->destroy());
  host_.dialogs().script("OK");
  EXPECT_EQ(error_of({{"scope", kTabsConsentScope}, {"start_url", "https://docs.test/"}}),
            "Open the console before opening its browser.");
  const auto table = native_browsers_of(host_.app()).table().lock();
  EXPECT_TRUE(has_native_consent(**table, kTabsConsentScope, std::nullopt));
  EXPECT_TRUE((*table)->tabs.empty());
}

}  // namespace
}  // namespace tellune::browsers
