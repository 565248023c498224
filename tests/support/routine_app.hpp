#pragma once

// A headless application linked to a server as a routine's calls need it: the device session
// of a made-up account is stored in the given credential store (the real keyring unless a test
// gives another), the server is saved, and headless dialogs answer from the test's script.
// Routine grants are built here as the store writes them.

#include <boost/json/object.hpp>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "framework/headless/headless_dialog.hpp"
#include "platform/credential_store.hpp"
#include "src/local_work/routine_store.hpp"
#include "tests/support/device_app.hpp"

namespace tellune::testing {

inline constexpr std::string_view kRoutineServer = "https://morvik.test:8443/dashboard";
inline constexpr std::string_view kRoutineOrigin = "https://morvik.test:8443";
inline constexpr std::string_view kRoutineUser = "6f1c2f39-8a5e-4d3b-9c1a-2b7e5d4c3a21";
inline constexpr std::string_view kRoutineDevice = "0d9e8f7a-6b5c-4d3e-8f2a-1b0c9d8e7f6a";
inline constexpr std::string_view kRoutineOrganization = "3a7b9c1d-2e4f-4a6b-8c0d-1e2f3a4b5c6d";
// The routine the tests grant folders to, and an id that is none of the others (another
// routine, device, user or organisation).
inline constexpr std::string_view kRoutineId = "9b8a7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d";
inline constexpr std::string_view kOtherId = "1c2d3e4f-5a6b-4c7d-8e9f-0a1b2c3d4e5f";

// An access token whose claims name `user` and the device session `device`.
std::string made_access_token(std::string_view user, std::string_view device);

class RoutineApp {
 public:
  explicit RoutineApp(
      std::shared_ptr<platform::CredentialStore> credentials = platform::system_credential_store());

  const framework::App& app() const { return device_.app(); }
  async::Runtime& runtime() { return device_.runtime(); }
  framework::HeadlessDialogs& dialogs() const { return *dialogs_; }
  platform::CredentialStore& credentials() const { return *credentials_; }

  // Links this computer as `user` with the device session `device` (replacing any link).
  void link(std::string_view user = kRoutineUser, std::string_view device = kRoutineDevice);
  void unlink();

  // The linked identity of `link`'s defaults.
  shell_core::DeviceIdentity identity() const;

  // The store as the application finds it, without the lock it would hold.
  local_work::RoutineStore store() const;
  std::filesystem::path store_path() const { return store().path; }
  // The digest kept in the credential store; none without an entry.
  std::optional<std::string> stored_digest() const;
  // Writes `bytes` as the file and, unless told not to, their digest.
  void write_store(std::string_view bytes, bool with_digest = true) const;
  // Files beside the store named for it ("routine-access.json.…"): what writes left behind.
  std::size_t pending_files() const;

  // A grant of `root` linked as `link`'s defaults, reading only; `routine_id` none makes it
  // account-wide.
  local_work::RoutineGrant grant(std::string root, std::optional<std::string> routine_id) const;
  // Stores `grants` through the store's own writer.
  void save(const std::vector<local_work::RoutineGrant>& grants) const;

  // The result frame of one server call through the device-link dispatch.
  boost::json::object call(const std::string& op, boost::json::object args);

 private:
  std::shared_ptr<platform::CredentialStore> credentials_;
  DeviceApp device_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>();
};

}  // namespace tellune::testing
