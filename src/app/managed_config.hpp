#pragma once

// The organisation's managed configuration: `managed.json` in the machine-wide program-data
// folder names a server and may lock it. It is read once at start-up; the setup sequence keeps
// the reading for the whole run in the managed state `shell_core::ManagedConfig`, which the
// assembly registers empty and every switch of server consults through `managed_lock_notice`.
//
// The file's record: {"serverUrl": text or null, "serverLocked": boolean}, both optional,
// unknown keys ignored, a repeated key an error; the same two values are also accepted as an
// array in that order. Nothing in the application writes the file.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/url/url.hpp"
#include "framework/app.hpp"
#include "shell_core/server_address.hpp"

namespace tellune::app {

// What a refused switch of server answers while the organisation locks the server.
inline constexpr std::string_view kManagedLockNotice =
    "Tổ chức của bạn quản lý máy chủ mà ứng dụng này kết nối tới.";

// One reading of a managed file: the configuration (not managed on any problem) and, for the
// problems worth telling, the line for standard error: "{path}: Not a policy: {error}" for a
// file that is not the record, "{path}: {message}" for an address the address rules refuse.
// A missing or unreadable file (rights, not UTF-8) is not managed without a complaint.
struct ManagedReading {
  shell_core::ManagedConfig config;
  std::optional<std::string> complaint;
};

ManagedReading read_managed_file(const std::filesystem::path& file);

// `managed.json` in the program-data folder fixed at build time (`platform::program_data_dir`).
std::filesystem::path managed_config_path();

// Reads `managed_config_path()`; never fails. A complaint is written to standard error as one
// line. Called once, by the setup sequence.
shell_core::ManagedConfig read_managed_config();

// Nothing when the application may use `server` (not locked, or the managed server's
// origin); else `kManagedLockNotice`. Any thread.
std::optional<std::string> managed_lock_notice(const framework::App& app, const url::Url& server);

// A copy of the `ManagedConfig` state. Any thread.
shell_core::ManagedConfig managed_config_copy(const framework::App& app);

}  // namespace tellune::app
