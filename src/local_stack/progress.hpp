#pragma once

// The progress of a local instance's set-up or update, sent to the console page in the window
// "main" as the event "local:progress". Sending never waits for the page.

#include <boost/describe/class.hpp>
#include <boost/describe/enum.hpp>
#include <functional>
#include <optional>
#include <string>

#include "base/json/codec.hpp"
#include "framework/app.hpp"

namespace tellune::local_stack {

// The stages of a job, written by name ("files", "download", ...).
enum class ProgressStep { kFiles, kDownload, kStart, kOwner, kBackup, kRestart, kDone };
BOOST_DESCRIBE_ENUM(ProgressStep, kFiles, kDownload, kStart, kOwner, kBackup, kRestart, kDone)

// The event's payload: {"step", "detail", "instance_id"}, absent values as null.
struct Progress {
  ProgressStep step = ProgressStep::kFiles;
  // A sentence for the person about the stage, when the sender has one.
  std::optional<std::string> detail{};
  // The instance concerned, when the sender gives it.
  std::optional<std::string> instance_id{};

  friend bool operator==(const Progress&, const Progress&) = default;
};
BOOST_DESCRIBE_STRUCT(Progress, (), (step, detail, instance_id))
TELLUNE_JSON_RECORD(Progress)

inline constexpr std::string_view kProgressEvent = "local:progress";

// Where a job's progress goes.
using ProgressSink = std::function<void(const Progress&)>;

// Sends `progress` as "local:progress" to the window "main".
void send_local_progress(const framework::App& app, const Progress& progress);

// Sends {step, detail, no instance} to the window "main".
void emit_local_progress(const framework::App& app, ProgressStep step,
                         std::optional<std::string> detail = std::nullopt);

// A sink that sends to the window "main" of `app`.
ProgressSink progress_to_main(const framework::App& app);

}  // namespace tellune::local_stack
