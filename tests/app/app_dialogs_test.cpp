// Every dialog the application shows, through the headless recorder: each consent is recorded
// with its refusing button, shows its allowing button first, and grants only when that button
// is chosen; a notice has the one "OK" button and no answer to hang anything on.

#include "src/app/app_dialogs.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/headless/headless_dialog.hpp"
#include "src/shell/updater.hpp"
#include "tests/shell/headless_shell.hpp"
#include "tests/support/app_consents.hpp"
#include "tests/support/async_test.hpp"

namespace tellune::app {
namespace {

using shell::HeadlessShell;
using shell::check_for_update;
using shell::kNoAutoUpdateTitle;

class AppDialogsTest : public HeadlessShell {
 protected:
  void SetUp() override {
    HeadlessShell::SetUp();
    app_->manage(AppDialogs{dialogs_});
  }

  // Asks with the person's answer scripted (none: the dialog is closed).
  bool asked(const framework::ConsentDialog& dialog, std::optional<std::string> answer) {
    if (answer)
      dialogs_->script(*answer);
    return async::run(*runtime_, ask_consent(*app_, dialog));
  }

  std::shared_ptr<framework::HeadlessDialogs> dialogs_ =
      std::make_shared<framework::HeadlessDialogs>();
};

TEST_F(AppDialogsTest, EveryConsentIsGuardedAndGrantsOnlyOnItsAllowingButton) {
  for (const testing::NamedConsent& consent : testing::every_consent()) {
    SCOPED_TRACE(consent.name);
    const framework::ConsentDialog& dialog = consent.dialog;
    EXPECT_FALSE(dialog.title.empty());
    EXPECT_FALSE(dialog.allow_button.empty());
    EXPECT_NE(dialog.allow_button, dialog.refuse_button);
    const std::size_t before = dialogs_->records().size();

    EXPECT_TRUE(asked(dialog, dialog.allow_button));
    EXPECT_FALSE(asked(dialog, dialog.refuse_button));
    EXPECT_FALSE(asked(dialog, std::nullopt));
    EXPECT_FALSE(asked(dialog, "OK, but not this"));

    const std::vector<framework::DialogRecord> records = dialogs_->records();
    ASSERT_EQ(records.size(), before + 4);
    for (std::size_t i = before; i < records.size(); ++i) {
      EXPECT_EQ(records[i].type, "message");
      EXPECT_EQ(records[i].title, dialog.title);
      EXPECT_EQ(records[i].refuse_button, dialog.refuse_button);
      EXPECT_EQ(records[i].buttons,
                (std::vector<std::string>{dialog.allow_button, dialog.refuse_button}));
    }
  }
}

TEST_F(AppDialogsTest, ANoticeHasOneButtonAndIsNoConsent) {
  dialogs_->script("OK");
  ASSERT_TRUE(async::run(*runtime_, check_for_update(*app_)));
  const std::vector<framework::DialogRecord> records = dialogs_->records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].title, kNoAutoUpdateTitle);
  EXPECT_EQ(records[0].buttons, (std::vector<std::string>{framework::kOkButton}));
  EXPECT_EQ(records[0].refuse_button, std::nullopt);
}

class AppWithoutDialogsTest : public HeadlessShell {};

TEST_F(AppWithoutDialogsTest, AConsentRefusesAndSaysTheAnswerNeverCame) {
  const framework::ConsentDialog dialog = testing::every_consent().front().dialog;
  EXPECT_FALSE(async::run(*runtime_, ask_consent(*app_, dialog)));
  const Result<bool> answer = async::run(*runtime_, ask_consent_answer(*app_, dialog));
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().message, kChannelClosed);
}

}  // namespace
}  // namespace tellune::app
