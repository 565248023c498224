#pragma once

// A headless application prepared for the container runtime's installation: its own home and
// XDG folders, a PATH of one folder holding a fake `pkexec` (which appends its arguments to a
// log, may wait for a go-ahead, and exits with the code the test set), and the installer
// limits of the test with the test's certificate authority.

#include <filesystem>
#include <optional>
#include <string>

#include "framework/app_pages.hpp"
#include "src/local_stack/runtime_installer.hpp"
#include "src/shell/capabilities.hpp"
#include "tests/local_stack/stack_app.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/test_certificates.hpp"

namespace tellune::testing {

class RuntimePreparation {
 public:
  RuntimePreparation() {
    env_.set("HOME", (dir_ / "home").string());
    env_.set("XDG_DATA_HOME", (dir_ / "data").string());
    env_.set("XDG_CONFIG_HOME", (dir_ / "config").string());
    env_.set("PATH", (dir_ / "bin").string());
    env_.unset("DOCKER_HOST");
    env_.unset("DOCKER_CONTEXT");
    std::filesystem::create_directories(dir_ / "home");
    const std::filesystem::path pkexec = dir_.write(
        "bin/pkexec",
        "#!/bin/sh\n"
        "printf '%s\\n' \"$*\" >> \"$HOME/pkexec.log\"\n"
        "code=0\n"
        "[ -f \"$HOME/exit-code\" ] && read code < \"$HOME/exit-code\"\n"
        "[ -f \"$HOME/hold\" ] && while [ ! -f \"$HOME/go\" ]; do /bin/sleep 0.05; done\n"
        "exit \"$code\"\n");
    std::filesystem::permissions(pkexec, std::filesystem::perms::owner_all);
  }

  // A new application with these limits (and the test authority).
  void start(local_stack::RuntimePreparationLimits limits = {}) {
    limits.test_root_ca_pem = test_certificates().authority_pem;
    stack_.emplace(framework::AppConfig{.capabilities = shell::app_capabilities().value()});
    stack_->app().manage(limits);
    // The console window, to which the preparation's events go.
    framework::WindowOptions console;
    console.webview.label = "main";
    console.webview.url = framework::app_page_url("index.html");
    console_ = stack_->app().create_window(std::move(console)).value();
  }

  // Ends the application and forgets every file of the last run.
  void stop() {
    console_.reset();
    stack_.reset();
    std::filesystem::remove_all(dir_ / "data");
    std::filesystem::remove_all(dir_ / "config");
    std::filesystem::remove_all(dir_ / "home");
    std::filesystem::create_directories(dir_ / "home");
  }

  static local_stack::RuntimeInstaller package_at(std::string url, std::string digest) {
    return {
        .url = std::move(url), .file_name = "tellune-runtime-1.0.deb", .sha256 = std::move(digest)};
  }

  std::filesystem::path data() const { return dir_ / "data/com.brisca.tellune"; }
  std::filesystem::path kept() const { return data() / "installers/tellune-runtime-1.0.deb"; }
  std::filesystem::path partial() const { return data() / "installers/tellune-runtime-1.0.part"; }
  std::filesystem::path marker() const { return data() / "runtime-setup-pending"; }

  void write_kept(std::string_view bytes) const {
    dir_.write(kept().lexically_relative(dir_.path()), bytes);
  }

  std::string pkexec_calls() const { return read_file(dir_ / "home/pkexec.log"); }
  void set_installer_exit(const std::string& code) const {
    dir_.write("home/exit-code", code + "\n");
  }
  // The fake installer waits until `release_installer`.
  void hold_installer() const { dir_.write("home/hold", ""); }
  void release_installer() const { dir_.write("home/go", ""); }

 protected:
  TempDir dir_;
  EnvOverride env_;
  std::optional<local_stack::StackApp> stack_;
  std::optional<framework::Window> console_;
};

}  // namespace tellune::testing
