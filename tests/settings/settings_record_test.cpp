#include <gtest/gtest.h>

#include <functional>
#include <random>

#include "src/settings/cast.hpp"
#include "src/settings/settings.hpp"

namespace tellune::settings {
namespace {

constexpr std::string_view kDefaultText = R"({
  "onboarding_language": null,
  "server_url": null,
  "appearance": {
    "look": "glass",
    "mode": "system"
  },
  "blobby": {
    "enabled": true,
    "character": {
      "kind": "cast",
      "id": "pebble"
    },
    "chatter": "normal",
    "activity": true,
    "roams": true,
    "size": 1.0,
    "position": null
  },
  "shortcuts": {
    "open_console": "CmdOrCtrl+Shift+O",
    "screenshot_chat": "CmdOrCtrl+Shift+A",
    "quick_ask": "Alt+Space",
    "dictate": "Alt+Shift+Space",
    "voice_call": null
  },
  "window": {
    "keep_running": true,
    "badge": true
  },
  "deployment": null,
  "onboarded": false,
  "connection_revision": "",
  "pinned_agents": [],
  "local_grants": [],
  "local_services": [],
  "coding_sessions": [],
  "coding_consents": []
})";

TEST(SettingsRecord, EmptyObjectIsTheDefaultRecordAndItsText) {
  const Result<Settings> read = read_settings("{}");
  ASSERT_TRUE(read) << read.error().message;
  EXPECT_EQ(*read, Settings{});
  EXPECT_EQ(write_settings(*read), kDefaultText);
  const Result<Settings> again = read_settings(kDefaultText);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, Settings{});
}

TEST(SettingsRecord, CastListStartsWithTheDefaultFace) {
  const std::span<const CastMember> cast = load_cast();
  ASSERT_EQ(cast.size(), 6u);
  EXPECT_EQ(cast.front(), (CastMember{"pebble", "Pebble"}));
  EXPECT_EQ(cast.back(), (CastMember{"sunny", "Sunny"}));
  EXPECT_EQ(default_character(), Character{CastCharacter{"pebble"}});
}

// A settings text, and either a check of what it reads as or a part of the error text.
struct Case {
  const char* name;
  std::string text;
  std::function<void(const Settings&)> check;
  std::string error;
};

std::string compact(const auto& value) {
  return json::write(value);
}

TEST(SettingsRecord, ReadingEdgeCases) {
  const Case cases[] = {
      // The settings record itself.
      {"unknown top-level key dropped", R"({"theme":"x","onboarded":true})",
       [](const Settings& s) {
         EXPECT_TRUE(s.onboarded);
         EXPECT_EQ(write_settings(s).find("theme"), std::string::npos);
       },
       ""},
      {"server_url null", R"({"server_url":null})",
       [](const Settings& s) { EXPECT_FALSE(s.server_url); }, ""},
      {"server_url text", R"({"server_url":"https://m.example/"})",
       [](const Settings& s) { EXPECT_EQ(s.server_url, "https://m.example/"); }, ""},
      {"server_url number", R"({"server_url":5})", nullptr,
       "invalid type: integer `5`, expected a string"},
      {"empty appearance", R"({"appearance":{}})",
       [](const Settings& s) { EXPECT_EQ(s.appearance, Appearance{}); }, ""},
      {"appearance with look only", R"({"appearance":{"look":"paper"}})",
       [](const Settings& s) {
         EXPECT_EQ(s.appearance, (Appearance{Look::kPaper, Mode::kSystem}));
       },
       ""},
      {"appearance as an array", R"({"appearance":["midnight"]})",
       [](const Settings& s) { EXPECT_EQ(s.appearance.look, Look::kMidnight); }, ""},
      {"appearance null", R"({"appearance":null})", nullptr,
       "invalid type: null, expected struct Appearance"},
      {"look given a mode name", R"({"appearance":{"look":"dark"}})", nullptr,
       "unknown variant `dark`, expected one of `standard`, `glass`, `graphite`, `midnight`, "
       "`paper`"},
      {"deployment case", R"({"deployment":"Local"})", nullptr,
       "unknown variant `Local`, expected `local` or `server`"},
      {"deployment as a one-member object", R"({"deployment":{"server":null}})",
       [](const Settings& s) { EXPECT_EQ(s.deployment, Deployment::kServer); }, ""},
      {"duplicate key with equal values", R"({"onboarded":false,"onboarded":false})", nullptr,
       "duplicate field `onboarded`"},
      {"duplicate key in window", R"({"window":{"badge":true,"badge":true}})", nullptr,
       "duplicate field `badge`"},
      {"onboarded as a number", R"({"onboarded":1})", nullptr,
       "invalid type: integer `1`, expected a boolean"},
      {"connection_revision null", R"({"connection_revision":null})", nullptr,
       "invalid type: null, expected a string"},
      {"byte-order mark", "\xEF\xBB\xBF{}", nullptr, "byte-order mark"},
      {"empty file", "", nullptr, "EOF while parsing a value"},
      {"whitespace only", " \r\n\t", nullptr, "EOF while parsing a value"},
      {"text after the closing brace", "{}\n}", nullptr, "trailing characters"},
      {"whitespace after the closing brace", "{}\n\n  ",
       [](const Settings& s) { EXPECT_EQ(s, Settings{}); }, ""},
      {"not an object", "true", nullptr, "invalid type: boolean `true`, expected struct Settings"},
      // Shortcuts.
      {"empty shortcuts", R"({"shortcuts":{}})",
       [](const Settings& s) { EXPECT_EQ(s.shortcuts, Shortcuts{}); }, ""},
      {"quick_ask switched off", R"({"shortcuts":{"quick_ask":null}})",
       [](const Settings& s) {
         EXPECT_FALSE(s.shortcuts.quick_ask);
         EXPECT_EQ(s.shortcuts.open_console, "CmdOrCtrl+Shift+O");
         EXPECT_EQ(s.shortcuts.dictate, "Alt+Shift+Space");
         EXPECT_NE(write_settings(s).find("\"quick_ask\": null"), std::string::npos);
       },
       ""},
      {"voice_call null", R"({"shortcuts":{"voice_call":null}})",
       [](const Settings& s) { EXPECT_FALSE(s.shortcuts.voice_call); }, ""},
      {"dictate empty text", R"({"shortcuts":{"dictate":""}})",
       [](const Settings& s) {
         EXPECT_EQ(s.shortcuts.dictate, "");
         EXPECT_NE(write_settings(s).find("\"dictate\": \"\""), std::string::npos);
       },
       ""},
      {"accelerator kept unchecked", R"({"shortcuts":{"open_console":"Nope+++"}})",
       [](const Settings& s) { EXPECT_EQ(s.shortcuts.open_console, "Nope+++"); }, ""},
      {"shortcuts null", R"({"shortcuts":null})", nullptr,
       "invalid type: null, expected struct Shortcuts"},
      {"binding as a number", R"({"shortcuts":{"dictate":3}})", nullptr,
       "invalid type: integer `3`, expected a string"},
      {"duplicate binding", R"({"shortcuts":{"open_console":"A","open_console":"A"}})", nullptr,
       "duplicate field `open_console`"},
      // The floating character.
      {"empty blobby", R"({"blobby":{}})",
       [](const Settings& s) { EXPECT_EQ(s.blobby, BlobbySettings{}); }, ""},
      {"blobby with size only", R"({"blobby":{"size":1.35}})",
       [](const Settings& s) {
         BlobbySettings expected;
         expected.size = 1.35;
         EXPECT_EQ(s.blobby, expected);
         EXPECT_NE(write_settings(s).find("\"size\": 1.35,"), std::string::npos);
       },
       ""},
      {"size as an integer", R"({"blobby":{"size":1}})",
       [](const Settings& s) {
         EXPECT_EQ(s.blobby.size, 1.0);
         EXPECT_NE(write_settings(s).find("\"size\": 1.0,"), std::string::npos);
       },
       ""},
      {"size out of the stored range kept", R"({"blobby":{"size":5}})",
       [](const Settings& s) { EXPECT_EQ(s.blobby.size, 5.0); }, ""},
      {"position null", R"({"blobby":{"position":null}})",
       [](const Settings& s) { EXPECT_FALSE(s.blobby.position); }, ""},
      {"position", R"({"blobby":{"position":{"x":-20,"y":99999.5}}})",
       [](const Settings& s) {
         EXPECT_EQ(s.blobby.position, (Position{-20, 99999.5}));
       },
       ""},
      {"position without y", R"({"blobby":{"position":{"x":1}}})", nullptr,
       "missing field `y` in struct Position"},
      {"unknown cast id kept", R"({"blobby":{"character":{"kind":"cast","id":"ghost"}}})",
       [](const Settings& s) { EXPECT_EQ(s.blobby.character, Character{CastCharacter{"ghost"}}); },
       ""},
      {"kind after the members", R"({"blobby":{"character":{"id":"mochi","kind":"cast"}}})",
       [](const Settings& s) { EXPECT_EQ(s.blobby.character, Character{CastCharacter{"mochi"}}); },
       ""},
      {"kind case", R"({"blobby":{"character":{"kind":"Cast","id":"pebble"}}})", nullptr,
       "unknown variant `Cast`, expected one of `cast`, `agent`, `custom`"},
      {"kind missing", R"({"blobby":{"character":{"id":"pebble"}}})", nullptr,
       "missing field `kind`"},
      {"character null", R"({"blobby":{"character":null}})", nullptr,
       "invalid type: null, expected enum Character"},
      {"agent face",
       R"({"blobby":{"character":{"kind":"agent","agent_id":"a","slug":"s","name":"N"}}})",
       [](const Settings& s) {
         EXPECT_EQ(s.blobby.character, Character{(AgentCharacter{"a", "s", "N", std::nullopt})});
         EXPECT_NE(write_settings(s).find("\"name\": \"N\",\n      \"color_slot\": null"),
                   std::string::npos);
       },
       ""},
      {"agent face without slug",
       R"({"blobby":{"character":{"kind":"agent","agent_id":"a","name":"N"}}})", nullptr,
       "missing field `slug` in struct AgentCharacter"},
      {"custom face", R"({"blobby":{"character":{"kind":"custom","seed":"x","color_slot":3}}})",
       [](const Settings& s) {
         EXPECT_EQ(s.blobby.character, Character{(CustomCharacter{"x", 3})});
       },
       ""},
      {"colour slot too large",
       R"({"blobby":{"character":{"kind":"custom","seed":"x","color_slot":300}}})", nullptr,
       "invalid value: integer `300`, expected an integer from 0 to 255"},
      {"chatter unknown", R"({"blobby":{"chatter":"loud"}})", nullptr,
       "unknown variant `loud`, expected one of `quiet`, `normal`, `chatty`"},
      {"blobby too many values",
       R"({"blobby":[true,["cast","pebble"],"quiet",true,true,1,null,0]})", nullptr,
       "invalid length"},
      // The list records.
      {"grant", R"({"local_grants":[{"path":"/home/a","mode":"workspace_write"}]})",
       [](const Settings& s) {
         EXPECT_EQ(s.local_grants, (std::vector<Grant>{{"/home/a", Grant::Mode::kWorkspaceWrite}}));
       },
       ""},
      {"grant with an unknown mode", R"({"local_grants":[{"path":"/home/a","mode":"admin"}]})",
       nullptr,
       "unknown variant `admin`, expected one of `read_only`, `workspace_write`, `full_access`"},
      {"grant without mode", R"({"local_grants":[{"path":"/home/a"}]})", nullptr,
       "missing field `mode` in struct Grant"},
      {"grant as an array", R"({"local_grants":[["/a","full_access"]]})",
       [](const Settings& s) { EXPECT_EQ(s.local_grants[0].mode, Grant::Mode::kFullAccess); }, ""},
      {"grant array too short", R"({"local_grants":[["/a"]]})", nullptr,
       "invalid length 1, expected struct Grant with 2 elements"},
      {"one bad grant fails the list",
       R"({"local_grants":[{"path":"/a","mode":"read_only"},{"path":1,"mode":"read_only"}]})",
       nullptr, "invalid type: integer `1`, expected a string"},
      {"remembered session with an extra member",
       R"({"coding_sessions":[{"note":"x","key":{"scope":"s","root":"/r","connection":"c","agent":"codex"},"session_id":"id"}]})",
       [](const Settings& s) {
         ASSERT_EQ(s.coding_sessions.size(), 1u);
         EXPECT_EQ(s.coding_sessions[0].key.agent, AgentId::kCodex);
         EXPECT_EQ(write_settings(s).find("note"), std::string::npos);
       },
       ""},
      {"resume key as an array",
       R"({"coding_sessions":[{"key":["s","/r","c","claude_code"],"session_id":"id"}]})",
       [](const Settings& s) { EXPECT_EQ(s.coding_sessions[0].key.root, "/r"); }, ""},
      {"resume key without agent",
       R"({"coding_sessions":[{"key":{"scope":"s","root":"/r","connection":"c"},"session_id":"i"}]})",
       nullptr, "missing field `agent` in struct ResumeKey"},
      {"consent keeps its member order",
       R"({"coding_consents":[{"adapter":"acp","agent":"codex","connection":"c","root":"/r"}]})",
       [](const Settings& s) {
         EXPECT_EQ(compact(s.coding_consents),
                   R"([{"root":"/r","connection":"c","agent":"codex","adapter":"acp"}])");
       },
       ""},
      {"duplicate consent member",
       R"({"coding_consents":[{"root":"/r","root":"/r","connection":"c","agent":"codex","adapter":"a"}]})",
       nullptr, "duplicate field `root`"},
      {"service without model",
       R"({"local_services":[{"id":"1","name":"n","kind":"mcp","endpoint":"http://127.0.0.1:9"}]})",
       [](const Settings& s) {
         EXPECT_EQ(
             compact(s.local_services),
             R"([{"id":"1","name":"n","kind":"mcp","endpoint":"http://127.0.0.1:9","model":null}])");
       },
       ""},
      {"service as an array", R"({"local_services":[["1","n","model","e","m"]]})",
       [](const Settings& s) { EXPECT_EQ(s.local_services[0].model, "m"); }, ""},
      {"service of an unknown kind",
       R"({"local_services":[{"id":"1","name":"n","kind":"tool","endpoint":"e"}]})", nullptr,
       "unknown variant `tool`, expected `model` or `mcp`"},
      {"pinned agents", R"({"pinned_agents":[{"id":"i","name":"n","extra":1},["j","m"]]})",
       [](const Settings& s) {
         EXPECT_EQ(s.pinned_agents, (std::vector<PinnedAgent>{{"i", "n"}, {"j", "m"}}));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Result<Settings> read = read_settings(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(read) << read.error().message;
      c.check(*read);
    } else {
      ASSERT_FALSE(read) << write_settings(*read);
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << read.error().message;
    }
  }
}

TEST(SettingsRecord, PinnedAgentArgument) {
  const auto read = [](const char* text) {
    return json::from_value<PinnedAgent>(*json::read<boost::json::value>(text));
  };
  EXPECT_EQ(read(R"(["id","name"])"), (PinnedAgent{"id", "name"}));
  EXPECT_EQ(read(R"({"name":"name","id":"id","x":[]})"), (PinnedAgent{"id", "name"}));
  EXPECT_FALSE(read(R"(["id"])"));
  EXPECT_FALSE(read(R"(["id","name","more"])"));
}

std::string random_text(std::mt19937& random) {
  static constexpr std::string_view kPieces[] = {"a",  "Z",    "/",          " ", "\"", "\\",
                                                 "\n", "\x02", "Tiếng Việt", "😀", "+",  "ư"};
  std::string out;
  for (int i = static_cast<int>(random() % 6); i > 0; --i)
    out += kPieces[random() % std::size(kPieces)];
  return out;
}

std::optional<std::string> maybe_text(std::mt19937& random) {
  if (random() % 3 == 0)
    return std::nullopt;
  return random_text(random);
}

double random_number(std::mt19937& random) {
  return random() % 2 ? static_cast<double>(random() % 3000) - 1500
                      : static_cast<double>(random()) / static_cast<double>(random() | 1);
}

template <class E>
E pick(std::mt19937& random, int count) {
  return static_cast<E>(random() % static_cast<unsigned>(count));
}

std::optional<std::uint8_t> maybe_slot(std::mt19937& random) {
  if (random() % 2)
    return std::nullopt;
  return static_cast<std::uint8_t>(random());
}

Character random_character(std::mt19937& random) {
  switch (random() % 3) {
    case 0:
      return CastCharacter{random_text(random)};
    case 1:
      return AgentCharacter{random_text(random), random_text(random), random_text(random),
                            maybe_slot(random)};
    default:
      return CustomCharacter{random_text(random), maybe_slot(random)};
  }
}

Settings random_settings(std::mt19937& random) {
  Settings s;
  s.onboarding_language = maybe_text(random);
  s.server_url = maybe_text(random);
  s.appearance = {pick<Look>(random, 5), pick<Mode>(random, 3)};
  s.blobby.enabled = random() % 2;
  s.blobby.character = random_character(random);
  s.blobby.chatter = pick<Chatter>(random, 3);
  s.blobby.activity = random() % 2;
  s.blobby.roams = random() % 2;
  s.blobby.size = random_number(random);
  if (random() % 2)
    s.blobby.position = Position{random_number(random), random_number(random)};
  s.shortcuts = {maybe_text(random), maybe_text(random), maybe_text(random), maybe_text(random),
                 maybe_text(random)};
  s.window = {random() % 2 == 0, random() % 2 == 0};
  if (random() % 2)
    s.deployment = pick<Deployment>(random, 2);
  s.onboarded = random() % 2;
  s.connection_revision = random_text(random);
  for (int i = static_cast<int>(random() % 3); i > 0; --i)
    s.pinned_agents.push_back({random_text(random), random_text(random)});
  for (int i = static_cast<int>(random() % 3); i > 0; --i)
    s.local_grants.push_back({random_text(random), pick<Grant::Mode>(random, 3)});
  for (int i = static_cast<int>(random() % 3); i > 0; --i) {
    s.local_services.push_back({random_text(random), random_text(random),
                                pick<Service::Kind>(random, 2), random_text(random),
                                maybe_text(random)});
  }
  for (int i = static_cast<int>(random() % 3); i > 0; --i) {
    s.coding_sessions.push_back(
        {{random_text(random), random_text(random), random_text(random), pick<AgentId>(random, 2)},
         random_text(random)});
  }
  for (int i = static_cast<int>(random() % 3); i > 0; --i) {
    s.coding_consents.push_back(
        {random_text(random), random_text(random), pick<AgentId>(random, 2), random_text(random)});
  }
  return s;
}

TEST(SettingsRecord, GeneratedRoundTrips) {
  std::mt19937 random(101);
  for (int i = 0; i < 300; ++i) {
    const Settings settings = random_settings(random);
    const std::string text = write_settings(settings);
    ASSERT_EQ(text.back(), '}');
    const Result<Settings> back = read_settings(text);
    ASSERT_TRUE(back) << back.error().message << "\n" << text;
    ASSERT_EQ(*back, settings) << text;
    ASSERT_EQ(write_settings(*back), text);
  }
}

}  // namespace
}  // namespace tellune::settings
