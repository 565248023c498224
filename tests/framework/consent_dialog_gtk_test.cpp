// The application's consent dialogs in real GTK windows under a window manager, answered as a
// person at the keyboard and the mouse would through XTest: Return, Escape and the window's
// close never grant, a click on an allowing button before the guard has lifted does nothing,
// and consents open together do not cover one another.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/gtk/dialog_gtk.hpp"
#include "src/agents/coding_consents.hpp"
#include "src/local_work/command_runs.hpp"
#include "src/screen/computer_access.hpp"
#include "src/screen/screen_control.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_client.hpp"

// Last: Xlib's macros would replace names in the headers above.
#include <gdk/gdkx.h>

namespace tellune::framework::gtk {
namespace {

using namespace std::chrono_literals;

struct Consent {
  const char* name;
  MessageDialog dialog;
};

std::vector<Consent> consents() {
  return {
      {"screen control", screen::screen_consent_dialog(screen::StopShortcut::kWorks)},
      {"whole computer", screen::computer_consent_dialog(
                             screen::computer_consent_texts("https://morvik.test", "Ana"))},
      {"command run", local_work::command_consent_dialog("/home/me/project", "make test", {})},
      {"agent folder", agents::coding_consent_dialog(agents::AgentId::kClaudeCode, "/home/me/p")},
  };
}

GtkWidget* button_of(GtkWidget* dialog, const std::vector<std::string>& buttons,
                     const std::string& label) {
  for (std::size_t i = 0; i < buttons.size(); ++i) {
    if (buttons[i] == label)
      return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), static_cast<gint>(i));
  }
  return nullptr;
}

// The allowing button: the first that is not the refusing one.
GtkWidget* allow_button(GtkWidget* dialog, const MessageDialog& asked) {
  for (const std::string& label : asked.buttons) {
    if (label != asked.refuse_button)
      return button_of(dialog, asked.buttons, label);
  }
  return nullptr;
}

bool kept_above(GtkWidget* dialog) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  return window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ABOVE) != 0;
}

class ConsentDialogsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::ensure_gtk();
    window_manager_.emplace();
    person_.emplace(std::getenv("DISPLAY"));
  }

  // A failed case leaves no dialog behind for the next.
  void TearDown() override {
    while (GtkWidget* left = testing::visible_message_dialog())
      gtk_widget_destroy(left);
  }

  // Shows the dialog and waits until the window manager has put it above the others, with the
  // keyboard focus where the person is to type into it, as a dialog the person looks at.
  GtkWidget* show(GtkDialogs& dialogs, const MessageDialog& dialog, bool for_keys = true) {
    answer_.reset();
    dialogs.show_message(dialog, [this](std::optional<std::string> button) { answer_ = button; });
    GtkWidget* shown = nullptr;
    const bool ready = testing::run_main_loop_until([&] {
      shown = testing::visible_message_dialog();
      return shown != nullptr && gtk_widget_get_mapped(shown) && kept_above(shown) &&
             (!for_keys || gtk_window_is_active(GTK_WINDOW(shown)));
    });
    return ready ? shown : nullptr;
  }

  bool answered() {
    return testing::run_main_loop_until([&] { return answer_.has_value(); });
  }

  // Clicks the middle of `widget` on the screen.
  void click(GtkWidget* widget) {
    GtkAllocation area;
    gtk_widget_get_allocation(widget, &area);
    int x = 0;
    int y = 0;
    gdk_window_get_root_coords(gtk_widget_get_window(widget), area.x + area.width / 2,
                               area.y + area.height / 2, &x, &y);
    person_->click(x, y);
  }

  // Clicks `widget` until the dialog answers. A click made before the window manager has
  // settled where the dialog stands can miss it; clicking the same button again cannot change
  // the answer a first click on it would have given.
  bool click_until_answered(GtkWidget* widget) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      click(widget);
      if (testing::run_main_loop_until([&] { return answer_.has_value(); },
                                       std::chrono::seconds(4)))
        return true;
    }
    return false;
  }

  std::optional<testing::WindowManager> window_manager_;
  std::optional<testing::OtherClient> person_;
  std::optional<std::optional<std::string>> answer_;
};

enum class Way { kReturn, kEscape, kClose };

TEST_F(ConsentDialogsTest, ReturnEscapeAndClosingTheWindowNeverGrant) {
  // No guard: the refusal must come from the default button, not from a guard still up.
  GtkDialogs dialogs(0ms);
  for (const Consent& consent : consents()) {
    for (const Way way : {Way::kReturn, Way::kEscape, Way::kClose}) {
      SCOPED_TRACE(std::string(consent.name) + " answered by " +
                   (way == Way::kReturn   ? "Return"
                    : way == Way::kEscape ? "Escape"
                                          : "closing"));
      ASSERT_TRUE(consent.dialog.refuse_button);
      GtkWidget* dialog = show(dialogs, consent.dialog);
      ASSERT_NE(dialog, nullptr);
      GtkWidget* refuse = button_of(dialog, consent.dialog.buttons, *consent.dialog.refuse_button);
      ASSERT_NE(refuse, nullptr);
      EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), refuse);
      GtkWidget* allow = allow_button(dialog, consent.dialog);
      ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));

      if (way == Way::kReturn)
        person_->tap("Return");
      else if (way == Way::kEscape)
        person_->tap("Escape");
      else
        person_->close_window(gdk_x11_window_get_xid(gtk_widget_get_window(dialog)));
      ASSERT_TRUE(answered());
      if (way == Way::kReturn)
        EXPECT_EQ(*answer_, consent.dialog.refuse_button);
      else
        EXPECT_EQ(*answer_, std::nullopt);
      ASSERT_TRUE(testing::run_main_loop_until(
          [] { return testing::visible_message_dialog() == nullptr; }));
    }
  }
}

TEST_F(ConsentDialogsTest, AClickOnAllowBeforeTheGuardLiftsDoesNothing) {
  const MessageDialog command = consents()[2].dialog;
  {
    GtkDialogs guarded(24h);
    GtkWidget* dialog = show(guarded, command, false);
    ASSERT_NE(dialog, nullptr);
    GtkWidget* allow = allow_button(dialog, command);
    EXPECT_FALSE(gtk_widget_is_sensitive(allow));
    click(allow);
    // Read in order: had the first click granted, its answer would have come before this one.
    ASSERT_TRUE(
        click_until_answered(button_of(dialog, command.buttons, local_work::kDontRunButton)));
    EXPECT_EQ(*answer_, local_work::kDontRunButton);
    // Even a click made by the program itself is dropped while the guard is up; the answer
    // would have come within the call.
    dialog = show(guarded, command, false);
    ASSERT_NE(dialog, nullptr);
    gtk_button_clicked(GTK_BUTTON(allow_button(dialog, command)));
    EXPECT_FALSE(answer_);
    gtk_widget_destroy(dialog);
  }
  // Once it has lifted, the same click allows.
  GtkDialogs lifted(0ms);
  GtkWidget* dialog = show(lifted, command, false);
  ASSERT_NE(dialog, nullptr);
  GtkWidget* allow = allow_button(dialog, command);
  ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
  ASSERT_TRUE(click_until_answered(allow));
  EXPECT_EQ(*answer_, local_work::kRunButton);
}

TEST_F(ConsentDialogsTest, ConsentsOpenTogetherDoNotCoverOneAnother) {
  GtkDialogs dialogs(0ms);
  int answers = 0;
  // The same dialog twice: of one size, they would open exactly over each other.
  const MessageDialog asked = consents()[0].dialog;
  dialogs.show_message(asked, [&](std::optional<std::string>) { ++answers; });
  dialogs.show_message(asked, [&](std::optional<std::string>) { ++answers; });
  std::vector<GtkWidget*> shown;
  ASSERT_TRUE(testing::run_main_loop_until([&] {
    shown.clear();
    GList* windows = gtk_window_list_toplevels();
    for (GList* window = windows; window != nullptr; window = window->next) {
      if (GTK_IS_MESSAGE_DIALOG(window->data) && gtk_widget_get_mapped(GTK_WIDGET(window->data)))
        shown.push_back(GTK_WIDGET(window->data));
    }
    g_list_free(windows);
    return shown.size() == 2;
  }));
  GdkRectangle first;
  GdkRectangle second;
  ASSERT_TRUE(testing::run_main_loop_until([&] {
    gdk_window_get_frame_extents(gtk_widget_get_window(shown[0]), &first);
    gdk_window_get_frame_extents(gtk_widget_get_window(shown[1]), &second);
    return first.x != second.x && first.y != second.y;
  })) << first.x
      << "," << first.y << " and " << second.x << "," << second.y;
  for (GtkWidget* dialog : shown)
    gtk_widget_destroy(dialog);
  EXPECT_EQ(answers, 0);
}

}  // namespace
}  // namespace tellune::framework::gtk
