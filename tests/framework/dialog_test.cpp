#include "framework/dialog.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "framework/headless/headless_dialog.hpp"

namespace tellune::framework {
namespace {

TEST(HeadlessDialogsTest, AnswersFromTheScriptInOrderAndRecordsWhatWasShown) {
  HeadlessDialogs dialogs;
  dialogs.script("Open browser");
  dialogs.script("/home/me/Projects");
  dialogs.script("/home/me/backup.tar");

  std::vector<std::string> answers;
  dialogs.ask_consent(
      {"Browse on this computer?", "Allow your agent…", MessageKind::kWarning, "Open browser"},
      [&](std::optional<std::string> button) { answers.push_back(button.value_or("<closed>")); });
  dialogs.pick_folder({"Chọn thư mục"}, [&](std::optional<std::filesystem::path> path) {
    answers.push_back(path ? path->string() : "<closed>");
  });
  dialogs.save_file({"Lưu bản sao", "backup.tar"}, [&](std::optional<std::filesystem::path> path) {
    answers.push_back(path ? path->string() : "<closed>");
  });
  // The script is used up: the next dialog is closed without a choice.
  dialogs.show_notice({"Chưa có cập nhật tự động", "Bản ứng dụng này…", MessageKind::kInfo});

  EXPECT_EQ(answers,
            (std::vector<std::string>{"Open browser", "/home/me/Projects", "/home/me/backup.tar"}));
  const auto records = dialogs.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(boost::json::parse(records[0].to_json()), boost::json::parse(R"json({
    "type":"message","title":"Browse on this computer?","text":"Allow your agent…",
    "kind":"warning","buttons":["Open browser","Cancel"],"refuse_button":"Cancel",
    "answer":"Open browser"})json"));
  EXPECT_EQ(records[2].proposed_name, "backup.tar");
  EXPECT_EQ(records[3].buttons, (std::vector<std::string>{"OK"}));
  EXPECT_EQ(records[3].refuse_button, std::nullopt);
  EXPECT_EQ(records[3].answer, std::nullopt);
}

TEST(HeadlessDialogsTest, AConsentRecordsItsRefusingButton) {
  HeadlessDialogs dialogs;
  dialogs.ask_consent({"Allow this command?", "…", MessageKind::kWarning, "Run", "Don't run"},
                      [](std::optional<std::string>) {});
  const auto records = dialogs.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].refuse_button, "Don't run");
  EXPECT_EQ(boost::json::parse(records[0].to_json()).at("refuse_button"), "Don't run");
}

TEST(HeadlessDialogsTest, AnAnswerThatNamesNoButtonClosesTheDialog) {
  HeadlessDialogs dialogs;
  dialogs.script("Allow");
  std::optional<std::string> answer = "unset";
  dialogs.ask_consent(ok_cancel_dialog("Allow whole-computer access?", "…"),
                      [&](std::optional<std::string> button) { answer = button; });
  EXPECT_EQ(answer, std::nullopt);
  EXPECT_EQ(dialogs.records()[0].buttons, (std::vector<std::string>{"OK", "Cancel"}));
}

TEST(HeadlessDialogsTest, AnswersThroughThePostedStepNotInsideTheCall) {
  std::vector<std::function<void()>> queued;
  HeadlessDialogs dialogs([&](std::function<void()> step) { queued.push_back(std::move(step)); });
  dialogs.script("OK");
  std::optional<std::string> answer;
  dialogs.ask_consent(ok_cancel_dialog("T", "x"),
                      [&](std::optional<std::string> button) { answer = button; });
  EXPECT_EQ(answer, std::nullopt);
  ASSERT_EQ(queued.size(), 1u);
  queued[0]();
  EXPECT_EQ(answer, "OK");
}

}  // namespace
}  // namespace tellune::framework
