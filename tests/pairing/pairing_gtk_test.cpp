// Pairing through the real GTK consent dialog on this program's own Xvfb display, the person
// clicking "Allow" once it works.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <memory>

#include "framework/gtk/dialog_gtk.hpp"
#include "platform/credential_store.hpp"
#include "src/app/app_dialogs.hpp"
#include "src/device/pairing.hpp"
#include "tests/support/device_app.hpp"
#include "tests/support/fake_morvik.hpp"
#include "tests/support/gtk_session.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::device {
namespace {

using namespace std::chrono_literals;

TEST(PairingGtkTest, ThePersonAllowsInTheNativeDialog) {
  testing::ensure_gtk();
  // Held for the whole test, as a running main loop holds it: otherwise a request from a
  // runtime thread could take the idle context and run GTK on that thread.
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  testing::TempDir dir;
  testing::FakeMorvik server(dir / "morvik");
  auto store = std::make_shared<platform::MemoryCredentialStore>();
  testing::DeviceApp device({.credentials = store});
  device.set_server(server.url());
  device.app().manage(app::AppDialogs{std::make_shared<framework::gtk::GtkDialogs>()});
  server.add_pairing_code("GTK-1", "valid", "ana@example.com");

  auto linked = boost::asio::co_spawn(device.runtime().executor(),
                                      device_link(device.app(), "GTK-1"), boost::asio::use_future);
  GtkWidget* dialog = nullptr;
  ASSERT_TRUE(
      testing::run_main_loop_until([&] { return (dialog = testing::visible_message_dialog()); }));
  EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), kConsentTitle);
  gchar* text = nullptr;
  g_object_get(dialog, "text", &text, nullptr);
  EXPECT_STREQ(text, consent_text("ana@example.com", server.url()).c_str());
  g_free(text);
  GtkWidget* allow = gtk_dialog_get_widget_for_response(GTK_DIALOG(dialog), 0);
  ASSERT_NE(allow, nullptr);
  EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(allow)), "Allow");
  // A consent: "Allow" works once the dialog has been in sight for a moment.
  ASSERT_TRUE(testing::run_main_loop_until([&] { return gtk_widget_is_sensitive(allow); }));
  gtk_button_clicked(GTK_BUTTON(allow));

  ASSERT_TRUE(testing::run_main_loop_until(
      [&] { return linked.wait_for(0s) == std::future_status::ready; }, 30s));
  const Result<boost::json::value> status = linked.get();
  ASSERT_TRUE(status) << status.error().message;
  EXPECT_EQ(status->at("linked"), true);
  // The session and its identity; the routine store held no grants, so it stays without a
  // file and without a digest.
  std::vector<std::string> accounts;
  for (const auto& [key, secret] : store->entries())
    accounts.push_back(key.second.substr(0, key.second.find(':')));
  EXPECT_THAT(accounts, ::testing::UnorderedElementsAre("device", "device-identity"));

  server.wait_device();
  EXPECT_TRUE(device.wait_status([](const auto& s) { return s.at("connected").as_bool(); }));
  // The link ends before the runtime goes.
  app::stop_current_link(device.app());
  device.wait_status([](const auto& s) { return !s.at("connected").as_bool(); }, 2s);
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace tellune::device
