// Every consent dialog of the application in real GTK windows under a window manager, answered
// as a person at the keyboard and the mouse would through XTest. Only a click on the allowing
// button once the dialog has been in sight, and a key on it once it has held the focus, grant:
// Return, a Return typed for the console, Shift+Tab or Left then Return, an early click,
// Escape, the window's close and its window destroyed by another program never do. Tab goes from
// the refusing button to the allowing one with no stop between. The guard comes back whenever
// the dialog comes back into sight, and a steady run of clicks that began before it lifted
// never grants. Consents open together do not cover one another. The folder chooser, whose
// folder is granted, takes no Return or click on Open before the same guard lifts.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/gtk/dialog_gtk.hpp"
#include "tests/support/app_consents.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/window_manager.hpp"
#include "tests/support/x_client.hpp"

// Last: Xlib's macros would replace names in the headers above.
#include <gdk/gdkx.h>

namespace tellune::framework::gtk {
namespace {

using namespace std::chrono_literals;

using testing::every_consent;
using testing::NamedConsent;

// The responses of the two buttons, in the order they are shown.
GtkWidget* allow_button(GtkWidget* dialog) {
  return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
}
GtkWidget* refuse_button(GtkWidget* dialog) {
  return gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
}

bool kept_above(GtkWidget* dialog) {
  GdkWindow* window = gtk_widget_get_window(dialog);
  return window != nullptr && (gdk_window_get_state(window) & GDK_WINDOW_STATE_ABOVE) != 0;
}

unsigned long xid_of(GtkWidget* window) {
  return gdk_x11_window_get_xid(gtk_widget_get_window(window));
}

// How the person meets the dialog.
enum class Way {
  kReturnAtOnce,
  kReturnTypedForTheConsole,
  kShiftTabThenReturn,
  kLeftThenReturn,
  kEarlyClick,
  kEscape,
  kClose,
  kWindowDestroyed,
  kClickOnceInSight,
  kKeyboardOnceFocused,
};

struct WayCase {
  Way way;
  const char* name;
  // Each case takes the times that leave only the promise it shows to hold: with no guard,
  // Return and Escape must refuse by the default button alone; with the dialog long in sight,
  // Shift+Tab then Return must be stopped by the focus alone.
  ConsentTimes times;
  bool grants;
};

constexpr auto kNever = std::chrono::duration_cast<std::chrono::milliseconds>(24h);

const WayCase kWays[] = {
    {Way::kReturnAtOnce, "Return at once", {0ms, 0ms}, false},
    {Way::kReturnTypedForTheConsole, "Return typed for the console", {0ms, 0ms}, false},
    {Way::kShiftTabThenReturn, "Shift+Tab then Return", {0ms, kNever}, false},
    {Way::kLeftThenReturn, "Left then Return", {0ms, kNever}, false},
    {Way::kEarlyClick, "a click before the guard lifts", {kNever, 0ms}, false},
    {Way::kEscape, "Escape", {0ms, 0ms}, false},
    {Way::kClose, "the window's close", {0ms, 0ms}, false},
    {Way::kWindowDestroyed, "the window destroyed", {0ms, 0ms}, false},
    {Way::kClickOnceInSight, "a click once in sight", {0ms, kNever}, true},
    {Way::kKeyboardOnceFocused, "Shift+Tab, then Return once focused", {0ms, 300ms}, true},
};

class ConsentDialogsTest : public ::testing::TestWithParam<NamedConsent> {
 protected:
  void SetUp() override {
    testing::ensure_gtk();
    window_manager_.emplace();
    person_.emplace(std::getenv("DISPLAY"));
  }

  // A failed case leaves no window behind for the next.
  void TearDown() override {
    while (GtkWidget* left = testing::visible_message_dialog())
      gtk_widget_destroy(left);
    if (console_ != nullptr)
      gtk_widget_destroy(console_);
  }

  void ask(GtkDialogs& dialogs, const ConsentDialog& dialog) {
    answer_.reset();
    dialogs.ask_consent(dialog, [this](std::optional<std::string> button) { answer_ = button; });
  }

  // Waits until the dialog is shown above the others, and, `for_keys`, holds the keyboard
  // focus, as a dialog the person looks at.
  GtkWidget* shown(bool for_keys) {
    GtkWidget* dialog = nullptr;
    const bool ready = testing::run_main_loop_until([&] {
      dialog = testing::visible_message_dialog();
      return dialog != nullptr && gtk_widget_get_mapped(dialog) && kept_above(dialog) &&
             (!for_keys || gtk_window_is_active(GTK_WINDOW(dialog)));
    });
    return ready ? dialog : nullptr;
  }

  GtkWidget* show(GtkDialogs& dialogs, const ConsentDialog& dialog, bool for_keys = true) {
    ask(dialogs, dialog);
    return shown(for_keys);
  }

  // A window with a text field, the console the person is typing into, holding the focus.
  void open_console() {
    console_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(console_), "Console");
    GtkWidget* field = gtk_entry_new();
    gtk_container_add(GTK_CONTAINER(console_), field);
    gtk_widget_show_all(console_);
    ASSERT_TRUE(testing::run_main_loop_until(
        [&] { return gtk_window_is_active(GTK_WINDOW(console_)) && gtk_widget_has_focus(field); }));
  }

  bool answered(std::chrono::milliseconds within = 10s) {
    return testing::run_main_loop_until([&] { return answer_.has_value(); }, within);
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
    for (int attempt = 0; attempt < 5 && !answer_; ++attempt) {
      click(widget);
      answered(4s);
    }
    return answer_.has_value();
  }

  // Meets the dialog in `way`; any answer it gives comes before the window's close that ends
  // the case, since the dialog reads its events in order.
  void meet(GtkDialogs& dialogs, const ConsentDialog& asked, Way way) {
    if (way == Way::kReturnTypedForTheConsole) {
      open_console();
      person_->tap("a");
      ask(dialogs, asked);
      // Typing on as the dialog comes up: the keys land in the console or in the dialog.
      person_->tap("b");
      person_->tap("Return");
      ASSERT_TRUE(testing::run_main_loop_until([&] {
        GtkWidget* dialog = testing::visible_message_dialog();
        return answer_ || (dialog != nullptr && gtk_window_is_active(GTK_WINDOW(dialog)));
      }));
      if (!answer_) {
        person_->tap("c");
        person_->tap("Return");
      }
      ASSERT_TRUE(answered());
      return;
    }
    GtkWidget* dialog = show(dialogs, asked, way != Way::kEarlyClick);
    ASSERT_NE(dialog, nullptr);
    EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), refuse_button(dialog));
    GtkWidget* allow = allow_button(dialog);
    if (way == Way::kEarlyClick) {
      EXPECT_FALSE(gtk_widget_is_sensitive(allow));
      click(allow);
      // Read in order: had the click granted, its answer would have come before this one.
      ASSERT_TRUE(click_until_answered(refuse_button(dialog)));
      return;
    }
    ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
    switch (way) {
      case Way::kReturnAtOnce:
        person_->tap("Return");
        break;
      case Way::kShiftTabThenReturn:
      case Way::kLeftThenReturn:
        if (way == Way::kShiftTabThenReturn)
          person_->chord({"Shift_L", "Tab"});
        else
          person_->tap("Left");
        person_->tap("Return");
        ASSERT_TRUE(testing::run_main_loop_until(
            [&] { return gtk_window_get_focus(GTK_WINDOW(dialog)) == allow; }));
        person_->close_window(xid_of(dialog));
        break;
      case Way::kEscape:
        person_->tap("Escape");
        break;
      case Way::kClose:
        person_->close_window(xid_of(dialog));
        break;
      case Way::kWindowDestroyed:
        person_->destroy_window(xid_of(dialog));
        break;
      case Way::kClickOnceInSight:
        ASSERT_TRUE(click_until_answered(allow));
        break;
      case Way::kKeyboardOnceFocused:
        person_->chord({"Shift_L", "Tab"});
        ASSERT_TRUE(testing::run_main_loop_until(
            [&] { return gtk_window_get_focus(GTK_WINDOW(dialog)) == allow; }));
        // A person who waits a moment after moving the focus: the keys before it are dropped.
        for (int attempt = 0; attempt < 20 && !answer_; ++attempt) {
          person_->tap("Return");
          answered(500ms);
        }
        break;
      default:
        break;
    }
    ASSERT_TRUE(answered());
  }

  std::optional<testing::WindowManager> window_manager_;
  std::optional<testing::OtherClient> person_;
  std::optional<std::optional<std::string>> answer_;
  GtkWidget* console_ = nullptr;
};

TEST_P(ConsentDialogsTest, OnlyADeliberateClickOrKeyGrants) {
  const ConsentDialog& asked = GetParam().dialog;
  for (const WayCase& c : kWays) {
    SCOPED_TRACE(c.name);
    GtkDialogs dialogs(c.times);
    meet(dialogs, asked, c.way);
    if (HasFatalFailure())
      return;
    ASSERT_TRUE(answer_);
    if (c.grants)
      EXPECT_EQ(*answer_, asked.allow_button);
    else if (c.way == Way::kReturnAtOnce || c.way == Way::kReturnTypedForTheConsole ||
             c.way == Way::kEarlyClick)
      EXPECT_EQ(*answer_, asked.refuse_button);
    else
      EXPECT_EQ(*answer_, std::nullopt);
    ASSERT_TRUE(
        testing::run_main_loop_until([] { return testing::visible_message_dialog() == nullptr; }));
    if (console_ != nullptr) {
      gtk_widget_destroy(console_);
      console_ = nullptr;
    }
  }
}

TEST_P(ConsentDialogsTest, TabGoesFromTheRefusingButtonToTheAllowingOneWithNoStopBetween) {
  GtkDialogs dialogs(ConsentTimes{0ms, 0ms});
  GtkWidget* dialog = show(dialogs, GetParam().dialog);
  ASSERT_NE(dialog, nullptr);
  GtkWidget* allow = allow_button(dialog);
  GtkWidget* refuse = refuse_button(dialog);
  ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
  EXPECT_EQ(gtk_window_get_focus(GTK_WINDOW(dialog)), refuse);
  // Each key moves the focus to the other button: a stop on anything else would hold it there.
  const std::vector<std::pair<std::vector<const char*>, GtkWidget*>> presses = {
      {{"Tab"}, allow},
      {{"Tab"}, refuse},
      {{"Shift_L", "Tab"}, allow},
      {{"Shift_L", "Tab"}, refuse}};
  for (const auto& [chord, focused] : presses) {
    if (chord.size() == 1)
      person_->tap(chord[0]);
    else
      person_->chord({chord[0], chord[1]});
    EXPECT_TRUE(testing::run_main_loop_until([&] {
      return gtk_window_get_focus(GTK_WINDOW(dialog)) == focused;
    })) << chord.back()
        << " left the focus on " << G_OBJECT_TYPE_NAME(gtk_window_get_focus(GTK_WINDOW(dialog)));
  }
  person_->tap("Escape");
  ASSERT_TRUE(answered());
  EXPECT_EQ(*answer_, std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(EveryConsent, ConsentDialogsTest, ::testing::ValuesIn(every_consent()),
                         [](const ::testing::TestParamInfo<NamedConsent>& info) {
                           return info.param.name;
                         });

class OpenConsentsTest : public ConsentDialogsTest {};

TEST_F(OpenConsentsTest, ConsentsOpenTogetherDoNotCoverOneAnother) {
  GtkDialogs dialogs(ConsentTimes{0ms, 0ms});
  std::vector<std::optional<std::string>> answers;
  // The same dialog twice: of one size, they would open exactly over each other.
  const ConsentDialog asked = every_consent()[0].dialog;
  dialogs.ask_consent(asked, [&](std::optional<std::string> button) { answers.push_back(button); });
  dialogs.ask_consent(asked, [&](std::optional<std::string> button) { answers.push_back(button); });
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
  EXPECT_TRUE(answers.empty());
  // Destroyed by the program, each answers as closed.
  for (GtkWidget* dialog : shown)
    gtk_widget_destroy(dialog);
  EXPECT_EQ(answers, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
}

// Even a click made by the program itself is dropped while the guard is up: its answer would
// have come within the call.
TEST_F(OpenConsentsTest, AnAllowingResponseBeforeTheGuardLiftsIsDropped) {
  GtkDialogs guarded(ConsentTimes{kNever, 0ms});
  GtkWidget* dialog = show(guarded, every_consent()[2].dialog, false);
  ASSERT_NE(dialog, nullptr);
  gtk_button_clicked(GTK_BUTTON(allow_button(dialog)));
  EXPECT_FALSE(answer_);
  gtk_widget_destroy(dialog);
}

// Whatever brings the dialog back into sight puts the guard up again: a click waiting where it
// reappears must not grant.
TEST_F(OpenConsentsTest, TheGuardComesBackWhenTheDialogComesBackIntoSight) {
  struct Case {
    const char* name;
    void (*hide)(GtkWidget* dialog);
    void (*bring_back)(GtkWidget* dialog);
  };
  const Case cases[] = {
      {"hidden and shown again", &gtk_widget_hide, &gtk_widget_show},
      {"minimised and restored", [](GtkWidget* dialog) { gtk_window_iconify(GTK_WINDOW(dialog)); },
       [](GtkWidget* dialog) { gtk_window_deiconify(GTK_WINDOW(dialog)); }},
      {"moved", nullptr,
       [](GtkWidget* dialog) {
         gint x = 0;
         gint y = 0;
         gtk_window_get_position(GTK_WINDOW(dialog), &x, &y);
         gtk_window_move(GTK_WINDOW(dialog), x + 120, y + 80);
       }},
  };
  const ConsentDialog asked = every_consent()[3].dialog;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtkDialogs dialogs(ConsentTimes{300ms, 0ms});
    GtkWidget* dialog = show(dialogs, asked, false);
    ASSERT_NE(dialog, nullptr);
    GtkWidget* allow = allow_button(dialog);
    ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
    if (c.hide != nullptr) {
      c.hide(dialog);
      ASSERT_TRUE(testing::run_main_loop_until([&] { return !gtk_widget_is_sensitive(allow); }));
    }
    c.bring_back(dialog);
    ASSERT_TRUE(testing::run_main_loop_until([&] { return !gtk_widget_is_sensitive(allow); }));
    // Even the program's own click is dropped while the guard is up again.
    gtk_button_clicked(GTK_BUTTON(allow));
    EXPECT_FALSE(answer_);
    // Once in sight for the guard's time again, the person's click grants.
    ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
    ASSERT_TRUE(click_until_answered(allow));
    EXPECT_EQ(*answer_, asked.allow_button);
    ASSERT_TRUE(
        testing::run_main_loop_until([] { return testing::visible_message_dialog() == nullptr; }));
  }
}

// A person clicking steadily where a consent opens (a place a server can predict): the clicks
// go on past the moment the guard lifts, and none of them grants, since the run of clicks they
// make began before.
TEST_F(OpenConsentsTest, AStreakOfClicksThatBeganBeforeTheGuardLiftedNeverGrants) {
  GtkDialogs dialogs(ConsentTimes{2s, 0ms});
  const ConsentDialog asked = every_consent()[4].dialog;
  GtkWidget* dialog = show(dialogs, asked, false);
  ASSERT_NE(dialog, nullptr);
  GtkWidget* allow = allow_button(dialog);
  int after_lift = 0;
  for (int click_count = 0; click_count < 200 && after_lift < 6 && !answer_; ++click_count) {
    after_lift += gtk_widget_is_sensitive(allow) ? 1 : 0;
    click(allow);
    // The person's pace: a few clicks a second.
    answered(250ms);
  }
  EXPECT_EQ(after_lift, 6);
  EXPECT_FALSE(answer_);
  person_->close_window(xid_of(dialog));
  ASSERT_TRUE(answered());
  EXPECT_EQ(*answer_, std::nullopt);
}

class FolderChooserTest : public ConsentDialogsTest {
 protected:
  void TearDown() override {
    while (GtkWidget* left = testing::visible_toplevel(testing::is_file_chooser))
      gtk_widget_destroy(left);
  }

  // Shows the chooser on `folder`, once it holds the keyboard focus.
  GtkWidget* show_chooser(GtkDialogs& dialogs, const std::filesystem::path& folder) {
    picked_.reset();
    dialogs.pick_folder({"Chọn thư mục"},
                        [this](std::optional<std::filesystem::path> path) { picked_ = path; });
    GtkWidget* chooser = nullptr;
    if (!testing::run_main_loop_until([&] {
          chooser = testing::visible_toplevel(testing::is_file_chooser);
          return chooser != nullptr && gtk_window_is_active(GTK_WINDOW(chooser));
        }))
      return nullptr;
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), folder.c_str());
    const bool there = testing::run_main_loop_until([&] {
      gchar* current = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(chooser));
      const bool same = current != nullptr && folder == current;
      g_free(current);
      return same;
    });
    return there ? chooser : nullptr;
  }

  bool picked() {
    return testing::run_main_loop_until([&] { return picked_.has_value(); });
  }

  std::optional<std::optional<std::filesystem::path>> picked_;
};

TEST_F(FolderChooserTest, OpenPicksOnlyOnceTheChooserHasBeenInSight) {
  // Empty, so that a Return on the chooser's list of folders falls to Open, its default.
  const testing::TempDir folder;
  struct Case {
    const char* name;
    std::chrono::milliseconds shown;
    bool click;
    bool picks;
  };
  const Case cases[] = {
      {"Return at once", kNever, false, false},
      {"a click before the guard lifts", kNever, true, false},
      {"Return once in sight", 0ms, false, true},
      {"a click once in sight", 0ms, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GtkDialogs dialogs(ConsentTimes{c.shown, 0ms});
    GtkWidget* chooser = show_chooser(dialogs, folder.path());
    ASSERT_NE(chooser, nullptr);
    GtkWidget* open = gtk_dialog_get_widget_for_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
    auto press = [&] {
      if (c.click)
        click(open);
      else
        person_->tap("Return");
    };
    if (c.picks) {
      ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(open); }));
      // A press made while the folder still loads, or before the window manager has settled
      // where the chooser stands, can miss; a person would press again.
      for (int attempt = 0; attempt < 10 && !picked_; ++attempt) {
        press();
        testing::run_main_loop_until([&] { return picked_.has_value(); }, 1s);
      }
      ASSERT_TRUE(picked_);
      EXPECT_EQ(*picked_, folder.path());
    } else {
      EXPECT_FALSE(gtk_widget_is_sensitive(open));
      press();
      // Even the program's own Open is dropped while the guard is up.
      gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
      // Read in order: had the press picked, its answer would have come before this one.
      person_->tap("Escape");
      ASSERT_TRUE(picked());
      EXPECT_EQ(*picked_, std::nullopt);
    }
    ASSERT_TRUE(testing::run_main_loop_until(
        [] { return testing::visible_toplevel(testing::is_file_chooser) == nullptr; }));
  }
}

}  // namespace
}  // namespace tellune::framework::gtk
