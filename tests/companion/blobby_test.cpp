// The floating character and its menus on the real assembly (headless backend, fake-morvik as
// the saved server): the faces and sizes its pages may save, where and how large its window is
// built and resized, when it hides, what a drag onto it sends, the menu checks, and the pinned
// agents with their limits and tray entries.

#include "src/companion/blobby.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <cmath>
#include <string>

#include "framework/app_pages.hpp"
#include "src/app/app_services.hpp"
#include "src/app/tray_texts.hpp"
#include "src/companion/companion_windows.hpp"
#include "src/companion/pinned_agents.hpp"
#include "src/shell/shell_menu.hpp"
#include "tests/shell/started_shell.hpp"

namespace tellune::companion {
namespace {

namespace json = boost::json;
using framework::LogicalPosition;
using framework::LogicalSize;
using framework::Monitor;

constexpr char kAgent[] = "0b7c3a1e-2f4d-4c6b-9a8e-1d2c3b4a5f60";
const Monitor kMonitor{{0, 0}, {1920, 1080}, 1};

// An agent id with `n` in its last group.
std::string numbered_agent_id(int n) {
  char text[40];
  std::snprintf(text, sizeof text, "00000000-0000-4000-8000-%012d", n);
  return text;
}

json::object agent_face(std::string agent_id, std::string slug, std::string name,
                        json::value slot = nullptr) {
  return {{"kind", "agent"},
          {"agent_id", std::move(agent_id)},
          {"slug", std::move(slug)},
          {"name", std::move(name)},
          {"color_slot", std::move(slot)}};
}

json::object custom_face(std::string seed, json::value slot = nullptr) {
  return {{"kind", "custom"}, {"seed", std::move(seed)}, {"color_slot", std::move(slot)}};
}

std::string repeated(std::string_view piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i)
    out += piece;
  return out;
}

class BlobbyTest : public shell::StartedOnServer {
 protected:
  framework::headless::WindowRecord blobby() const { return *backend_->window(kBlobbyLabel); }

  Result<json::value> set_blobby(json::object blobby) {
    return backend_->invoke("main", "set_blobby", {{"blobby", std::move(blobby)}});
  }

  json::object saved_blobby() const { return saved().at("blobby").as_object(); }

  std::size_t events_named(std::string_view name) const {
    std::size_t count = 0;
    for (const auto& event : backend_->events())
      count += event.event == name;
    return count;
  }

  // The item `id` of the tray menu, anywhere in it.
  static const json::object* item(const json::array& entries, std::string_view id) {
    for (const json::value& entry : entries) {
      const json::object& object = entry.as_object();
      if (const auto* own = object.if_contains("id"); own && own->as_string() == id)
        return &object;
      if (const auto* inner = object.if_contains("entries")) {
        if (const json::object* found = item(inner->as_array(), id))
          return found;
      }
    }
    return nullptr;
  }
  json::array tray() const {
    return json::parse(app::find_tray(*app_)->dump()).at("menu").as_array();
  }
  bool checked(std::string_view id) const { return item(tray(), id)->at("checked").as_bool(); }
};

TEST_F(BlobbyTest, SetBlobbyChecksTheFaceAndNormalisesTheSize) {
  start_on_server({}, kMonitor);
  const std::string agent_error = "That agent cannot be blobby's face.";
  const std::string custom_error = "A face of your own needs a name of up to 64 characters.";
  struct Case {
    const char* what;
    json::object character;
    std::string error;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"cast member", {{"kind", "cast"}, {"id", "sunny"}}, ""},
      {"cast ids are exact",
       {{"kind", "cast"}, {"id", "Pebble"}},
       "Pebble is not one of the cast."},
      {"agent id of 64", agent_face(std::string(64, 'a'), "s", "n"), ""},
      {"agent id of 65", agent_face(std::string(65, 'a'), "s", "n"), agent_error},
      {"slug and name of 200", agent_face("a", std::string(200, 's'), std::string(200, 'n')), ""},
      {"slug of 201", agent_face("a", std::string(201, 's'), "n"), agent_error},
      {"name of 201", agent_face("a", "s", std::string(201, 'n')), agent_error},
      {"blank name", agent_face("a", "s", " \t "), agent_error},
      {"slot 0", agent_face("a", "s", "n", 0), agent_error},
      {"slot 11", agent_face("a", "s", "n", 11), agent_error},
      {"slot 1", agent_face("a", "s", "n", 1), ""},
      {"slot 10", agent_face("a", "s", "n", 10), ""},
      {"seed of 64 two-byte characters", custom_face(repeated("é", 64)), ""},
      {"seed of 65 characters", custom_face(std::string(65, 'x')), custom_error},
      {"blank seed", custom_face("\u3000 "), custom_error},
      {"seed slot 11", custom_face("me", 11), custom_error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string before = testing::read_file(settings_file());
    const auto reply = set_blobby({{"character", c.character}, {"size", 1.2}});
    if (c.error.empty()) {
      ASSERT_TRUE(reply) << reply.error().message;
      EXPECT_EQ(saved_blobby().at("character"), json::value(c.character));
    } else {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message, c.error);
      EXPECT_EQ(testing::read_file(settings_file()), before);
    }
  }

  ASSERT_TRUE(app::settings_of(*app_).set_blobby_position(-20, 99999));
  struct Size {
    double given;
    double kept;
  };
  for (const Size s : {Size{5, 1.6}, Size{0.1, 0.6}, Size{std::nan(""), 1.0}, Size{-INFINITY, 1.0},
                       Size{1.25, 1.25}}) {
    SCOPED_TRACE(s.given);
    settings::BlobbySettings wanted;
    wanted.size = s.given;
    wanted.position = settings::Position{1, 2};
    ASSERT_TRUE(companion::set_blobby(*app_, wanted));
    EXPECT_EQ(saved_blobby().at("size").to_number<double>(), s.kept);
    // The page's position never replaces the saved one.
    EXPECT_EQ(saved_blobby().at("position"), json::parse(R"({"x":-20.0,"y":99999.0})"));
  }
  EXPECT_EQ(blobby().size, (LogicalSize{250, 290}));
}

TEST_F(BlobbyTest, PositionsAreSavedUnappliedAndMustBeFinite) {
  start_on_server({}, kMonitor);
  const LogicalPosition before = *blobby().position;
  ASSERT_EQ(backend_->invoke("blobby", "save_blobby_position", {{"x", -20}, {"y", 99999}}),
            json::value(nullptr));
  EXPECT_EQ(saved_blobby().at("position"), json::parse(R"({"x":-20.0,"y":99999.0})"));
  EXPECT_EQ(blobby().position, before);
  const Result<void> refused = save_blobby_position(*app_, 3, INFINITY);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "A position is two finite numbers.");
  EXPECT_EQ(saved_blobby().at("position"), json::parse(R"({"x":-20.0,"y":99999.0})"));
}

TEST_F(BlobbyTest, TheWindowIsBuiltNearThePrimaryMonitorsCornerOrWhereItWasSaved) {
  struct Case {
    const char* what;
    std::optional<Monitor> monitor;
    json::object blobby;
    std::optional<LogicalPosition> at;
    LogicalSize size;
  };
  const std::vector<Case> cases = {
      {"1080p", kMonitor, {}, LogicalPosition{1672, 752}, {200, 232}},
      {"same place at 150 %",
       Monitor{{0, 0}, {2880, 1620}, 1.5},
       {},
       LogicalPosition{1672, 752},
       {200, 232}},
      {"largest", kMonitor, {{"size", 1.6}}, LogicalPosition{1552, 612.8}, {320, 371.2}},
      {"saved place, off every screen",
       kMonitor,
       {{"position", {{"x", -500}, {"y", 4000}}}},
       LogicalPosition{-500, 4000},
       {200, 232}},
      {"no monitor", std::nullopt, {{"size", 0.6}}, std::nullopt, {120, 139.2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    start_on_server({{"blobby", c.blobby}}, c.monitor);
    const auto record = blobby();
    EXPECT_EQ(record.position, c.at);
    EXPECT_NEAR(record.size.width, c.size.width, 1e-9);
    EXPECT_NEAR(record.size.height, c.size.height, 1e-9);
    EXPECT_TRUE(record.visible);
  }
  const auto record = blobby();
  const framework::WindowOptions& options = record.options;
  EXPECT_EQ(record.title, "Blobby");
  EXPECT_FALSE(options.decorations || options.shadow || options.focused || options.resizable ||
               options.minimizable || options.maximizable || options.always_on_bottom);
  EXPECT_TRUE(options.transparent && options.always_on_top && options.skip_taskbar);
  EXPECT_TRUE(options.webview.transparent);
  EXPECT_FALSE(options.webview.focused);
  EXPECT_EQ(backend_->webview(kBlobbyLabel)->url, server_.url() + "desktop/blobby");
  EXPECT_EQ(events_named("desktop:blobby"), 0u);
}

TEST_F(BlobbyTest, ResizingKeepsTheCentreOfTheBottomEdge) {
  start_on_server({}, kMonitor);
  const framework::Window window = *app_->window(kBlobbyLabel);
  ASSERT_TRUE(window.set_position({1000, 500}));
  ASSERT_EQ(backend_->invoke("blobby", "resize_blobby", {{"size", 1.35}}), json::value(nullptr));
  EXPECT_NEAR(blobby().size.width, 270, 1e-9);
  EXPECT_NEAR(blobby().size.height, 313.2, 1e-9);
  EXPECT_NEAR(blobby().position->x, 965, 1e-9);
  EXPECT_NEAR(blobby().position->y, 418.8, 1e-9);
  EXPECT_EQ(saved_blobby().at("size"), 1.35);
  EXPECT_TRUE(checked("blobby-size-large"));
  EXPECT_EQ(events_named("desktop:blobby"), 1u);
}

TEST_F(BlobbyTest, SmallDifferencesOfSizeAreRoundingAndLeftAlone) {
  struct Case {
    double scale;
    LogicalSize size;
    bool resized;
  };
  // The headless window's scale is its monitor's; its size is kept in logical pixels.
  const Case cases[] = {
      {1.5, {200, 232}, false},    // 300 x 348 physical
      {1.25, {200, 232}, false},   // 250 x 290
      {1.25, {200.8, 232}, true},  // 251 x 290
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size.width);
    TearDown();
    start_on_server({}, Monitor{{0, 0}, {3840, 2160}, c.scale});
    const framework::Window window = *app_->window(kBlobbyLabel);
    ASSERT_TRUE(window.set_size(c.size));
    const settings::Settings saved = app::settings_of(*app_).load_settings().settings;
    ASSERT_TRUE(sync_blobby_window(*app_, saved.server_url, saved));
    EXPECT_EQ(blobby().size == c.size, !c.resized);
  }
}

TEST_F(BlobbyTest, TheCharacterHidesWhileTheConsoleShowsALocalOrReadinessPage) {
  start_on_server({}, kMonitor);
  const auto sync = [&] {
    const settings::Settings saved = app::settings_of(*app_).load_settings().settings;
    return sync_blobby_window(*app_, saved.server_url, saved);
  };
  struct Case {
    std::string page;
    bool shown;
  };
  const std::vector<Case> cases = {
      {framework::app_page_url("index.html"), false},
      {server_.url() + "desktop/readiness/", false},
      {server_.url() + "en/desktop/readiness", false},
      {server_.url() + "dashboard", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    // The console's load of the page brings the character in line by itself.
    std::size_t told = events_named("desktop:blobby");
    ASSERT_TRUE(app_->window("main")->webview().navigate(c.page));
    backend_->pump();
    EXPECT_EQ(blobby().visible, c.shown);
    EXPECT_EQ(events_named("desktop:blobby"), told + (c.shown ? 1 : 0));
    // And so does each later sync while the page stays.
    told = events_named("desktop:blobby");
    ASSERT_TRUE(sync());
    EXPECT_EQ(blobby().visible, c.shown);
    EXPECT_FALSE(blobby().destroyed);
    EXPECT_EQ(events_named("desktop:blobby"), told + (c.shown ? 1 : 0));
  }
  // Switched off, it closes even on a local page.
  ASSERT_TRUE(app_->window("main")->webview().navigate(framework::app_page_url("index.html")));
  backend_->pump();
  ASSERT_TRUE(app::settings_of(*app_).toggle_blobby());
  ASSERT_TRUE(sync());
  backend_->pump();
  EXPECT_FALSE(app_->window(kBlobbyLabel));

  // Without a console window it is built as usual.
  ASSERT_TRUE(app::settings_of(*app_).toggle_blobby());
  ASSERT_TRUE(app_->window("main")->destroy());
  backend_->pump();
  ASSERT_TRUE(sync());
  EXPECT_TRUE(blobby().visible);
}

TEST_F(BlobbyTest, FilesDraggedInAnnounceThemselvesAndADropReachesTheConsole) {
  start_on_server({}, kMonitor);
  home_.write("a.txt", "a");
  const std::string path = (home_ / "a.txt").string();
  using Phase = framework::DragDrop::Phase;
  backend_->raise(kBlobbyLabel, framework::DragDrop{Phase::kEnter, {path}, {}});
  backend_->raise(kBlobbyLabel, framework::DragDrop{Phase::kOver, {}, {}});
  backend_->raise(kBlobbyLabel, framework::DragDrop{Phase::kLeave, {}, {}});
  backend_->pump();
  std::vector<std::string> seen;
  for (const auto& event : backend_->events())
    seen.push_back(event.label + " " + event.event + " " + json::serialize(event.payload));
  EXPECT_EQ(std::ranges::count(seen, "blobby desktop:blobby-drop \"enter\""), 1);
  EXPECT_EQ(events_named("desktop:dropped"), 0u);

  backend_->raise(kBlobbyLabel, framework::DragDrop{Phase::kDrop, {path}, {}});
  backend_->pump();
  EXPECT_EQ(events_named("desktop:dropped"), 1u);
  EXPECT_EQ(events_named("desktop:blobby-drop"), 1u);
}

TEST_F(BlobbyTest, TheMenuChecksFollowTheSavedSizeAndFace) {
  start_on_server({}, kMonitor);
  struct Case {
    double size;
    const char* checked;
  };
  for (const Case c : {Case{1.6, "blobby-size-large"}, Case{0.6, "blobby-size-small"},
                       Case{1.1, "blobby-size-medium"}, Case{0.875, "blobby-size-small"}}) {
    SCOPED_TRACE(c.size);
    // Straight to the store, as a hand-edited file would be, then applied.
    ASSERT_TRUE(
        shell::apply_blobby_settings(*app_, app::settings_of(*app_).set_blobby_size(c.size)));
    for (const char* id : {"blobby-size-small", "blobby-size-medium", "blobby-size-large"})
      EXPECT_EQ(checked(id), std::string_view(id) == c.checked) << id;
  }
  ASSERT_TRUE(set_blobby({{"character", agent_face(kAgent, "ana", "Ana")}}));
  for (const char* id : {"blobby-cast-pebble", "blobby-cast-mochi", "blobby-cast-sunny"})
    EXPECT_FALSE(checked(id)) << id;
  ASSERT_TRUE(set_blobby({{"character", {{"kind", "cast"}, {"id", "byte"}}}}));
  EXPECT_TRUE(checked("blobby-cast-byte"));
}

TEST_F(BlobbyTest, PinningKeepsEightAgentsInCanonicalFormAndTheTrayFollows) {
  start_on_server({}, kMonitor);
  const auto pin = [&](std::string id, std::string name) {
    return backend_->invoke("main", "pin_agent",
                            {{"agent", {{"id", std::move(id)}, {"name", std::move(name)}}}});
  };
  const auto pinned_items = [&]() -> std::vector<std::string> {
    std::vector<std::string> out;
    for (const json::value& entry : tray()) {
      if (entry.as_object().if_contains("label") && entry.at("label") == "Trò chuyện mới với") {
        for (const json::value& agent : entry.at("entries").as_array())
          out.push_back(std::string(agent.at("id").as_string()) + " " +
                        std::string(agent.at("label").as_string()));
      }
    }
    return out;
  };
  EXPECT_TRUE(pinned_items().empty());

  // Upper case in braces is stored canonical; the plain form then names the same agent.
  std::string upper = kAgent;
  std::ranges::transform(upper, upper.begin(), ::toupper);
  auto reply = pin("{" + upper + "}", "  Ana  ");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(json::serialize(*reply), std::string(R"([{"id":")") + kAgent + R"(","name":"Ana"}])");
  EXPECT_EQ(pinned_items(),
            std::vector<std::string>{std::string("pinned-agent-") + kAgent + " Ana"});
  reply = pin(std::string(kAgent).erase(8, 1).erase(12, 1).erase(16, 1).erase(20, 1), "Anna");
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_EQ(reply->as_array().size(), 1u);
  EXPECT_EQ(reply->at(0).at("name"), "Anna");

  for (int i = 1; i < 8; ++i)
    ASSERT_TRUE(pin(numbered_agent_id(i), "Agent " + std::to_string(i)));
  const std::string before = testing::read_file(settings_file());
  const auto ninth = pin(numbered_agent_id(9), "Nine");
  ASSERT_FALSE(ninth);
  EXPECT_EQ(ninth.error().message, "At most 8 agents can be pinned.");
  EXPECT_EQ(testing::read_file(settings_file()), before);
  // Renaming one of the eight keeps its place.
  reply = pin(numbered_agent_id(3), repeated("x", 100));
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->at(3).at("name"), json::value(repeated("x", 80)));
  EXPECT_EQ(pinned_items().size(), 8u);

  struct Refusal {
    std::string id;
    std::string name;
    std::string error;
  };
  const std::vector<Refusal> refusals = {
      {"not-a-uuid", "Ana", "An agent's id is a UUID."},
      {" " + std::string(kAgent), "Ana", "An agent's id is a UUID."},
      {kAgent, " \t ", "An agent's name is needed, on one line."},
      {kAgent, "An\na", "An agent's name is needed, on one line."},
      {kAgent, "An\u0085a", "An agent's name is needed, on one line."},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.name);
    const auto refused = pin(r.id, r.name);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, r.error);
  }

  // Unpinning compares the id byte for byte.
  reply = backend_->invoke("main", "unpin_agent", {{"id", upper}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->as_array().size(), 8u);
  reply = backend_->invoke("main", "unpin_agent", {{"id", kAgent}});
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->as_array().size(), 7u);
  EXPECT_EQ(pinned_items().size(), 7u);
}

TEST_F(BlobbyTest, PinnedLabelsFromAHandEditedFileAreMadeSafeForTheMenu) {
  const json::array pinned = {
      json::object{{"id", kAgent}, {"name", "Line\nbreak\u0007 " + repeated("y", 100)}}};
  start_on_server({{"pinned_agents", pinned}}, kMonitor);
  const json::array menu = tray();
  const json::object* found = item(menu, std::string("pinned-agent-") + kAgent);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->at("label"), json::value("Linebreak " + repeated("y", 70)));
}

}  // namespace
}  // namespace tellune::companion
