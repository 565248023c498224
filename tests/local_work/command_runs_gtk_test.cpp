// A command approved in the real GTK message dialog on this program's own Xvfb display: the
// whole text of a long command in a box that scrolls, the person clicking "Run".

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "framework/gtk/dialog_gtk.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/local_work/command_runs.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/work_app.hpp"

namespace tellune::local_work {
namespace {

using namespace std::chrono_literals;

// The label a widget holds somewhere below it, or null.
GtkWidget* find_label(GtkWidget* widget) {
  if (GTK_IS_LABEL(widget))
    return widget;
  if (!GTK_IS_CONTAINER(widget))
    return nullptr;
  GList* children = gtk_container_get_children(GTK_CONTAINER(widget));
  GtkWidget* found = nullptr;
  for (GList* child = children; child && !found; child = child->next)
    found = find_label(GTK_WIDGET(child->data));
  g_list_free(children);
  return found;
}

TEST(CommandRunsGtkTest, ALongCommandIsShownWholeInAScrollingBoxAndRunsOnceAllowed) {
  testing::ensure_gtk();
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  testing::WorkApp work;
  work.app().manage(app::AppDialogs{std::make_shared<framework::gtk::GtkDialogs>()});
  testing::TempDir folder;
  std::string command;
  for (int line = 1; line <= 120; ++line)
    command += "echo line " + std::to_string(line) + "\n";
  command += "echo \"$GREETING\"";
  boost::json::object args{{"command", command}, {"env", {{"GREETING", "xin chào"}}}};

  auto ran = boost::asio::co_spawn(
      work.runtime().executor(),
      run_shell_command(work.app(), folder.path().string(), Mode::kFullAccess, false, args),
      boost::asio::use_future);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(
      testing::run_main_loop_until([&] { return (dialog = testing::visible_message_dialog()); }));
  // Laid out before it is measured.
  testing::run_main_loop_until([] { return false; }, 200ms);
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Allow this command?");

  GtkWidget* area = gtk_message_dialog_get_message_area(GTK_MESSAGE_DIALOG(dialog));
  GtkWidget* label = find_label(area);
  ASSERT_NE(label, nullptr);
  const std::string expected =
      command_consent_dialog(folder.path().string(), command, {{"GREETING", "xin chào"}}).text;
  EXPECT_EQ(gtk_label_get_text(GTK_LABEL(label)), expected);
  GtkWidget* scroller = gtk_widget_get_ancestor(label, GTK_TYPE_SCROLLED_WINDOW);
  ASSERT_NE(scroller, nullptr);
  GtkAdjustment* lines = gtk_scrolled_window_get_vadjustment(GTK_SCROLLED_WINDOW(scroller));
  EXPECT_GT(gtk_adjustment_get_upper(lines), gtk_adjustment_get_page_size(lines));
  GdkRectangle monitor{};
  gdk_monitor_get_geometry(gdk_display_get_primary_monitor(gtk_widget_get_display(dialog)),
                           &monitor);
  EXPECT_LT(gtk_widget_get_allocated_height(dialog), monitor.height);

  GtkWidget* run = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  GtkWidget* dont = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  ASSERT_NE(run, nullptr);
  ASSERT_NE(dont, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(run)), "Run");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(dont)), "Don't run");
  // An allowing button works once the dialog has been in sight for a moment.
  ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(run); }));
  gtk_button_clicked(GTK_BUTTON(run));

  ASSERT_TRUE(testing::run_main_loop_until(
      [&] { return ran.wait_for(0s) == std::future_status::ready; }, 30s));
  const auto reply = ran.get();
  ASSERT_TRUE(reply) << reply.error().message;
  std::string out;
  for (int line = 1; line <= 120; ++line)
    out += "line " + std::to_string(line) + "\n";
  out += "xin chào\n";
  EXPECT_EQ(reply->at("stdout"), boost::json::value(out));
  EXPECT_EQ(reply->at("exit_code"), 0);
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace tellune::local_work
