#pragma once

// One running copy per user. The first copy takes a lock file and listens on a Unix socket,
// both in the runtime folder ($XDG_RUNTIME_DIR); a later copy finds the lock taken, hands its
// arguments and working folder to the first over the socket, and is told to end. No D-Bus
// session is needed. Only a peer of the same user is listened to.

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/result.hpp"

namespace tellune::framework {

// What a second start handed over.
struct SecondStart {
  std::vector<std::string> args;
  std::string cwd;

  friend bool operator==(const SecondStart&, const SecondStart&) = default;
};

// The second copy's outcome: the running copy has the arguments; this copy should exit.
struct HandedOver {};

// The message a second start hands over: {"args": [strings], "cwd": string}. Arguments and
// folder names are the system's bytes, which need not be UTF-8; they go over as they are.
std::string write_hand_over(const SecondStart& start);
// What a second start's message hands over, byte for byte; none for any other text.
std::optional<SecondStart> read_hand_over(std::string_view text);

class SingleInstance {
 public:
  // Runs on the listener's thread for each second start; the caller carries it over to the
  // main thread.
  using OnSecondStart = std::function<void(SecondStart)>;

  // Becomes the running copy for `app_id`, or hands `start` to the running one. `app_id`
  // names the lock and socket files ("<app_id>.lock", "<app_id>.sock").
  static Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> acquire(
      const std::string& app_id, const SecondStart& start, OnSecondStart on_second_start);

  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;
  ~SingleInstance();

  // Removes the socket and lock files, for a quit that ends the process without unwinding; a
  // later start makes them anew.
  void remove_files();

 private:
  SingleInstance(int lock_fd, int listen_fd, int stop_fd, std::filesystem::path lock_path,
                 std::filesystem::path socket_path, OnSecondStart on_second_start);
  void serve();

  int lock_fd_;
  int listen_fd_;
  int stop_fd_;
  std::filesystem::path lock_path_;
  std::filesystem::path socket_path_;
  OnSecondStart on_second_start_;
  std::thread listener_;
};

}  // namespace tellune::framework
