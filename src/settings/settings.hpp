#pragma once

// The desktop settings record and the exact text of server.json. A value-initialised
// Settings is the default record: what "{}" reads as, and what a missing or set-aside file
// gives. Only the settings store reads and writes the file; everything else goes through it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/codec.hpp"
#include "base/result.hpp"
#include "src/settings/blobby_settings.hpp"
#include "src/settings/list_records.hpp"
#include "src/settings/shortcuts.hpp"

namespace tellune::settings {

enum class Look { kStandard, kGlass, kGraphite, kMidnight, kPaper };
BOOST_DESCRIBE_ENUM(Look, kStandard, kGlass, kGraphite, kMidnight, kPaper)

// The colour mode of the windows (the folder grant's access mode is Grant::Mode).
enum class Mode { kLight, kDark, kSystem };
BOOST_DESCRIBE_ENUM(Mode, kLight, kDark, kSystem)

struct Appearance {
  Look look = Look::kGlass;
  Mode mode = Mode::kSystem;

  friend bool operator==(const Appearance&, const Appearance&) = default;
};
BOOST_DESCRIBE_STRUCT(Appearance, (), (look, mode))
TELLUNE_JSON_RECORD(Appearance, .defaults = true)

struct WindowPreferences {
  // Closing the console window hides it instead of ending the application.
  bool keep_running = true;
  bool badge = true;

  friend bool operator==(const WindowPreferences&, const WindowPreferences&) = default;
};
BOOST_DESCRIBE_STRUCT(WindowPreferences, (), (keep_running, badge))
TELLUNE_JSON_RECORD(WindowPreferences, .defaults = true)

// Whether the saved server is a local instance on this computer or a server elsewhere.
enum class Deployment { kLocal, kServer };
BOOST_DESCRIBE_ENUM(Deployment, kLocal, kServer)

struct Settings {
  std::optional<std::string> onboarding_language;
  std::optional<std::string> server_url;
  Appearance appearance;
  BlobbySettings blobby;
  Shortcuts shortcuts;
  WindowPreferences window;
  std::optional<Deployment> deployment;
  bool onboarded = false;
  // Renewed on every change of the saved server; empty until the first one.
  std::string connection_revision;
  std::vector<PinnedAgent> pinned_agents;
  std::vector<Grant> local_grants;
  std::vector<Service> local_services;
  std::vector<Remembered> coding_sessions;
  std::vector<Consent> coding_consents;

  friend bool operator==(const Settings&, const Settings&) = default;
};
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (onboarding_language, server_url, appearance, blobby, shortcuts, window,
                       deployment, onboarded, connection_revision, pinned_agents, local_grants,
                       local_services, coding_sessions, coding_consents))
TELLUNE_JSON_RECORD(Settings, .defaults = true)

// A fresh random `connection_revision`: a lower-case hyphenated version-4 UUID.
std::string new_connection_revision();

// Reads the whole text of a settings file; any error refuses the whole text.
Result<Settings> read_settings(std::string_view text);

// The text of server.json: every key in member order, pretty-printed, no final line break.
std::string write_settings(const Settings& settings);
// The same text written into `out`, replacing what it held but keeping its memory.
void write_settings(const Settings& settings, std::string& out);

}  // namespace tellune::settings
