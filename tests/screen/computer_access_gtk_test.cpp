// The whole-computer grant through the real GTK message dialog on this program's own Xvfb
// display, the person clicking the allow button.

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>

#include "framework/gtk/dialog_gtk.hpp"
#include "platform/credential_store.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/screen/computer_access.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::screen {
namespace {

using namespace std::chrono_literals;

TEST(ComputerAccessGtkTest, ThePersonAllowsAnAgentInTheNativeDialog) {
  testing::ensure_gtk();
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  testing::TempDir home;
  testing::EnvOverride env;
  env.set("HOME", home.path().string());
  testing::DeviceApp device({.credentials = std::make_shared<platform::MemoryCredentialStore>()});
  device.set_server("https://morvik.test/");
  device.app().manage(app::AppDialogs{std::make_shared<framework::gtk::GtkDialogs>()});

  const std::string agent = "a1b2c3d4-e5f6-4789-abcd-ef0123456789";
  auto allowed = boost::asio::co_spawn(
      device.runtime().executor(),
      local_allow_computer(device.app(), std::nullopt, agent, std::string("Ana")),
      boost::asio::use_future);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(
      testing::run_main_loop_until([&] { return (dialog = testing::visible_message_dialog()); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "Allow whole-computer access?");
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_EQ(std::string(text), computer_consent_texts("https://morvik.test", "Ana").message);
  g_free(text);
  GtkWidget* allow = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  GtkWidget* cancel = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 1);
  ASSERT_NE(allow, nullptr);
  ASSERT_NE(cancel, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(allow)), "Allow for this agent");
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(cancel)), "Cancel");
  // An allowing button works once the dialog has been in sight for a moment.
  ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
  gtk_button_clicked(GTK_BUTTON(allow));

  ASSERT_TRUE(testing::run_main_loop_until(
      [&] { return allowed.wait_for(0s) == std::future_status::ready; }, 30s));
  const auto reply = allowed.get();
  ASSERT_TRUE(reply) << reply.error().message;
  ASSERT_TRUE(*reply);
  EXPECT_EQ((*reply)->path, home.path().string());
  EXPECT_EQ((*reply)->agent_id, agent);
  const auto listed = list_computer_grants(device.app());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, (*reply)->id);
  EXPECT_EQ(listed->front().agent_name, "Ana");
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace tellune::screen
