// The diagnostics export through scripted save dialogs: the proposed name, the answer as a path
// (a file URL turned into one, nothing on Cancel), the document written there and a failed
// write's text.

#include "src/shell/diagnostics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/headless/headless_dialog.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/local_stack/docker_failure.hpp"
#include "tests/shell/headless_shell.hpp"
#include "tests/support/async_test.hpp"
#include "tests/support/env_override.hpp"

namespace tellune::shell {
namespace {

namespace fs = std::filesystem;

TEST(DiagnosticsAnswerPath, TurnsFileUrlsIntoPathsAndRefusesTheRest) {
  struct Case {
    std::string answer;
    std::optional<fs::path> path;
  };
  const Case cases[] = {
      {"/home/p/morvik-diagnostics.json", "/home/p/morvik-diagnostics.json"},
      {"file:///home/p/morvik%20diagnostics.json", "/home/p/morvik diagnostics.json"},
      {"file://localhost/home/p/d.json", "/home/p/d.json"},
      {"file://LOCALHOST/home/p/d.json", "/home/p/d.json"},
      // Another computer's share has no path here.
      {"file://server/share/d.json", std::nullopt},
      {"file:///home/p/a%00b.json", std::nullopt},
      {"https://example.com/d.json", std::nullopt},
      {"relative/d.json", std::nullopt},
  };
  for (const Case& c : cases)
    EXPECT_EQ(diagnostics_answer_path(c.answer), c.path) << c.answer;
}

class DiagnosticsExport : public HeadlessShell {
 protected:
  void SetUp() override {
    HeadlessShell::SetUp();
    // No coding tool of this machine is found.
    env_.set("PATH", (home_ / "bin").string());
    env_.set("HOME", home_.path().string());
    dialogs_ = std::make_shared<framework::HeadlessDialogs>();
    app_->manage(app::AppDialogs{dialogs_});
  }

  Result<void> run_export() { return async::run(*runtime_, export_diagnostics(*app_)); }

  testing::EnvOverride env_;
  std::shared_ptr<framework::HeadlessDialogs> dialogs_;
};

TEST_F(DiagnosticsExport, WritesTheDocumentWhereTheFileUrlPoints) {
  local_stack::classify_docker_failure(*app_, "start Tellune", "no space left on device", 1);
  const fs::path target = home_ / "saved here.json";
  dialogs_->script("file://localhost" + (home_ / "saved%20here.json").string());

  const Result<void> done = run_export();
  ASSERT_TRUE(done) << done.error().message;
  const auto records = dialogs_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].type, "save");
  EXPECT_EQ(records[0].proposed_name, "morvik-diagnostics.json");

  const boost::json::object document = boost::json::parse(testing::read_file(target)).as_object();
  EXPECT_EQ(document.at("platform"), "linux");
  EXPECT_TRUE(document.at("readiness").as_object().contains("screen_capture"));
  const auto& tools = document.at("agents").as_array();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(boost::json::serialize(tools[0]),
            R"({"installed":false,"name":"Claude Code","signed_in":null,"version":null})");
  EXPECT_EQ(boost::json::serialize(document.at("last_local_runtime_failure")),
            R"({"action":"start Tellune","category":"storage","exit_code":1})");
  // Only the document: no temporary file beside it.
  for (const fs::directory_entry& entry : fs::directory_iterator(home_.path()))
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << entry.path();
}

TEST_F(DiagnosticsExport, CancelWritesNothingAndAFailedWriteSaysWhy) {
  // No scripted answer: the dialog is cancelled.
  ASSERT_TRUE(run_export());
  EXPECT_EQ(dialogs_->records().size(), 1u);
  EXPECT_FALSE(fs::exists(home_ / "morvik-diagnostics.json"));

  dialogs_->script((home_ / "no such folder/d.json").string());
  const Result<void> failed = run_export();
  ASSERT_FALSE(failed);
  EXPECT_THAT(failed.error().message, ::testing::StartsWith("Could not save the diagnostics: "));
  EXPECT_THAT(failed.error().message, ::testing::HasSubstr("No such file or directory"));

  dialogs_->script("file://server/share/d.json");
  ASSERT_TRUE(run_export());
}

}  // namespace
}  // namespace tellune::shell
