#pragma once

// The application's shared services as managed states, reached from its handle: the async
// runtime that runs command tasks, the device link and server calls, and the settings store
// that owns the one settings lock.

#include <memory>
#include <optional>
#include <string_view>

#include "base/async/runtime.hpp"
#include "framework/app.hpp"
#include "shell_core/sign_in.hpp"
#include "src/settings/settings_store.hpp"

namespace tellune::app {

// Shared so that the state can be registered by value; one runtime serves the whole run.
struct AsyncRuntime {
  std::shared_ptr<async::Runtime> runtime;
};

// The orders in which work handed off the window loop runs (async::Runtime::start_in_order),
// one per resource the work waits on: a stuck keyring holds back keychain work, never a
// settings write. Work that reads the keychain before it writes a file waits in the keychain's
// order, where it would wait anyway.
inline constexpr std::string_view kSettingsFileOrder = "settings file";
inline constexpr std::string_view kKeychainOrder = "keychain";
inline constexpr std::string_view kComputerAccessOrder = "computer-access store";
inline constexpr std::string_view kSkillFoldersOrder = "skill folders";
inline constexpr std::string_view kWindowStateOrder = "window-state file";

// The registered runtime and store. Both are safe to use from any thread without the managed
// state's lock (the store takes its own settings lock), and both live as long as the
// application. Using either before it is registered is a programming error.
async::Runtime& runtime_of(const framework::App& app);
settings::SettingsStore& settings_of(const framework::App& app);

// For tools and tests that end an application before the process ends: lets go of `app` on
// this thread, waits until every task that still held it has let go (on the runtime's own
// threads, where the runtime must not end), then ends `runtime` here. The caller's `runtime` is
// the one registered as AsyncRuntime, and the caller holds no other handle of the application.
void release_application(std::optional<framework::App>& app,
                         std::shared_ptr<async::Runtime>& runtime);

// The browser sign-in states. Each is a lock of its own, so the application keeps them behind
// shared pointers; they live as long as the application.
shell_core::PendingSignIn& pending_sign_in_of(const framework::App& app);
shell_core::SignInProof& sign_in_proof_of(const framework::App& app);

}  // namespace tellune::app
