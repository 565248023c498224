#pragma once

// The settings store: the one owner of server.json. Readers never wait for a write: each load
// gives the settings of the last version of the file that was read or written whole, kept as
// an immutable snapshot, after a look at the file's stamp (no read, no lock) that tells whether
// anything replaced the file since; only a changed file is read again, and never under the
// lock. Writers keep their order among themselves: one process-wide lock (owned by the store,
// which the application keeps as a managed state) serialises each setter's whole read, change
// and write, so concurrent setters never lose each other's change, and a setter's new snapshot
// is swapped in only once its durable write is done. What a setter answers, what the file holds
// and what readers see so stay one story: a write that fails leaves the old file, and readers
// the old settings. A setter that finds the very bytes it last read or wrote takes the settings
// it read from them instead of reading the text again, and the setters keep their buffers, so
// that a large file costs no fresh memory each time. A holder that fails (throws) while holding
// the lock releases it on the way out, so the next caller takes it as if it were free.
//
// A file whose text cannot be read as settings is set aside as server.json.invalid (or, where
// an earlier one lies already, server.json.invalid.1 and on, so that no damaged text is lost)
// and the defaults are used, with a notice for the person; while it cannot be set aside it
// stays, and setters fail with that notice rather than write over its text. A file that cannot
// be read at all (an I/O error) is left where it is: loads give the defaults with a notice and
// setters fail, so a good file is never overwritten because of a passing read failure. Only
// such a file makes a load take the lock, to set it aside or look again. The file is replaced
// through the platform's durable writer, so a crash or a full disk mid-way leaves the old file
// whole, and a reader meets the old bytes or the new, never a mix; what writers killed before
// their rename left beside it, the first setter of a store in a run removes.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "platform/system_calls.hpp"
#include "src/settings/settings.hpp"

namespace tellune::settings {

// The most coding sessions kept; the oldest are dropped first.
inline constexpr std::size_t kMaxRememberedSessions = 128;

// What a load gives: the settings and, when the file was set aside, could not be read or could
// not be looked for, a notice for the person.
struct LoadedSettings {
  Settings settings;
  std::optional<std::string> notice;
};

// Reads the file at `path`. A missing file (or folder on its path) gives the defaults. Errors:
// "Cannot read {path}: {err}" (kind kIo) and "{path} is not a saved shell configuration: {err}".
// The caller holds the lock.
Result<Settings> read_settings_file(const std::filesystem::path& path);

// Writes `settings` as the whole file at `path`, creating missing folders ("Cannot create
// {folder}: {err}"), through a temporary sibling renamed over it ("Cannot write {path}: {err}").
// The caller holds the lock.
Result<void> write_settings_file(
    const std::filesystem::path& path, const Settings& settings,
    const platform::SystemCalls& system = platform::real_system_calls());

// The settings of the file at `path` (or, given the error text of a failed path lookup, the
// defaults with that text as notice); never fails. A damaged file is set aside; the error is
// written to standard error. The caller holds the lock.
LoadedSettings load_or_repair_settings(const Result<std::filesystem::path>& path);

class SettingsStore {
 public:
  // Answers the application's configuration folder, or the reason it is unknown.
  using ConfigDir = std::function<Result<std::filesystem::path>()>;

  explicit SettingsStore(ConfigDir config_dir);
  // A store whose configuration folder is `config_dir` (tests, tools), writing through `system`
  // (a test's stand-in for a slow or failing disk).
  explicit SettingsStore(std::filesystem::path config_dir,
                         const platform::SystemCalls& system = platform::real_system_calls());

  // Movable so that the application can keep it as a managed state; never moved while used.
  SettingsStore(SettingsStore&&) noexcept;
  SettingsStore& operator=(SettingsStore&&) noexcept;
  ~SettingsStore();

  // server.json in the configuration folder, or "No configuration directory for this account:
  // {err}". Takes no lock.
  Result<std::filesystem::path> settings_path() const;

  // Never fail; the defaults stand in for a missing, damaged or unreadable file.
  LoadedSettings load_settings();
  Settings load_settings_or_default();
  // The file as it is: errors are returned and nothing is set aside.
  Result<Settings> load_settings_unrepaired();
  // Writes the whole record; refused when the present file cannot be read.
  Result<void> save_settings(const Settings& settings);

  // The one-key setters. Each loads the file (setting a damaged one aside), changes its keys,
  // writes the file and gives the settings as saved, all under the lock.
  Result<Settings> set_server_url(std::string address, Deployment deployment);
  // Empties the folder grants, local services, remembered sessions and consents.
  Result<Settings> clear_local_access();
  Result<Settings> set_onboarding_language_setting(std::string language);
  Result<Settings> mark_onboarded();
  Result<Settings> set_appearance_setting(Look look, Mode mode);
  Result<Settings> set_shortcut_binding(Action action, std::optional<std::string> accelerator);
  Result<Settings> set_window_preferences_setting(bool keep_running, bool badge);
  // The cast face with `id` (not checked here) and the character shown.
  Result<Settings> choose_blobby_cast(std::string id);
  Result<Settings> toggle_blobby();
  Result<Settings> set_blobby_size(double size);
  Result<Settings> set_blobby_position(double x, double y);
  // Everything of `blobby` but its position, which stays as saved.
  Result<Settings> save_blobby_settings(BlobbySettings blobby);
  Result<Settings> set_pinned_agents(std::vector<PinnedAgent> agents);
  // Drops the grant of `path` and the consents for it or folders inside it, then appends the
  // new grant as the newest.
  Result<Settings> add_local_grant(std::string path, Grant::Mode mode);
  Result<Settings> revoke_local_grant_setting(std::string path);
  // Replaces the service with the same id, the new one last.
  Result<Settings> add_local_service(Service service);
  Result<Settings> local_remove_service(std::string id);
  // One session per key, newest last, at most kMaxRememberedSessions.
  Result<Settings> remember_coding_session(ResumeKey key, std::string session_id);
  // Kept only when given under the saved connection_revision and not stored already.
  Result<Settings> add_coding_consent(Consent consent);

 private:
  struct Kept;
  struct Snapshot;
  struct Snapshots;

  // The setter sequence around one change of the loaded record.
  Result<Settings> update(const std::function<void(Settings&)>& change);
  // The settings of the file at `path` as readers see them: the kept snapshot while the file's
  // stamp is the one it was taken from, else the file read again (kept when it holds settings).
  std::shared_ptr<const Snapshot> current(const std::filesystem::path& path);
  // Keeps `settings` as the snapshot of the file at `path` as it is now.
  void keep_snapshot(const std::filesystem::path& path, Settings settings);

  // The settings of the file as a setter reads them (a damaged file set aside for the
  // defaults; one that cannot be set aside is kept, and its notice is the error). The caller
  // holds the lock.
  Result<Settings> read_kept(const std::filesystem::path& path);

  ConfigDir config_dir_;
  const platform::SystemCalls* system_;
  std::unique_ptr<std::mutex> lock_ = std::make_unique<std::mutex>();
  // Guarded by the lock.
  std::unique_ptr<Kept> kept_;
  // Read and swapped without the lock.
  std::unique_ptr<Snapshots> snapshots_;
};

}  // namespace tellune::settings
