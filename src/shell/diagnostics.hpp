#pragma once

// The diagnostics export: a JSON document about this application and its local server stack
// (version, platform, readiness, the coding-agent tools and the last failed local runtime
// command), saved where the person chooses in the save dialog.

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <filesystem>
#include <optional>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace tellune::shell {

inline constexpr std::string_view kDiagnosticsFileName = "morvik-diagnostics.json";

// The save dialog's answer as a path: an absolute path as it is; a "file" URL without a host
// or with the host "localhost" as its decoded path. Anything else gives none: a file URL of
// another host names a share this system cannot write through a path, and a relative text
// names no place at all.
std::optional<std::filesystem::path> diagnostics_answer_path(const std::filesystem::path& answer);

// Asks where to save, proposing kDiagnosticsFileName; none when the person cancelled or the
// answer is no path.
boost::asio::awaitable<std::optional<std::filesystem::path>> save_diagnostics_file(
    framework::App app);

// The document: "version", "platform", "readiness", "agents" (the short form of each tool's
// status, or {"error": text}) and "last_local_runtime_failure" (or null).
boost::asio::awaitable<boost::json::object> diagnostics_document(framework::App app);

// Asks where, then writes the document there; a cancelled dialog writes nothing. A failed write
// is "Could not save the diagnostics: {error}".
boost::asio::awaitable<Result<void>> export_diagnostics(framework::App app);

inline constexpr char kDiagnosticsFailedTitle[] = "Không lưu được báo cáo chẩn đoán";

// The menu's "Export Diagnostics": runs the export on the async runtime; a failure is the line
// "menu action export-diagnostics failed: {error}" on standard error, as every menu action's,
// and a box titled kDiagnosticsFailedTitle with the error, so that the person learns of it. The
// save dialog is one at a time (framework::DialogBackend::save_file): choosing the item again
// while it is open brings it to the front.
void spawn_diagnostics_export(const framework::App& app);

}  // namespace tellune::shell
