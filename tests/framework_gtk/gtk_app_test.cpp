// The framework on the GTK backend under a private Xvfb display, with pages served from a
// loopback server: the bridge, its permission checks, frames, events, child web views and
// scripts, as a real page sees them.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/async/blocking_call.hpp"
#include "framework/app.hpp"
#include "framework/app_pages.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/page_server.hpp"
#include "tests/support/proc_table.hpp"
#include "tests/support/window_manager.hpp"

namespace tellune::framework {
namespace {
namespace json = boost::json;
using testing_support::PageServer;

// Runs `ipc` calls in a page and reports what the page saw through the `report` command.
constexpr const char* kGrantedPage = R"(<!doctype html><title>granted</title><script>
(async () => {
  const ipc = window.__TELLUNE_IPC__;
  const out = {frozen: Object.isFrozen(ipc)};
  try { window.__TELLUNE_IPC__ = null; } catch (e) {}
  out.kept = window.__TELLUNE_IPC__ === ipc;
  try { out.greet = await ipc.invoke('greet', {name: 'Ana'}); } catch (e) { out.greet = 'error ' + e; }
  try { await ipc.invoke('secret', {}); out.secret = 'resolved'; } catch (e) { out.secret = e; }
  try { await ipc.invoke('nope', {}); out.nope = 'resolved'; } catch (e) { out.nope = e; }
  try { out.slow = await ipc.invoke('slow', {n: 21}); } catch (e) { out.slow = 'error ' + e; }
  // A lone surrogate is JSON to the page but not to the native side.
  try { await ipc.invoke('greet', {name: '\ud800'}); out.unreadable = 'resolved'; }
  catch (e) { out.unreadable = e; }
  await ipc.invoke('report', out);
})();
</script>)";

// Every way a frame might try to reach the bridge; each attempt names how it ended.
constexpr const char* kFrameScript = R"(
const tries = {};
const attempt = (what, call) => {
  try { const r = call(); tries[what] = r === undefined ? 'nothing' : 'called'; }
  catch (e) { tries[what] = 'threw'; }
};
const request = JSON.stringify({id: 7, name: 'from_frame', args: {}});
attempt('own', () => window.__TELLUNE_IPC__.invoke('from_frame', {}));
attempt('parent', () => parent.__TELLUNE_IPC__.invoke('from_frame', {}));
attempt('handler', () => window.webkit.messageHandlers.tellune.postMessage(request));
attempt('event', () => parent.dispatchEvent(
    new CustomEvent('tellune-ipc:request', {detail: request})));
parent.postMessage({origin: String(location.origin), tries}, '*');
)";

constexpr const char* kFramesPage = R"(<!doctype html><title>frames</title><body><script>
const results = [];
window.addEventListener('message', async (event) => {
  results.push(event.data);
  if (results.length < 2) return;
  await new Promise((resolve) => setTimeout(resolve, 300));
  const own = await window.__TELLUNE_IPC__.invoke('greet', {name: 'top'});
  await window.__TELLUNE_IPC__.invoke('report', {frames: results, own});
});
const script = '<script>' + FRAME_SCRIPT + '</' + 'script>';
const cross = document.createElement('iframe');
cross.src = OTHER_ORIGIN + '/frame.html';
document.body.appendChild(cross);
const data = document.createElement('iframe');
data.src = 'data:text/html,' + encodeURIComponent(script);
document.body.appendChild(data);
</script>)";

class GtkApp : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // WebKitGTK as root under Xvfb: no user namespaces for its sandbox, no GPU to composite.
    setenv("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1", 1);
    setenv("WEBKIT_DISABLE_COMPOSITING_MODE", "1", 1);
    tellune::testing::ensure_gtk();
  }

  void SetUp() override {
    home_ = std::filesystem::path(::testing::TempDir()) / ("gtk-app-" + std::to_string(::getpid()));
    std::filesystem::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
    setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);

    server_.add("/granted.html", kGrantedPage);
    server_.add("/frame.html", std::string("<!doctype html><script>") + kFrameScript + "</script>");
    std::string frames = kFramesPage;
    replace(frames, "FRAME_SCRIPT", json::serialize(json::string(kFrameScript)));
    replace(frames, "OTHER_ORIGIN", json::serialize(json::string(server_.other_origin())));
    server_.add("/frames.html", frames);

    auto pages = std::make_shared<std::map<std::string, std::string>>();
    (*pages)["index.html"] = R"(<!doctype html><script>
      window.__TELLUNE_IPC__.invoke('greet', {name: 'local'})
        .then((v) => window.__TELLUNE_IPC__.invoke('report', {greet: v}));
      </script>)";
    gtk::GtkBackendOptions options;
    options.app_pages = [pages](std::string_view path) -> std::optional<AppPage> {
      auto it = pages->find(std::string(path));
      if (it == pages->end())
        return std::nullopt;
      return AppPage{it->second, "text/html"};
    };
    auto backend = gtk::GtkBackend::create(std::move(options));
    ASSERT_TRUE(backend) << backend.error().message;
    backend_ = backend->get();

    AppConfig config;
    const std::string granted = server_.origin() + "/*";
    const std::string other = server_.other_origin() + "/*";
    config.capabilities = {
        Capability{"console",
                   {"main"},
                   {},
                   {granted},
                   {"allow-greet", "allow-slow", "allow-echo", "allow-from-frame", "allow-ready",
                    "core:event:allow-listen"}},
        Capability{"report", {"main"}, {"tab"}, {granted, other}, {"allow-report", "allow-note"}},
        Capability{"local", {"main"}, {}, {}, {"allow-greet"}},
    };
    auto app = App::create(std::move(*backend), std::move(config));
    ASSERT_TRUE(app) << app.error().message;
    app_.emplace(*app);
    app_->set_command_handler(CommandHandler{
        .knows = [](std::string_view name) { return kKnown.contains(std::string(name)); },
        .handle = [this](Invoke& invoke) { return handle(invoke); },
    });
  }

  void TearDown() override {
    app_.reset();
    std::error_code ignored;
    std::filesystem::remove_all(home_, ignored);
  }

  static void replace(std::string& text, const std::string& what, const std::string& with) {
    text.replace(text.find(what), what.size(), with);
  }

  bool handle(Invoke& invoke) {
    calls_.push_back(invoke.name);
    if (invoke.name == "greet") {
      greet_may_wait_ = async::blocking_allowed();
      invoke.reply.resolve(json::value("hello " + std::string(invoke.args.at("name").as_string())));
    } else if (invoke.name == "slow") {
      boost::asio::post(pool_, [this, call = std::move(invoke)]() mutable {
        slow_may_wait_ = async::blocking_allowed();
        call.reply.resolve(call.args.at("n").as_int64() * 2);
      });
    } else if (invoke.name == "ready") {
      invoke.reply.resolve(nullptr);
      app_->emit_to("main", "hello", json::parse(R"({"n":1})"));
    } else if (invoke.name == "report") {
      report_ = invoke.args;
      invoke.reply.resolve(nullptr);
      app_->exit(0);
    } else if (invoke.name == "echo") {
      invoke.reply.resolve(invoke.args);
    } else if (invoke.name == "from_frame") {
      invoke.reply.resolve(nullptr);
    } else if (invoke.name == "note") {
      notes_.push_back(invoke.args);
      invoke.reply.resolve(nullptr);
    } else {
      return false;
    }
    return true;
  }

  Window open_main(const std::string& url, std::vector<std::string> isolated_scripts = {}) {
    WindowOptions options;
    options.title = "test";
    options.inner_size = LogicalSize{800, 600};
    options.position = LogicalPosition{0, 0};
    options.webview.label = "main";
    options.webview.url = url;
    options.webview.data_dir = home_ / "data" / "console-webview";
    options.webview.isolated_scripts = std::move(isolated_scripts);
    options.webview.on_page_load = [this](const Webview& webview, const std::string&,
                                          PageLoadPhase phase) {
      if (phase == PageLoadPhase::kFinished && page_loaded_)
        page_loaded_(webview);
    };
    auto window = app_->create_window(std::move(options));
    EXPECT_TRUE(window) << window.error().message;
    return *window;
  }

  // Runs the event loop until a page reports or 60 seconds pass.
  json::value run_until_report() {
    backend_->post_delayed(std::chrono::seconds(60), [this] { app_->exit(99); });
    EXPECT_EQ(app_->run(), 0) << "no report arrived";
    return report_;
  }

  static inline const std::set<std::string> kKnown = {"greet", "slow",   "echo",       "secret",
                                                      "ready", "report", "from_frame", "note"};
  std::filesystem::path home_;
  PageServer server_;
  boost::asio::thread_pool pool_{2};
  Backend* backend_ = nullptr;
  std::optional<App> app_;
  std::vector<std::string> calls_;
  json::value report_;
  std::vector<json::value> notes_;
  std::function<void(const Webview&)> page_loaded_;
  // Whether the commands' bodies ran where they may wait: the loop's own thread may not.
  std::optional<bool> greet_may_wait_;
  std::atomic<std::optional<bool>> slow_may_wait_;
};

TEST_F(GtkApp, AGrantedPageCallsCommandsAndRefusalsCarryTheFrameworkTexts) {
  open_main(server_.origin() + "/granted.html");
  const json::value report = run_until_report();
  EXPECT_EQ(report.at("frozen"), json::value(true));
  EXPECT_EQ(report.at("kept"), json::value(true));
  EXPECT_EQ(report.at("greet"), json::value("hello Ana"));
  EXPECT_EQ(report.at("secret"), json::value("Command secret not allowed by ACL"));
  EXPECT_EQ(report.at("nope"), json::value("Command nope not found"));
  EXPECT_EQ(report.at("slow"), json::value(42));
  EXPECT_EQ(report.at("unreadable"), json::value("The page sent an unreadable command."));
  EXPECT_EQ(greet_may_wait_, false);
  EXPECT_EQ(slow_may_wait_.load(), true);
}

TEST_F(GtkApp, NoFrameInsideAGrantedPageReachesTheBridge) {
  open_main(server_.origin() + "/frames.html");
  const json::value report = run_until_report();
  EXPECT_EQ(report.at("own"), json::value("hello top"));
  const json::array& frames = report.at("frames").as_array();
  ASSERT_EQ(frames.size(), 2u);
  for (const json::value& frame : frames) {
    const json::object& tries = frame.at("tries").as_object();
    for (const char* way : {"own", "parent", "handler", "event"})
      EXPECT_EQ(tries.at(way), json::value("threw")) << frame << " " << way;
  }
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "from_frame"), 0);
}

TEST_F(GtkApp, APageOfAnotherOriginLosesTheFirstOriginsCommands) {
  server_.add("/a.html",
              "<!doctype html><script>window.__TELLUNE_IPC__.invoke('greet', "
              "{name: 'a'}).then(() => { location.href = " +
                  json::serialize(json::string(server_.other_origin() + "/b.html")) +
                  "; });</script>");
  server_.add("/b.html", R"(<!doctype html><script>
    window.__TELLUNE_IPC__.invoke('greet', {name: 'b'})
      .then((v) => v, (e) => e)
      .then((greet) => window.__TELLUNE_IPC__.invoke('report', {greet, at: location.origin}));
    </script>)");
  open_main(server_.origin() + "/a.html");
  const json::value report = run_until_report();
  EXPECT_EQ(report.at("greet"), json::value("Command greet not allowed by ACL"));
  EXPECT_EQ(report.at("at"), json::value(server_.other_origin()));
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "greet"), 1);
}

TEST_F(GtkApp, CallsInFlightTogetherAndACallFromAnAnswersDispatchEachGetTheirOwnAnswer) {
  server_.add("/together.html", R"(<!doctype html><script>
    (async () => {
      const ipc = window.__TELLUNE_IPC__;
      // The page's own code runs while an answer is being handed over (resolving a call with an
      // object looks up its `then`) and calls again from there.
      let inner;
      Object.defineProperty(Object.prototype, 'then', {configurable: true, get() {
        if (!inner) inner = ipc.invoke('greet', {name: 'inner'});
        return undefined;
      }});
      const echo = await ipc.invoke('echo', {a: 1});
      delete Object.prototype.then;
      const all = await Promise.all([ipc.invoke('slow', {n: 1}), ipc.invoke('greet', {name: 'b'}),
                                     ipc.invoke('slow', {n: 3}), ipc.invoke('nope', {})
                                         .catch((e) => 'refused: ' + e)]);
      await ipc.invoke('report', {echo, all, inner: await inner});
    })();
    </script>)");
  open_main(server_.origin() + "/together.html");
  const json::value report = run_until_report();
  EXPECT_EQ(report.at("echo"), json::parse(R"({"a":1})"));
  EXPECT_EQ(report.at("all"),
            json::parse(R"([2, "hello b", 6, "refused: Command nope not found"])"));
  EXPECT_EQ(report.at("inner"), json::value("hello inner"));
}

TEST_F(GtkApp, NoOtherScriptOfThePageSendsRequestsInTheBridgesNameOrAnswersItsCalls) {
  server_.add("/forger.html", R"(<!doctype html><script>
    (async () => {
      const ipc = window.__TELLUNE_IPC__;
      // A channel of the page's own, offered to the relay as the bridge offers its own.
      const own = new EventTarget();
      const mine = (target) => target === window || target === own || target instanceof Node;
      const theirs = (value) => value instanceof EventTarget && !mine(value);
      // Every method the bridge might use on its way is replaced by one that notes what of the
      // bridge passes through it.
      const seen = new Set();
      const spy = (owner, key, note) => {
        const original = owner[key];
        owner[key] = function (...args) {
          for (const value of [this, ...args]) {
            if (note || theirs(value)) seen.add(key);
            if (value instanceof Event && (theirs(value.target) || theirs(value.currentTarget)))
              seen.add(key + ' of an event');
          }
          return Reflect.apply(original, this, args);
        };
      };
      spy(EventTarget.prototype, 'addEventListener');
      spy(EventTarget.prototype, 'dispatchEvent');
      spy(CustomEvent.prototype, 'initCustomEvent');
      spy(Function.prototype, 'call');
      spy(Function.prototype, 'apply');
      for (const key of ['get', 'set', 'delete']) spy(Map.prototype, key, true);
      const detail = Object.getOwnPropertyDescriptor(CustomEvent.prototype, 'detail').get;
      Object.defineProperty(CustomEvent.prototype, 'detail', {get() {
        if (theirs(this.target)) seen.add('detail');
        return Reflect.apply(detail, this, []);
      }});
      window.addEventListener('tellune-ipc:connect', (e) => {
        if (theirs(e.relatedTarget)) seen.add('offer');
      });
      window.dispatchEvent(new CustomEvent('tellune-ipc:relay'));
      window.dispatchEvent(new MouseEvent('tellune-ipc:connect', {relatedTarget: own}));
      const calls = [ipc.invoke('greet', {name: 'a'}), ipc.invoke('slow', {n: 5})];
      const forged = (id) => JSON.stringify({id, ok: true, value: 'forged'});
      for (let id = 1; id <= 3; ++id) {
        window.dispatchEvent(new CustomEvent('tellune-ipc:reply', {detail: forged(id)}));
        own.dispatchEvent(new CustomEvent('tellune-ipc:reply', {detail: forged(id)}));
      }
      const request = JSON.stringify({id: 2, name: 'from_frame', args: {}});
      window.dispatchEvent(new CustomEvent('tellune-ipc:request', {detail: request}));
      own.dispatchEvent(new CustomEvent('tellune-ipc:request', {detail: request}));
      const answers = await Promise.all(calls);
      await ipc.invoke('report', {answers, seen: [...seen]});
    })();
    </script>)");
  open_main(server_.origin() + "/forger.html");
  const json::value report = run_until_report();
  EXPECT_EQ(report.at("answers"), json::parse(R"(["hello a", 10])"));
  EXPECT_EQ(report.at("seen"), json::array());
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "from_frame"), 0);
}

TEST_F(GtkApp, AnEventReachesListenAndOneRaisedByThePageDoesNot) {
  server_.add("/listen.html", R"(<!doctype html><script>
    const ipc = window.__TELLUNE_IPC__;
    ipc.listen('other', () => ipc.invoke('report', {wrong: true}));
    ipc.listen('hello', (e) => ipc.invoke('report', {event: e.event, payload: e.payload}));
    // Any script of the page may raise an event on the window, in every way the bridge could
    // hear one.
    const forged = JSON.stringify({event: 'hello', payload: {forged: true}});
    window.dispatchEvent(new CustomEvent('tellune-ipc:event', {detail: forged}));
    document.dispatchEvent(new CustomEvent('tellune-ipc:event', {detail: forged, bubbles: true}));
    window.postMessage(forged, '*');
    ipc.invoke('ready', {});
    </script>)");
  open_main(server_.origin() + "/listen.html");
  const json::value report = run_until_report();
  EXPECT_EQ(report, json::parse(R"({"event":"hello","payload":{"n":1}})"));
}

// While a load that the application started is on its way, the page it replaces still runs,
// and its calls are judged by its own address, not by the one being loaded.
TEST_F(GtkApp, ThePageThatALoadReplacesKeepsItsOwnGrantsUntilTheLoadCommits) {
  const std::string next = server_.origin() + "/next.html";
  server_.add("/leaving.html", R"(<!doctype html><script>
    const ipc = window.__TELLUNE_IPC__;
    const call = () => ipc.invoke('greet', {name: 'leaving'}).then((v) => v, (e) => e)
                          .then((greet) => ipc.invoke('note', {greet})).then(call);
    call();
    </script>)");
  server_.add("/next.html", R"(<!doctype html><script>
    window.__TELLUNE_IPC__.invoke('greet', {name: 'next'})
      .then((greet) => window.__TELLUNE_IPC__.invoke('report', {greet}));
    </script>)");
  server_.hold("/next.html");
  Window window = open_main(server_.other_origin() + "/leaving.html");
  ASSERT_TRUE(tellune::testing::run_main_loop_until([&] { return !notes_.empty(); },
                                                    std::chrono::seconds(60)));
  ASSERT_TRUE(window.webview().navigate(next));
  // Calls that the leaving page made once the load was under way.
  std::size_t noted_before_load = 0;
  ASSERT_TRUE(tellune::testing::run_main_loop_until(
      [&] {
        if (!server_.wait_requested("/next.html", std::chrono::milliseconds(0)))
          noted_before_load = notes_.size();
        return notes_.size() >= noted_before_load + 5;
      },
      std::chrono::seconds(60)));
  server_.release("/next.html");
  EXPECT_EQ(run_until_report(), json::parse(R"({"greet":"hello next"})"));
  for (const json::value& note : notes_)
    EXPECT_EQ(note, json::parse(R"({"greet":"Command greet not allowed by ACL"})"));
  EXPECT_EQ(std::count(calls_.begin(), calls_.end(), "greet"), 1);
}

TEST_F(GtkApp, ApplicationPagesAreServedFromTheirSchemeWithTheirOwnGrants) {
  open_main(app_page_url("index.html"));
  EXPECT_EQ(run_until_report(), json::parse(R"({"greet":"hello local"})"));
}

TEST_F(GtkApp, EvalAnswersWithAJsonValue) {
  server_.add("/plain.html", "<!doctype html><title>Plain</title><p>plain</p>");
  std::optional<Result<std::string>> answer;
  std::optional<Result<std::string>> thrown;
  page_loaded_ = [&](const Webview& webview) {
    webview.evaluate("({sum: 1 + 2, title: document.title, list: [true, null]})",
                     std::chrono::seconds(10), [&, webview](Result<std::string> r) {
                       answer = std::move(r);
                       webview.evaluate("throw new Error('boom')", std::chrono::seconds(10),
                                        [&](Result<std::string> r) {
                                          thrown = std::move(r);
                                          app_->exit(0);
                                        });
                     });
  };
  open_main(server_.origin() + "/plain.html");
  backend_->post_delayed(std::chrono::seconds(60), [this] { app_->exit(99); });
  ASSERT_EQ(app_->run(), 0);
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "no answer");
  EXPECT_EQ(json::parse(**answer), json::parse(R"({"sum":3,"title":"Plain","list":[true,null]})"));
  ASSERT_TRUE(thrown);
  ASSERT_FALSE(*thrown);
  EXPECT_NE(thrown->error().message.find("boom"), std::string::npos) << thrown->error().message;
}

TEST_F(GtkApp, TheIsolatedWorldKeepsItsOwnGlobalsAndReachesTheBridge) {
  server_.add("/hostile.html", R"(<!doctype html><title>Hostile</title><script>
    JSON.stringify = () => '"forged"';
    window.Promise = function () { throw new Error('no promises'); };
    window.pageValue = 1;
    </script>)");
  // Reports once the page's own script has run, from the application's world.
  const std::string isolated = R"(window.addEventListener('load', () => {
    window.__TELLUNE_IPC__.invoke('report', {
      json: JSON.stringify({a: 1}),
      promise: typeof Promise.resolve,
      page_value: typeof window.pageValue,
      title: document.title,
      listen: typeof window.__TELLUNE_IPC__.listen,
    });
  });)";
  open_main(server_.origin() + "/hostile.html", {isolated});
  EXPECT_EQ(run_until_report(), json::parse(R"({"json":"{\"a\":1}","promise":"function",
      "page_value":"undefined","title":"Hostile","listen":"undefined"})"));

  // Scripts the application evaluates there see the same; the page's world sees its own.
  std::optional<Webview> webview = app_->webview("main");
  ASSERT_TRUE(webview);
  std::vector<Result<std::string>> answers;
  for (ScriptWorld world : {ScriptWorld::kIsolated, ScriptWorld::kPage}) {
    webview->evaluate(
        "JSON.stringify([1])", std::chrono::seconds(10),
        [&](Result<std::string> r) {
          answers.push_back(std::move(r));
          if (answers.size() == 2)
            app_->exit(0);
        },
        world);
  }
  backend_->post_delayed(std::chrono::seconds(60), [this] { app_->exit(99); });
  ASSERT_EQ(app_->run(), 0);
  ASSERT_TRUE(answers[0] && answers[1]);
  EXPECT_EQ(*answers[0], R"("[1]")");
  EXPECT_EQ(*answers[1], R"("\"forged\"")");
}

// The colour of one pixel of the X screen, as ImageMagick reports it ("#RRGGBB").
std::string pixel(int x, int y) {
  const std::string command = "import -window root -crop 1x1+" + std::to_string(x) + "+" +
                              std::to_string(y) + " -depth 8 txt:- 2>/dev/null";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 256> buffer;
    while (fgets(buffer.data(), buffer.size(), pipe))
      out += buffer.data();
    pclose(pipe);
  }
  const auto hash = out.find('#', out.find('\n'));
  return hash == std::string::npos ? out : out.substr(hash, 7);
}

TEST_F(GtkApp, AChildWebviewIsPlacedAtItsBounds) {
  server_.add("/white.html", "<!doctype html><body style='margin:0;background:#ffffff'>");
  server_.add("/red.html", "<!doctype html><body style='margin:0;background:#ff0000'>");
  struct Probe {
    int x;
    int y;
    const char* colour;
  };
  const Probe probes[] = {
      {250, 180, "#FF0000"},  // inside the child
      {105, 85, "#FF0000"},   // just inside its top-left corner
      {95, 180, "#FFFFFF"},   // left of it
      {405, 180, "#FFFFFF"},  // right of it
      {250, 285, "#FFFFFF"},  // below it
  };
  auto drawn = [&] {
    return std::ranges::all_of(probes, [](const Probe& p) { return pixel(p.x, p.y) == p.colour; });
  };
  Window window = open_main(server_.origin() + "/white.html");
  WebviewOptions tab;
  tab.label = "tab";
  tab.url = server_.origin() + "/red.html";
  tab.data_dir = home_ / "data" / "native-browsers" / "tab";
  tab.bounds = LogicalBounds{{100, 80}, {300, 200}};
  // A finished load is not yet a drawn one: the screen is read until it shows the page.
  std::function<void()> look = [&] {
    if (drawn())
      app_->exit(0);
    else
      app_->backend().post_delayed(std::chrono::milliseconds(100), look);
  };
  tab.on_page_load = [&](const Webview&, const std::string&, PageLoadPhase phase) {
    if (phase == PageLoadPhase::kFinished)
      app_->backend().post_delayed(std::chrono::milliseconds(100), look);
  };
  auto child = window.add_child_webview(tab);
  ASSERT_TRUE(child) << child.error().message;
  backend_->post_delayed(std::chrono::seconds(60), [this] { app_->exit(99); });
  EXPECT_EQ(app_->run(), 0);
  EXPECT_EQ(child->bounds().value(), tab.bounds);
  for (const Probe& p : probes)
    EXPECT_EQ(pixel(p.x, p.y), p.colour) << "at " << p.x << "," << p.y;
  EXPECT_EQ(app_->webview("tab")->window_label(), "main");
}

// This test's own WebKit network processes: one per data folder that a live view uses.
std::size_t network_processes() {
  return std::ranges::count_if(testing::living_processes(), [](const testing::ProcEntry& entry) {
    return entry.parent == ::getpid() && entry.name == "WebKitNetworkPr";
  });
}

// A child web view with a data folder of its own brings a network process of its own, which
// would go on writing into that folder after the view closed; closing the view ends it.
TEST_F(GtkApp, ClosingAWebviewWithItsOwnDataFolderEndsItsNetworkProcess) {
  server_.add("/page.html", "<!doctype html><p>page</p>");
  std::set<std::string> loaded;
  page_loaded_ = [&](const Webview& webview) { loaded.insert(webview.label()); };
  Window window = open_main(server_.origin() + "/page.html");
  constexpr auto kCeiling = std::chrono::seconds(60);
  ASSERT_TRUE(testing::run_main_loop_until([&] { return loaded.contains("main"); }, kCeiling));
  const std::size_t console_only = network_processes();
  ASSERT_GE(console_only, 1u);

  WebviewOptions tab;
  tab.label = "tab";
  tab.url = server_.origin() + "/page.html";
  tab.data_dir = home_ / "data" / "native-browsers" / "tab";
  tab.bounds = LogicalBounds{{0, 0}, {300, 200}};
  tab.on_page_load = [&](const Webview& webview, const std::string&, PageLoadPhase phase) {
    if (phase == PageLoadPhase::kFinished)
      loaded.insert(webview.label());
  };
  auto child = window.add_child_webview(tab);
  ASSERT_TRUE(child) << child.error().message;
  ASSERT_TRUE(testing::run_main_loop_until([&] { return loaded.contains("tab"); }, kCeiling));
  EXPECT_EQ(network_processes(), console_only + 1);

  ASSERT_TRUE(child->close());
  EXPECT_TRUE(
      testing::run_main_loop_until([&] { return network_processes() == console_only; }, kCeiling))
      << network_processes() << " network processes";
}

// A page that moves on by itself (as the console does when the shell asks it to go elsewhere)
// starts a load of the page it goes to, not of the one it leaves.
TEST_F(GtkApp, APageLoadStartedByScriptNamesThePageItGoesTo) {
  server_.add("/from.html", "<!doctype html><script>location.assign('/to.html')</script>");
  server_.add("/to.html", "<!doctype html><p>arrived</p>");
  std::vector<std::string> started;
  WindowOptions options;
  options.title = "moving";
  options.inner_size = LogicalSize{400, 300};
  options.webview.label = "main";
  options.webview.url = server_.origin() + "/from.html";
  options.webview.data_dir = home_ / "data" / "console-webview";
  options.webview.on_page_load = [&](const Webview&, const std::string& url, PageLoadPhase phase) {
    if (phase == PageLoadPhase::kStarted)
      started.push_back(url);
    else if (url.ends_with("/to.html"))
      app_->exit(0);
  };
  auto window = app_->create_window(std::move(options));
  ASSERT_TRUE(window) << window.error().message;
  backend_->post_delayed(std::chrono::seconds(60), [this] { app_->exit(99); });
  ASSERT_EQ(app_->run(), 0);
  EXPECT_EQ(started, (std::vector<std::string>{server_.origin() + "/from.html",
                                               server_.origin() + "/to.html"}));
}

// Without a compositing window manager nothing lies beneath a clear window to show through, and
// its undrawn parts come out black, hiding a page's dark text; such a window is drawn opaque.
TEST_F(GtkApp, AClearWindowWithoutACompositorIsDrawnOpaque) {
  const testing::WindowManager manager;
  server_.add("/clear.html", "<!doctype html><body style='margin:0'><p>text</p>");
  WindowOptions options;
  options.title = "clear";
  options.inner_size = LogicalSize{400, 300};
  options.position = LogicalPosition{0, 0};
  options.decorations = false;
  options.transparent = true;
  options.webview.label = "main";
  options.webview.url = server_.origin() + "/clear.html";
  options.webview.data_dir = home_ / "data" / "console-webview";
  options.webview.transparent = true;
  options.webview.on_page_load = [&](const Webview&, const std::string&, PageLoadPhase phase) {
    if (phase == PageLoadPhase::kFinished)
      app_->backend().post_delayed(std::chrono::milliseconds(800), [&] { app_->exit(0); });
  };
  auto window = app_->create_window(std::move(options));
  ASSERT_TRUE(window) << window.error().message;
  backend_->post_delayed(std::chrono::seconds(60), [this] { app_->exit(99); });
  ASSERT_EQ(app_->run(), 0);
  EXPECT_NE(pixel(300, 250), "#000000");
}

// The place a move reports is the one the window is asked about and put back at: the corner of
// its frame. A window kept at its inner corner would come back lower by its title bar each run.
TEST_F(GtkApp, AMoveReportsTheCornerTheWindowIsPutAt) {
  const testing::WindowManager manager;
  Window window = open_main("about:blank");
  std::optional<PhysicalPosition> moved;
  window.on_event([&](const WindowEvent& event) {
    if (const auto* move = std::get_if<Moved>(&event))
      moved = move->position;
  });
  ASSERT_TRUE(window.set_position(LogicalPosition{120, 90}));
  EXPECT_TRUE(testing::run_main_loop_until([&] {
    const Result<PhysicalPosition> outer = window.outer_position();
    return moved && outer && *moved == *outer && outer->x == 120 && outer->y == 90;
  })) << (moved ? std::to_string(moved->x) + "," + std::to_string(moved->y) : "no move");
}

TEST_F(GtkApp, MaximisedAndFullScreenAreReadFromTheWindowSystem) {
  const testing::WindowManager manager;
  Window window = open_main("about:blank");
  const auto state_is = [&](bool maximized, bool fullscreen) {
    return testing::run_main_loop_until(
        [&] { return window.is_maximized() == maximized && window.is_fullscreen() == fullscreen; });
  };
  ASSERT_TRUE(state_is(false, false));
  ASSERT_TRUE(window.set_maximized(true));
  EXPECT_TRUE(state_is(true, false));
  // Window managers differ on whether a full-screen window still counts as maximised, so only
  // full screen is read while it lasts; leaving it gives the maximised window back.
  ASSERT_TRUE(window.set_fullscreen(true));
  EXPECT_TRUE(testing::run_main_loop_until([&] { return window.is_fullscreen() == true; }));
  ASSERT_TRUE(window.set_fullscreen(false));
  EXPECT_TRUE(state_is(true, false));
  ASSERT_TRUE(window.set_maximized(false));
  EXPECT_TRUE(state_is(false, false));
  ASSERT_TRUE(window.destroy());

  // A window made full screen from its options is so once shown.
  WindowOptions options;
  options.fullscreen = true;
  options.webview.label = "full";
  options.webview.url = "about:blank";
  auto full = app_->create_window(std::move(options));
  ASSERT_TRUE(full) << full.error().message;
  EXPECT_TRUE(testing::run_main_loop_until([&] { return full->is_fullscreen() == true; }));
}

}  // namespace
}  // namespace tellune::framework
