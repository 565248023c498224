// The coding-agent consent through the real GTK message dialog on this program's own Xvfb
// display: the person allows the agent, and its adapter starts in the folder.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>

#include "framework/gtk/dialog_gtk.hpp"
#include "src/agents/agent_session.hpp"
#include "src/agents/coding_consents.hpp"
#include "tests/support/agent_sessions.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::agents {
namespace {

using namespace std::chrono_literals;

TEST(AgentConsentGtkTest, ThePersonAllowsTheAgentInTheNativeDialog) {
  testing::ensure_gtk();
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  testing::AgentSessionApp app({.dialogs = std::make_shared<framework::gtk::GtkDialogs>()});
  const std::string folder = app.granted_folder("project");

  auto opened = boost::asio::co_spawn(
      app.device().runtime().executor(),
      handle_agent_action(app.app(), "agent.open", {{"agent", "codex"}, {"root", folder}}),
      boost::asio::use_future);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(
      testing::run_main_loop_until([&] { return (dialog = testing::visible_message_dialog()); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Let Codex work on this computer?");
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_EQ(std::string(text), coding_consent_dialog(AgentId::kCodex, folder).text);
  g_free(text);
  GtkWidget* allow = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  GtkWidget* refuse = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  ASSERT_NE(allow, nullptr);
  ASSERT_NE(refuse, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(allow)), "Allow for this folder");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(refuse)), "Don't allow");
  // An allowing button works once the dialog has been in sight for a moment.
  ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
  gtk_button_clicked(GTK_BUTTON(allow));

  ASSERT_TRUE(testing::run_main_loop_until(
      [&] { return opened.wait_for(0s) == std::future_status::ready; }, 30s));
  const Result<boost::json::value> reply = opened.get();
  ASSERT_TRUE(reply) << reply.error().message;
  EXPECT_TRUE(testing::wait_until([&] { return app.adapter_pids().size() == 1; }));
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace tellune::agents
