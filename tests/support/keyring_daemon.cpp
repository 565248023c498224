#include "tests/support/keyring_daemon.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>

#include "tests/support/program_run.hpp"
#include "tests/support/wait_until.hpp"

namespace tellune::testing {
namespace {

constexpr const char* kSecrets = "org.freedesktop.secrets";
constexpr const char* kPrompter = "org.gnome.keyring.SystemPrompter";

// Asks the bus itself, which starts nothing (a call to the name would have the bus start a
// daemon of its own).
GVariant* ask_bus(const char* method, GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    throw std::runtime_error("the test has no session bus");
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method,
      parameters, G_VARIANT_TYPE(reply_type), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_object_unref(bus);
  g_clear_error(&error);
  return reply;
}

bool owned(const char* name) {
  GVariant* reply = ask_bus("NameHasOwner", g_variant_new("(s)", name), "(b)");
  gboolean answer = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &answer);
    g_variant_unref(reply);
  }
  return answer != FALSE;
}

bool secrets_owned() {
  return owned(kSecrets);
}

// The process that owns the secret service now; none when no daemon runs.
std::optional<pid_t> daemon_pid() {
  GVariant* reply = ask_bus("GetConnectionUnixProcessID", g_variant_new("(s)", kSecrets), "(u)");
  if (reply == nullptr)
    return std::nullopt;
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

platform::Child start_daemon(RestartedKeyring::Unlock unlock) {
  platform::Command command;
  command.program = "gnome-keyring-daemon";
  command.args = {"--foreground", "--components=secrets"};
  if (unlock == RestartedKeyring::Unlock::kWithPassword)
    command.args.push_back("--unlock");
  command.in = platform::Stdio::pipe();
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::null();
  platform::Child child = start_program("gnome-keyring-daemon", std::move(command));
  platform::UniqueFd in = child.take_stdin();
  if (unlock == RestartedKeyring::Unlock::kWithPassword)
    (void)!::write(in.get(), kTestKeyringPassword.data(), kTestKeyringPassword.size());
  return child;
}

platform::Child start_prompter() {
  platform::Command command;
  command.program = "/usr/libexec/gcr-prompter";
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::null();
  return start_program("gcr-prompter", std::move(command));
}

}  // namespace

void end_keyring_daemon() {
  const std::optional<pid_t> pid = daemon_pid();
  if (!pid)
    return;
  ::kill(*pid, SIGTERM);
  if (!wait_until([] { return !secrets_owned(); }, std::chrono::seconds(10)))
    throw std::runtime_error("the keyring daemon did not end");
}

RestartedKeyring::RestartedKeyring(Unlock unlock)
    : daemon_((end_keyring_daemon(), start_daemon(unlock))) {
  if (!wait_until(secrets_owned, std::chrono::seconds(10)))
    throw std::runtime_error("the restarted keyring daemon did not take the bus name");
}

void lock_keyring() {
  GError* error = nullptr;
  // A service of its own: the shared one stays with a daemon that was restarted since.
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, nullptr, &error);
  if (service == nullptr) {
    g_clear_error(&error);
    throw std::runtime_error("the keyring cannot be reached");
  }
  SecretCollection* collection = secret_collection_for_alias_sync(
      service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &error);
  bool locked = false;
  if (collection != nullptr) {
    GList* objects = g_list_append(nullptr, collection);
    locked = secret_service_lock_sync(service, objects, nullptr, nullptr, &error) >= 0 &&
             error == nullptr;
    g_list_free(objects);
    g_object_unref(collection);
  }
  g_object_unref(service);
  g_clear_error(&error);
  if (!locked)
    throw std::runtime_error("the keyring could not be locked");
}

StoppedKeyring::StoppedKeyring() {
  const std::optional<pid_t> pid = daemon_pid();
  if (!pid)
    throw std::runtime_error("no keyring daemon runs");
  pid_ = *pid;
  ::kill(pid_, SIGSTOP);
}

StoppedKeyring::~StoppedKeyring() {
  ::kill(pid_, SIGCONT);
}

namespace {

platform::Child start_tracer(std::chrono::milliseconds delay) {
  const std::optional<pid_t> pid = daemon_pid();
  if (!pid)
    throw std::runtime_error("no keyring daemon runs");
  platform::Command command;
  command.program = "strace";
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(delay).count();
  command.args = {"-f",
                  "-p",
                  std::to_string(*pid),
                  "-e",
                  "trace=link",
                  "-e",
                  "inject=link:delay_enter=" + std::to_string(micros) + ":when=1"};
  command.out = platform::Stdio::null();
  command.err = platform::Stdio::pipe();
  return start_program("strace", std::move(command));
}

}  // namespace

SlowKeyring::SlowKeyring(std::chrono::milliseconds delay)
    : tracer_(start_tracer(delay)), trace_(tracer_.take_stderr()), lines_(trace_.get()) {
  // strace says so on its standard error once it holds every thread of the daemon.
  for (std::optional<std::string> line = lines_.next(std::chrono::seconds(30)); line;
       line = lines_.next(std::chrono::seconds(30))) {
    if (line->find("attached") != std::string::npos)
      return;
  }
  throw std::runtime_error("strace did not attach to the keyring daemon");
}

SlowKeyring::~SlowKeyring() {
  // Ended by a signal it handles, strace lets the daemon go on; killed, it could not.
  ::kill(tracer_.pid(), SIGTERM);
  (void)tracer_.wait_for(std::chrono::seconds(30));
}

void SlowKeyring::wait_saved() {
  if (saved_)
    return;
  // The traced call's line, or the line that resumes it, ends with its result once it is done.
  for (std::optional<std::string> line = lines_.next(std::chrono::minutes(1)); line;
       line = lines_.next(std::chrono::minutes(1))) {
    if (line->find("link") != std::string::npos && line->find(" = ") != std::string::npos) {
      saved_ = true;
      return;
    }
  }
  throw std::runtime_error("the held keyring save was not done");
}

KeyringPrompter::KeyringPrompter() : prompter_(start_prompter()) {
  if (!wait_until([] { return owned(kPrompter); }, std::chrono::seconds(10)))
    throw std::runtime_error("the keyring prompter did not take its bus name");
}

bool KeyringPrompter::prompting() const {
  return !run_program("xdotool", {"search", "--onlyvisible", "--name", "."}).out.empty();
}

}  // namespace tellune::testing
