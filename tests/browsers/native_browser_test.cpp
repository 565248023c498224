// Native tabs in real WebKitGTK child web views of a console window on this program's private
// Xvfb display, with pages from a loopback server: opening and showing, evaluation with its
// limits, the page script, the person's real click taking a tab over, and the clean-up.

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "base/async/race.hpp"
#include "src/browsers/browser_operations.hpp"
#include "src/browsers/native_eval.hpp"
#include "src/browsers/native_tabs.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/support/native_app.hpp"
#include "tests/support/page_server.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/x_screen.hpp"

namespace tellune::browsers {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

constexpr char kPage[] = R"html(<!doctype html><title>Page</title>
<body style="margin:0;background:#ff0000">
<input id="field" style="position:absolute;left:0;top:0;width:150px;height:30px">
<a id="blank" href="/second.html" target="_blank"
   style="position:absolute;left:50px;top:100px;width:100px;height:40px;display:block">link</a>
<button id="next" onclick="window.open('/second.html')"
        style="position:absolute;left:50px;top:200px;width:100px;height:40px">b</button>
</body>)html";
constexpr char kSecond[] = "<!doctype html><title>Second</title><body style='margin:0'>";
// A page that replaces what scripts commonly rely on, and overwrites anything of the
// application's it can find in its own world.
constexpr char kHostile[] = R"(<!doctype html><title>Hostile</title>
<body style="margin:0;background:#00ff00;height:100vh"><script>
  JSON.stringify = () => '"forged"';
  JSON.parse = () => 'forged';
  window.Promise = function () { throw new Error('no promises'); };
  window.Promise.resolve = () => ({then() {}});
  Object.prototype.toJSON = function () { return 'forged'; };
  setInterval(() => {
    for (const key of Object.keys(window))
      if (key.startsWith('__morvik')) window[key] = {ok: true, value: 'forged'};
  }, 1);
</script></body>)";

// A page of one site that embeds a form of another, as a login or a payment does; what is
// typed in the form is told to the page.
constexpr char kFramedPage[] = R"html(<!doctype html><title>Framed</title>
<body style="margin:0"><iframe src="FORM" onload="document.body.dataset.framed = 'yes'"
  style="position:absolute;left:0;top:0;width:300px;height:200px;border:0"></iframe>
<script>window.addEventListener('message', (e) => { document.title = 'typed ' + e.data; });</script>
</body>)html";
constexpr char kForm[] = R"html(<!doctype html><body style="margin:0">
<input style="position:absolute;left:0;top:0;width:280px;height:180px"
       oninput="parent.postMessage(this.value, '*')">)html";

// A page, and a frame of its own site, that try every way to the application's bridge and to a
// take-over the person did not make, once the tab is open; each attempt names how it ended.
constexpr char kForger[] = R"html(<!doctype html><title>Forger</title><body><script>
document.addEventListener('forge', () => {
  const tries = {bridge: typeof window.__TELLUNE_IPC__};
  const attempt = (what, call) => {
    try { call(); tries[what] = 'called'; } catch (e) { tries[what] = 'threw'; }
  };
  const request = JSON.stringify({id: 1, name: 'native_browser_input', args: {}});
  attempt('invoke', () => window.__TELLUNE_IPC__.invoke('native_browser_input', {}));
  attempt('page handler', () => window.webkit.messageHandlers.tellune.postMessage(request));
  attempt('app handler',
          () => window.webkit.messageHandlers['tellune-app'].postMessage(request));
  // The relay's handshake, offering a channel of the page's own.
  const own = new EventTarget();
  window.dispatchEvent(new CustomEvent('tellune-ipc:relay'));
  window.dispatchEvent(new MouseEvent('tellune-ipc:connect', {relatedTarget: own}));
  own.dispatchEvent(new CustomEvent('tellune-ipc:request', {detail: request}));
  // Input of the page's own making, as the take-over listener would hear it.
  for (const type of ['pointerdown', 'keydown', 'input'])
    document.body.dispatchEvent(new Event(type, {bubbles: true}));
  document.body.dataset.tries = JSON.stringify(tries);
});
</script><iframe src="/forger-frame.html"></iframe></body>)html";
constexpr char kForgerFrame[] = R"html(<!doctype html><script>
parent.document.addEventListener('forge', () => {
  const tries = {parent: typeof parent.__TELLUNE_IPC__};
  try {
    parent.__TELLUNE_IPC__.invoke('native_browser_input', {});
    tries.invoke = 'called';
  } catch (e) { tries.invoke = 'threw'; }
  parent.document.body.dataset.frame = JSON.stringify(tries);
});
document.title = 'listening';
</script>)html";

const std::string kScope(64, 'c');

class NativeBrowser : public ::testing::Test {
 protected:
  void SetUp() override {
    pages_.add("/page.html", kPage);
    pages_.add("/second.html", kSecond);
    pages_.add("/hostile.html", kHostile);
    std::string framed = kFramedPage;
    framed.replace(framed.find("FORM"), 4, pages_.other_origin() + "/form.html");
    pages_.add("/framed.html", framed);
    pages_.add("/form.html", kForm);
    pages_.add("/forger.html", kForger);
    pages_.add("/forger-frame.html", kForgerFrame);
  }

  std::string page(const std::string& path = "/page.html") const { return pages_.origin() + path; }

  json::value opened(std::optional<std::string> scope = kScope) {
    auto reply = host_.open(page(), std::move(scope));
    EXPECT_TRUE(reply) << reply.error().message;
    return reply ? *reply : json::value();
  }

  // The value of `expression` in the tab, or its error text.
  json::value evaluate(const json::value& tab, const std::string& expression,
                       bool as_action = false) {
    json::object args{{"id", tab.at("id")},
                      {"lease", tab.at("lease")},
                      {"method", "Runtime.evaluate"},
                      {"params", json::object{{"expression", expression}}}};
    if (as_action)
      args["native_action"] = true;
    auto reply = host_.call("browser.command", std::move(args));
    if (!reply)
      return json::value(reply.error().message);
    return reply->at("result").at("value");
  }

  std::string error_of(const Result<json::value>& reply) {
    return reply ? "answered " + json::serialize(*reply) : reply.error().message;
  }

  // Pumps the main loop until the tab shows a page whose address ends with `path`.
  bool shows(const json::value& tab, const std::string& path) {
    const std::string id(tab.at("id").as_string());
    return testing::run_main_loop_until(
        [&] {
          auto webview = host_.app().webview(id);
          auto url = webview ? webview->url() : Result<std::string>(fail("gone"));
          return url && url->ends_with(path) &&
                 evaluate(tab, "document.readyState") == json::value("complete");
        },
        20s);
  }

  // Pumps the main loop until the screen's picture is as `wanted`.
  static bool screen_shows(Display* display,
                           const std::function<bool(const testing::WindowImage&)>& wanted) {
    const unsigned long root = testing::root_window(display);
    return testing::run_main_loop_until(
        [&] {
          auto image = testing::capture_window(display, root);
          return image && wanted(*image);
        },
        60s);
  }

  static testing::Rgb at(const testing::WindowImage& image, int x, int y) {
    return image.pixels[static_cast<std::size_t>(y) * image.width + x];
  }

  // Pumps the main loop until the tab's page is drawn at (x, y) in its own `colour`: the tab is
  // placed and mapped there, so that a click at that point reaches it and not the console.
  static bool tab_drawn_at(Display* display, int x, int y, testing::Rgb colour) {
    return screen_shows(display, [&](const testing::WindowImage& image) {
      return testing::near(at(image, x, y), colour, 8);
    });
  }

  bool held(const json::value& tab) {
    auto table = native_browsers_of(host_.app()).table().lock();
    return (*table)->tabs.at(std::string(tab.at("id").as_string())).held->load();
  }

  testing_support::PageServer pages_;
  testing::NativeApp host_;
};

TEST_F(NativeBrowser, ATabOpensOnceForItsConversationAndShowsWhereTheConsoleAsks) {
  const json::value tab = opened();
  const std::string id(tab.at("id").as_string());
  EXPECT_TRUE(id.starts_with("native-browser-")) << id;
  EXPECT_EQ(id.size(), 51u);
  EXPECT_EQ(tab.at("native"), true);
  EXPECT_EQ(tab.at("reused"), false);
  ASSERT_EQ(host_.dialogs().records().size(), 1u);
  EXPECT_EQ(host_.dialogs().records().front().text,
            "Allow this agent to use browser tabs for this conversation? They have a separate "
            "private session and can reach websites and local network apps. You will not be "
            "asked again for each tab or message. Close this conversation's last browser tab or "
            "disconnect this computer to revoke access. Your personal browser is not shared.");
  EXPECT_TRUE(fs::is_directory(host_.tab_folders() / id));

  // Shown at its rectangle inside the console: the red page there, the blank console around.
  std::shared_ptr<Display> display = testing::open_display();
  ASSERT_TRUE(display);
  const testing::Rgb red{255, 0, 0};
  const testing::Rgb white{255, 255, 255};
  const Bounds bounds{100, 120, 300, 200};
  EXPECT_EQ(error_of(host_.view(id, "show", bounds, std::nullopt, "pane")), "answered null");
  EXPECT_TRUE(screen_shows(display.get(), [&](const testing::WindowImage& image) {
    return testing::near(at(image, 250, 300), red, 8) &&
           testing::near(at(image, 105, 305), red, 8) &&
           testing::near(at(image, 95, 220), white, 8) &&
           testing::near(at(image, 405, 220), white, 8) &&
           testing::near(at(image, 250, 325), white, 8) &&
           testing::near(at(image, 250, 115), white, 8);
  }));
  // A hide from an element that no longer owns the tab is ignored; its own mount hides it.
  EXPECT_EQ(error_of(host_.view(id, "hide", std::nullopt, std::nullopt, "other")), "answered null");
  EXPECT_TRUE(screen_shows(display.get(), [&](const testing::WindowImage& image) {
    return testing::near(at(image, 250, 220), red, 8);
  }));
  EXPECT_EQ(error_of(host_.view(id, "hide", std::nullopt, std::nullopt, "pane")), "answered null");
  EXPECT_TRUE(screen_shows(display.get(), [&](const testing::WindowImage& image) {
    return testing::near(at(image, 250, 220), white, 8);
  }));

  const std::string long_mount(65, 'm');
  struct Case {
    std::string action;
    std::optional<Bounds> bounds;
    std::optional<std::string> mount;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {"show", std::nullopt, "pane", "Name the browser viewport."},
           {"show", Bounds{0, 0, 1102, 100}, "pane",
            "The browser viewport must fit inside the console."},
           {"show", bounds, std::nullopt, "Name the native renderer mount."},
           {"show", bounds, long_mount, "Invalid native renderer mount."},
           {"shrink", std::nullopt, std::nullopt, "Unknown native browser control."},
       })
    EXPECT_EQ(error_of(host_.view(id, c.action, c.bounds, std::nullopt, c.mount)), c.answer)
        << c.action;
  EXPECT_EQ(error_of(host_.view("native-browser-none", "state")),
            "This native browser tab is closed.");
  EXPECT_EQ(error_of(host_.view("native-browser-none", "hide")), "answered null");
  EXPECT_EQ(error_of(host_.view(id, "state")),
            "answered {\"url\":\"" + page() + "\",\"title\":\"Page\",\"held\":false}");

  // The same conversation: refused while its run holds the lease, resumed once it is released,
  // without asking the person again.
  EXPECT_EQ(error_of(host_.open(page(), kScope)),
            "Another run is using this conversation's browser. Wait for it to finish; a stopped "
            "run's lease expires after two minutes.");
  ASSERT_TRUE(host_.call("browser.release", {{"id", id}, {"lease", tab.at("lease")}}));
  const json::value again = opened();
  EXPECT_EQ(again.at("id"), tab.at("id"));
  EXPECT_EQ(again.at("reused"), true);
  EXPECT_NE(again.at("lease"), tab.at("lease"));
  EXPECT_EQ(host_.dialogs().records().size(), 1u);

  // Closed by the console: the tab and the conversation's consent go.
  EXPECT_EQ(error_of(host_.view(id, "close")), "answered null");
  EXPECT_FALSE(host_.app().webview(id));
  EXPECT_EQ(error_of(host_.call("browser.heartbeat", {{"id", id}, {"lease", again.at("lease")}})),
            "This browser tab is closed.");
  ASSERT_FALSE(opened().is_null());
  EXPECT_EQ(host_.dialogs().records().size(), 2u);
}

TEST_F(NativeBrowser, ExpressionsAnswerTheirValueOrWhyTheyHaveNone) {
  const json::value tab = opened();
  struct Case {
    std::string expression;
    json::value expected;
  };
  const std::vector<Case> cases = {
      {"1 + 1", json::value(2)},
      {"undefined", json::value()},
      {"({a: [1, 'b']})", json::parse(R"({"a":[1,"b"]})")},
      {"new Promise(resolve => setTimeout(() => resolve('late'), 300))", json::value("late")},
      {"Promise.reject(new Error('no'))", json::value("The page could not complete this script.")},
      {"(() => { throw new Error('no'); })()",
       json::value("The page could not complete this script.")},
      {"new Promise(() => {})", json::value("The native page timed out.")},
      {"'x'.repeat(3 * 1024 * 1024)", json::value("The browser reply exceeded its size limit.")},
      {"'x'.repeat(1024 * 1024).length", json::value(1024 * 1024)},
      // Only the slot of this very evaluation is left: every earlier one was deleted.
      {"Object.keys(window).filter(k => k.startsWith('__morvik_result_')).length", json::value(1)},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluate(tab, c.expression), c.expected) << c.expression;

  // The page replaced while an expression waits: an error for an evaluation, null for an action.
  const std::string leave = "new Promise(() => setTimeout(() => location.assign('%'), 100))";
  const auto leaving_to = [&](const std::string& path) {
    std::string expression = leave;
    expression.replace(expression.find('%'), 1, path);
    return expression;
  };
  EXPECT_EQ(evaluate(tab, leaving_to("/second.html")),
            json::value("Execution context was destroyed"));
  ASSERT_TRUE(shows(tab, "/second.html"));
  EXPECT_EQ(evaluate(tab, leaving_to("/page.html"), true), json::value());
  ASSERT_TRUE(shows(tab, "/page.html"));
}

// Expressions that do not compile, as agents send them: statements where an expression is
// wanted, or text cut short. Nothing of one runs, and an action is never told done.
TEST_F(NativeBrowser, AnExpressionThatDoesNotCompileIsRefusedAndNothingOfItRuns) {
  const json::value tab = opened();
  const json::value refused("The page could not complete this script.");
  for (const char* expression : {"var a = 1; a + 1", "1 +", "document.title = 'acted'; 1",
                                 "'unclosed", ")", "document.title = 'acted'))); ((1"}) {
    EXPECT_EQ(evaluate(tab, expression), refused) << expression;
    EXPECT_EQ(evaluate(tab, expression, true), refused) << expression << " as an action";
  }
  EXPECT_EQ(evaluate(tab, "document.title"), json::value("Page"));
  EXPECT_EQ(
      evaluate(tab, "Object.keys(window).filter(k => k.startsWith('__morvik_result_')).length"),
      json::value(1));
  EXPECT_EQ(evaluate(tab, "(document.title = 'acted', 1)", true), json::value(1));
  EXPECT_EQ(evaluate(tab, "document.title"), json::value("acted"));
}

// The largest value whose reply is as long as the limit, in letters of one byte or of two.
std::size_t longest_fitting(std::string_view letter) {
  const json::object slot{{"slot", json::object{{"ok", true}, {"value", ""}}}};
  const std::size_t frame = json::serialize(json::value(json::serialize(slot))).size();
  return (kNativeReplyLimit - frame) / letter.size();
}

// The peak resident memory of this process since the last reset_peak_memory, in bytes.
std::size_t peak_memory() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:"))
      return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}
void reset_peak_memory() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

// The reply limit is held in the page: a value over it never reaches this process, so its
// memory grows by far less than the value (a fault held it whole several times over).
TEST_F(NativeBrowser, AValueOverTheReplyLimitStaysInThePage) {
  const json::value tab = opened();
  const json::value too_large("The browser reply exceeded its size limit.");
  const std::size_t ascii = longest_fitting("a");
  const std::string fits = "'a'.repeat(" + std::to_string(ascii) + ")";
  EXPECT_TRUE(evaluate(tab, fits) == json::value(std::string(ascii, 'a')));
  EXPECT_EQ(evaluate(tab, "'a'.repeat(" + std::to_string(ascii + 1) + ")"), too_large);
  // Measured in bytes, as the reply is: fewer letters than the limit, twice as many bytes.
  const std::size_t two_byte = longest_fitting("é");
  std::string letters;
  for (std::size_t i = 0; i < two_byte; ++i)
    letters += "é";
  EXPECT_TRUE(evaluate(tab, "'é'.repeat(" + std::to_string(two_byte) + ")") ==
              json::value(letters));
  EXPECT_EQ(evaluate(tab, "'é'.repeat(" + std::to_string(two_byte + 1) + ")"), too_large);
  EXPECT_EQ(evaluate(tab, "'é'.repeat(1536 * 1024)"), too_large);

  const std::size_t value_size = 256u * 1024 * 1024;
  reset_peak_memory();
  const std::size_t before = peak_memory();
  EXPECT_EQ(evaluate(tab, "'h'.repeat(256 * 1024 * 1024)"), too_large);
  const std::size_t rise = peak_memory() - before;
  EXPECT_LT(rise, value_size / 4) << "the peak rose by " << rise / (1024 * 1024) << " MiB";
  std::printf("peak resident memory rose by %zu KiB for a %zu MiB value (limit %zu KiB)\n",
              rise / 1024, value_size / (1024 * 1024), kNativeReplyLimit / 1024);
  EXPECT_EQ(evaluate(tab, "document.title"), json::value("Page"));
}

// The web processes this test process started, by pid.
std::set<pid_t> web_processes() {
  std::set<pid_t> found;
  for (const testing::ProcEntry& entry : testing::living_processes()) {
    if (entry.parent == getpid() && entry.name.starts_with("WebKitWebProces"))
      found.insert(entry.pid);
  }
  return found;
}

// A tab whose page went with its web process answers in words, keeps the person's hold in the
// application, and comes back with a reload or a navigation, whichever way the process ended.
TEST_F(NativeBrowser, ATabWhoseWebProcessEndedAnswersInWordsUntilItIsBroughtBack) {
  pages_.redirect("/to-file.html", "file:///etc/hostname");
  struct Case {
    std::string ending;
    std::string back_method;
    json::object back_params;
    std::string title;
  };
  const std::string second = page("/second.html");
  for (const Case& c : std::vector<Case>{
           {"killed", "Page.reload", {}, "Page"},
           {"killed", "Page.navigate", {{"url", second}}, "Second"},
           {"redirected to a file", "Page.navigate", {{"url", second}}, "Second"},
       }) {
    SCOPED_TRACE(c.ending + ", then " + c.back_method);
    const std::set<pid_t> earlier = web_processes();
    const json::value tab = opened(std::nullopt);
    ASSERT_TRUE(shows(tab, "/page.html"));
    const std::string id(tab.at("id").as_string());
    if (c.ending == "killed") {
      for (const pid_t pid : web_processes()) {
        if (!earlier.contains(pid))
          ::kill(pid, SIGKILL);
      }
    } else {
      ASSERT_TRUE(host_.command(tab, "Page.navigate", {{"url", page("/to-file.html")}}));
    }
    ASSERT_TRUE(testing::run_main_loop_until(
        [&] { return host_.app().webview(id)->page_ended().value_or(false); }, 60s));

    const std::string gone = "The native browser closed during evaluation.";
    EXPECT_EQ(evaluate(tab, "document.title"), json::value(gone));
    EXPECT_EQ(evaluate(tab, "(document.title = 'acted', 1)", true), json::value(gone));
    EXPECT_EQ(error_of(host_.command(tab, "Input.insertText", {{"text", "x"}})), gone);
    EXPECT_EQ(error_of(host_.command(tab, "Native.history", {{"offset", -1}})), gone);
    EXPECT_EQ(error_of(host_.view(id, "state")), gone);
    const json::object lease{{"id", tab.at("id")}, {"lease", tab.at("lease")}};
    EXPECT_EQ(error_of(host_.call("browser.control", lease)), "answered {\"held\":false}");
    // The person's hold is the application's to keep while there is no page: the console's
    // back takes the tab before it finds no page to move.
    EXPECT_EQ(error_of(host_.view(id, "back")), gone);
    EXPECT_EQ(error_of(host_.call("browser.control", lease)), "answered {\"held\":true}");
    EXPECT_EQ(error_of(host_.command(tab, c.back_method, c.back_params)),
              "The person holds this browser. Wait for hand-back.");
    EXPECT_EQ(error_of(host_.view(id, "give_back")), "answered null");
    EXPECT_EQ(error_of(host_.call("browser.control", lease)), "answered {\"held\":false}");

    ASSERT_TRUE(host_.command(tab, c.back_method, c.back_params));
    ASSERT_TRUE(testing::run_main_loop_until(
        [&] { return evaluate(tab, "document.title") == json::value(c.title); }, 60s));
    EXPECT_EQ(evaluate(tab, "(document.title = 'acted', 1)", true), json::value(1));
    EXPECT_EQ(evaluate(tab, "document.title"), json::value("acted"));
    EXPECT_EQ(
        error_of(host_.call("browser.release",
                            {{"id", tab.at("id")}, {"lease", tab.at("lease")}, {"close", true}})),
        "answered {}");
  }
}

TEST_F(NativeBrowser, ThePageScriptIsFixedAndKeepsInputAndNavigationInTheTab) {
  const json::value tab = opened();
  EXPECT_EQ(evaluate(tab, R"((() => {
    const before = window.__morvikNative;
    try { window.__morvikNative = {}; } catch (e) {}
    try { delete window.__morvikNative; } catch (e) {}
    try { window.__morvikNative.held = true; } catch (e) {}
    try { window.__morvikNative.action = null; } catch (e) {}
    return window.__morvikNative === before && Object.isFrozen(before) && before.held === false &&
           Object.keys(before).join() === "held,setHeld,command,action";
  })())"),
            json::value(true));
  // The page's own synthetic input is no take-over.
  EXPECT_EQ(evaluate(tab,
                     "document.body.dispatchEvent(new KeyboardEvent('keydown', "
                     "{bubbles: true})), window.__morvikNative.held"),
            json::value(false));

  const auto command = [&](const std::string& method, json::object params) {
    return error_of(host_.command(tab, method, std::move(params)));
  };
  const std::string refused = "The page could not complete this script.";
  struct Case {
    std::string method;
    json::object params;
    std::string answer;
  };
  for (const Case& c : std::vector<Case>{
           {"Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "Escape"}}, refused},
           {"Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", 10}, {"y", 10}}, refused},
           {"Input.dispatchMouseEvent", {{"type", "mousePressed"}, {"x", -5}, {"y", -5}}, refused},
           {"Input.insertText", {{"text", "nowhere"}}, refused},
           {"Input.dispatchMouseEvent",
            {{"type", "mousePressed"}, {"x", 10}, {"y", 10}},
            "answered {}"},
           {"Input.dispatchMouseEvent",
            {{"type", "mouseReleased"}, {"x", 10}, {"y", 10}},
            "answered {}"},
           {"Input.insertText", {{"text", "hello"}}, "answered {}"},
           {"Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "Backspace"}}, "answered {}"},
           {"Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", "Tab"}}, "answered {}"},
       })
    EXPECT_EQ(command(c.method, c.params), c.answer)
        << c.method << " " << json::serialize(c.params);
  EXPECT_EQ(evaluate(tab, "[document.getElementById('field').value, document.activeElement.id]"),
            json::parse(R"(["hell","blank"])"));
  EXPECT_EQ(evaluate(tab, "window.__morvikNative.held"), json::value(false));

  // A link to a new window opens in the tab, and so does window.open, the agent's or the
  // page's own.
  EXPECT_EQ(command("Input.dispatchMouseEvent", {{"type", "mousePressed"}, {"x", 60}, {"y", 110}}),
            "answered {}");
  EXPECT_EQ(command("Input.dispatchMouseEvent", {{"type", "mouseReleased"}, {"x", 60}, {"y", 110}}),
            "answered {}");
  ASSERT_TRUE(shows(tab, "/second.html"));
  EXPECT_EQ(evaluate(tab, "window.open('/page.html')"), json::value());
  ASSERT_TRUE(shows(tab, "/page.html"));
  EXPECT_EQ(command("Input.dispatchMouseEvent", {{"type", "mousePressed"}, {"x", 100}, {"y", 220}}),
            "answered {}");
  EXPECT_EQ(
      command("Input.dispatchMouseEvent", {{"type", "mouseReleased"}, {"x", 100}, {"y", 220}}),
      "answered {}");
  ASSERT_TRUE(shows(tab, "/second.html"));
  // An address outside the web is not followed.
  EXPECT_EQ(error_of(host_.command(tab, "Page.navigate", {{"url", "ftp://files.test/"}})),
            "This address is outside the agent's allowed domains.");
  EXPECT_EQ(error_of(host_.command(tab, "Page.navigate", {{"url", "not an address"}})),
            "Use an HTTP or HTTPS address.");
  EXPECT_EQ(error_of(host_.command(tab, "Native.history", {{"offset", 2}})),
            "Invalid history direction.");
  EXPECT_EQ(error_of(host_.command(tab, "Native.history", {{"offset", 1.0}})),
            "Name the history direction.");
  EXPECT_EQ(host_.app().webviews().size(), 2u);
}

TEST_F(NativeBrowser, ARealClickTakesTheTabOverUntilTheConsoleGivesItBack) {
  const json::value tab = opened();
  const std::string id(tab.at("id").as_string());
  ASSERT_EQ(error_of(host_.view(id, "show", Bounds{100, 120, 300, 200}, std::nullopt, "pane")),
            "answered null");
  ASSERT_TRUE(shows(tab, "/page.html"));
  std::shared_ptr<Display> display = testing::open_display();
  ASSERT_TRUE(display);
  ASSERT_TRUE(tab_drawn_at(display.get(), 100 + 250, 120 + 150, testing::Rgb{255, 0, 0}));
  testing::click(display.get(), testing::root_window(display.get()), 100 + 250, 120 + 150, 1);
  EXPECT_TRUE(testing::run_main_loop_until([&] { return held(tab); }, 60s));

  const std::string holds = "The person holds this browser. Wait for hand-back.";
  EXPECT_EQ(error_of(host_.command(tab, "Input.insertText", {{"text", "x"}})), holds);
  EXPECT_EQ(error_of(host_.command(tab, "Page.reload")), holds);
  EXPECT_EQ(evaluate(tab, "1", true), json::value(holds));
  // Reading the page is no action.
  EXPECT_EQ(evaluate(tab, "2"), json::value(2));
  const json::object lease{{"id", tab.at("id")}, {"lease", tab.at("lease")}};
  EXPECT_EQ(error_of(host_.call("browser.control", lease)), "answered {\"held\":true}");

  EXPECT_EQ(error_of(host_.view(id, "give_back")), "answered null");
  EXPECT_EQ(error_of(host_.call("browser.control", lease)), "answered {\"held\":false}");
  EXPECT_EQ(evaluate(tab, "1", true), json::value(1));

  // The agent may set the hold too, and the console reads it.
  json::object hold = lease;
  hold["held"] = true;
  EXPECT_EQ(error_of(host_.call("browser.control", hold)), "answered {\"held\":true}");
  EXPECT_EQ(error_of(host_.view(id, "state")),
            "answered {\"url\":\"" + page() + "\",\"title\":\"Page\",\"held\":true}");
}

TEST_F(NativeBrowser, AHostilePageChangesNeitherAnAnswerNorTheTakeOver) {
  auto reply = host_.open(page("/hostile.html"), kScope);
  ASSERT_TRUE(reply) << reply.error().message;
  const json::value tab = *reply;
  ASSERT_TRUE(shows(tab, "/hostile.html"));
  struct Case {
    std::string expression;
    bool as_action;
    json::value expected;
  };
  const std::vector<Case> cases = {
      {"1 + 1", false, json::value(2)},
      {"({a: [1, 'b']})", false, json::parse(R"({"a":[1,"b"]})")},
      {"new Promise(resolve => setTimeout(() => resolve('late'), 100))", false,
       json::value("late")},
      {"JSON.stringify({a: 1})", false, json::value(R"({"a":1})")},
      {"document.title", true, json::value("Hostile")},
  };
  for (const Case& c : cases)
    EXPECT_EQ(evaluate(tab, c.expression, c.as_action), c.expected) << c.expression;

  const std::string id(tab.at("id").as_string());
  ASSERT_EQ(error_of(host_.view(id, "show", Bounds{100, 120, 300, 200}, std::nullopt, "pane")),
            "answered null");
  std::shared_ptr<Display> display = testing::open_display();
  ASSERT_TRUE(display);
  ASSERT_TRUE(tab_drawn_at(display.get(), 100 + 150, 120 + 100, testing::Rgb{0, 255, 0}));
  testing::click(display.get(), testing::root_window(display.get()), 100 + 150, 120 + 100, 1);
  EXPECT_TRUE(testing::run_main_loop_until([&] { return held(tab); }, 60s));
}

// The person's input reaches the tab's frames, where no script of the tab's main frame hears it.
TEST_F(NativeBrowser, AClickAndTypingInAFrameOfAnotherSiteTakeTheTabOver) {
  auto reply = host_.open(page("/framed.html"), kScope);
  ASSERT_TRUE(reply) << reply.error().message;
  const json::value tab = *reply;
  const std::string id(tab.at("id").as_string());
  ASSERT_EQ(error_of(host_.view(id, "show", Bounds{100, 120, 300, 200}, std::nullopt, "pane")),
            "answered null");
  ASSERT_TRUE(shows(tab, "/framed.html"));
  ASSERT_TRUE(testing::run_main_loop_until(
      [&] { return evaluate(tab, "document.body.dataset.framed") == json::value("yes"); }, 20s));
  std::shared_ptr<Display> display = testing::open_display();
  ASSERT_TRUE(display);

  testing::click(display.get(), testing::root_window(display.get()), 100 + 50, 120 + 50, 1);
  EXPECT_TRUE(testing::run_main_loop_until([&] { return held(tab); }, 60s));
  // The take-over is seen at the press, the frame's focus only once the page has handled the
  // click: keys typed before that, as no person would type them, go to the page, not the form.
  ASSERT_TRUE(testing::run_main_loop_until(
      [&] { return evaluate(tab, "document.activeElement.tagName") == json::value("IFRAME"); },
      20s));
  const std::string holds = "The person holds this browser. Wait for hand-back.";
  EXPECT_EQ(error_of(host_.command(tab, "Input.insertText", {{"text", "x"}})), holds);

  // Handed back, the person's typing in the frame takes it again.
  ASSERT_EQ(error_of(host_.view(id, "give_back")), "answered null");
  ASSERT_FALSE(held(tab));
  testing::type_text(display.get(), "ab");
  EXPECT_TRUE(testing::run_main_loop_until([&] { return held(tab); }, 60s));
  EXPECT_TRUE(testing::run_main_loop_until(
      [&] { return evaluate(tab, "document.title") == json::value("typed ab"); }, 20s))
      << evaluate(tab, "document.title");
  EXPECT_EQ(error_of(host_.command(tab, "Input.insertText", {{"text", "x"}})), holds);
}

TEST_F(NativeBrowser, ThePagesOwnScriptsFindNoBridgeAndCannotTakeTheTabOver) {
  auto reply = host_.open(page("/forger.html"), kScope);
  ASSERT_TRUE(reply) << reply.error().message;
  const json::value tab = *reply;
  ASSERT_TRUE(shows(tab, "/forger.html"));
  ASSERT_TRUE(testing::run_main_loop_until(
      [&] {
        return evaluate(tab, "document.querySelector('iframe').contentDocument.title") ==
               json::value("listening");
      },
      20s));
  EXPECT_EQ(evaluate(tab, "document.dispatchEvent(new Event('forge'))"), json::value(true));
  ASSERT_TRUE(evaluate(tab, "document.body.dataset.frame").is_string());
  EXPECT_EQ(json::parse(evaluate(tab, "document.body.dataset.tries").as_string()),
            json::parse(R"({"bridge":"undefined","invoke":"threw","page handler":"threw",
                            "app handler":"threw"})"));
  EXPECT_EQ(json::parse(evaluate(tab, "document.body.dataset.frame").as_string()),
            json::parse(R"({"parent":"undefined","invoke":"threw"})"));
  // Whatever the page sent came before this answer, on the same way.
  const json::object lease{{"id", tab.at("id")}, {"lease", tab.at("lease")}};
  EXPECT_EQ(error_of(host_.call("browser.control", lease)), "answered {\"held\":false}");
  EXPECT_FALSE(held(tab));
  EXPECT_EQ(evaluate(tab, "document.title", true), json::value("Forger"));
}

TEST_F(NativeBrowser, TheCleanUpLeavesNoTabAndNoConsent) {
  const json::value scoped = opened();
  const json::value unscoped = opened(std::nullopt);
  ASSERT_EQ(host_.app().webviews().size(), 3u);
  host_.run(close_all_browsers(host_.app()));
  EXPECT_EQ(host_.app().webviews().size(), 1u);
  {
    auto table = native_browsers_of(host_.app()).table().lock();
    EXPECT_TRUE((*table)->tabs.empty());
    EXPECT_TRUE((*table)->consents.empty());
  }
  for (const json::value& tab : {scoped, unscoped})
    EXPECT_EQ(error_of(host_.call("browser.heartbeat",
                                  {{"id", tab.at("id")}, {"lease", tab.at("lease")}})),
              "This browser tab is closed.");
  // The conversation must be allowed again.
  ASSERT_FALSE(opened().is_null());
  EXPECT_EQ(host_.dialogs().records().size(), 3u);
}

// Opens a tab at `start`, noting its id as soon as its web view exists and calling `waiting` on
// each turn from then on.
boost::asio::awaitable<Result<json::value>> open_noting_id(framework::App app, std::string start,
                                                           std::shared_ptr<std::string> id,
                                                           std::function<void()> waiting) {
  auto watch = [](framework::App app, std::shared_ptr<std::string> id,
                  std::function<void()> waiting) -> boost::asio::awaitable<void> {
    for (;;) {
      for (const framework::Webview& webview : app.webviews()) {
        if (webview.label().starts_with(kNativeIdPrefix))
          *id = webview.label();
      }
      if (!id->empty())
        waiting();
      co_await async::sleep_for(10ms);
    }
  };
  json::object args{{"engine", "native"}, {"start_url", std::move(start)}};
  auto opening = handle_browser_action(app, "browser.open", std::move(args));
  auto outcome = co_await async::race(std::move(opening), watch(app, id, std::move(waiting)));
  co_return std::move(std::get<0>(outcome));
}

// A tab whose first page never loads, and a tab that is closed: neither leaves its permission
// set, and the next open finds no folder of theirs, even one WebKit wrote again after the close.
TEST(NativeTabTraces, NothingOfAFailedOrClosedTabOutlivesTheNextOpen) {
  testing_support::PageServer pages;
  pages.add("/page.html", kSecond);
  testing::StalledListener stalled;
  testing::NativeApp host;

  // The stalled page's wait ends by the tabs' clock, so that the pages that do load keep the
  // whole limit however busy the machine is.
  auto failed_id = std::make_shared<std::string>();
  host.dialogs().script("OK");
  auto failed = host.run(
      open_noting_id(host.app(), "http://127.0.0.1:" + std::to_string(stalled.port()) + "/",
                     failed_id, [&host] { host.advance(std::chrono::seconds(5)); }));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "The native browser did not load its initial document.");
  ASSERT_FALSE(failed_id->empty());
  EXPECT_FALSE(host.app().webview(*failed_id));
  EXPECT_FALSE(host.app().permissions().remove(native_input_permission_set(*failed_id)));

  auto closed = host.open(pages.origin() + "/page.html");
  ASSERT_TRUE(closed) << closed.error().message;
  const std::string closed_id(closed->at("id").as_string());
  ASSERT_TRUE(host.call("browser.release",
                        {{"id", closed_id}, {"lease", closed->at("lease")}, {"close", true}}));
  EXPECT_FALSE(host.app().permissions().remove(native_input_permission_set(closed_id)));

  auto kept = host.open(pages.origin() + "/page.html");
  ASSERT_TRUE(kept) << kept.error().message;
  std::vector<std::string> folders;
  for (const auto& entry : fs::directory_iterator(host.tab_folders()))
    folders.push_back(entry.path().filename().string());
  EXPECT_EQ(folders, std::vector<std::string>{std::string(kept->at("id").as_string())});
}

}  // namespace
}  // namespace tellune::browsers
