#include "framework/gtk/dialog_gtk.hpp"

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <thread>

#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::framework::gtk {
namespace {

bool is_message(gpointer window) {
  return GTK_IS_MESSAGE_DIALOG(window);
}
GtkWidget* wait_for_dialog(bool (*is_type)(gpointer)) {
  GtkWidget* dialog = nullptr;
  testing::run_main_loop_until([&] {
    dialog = testing::visible_toplevel(is_type);
    return dialog != nullptr;
  });
  return dialog;
}

// The labels of the buttons answering 0, 1, … in order.
std::vector<std::string> button_labels(GtkWidget* dialog) {
  std::vector<std::string> labels;
  for (gint response = 0;; ++response) {
    GtkWidget* button = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), response);
    if (button == nullptr)
      return labels;
    labels.emplace_back(gtk_button_get_label(GTK_BUTTON(button)));
  }
}

class GtkDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensure_gtk(); }
  GtkDialogs dialogs_;
};

TEST_F(GtkDialogsTest, AMessageAsksFromAnotherThreadAndAnswersTheChosenButtonLater) {
  std::optional<std::optional<std::string>> answer;
  std::thread([&] {
    dialogs_.ask_consent({"Browse on this computer?", "Allow your agent to open a browser?",
                          MessageKind::kWarning, "Open browser"},
                         [&](std::optional<std::string> button) { answer = button; });
  }).join();

  GtkWidget* dialog = wait_for_dialog(is_message);
  ASSERT_NE(dialog, nullptr);
  EXPECT_FALSE(answer);  // nothing waits for the person
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Browse on this computer?");
  GtkMessageType type{};
  gchar* text = nullptr;
  g_object_get(dialog, "message-type", &type, "text", &text, nullptr);
  EXPECT_EQ(type, GTK_MESSAGE_WARNING);
  EXPECT_STREQ(text, "Allow your agent to open a browser?");
  g_free(text);
  EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"Open browser", "Cancel"}));

  gtk_button_clicked(GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1)));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "Cancel");
  EXPECT_EQ(testing::visible_toplevel(is_message), nullptr);
}

TEST_F(GtkDialogsTest, ANoticeHasOneOkButtonAndGoesWhenClosed) {
  dialogs_.show_notice(
      {"Chưa có cập nhật tự động", "Bản ứng dụng này chưa bật tự cập nhật.", MessageKind::kInfo});
  GtkWidget* dialog = wait_for_dialog(is_message);
  ASSERT_NE(dialog, nullptr);
  EXPECT_EQ(button_labels(dialog), (std::vector<std::string>{"OK"}));
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_DELETE_EVENT);
  EXPECT_EQ(testing::visible_toplevel(is_message), nullptr);
}

TEST_F(GtkDialogsTest, TheSaveDialogProposesTheNameAndAnswersThePath) {
  const testing::TempDir folder;
  std::optional<std::optional<std::filesystem::path>> answer;
  dialogs_.save_file({"Lưu bản sao", "backup.tar"},
                     [&](std::optional<std::filesystem::path> path) { answer = path; });
  GtkWidget* dialog = wait_for_dialog(testing::is_file_chooser);
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Lưu bản sao");
  gchar* name = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(dialog));
  EXPECT_STREQ(name, "backup.tar");
  g_free(name);

  // The chooser checks the folder and the name before it lets the answer through, so the
  // folder is given time to load as it would have before a person's click.
  gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), folder.path().c_str());
  ASSERT_TRUE(testing::run_main_loop_until([&] {
    gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(dialog));
    const bool loaded = current != nullptr && folder.path() == current;
    g_free(current);
    return loaded;
  }));
  testing::run_main_loop_until([] { return false; }, std::chrono::milliseconds(300));
  gtk_button_clicked(
      GTK_BUTTON(gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT)));
  ASSERT_TRUE(testing::run_main_loop_until([&] { return answer.has_value(); }));
  EXPECT_EQ(*answer, folder.path() / "backup.tar");
}

TEST_F(GtkDialogsTest, TheFolderPickerShowsItsTitleAndCancelAnswersNone) {
  std::optional<std::optional<std::filesystem::path>> answer;
  dialogs_.pick_folder({"Chọn thư mục làm việc"},
                       [&](std::optional<std::filesystem::path> path) { answer = path; });
  GtkWidget* dialog = wait_for_dialog(testing::is_file_chooser);
  ASSERT_NE(dialog, nullptr);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Chọn thư mục làm việc");
  EXPECT_EQ(gtk_file_chooser_get_action(GTK_FILE_CHOOSER(dialog)),
            GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  gtk_dialog_response(GTK_DIALOG(dialog), GTK_RESPONSE_CANCEL);
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, std::nullopt);
}

}  // namespace
}  // namespace tellune::framework::gtk
