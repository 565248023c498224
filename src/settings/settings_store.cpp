#include "src/settings/settings_store.hpp"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <utility>

#include "base/async/blocking_call.hpp"
#include "platform/durable_file.hpp"
#include "platform/file_io.hpp"

namespace tellune::settings {
namespace {

namespace fs = std::filesystem;
using platform::system_message;

// The file's bytes, or none when it (or a folder on its path) does not exist.
Result<std::optional<std::string>> read_file_bytes(const fs::path& path) {
  auto bytes = platform::read_file_if_present(path);
  if (!bytes) {
    return fail(ErrorKind::kIo,
                "Cannot read " + path.string() + ": " + system_message(bytes.error()));
  }
  return std::move(*bytes);
}

// What became of a damaged file: the notice for the person, and whether it moved.
struct SetAside {
  std::string notice;
  bool moved = false;
};

// Moves a damaged file aside and gives the notice that says so.
SetAside set_aside(const fs::path& path, const std::string& error) {
  fs::path aside = path;
  aside.replace_extension(".json.invalid");
  const std::expected<fs::path, int> moved = platform::set_aside(path, aside);
  if (!moved)
    return {error + " It could not be set aside: " + system_message(moved.error()), false};
  return {error + " It was set aside as " + moved->string() + ".", true};
}

void print_error(const std::string& error) {
  std::fprintf(stderr, "%s\n", error.c_str());
}

// The settings that `bytes`, read from the file at `path`, hold.
Result<Settings> read_settings_text(const fs::path& path, std::string_view bytes) {
  Result<Settings> settings = read_settings(bytes);
  if (!settings)
    return fail(path.string() + " is not a saved shell configuration: " + settings.error().message);
  return settings;
}

std::unexpected<Error> write_failure(const fs::path& path, const platform::WriteFailure& failure) {
  if (failure.step == platform::WriteFailure::Step::kFolder)
    return fail("Cannot create " + path.parent_path().string() + ": " +
                system_message(failure.error));
  return fail("Cannot write " + path.string() + ": " + system_message(failure.error));
}

// Writes the file through `system`; `sweep` removes the temporaries that killed writers left
// beside it.
Result<void> write_settings_bytes(const fs::path& path, std::string_view bytes,
                                  const platform::SystemCalls& system, bool sweep = true) {
  const platform::WriteResult<void> written =
      platform::replace_file(path, bytes, {.mode = 0666, .sweep = sweep, .system = system});
  if (written)
    return {};
  return write_failure(path, written.error());
}

// The lock of every process that changes the file (tellune-dev beside the application, or a
// second copy), held across a whole read, change and write so that none loses another's change:
// each setter, the whole save and the setting aside of a damaged file hold it, inside the
// process's own lock. Where it cannot be made (a read-only folder) nothing can be changed there
// either, and the change itself says why; none is held then.
std::optional<platform::FileLock> lock_across_processes(const fs::path& path) {
  std::expected<platform::FileLock, platform::WriteFailure> held = platform::lock_file(path);
  if (!held)
    return std::nullopt;
  return std::move(*held);
}

// The settings of the file, a damaged file set aside for the defaults; an unreadable file is
// an error and stays where it is.
Result<LoadedSettings> load_repairing(const fs::path& path) {
  Result<Settings> read = read_settings_file(path);
  if (read)
    return LoadedSettings{std::move(*read), std::nullopt};
  if (read.error().kind == ErrorKind::kIo)
    return fail(std::move(read.error()));
  // Moving the file is a change: another process may have just replaced the damaged text with
  // good settings, which must not be the ones set aside. Read again under the lock.
  const std::optional<platform::FileLock> held = lock_across_processes(path);
  read = read_settings_file(path);
  if (read)
    return LoadedSettings{std::move(*read), std::nullopt};
  if (read.error().kind == ErrorKind::kIo)
    return fail(std::move(read.error()));
  print_error(read.error().message);
  return LoadedSettings{Settings{}, set_aside(path, read.error().message).notice};
}

// `root` is `folder` or lies inside it, compared path component by path component.
bool lies_within(const std::string& root, const std::string& folder) {
  const auto components = [](const std::string& text) {
    std::vector<fs::path> parts;
    for (const fs::path& part : fs::path(text)) {
      if (!part.empty() && part != ".")
        parts.push_back(part);
    }
    return parts;
  };
  const std::vector<fs::path> inner = components(root);
  const std::vector<fs::path> outer = components(folder);
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

void forget_folder(Settings& settings, const std::string& folder) {
  std::erase_if(settings.coding_consents,
                [&](const Consent& consent) { return lies_within(consent.root, folder); });
  std::erase_if(settings.local_grants, [&](const Grant& grant) { return grant.path == folder; });
}

}  // namespace

Result<Settings> read_settings_file(const fs::path& path) {
  Result<std::optional<std::string>> bytes = read_file_bytes(path);
  if (!bytes)
    return fail(std::move(bytes.error()));
  if (!*bytes)
    return Settings{};
  return read_settings_text(path, **bytes);
}

Result<void> write_settings_file(const fs::path& path, const Settings& settings,
                                 const platform::SystemCalls& system) {
  return write_settings_bytes(path, write_settings(settings), system);
}

LoadedSettings load_or_repair_settings(const Result<fs::path>& path) {
  if (!path) {
    print_error(path.error().message);
    return {Settings{}, path.error().message};
  }
  Result<LoadedSettings> loaded = load_repairing(*path);
  if (loaded)
    return std::move(*loaded);
  print_error(loaded.error().message);
  return {Settings{}, loaded.error().message};
}

struct SettingsStore::Snapshot {
  // The file the settings were read from or written to.
  platform::FileStamp stamp;
  // Its settings, or why it holds none (unreadable, damaged).
  Result<Settings> settings;
};

struct SettingsStore::Snapshots {
  std::atomic<std::shared_ptr<const Snapshot>> last;
};

struct SettingsStore::Kept {
  // The file's bytes as a setter last read or wrote them, and the settings they hold.
  std::string bytes;
  std::optional<Settings> settings;
  // The bytes read now, then the bytes to write.
  std::string buffer;
  // Whether a setter of this store has swept the file's stale temporaries in this run: what a
  // writer killed before its rename left is taken by the next run's first setter, and a setter
  // after that does not list the folder again.
  bool swept = false;
};

SettingsStore::SettingsStore(ConfigDir config_dir)
    : config_dir_(std::move(config_dir)),
      system_(&platform::real_system_calls()),
      kept_(std::make_unique<Kept>()),
      snapshots_(std::make_unique<Snapshots>()) {}

SettingsStore::SettingsStore(fs::path config_dir, const platform::SystemCalls& system)
    : SettingsStore(
          ConfigDir([folder = std::move(config_dir)]() -> Result<fs::path> { return folder; })) {
  system_ = &system;
}

SettingsStore::SettingsStore(SettingsStore&&) noexcept = default;
SettingsStore& SettingsStore::operator=(SettingsStore&&) noexcept = default;
SettingsStore::~SettingsStore() = default;

Result<fs::path> SettingsStore::settings_path() const {
  Result<fs::path> folder = config_dir_();
  if (!folder)
    return fail("No configuration directory for this account: " + folder.error().message);
  return *folder / "server.json";
}

LoadedSettings SettingsStore::load_settings() {
  const Result<fs::path> path = settings_path();
  if (path) {
    if (const std::shared_ptr<const Snapshot> now = current(*path); now->settings)
      return {*now->settings, std::nullopt};
  }
  // Setting a damaged file aside must not race a setter's write: only such a file waits.
  const std::lock_guard hold(*lock_);
  return load_or_repair_settings(path);
}

Settings SettingsStore::load_settings_or_default() {
  return load_settings().settings;
}

Result<Settings> SettingsStore::load_settings_unrepaired() {
  const Result<fs::path> path = settings_path();
  if (!path)
    return fail(path.error());
  return current(*path)->settings;
}

std::shared_ptr<const SettingsStore::Snapshot> SettingsStore::current(const fs::path& path) {
  std::shared_ptr<const Snapshot> last = snapshots_->last.load();
  if (const std::expected<platform::FileStamp, int> stamp = platform::file_stamp(path);
      last && stamp && *stamp == last->stamp)
    return last;
  // The file is replaced by a rename, so this read without the lock meets the old bytes or the
  // new, whole.
  std::string bytes;
  const std::expected<platform::FileStamp, int> read = platform::read_file_stamped(path, bytes);
  if (!read) {
    return std::make_shared<const Snapshot>(
        Snapshot{{},
                 fail(ErrorKind::kIo,
                      "Cannot read " + path.string() + ": " + system_message(read.error()))});
  }
  auto fresh = std::make_shared<const Snapshot>(
      Snapshot{*read, read->present ? read_settings_text(path, bytes) : Settings{}});
  if (fresh->settings)
    snapshots_->last.store(fresh);
  return fresh;
}

void SettingsStore::keep_snapshot(const fs::path& path, Settings settings) {
  const std::expected<platform::FileStamp, int> stamp = platform::file_stamp(path);
  if (!stamp) {
    // Not known as it is now, the file is read again by the next reader.
    snapshots_->last.store(nullptr);
    return;
  }
  snapshots_->last.store(std::make_shared<const Snapshot>(Snapshot{*stamp, std::move(settings)}));
}

Result<void> SettingsStore::save_settings(const Settings& settings) {
  async::assert_blocking_allowed("A settings write");
  const std::lock_guard hold(*lock_);
  const Result<fs::path> path = settings_path();
  if (!path)
    return fail(path.error());
  const std::optional<platform::FileLock> held = lock_across_processes(*path);
  // A file that cannot be read may still be good; it is not overwritten blindly.
  if (Result<std::optional<std::string>> present = read_file_bytes(*path); !present)
    return fail(std::move(present.error()));
  if (Result<void> written = write_settings_file(*path, settings, *system_); !written)
    return written;
  keep_snapshot(*path, settings);
  return {};
}

Result<Settings> SettingsStore::update(const std::function<void(Settings&)>& change) {
  async::assert_blocking_allowed("A settings write");
  const Result<fs::path> path = settings_path();
  if (!path)
    return fail(path.error());
  const std::lock_guard hold(*lock_);
  const std::optional<platform::FileLock> held = lock_across_processes(*path);
  Kept& kept = *kept_;
  Result<Settings> loaded = read_kept(*path);
  if (!loaded)
    return fail(std::move(loaded.error()));
  Settings& settings = *loaded;
  change(settings);
  write_settings(settings, kept.buffer);
  kept.settings.reset();
  if (Result<void> written = write_settings_bytes(*path, kept.buffer, *system_, !kept.swept);
      !written)
    return fail(std::move(written.error()));
  kept.swept = true;
  kept.bytes.swap(kept.buffer);
  kept.settings = settings;
  keep_snapshot(*path, settings);
  return std::move(settings);
}

Result<Settings> SettingsStore::read_kept(const fs::path& path) {
  Kept& kept = *kept_;
  const std::expected<bool, int> present = platform::read_file_into(path, kept.buffer);
  if (!present) {
    return fail(ErrorKind::kIo,
                "Cannot read " + path.string() + ": " + system_message(present.error()));
  }
  if (!*present)
    return Settings{};
  // Taken rather than copied: the setter keeps what it writes in their place.
  if (kept.settings && kept.buffer == kept.bytes)
    return std::move(*std::exchange(kept.settings, std::nullopt));
  Result<Settings> read = read_settings_text(path, kept.buffer);
  if (read)
    return read;
  print_error(read.error().message);
  // A damaged file that stays in place would be written over, and its text lost with it.
  if (SetAside aside = set_aside(path, read.error().message); !aside.moved)
    return fail(std::move(aside.notice));
  return Settings{};
}

Result<Settings> SettingsStore::set_server_url(std::string address, Deployment deployment) {
  return update([&](Settings& settings) {
    settings.server_url = std::move(address);
    settings.deployment = deployment;
    settings.connection_revision = new_connection_revision();
  });
}

Result<Settings> SettingsStore::clear_local_access() {
  return update([](Settings& settings) {
    settings.local_grants.clear();
    settings.local_services.clear();
    settings.coding_sessions.clear();
    settings.coding_consents.clear();
  });
}

Result<Settings> SettingsStore::set_onboarding_language_setting(std::string language) {
  return update([&](Settings& settings) { settings.onboarding_language = std::move(language); });
}

Result<Settings> SettingsStore::mark_onboarded() {
  return update([](Settings& settings) { settings.onboarded = true; });
}

Result<Settings> SettingsStore::set_appearance_setting(Look look, Mode mode) {
  return update([&](Settings& settings) { settings.appearance = {look, mode}; });
}

Result<Settings> SettingsStore::set_shortcut_binding(Action action,
                                                     std::optional<std::string> accelerator) {
  return update(
      [&](Settings& settings) { binding(settings.shortcuts, action) = std::move(accelerator); });
}

Result<Settings> SettingsStore::set_window_preferences_setting(bool keep_running, bool badge) {
  return update([&](Settings& settings) { settings.window = {keep_running, badge}; });
}

Result<Settings> SettingsStore::choose_blobby_cast(std::string id) {
  return update([&](Settings& settings) {
    settings.blobby.character = CastCharacter{std::move(id)};
    settings.blobby.enabled = true;
  });
}

Result<Settings> SettingsStore::toggle_blobby() {
  return update([](Settings& settings) { settings.blobby.enabled = !settings.blobby.enabled; });
}

Result<Settings> SettingsStore::set_blobby_size(double size) {
  return update([&](Settings& settings) { settings.blobby.size = size; });
}

Result<Settings> SettingsStore::set_blobby_position(double x, double y) {
  return update([&](Settings& settings) { settings.blobby.position = Position{x, y}; });
}

Result<Settings> SettingsStore::save_blobby_settings(BlobbySettings blobby) {
  return update([&](Settings& settings) {
    blobby.position = settings.blobby.position;
    settings.blobby = std::move(blobby);
  });
}

Result<Settings> SettingsStore::set_pinned_agents(std::vector<PinnedAgent> agents) {
  return update([&](Settings& settings) { settings.pinned_agents = std::move(agents); });
}

Result<Settings> SettingsStore::add_local_grant(std::string path, Grant::Mode mode) {
  return update([&](Settings& settings) {
    forget_folder(settings, path);
    settings.local_grants.push_back({std::move(path), mode});
  });
}

Result<Settings> SettingsStore::revoke_local_grant_setting(std::string path) {
  return update([&](Settings& settings) { forget_folder(settings, path); });
}

Result<Settings> SettingsStore::add_local_service(Service service) {
  return update([&](Settings& settings) {
    std::erase_if(settings.local_services,
                  [&](const Service& kept) { return kept.id == service.id; });
    settings.local_services.push_back(std::move(service));
  });
}

Result<Settings> SettingsStore::local_remove_service(std::string id) {
  return update([&](Settings& settings) {
    std::erase_if(settings.local_services, [&](const Service& kept) { return kept.id == id; });
  });
}

Result<Settings> SettingsStore::remember_coding_session(ResumeKey key, std::string session_id) {
  return update([&](Settings& settings) {
    std::vector<Remembered>& sessions = settings.coding_sessions;
    std::erase_if(sessions, [&](const Remembered& kept) { return kept.key == key; });
    sessions.push_back({std::move(key), std::move(session_id)});
    if (sessions.size() > kMaxRememberedSessions)
      sessions.erase(sessions.begin(), sessions.end() - kMaxRememberedSessions);
  });
}

Result<Settings> SettingsStore::add_coding_consent(Consent consent) {
  return update([&](Settings& settings) {
    std::vector<Consent>& consents = settings.coding_consents;
    if (consent.connection == settings.connection_revision &&
        std::find(consents.begin(), consents.end(), consent) == consents.end()) {
      consents.push_back(std::move(consent));
    }
  });
}

}  // namespace tellune::settings
