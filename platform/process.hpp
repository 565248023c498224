#pragma once

// Child processes that never outlive their owner.
//
// A child is started from a program and an argument vector (never a shell string), with its
// own working folder, environment and standard streams. It runs in a unit of its own (see
// `process_unit.hpp`) that holds everything it starts, whatever those processes do to their
// session, group or environment; dropping the `Child` kills the whole unit and reaps the child.
// The child also leads a process group of its own. The unit is also ended when the thread that
// started it ends (PR_SET_PDEATHSIG), so start children from long-lived threads (the event
// loop, the async runtime or the blocking pool), never from a short-lived helper thread. No
// descriptor of this process reaches the child other than its three standard streams and the
// ones the command hands over explicitly (`Command::extra_fds`). The child starts with the
// default disposition of every signal and none blocked.
//
// Output is read from both pipes at once, so a child that fills one pipe while the other is
// read never blocks; each stream is drained to its end whatever is kept of it.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "base/result.hpp"
#include "platform/process_unit.hpp"
#include "platform/unique_fd.hpp"

namespace tellune::platform {

// Where one standard stream of a child goes.
class Stdio {
 public:
  enum class Mode { kInherit, kNull, kPipe, kFile };

  static Stdio inherit() { return Stdio(Mode::kInherit); }
  static Stdio null() { return Stdio(Mode::kNull); }
  static Stdio pipe() { return Stdio(Mode::kPipe); }
  // An open file (opened by the caller with the flags it needs, e.g. created exclusively).
  static Stdio file(UniqueFd fd) { return Stdio(Mode::kFile, std::move(fd)); }

  Mode mode() const { return mode_; }
  int file_fd() const { return file_.get(); }

 private:
  explicit Stdio(Mode mode, UniqueFd file = {}) : mode_(mode), file_(std::move(file)) {}

  Mode mode_;
  UniqueFd file_;
};

// A prepared child: what to run and how.
struct Command {
  // A path containing "/" is used as it is (a relative one from `working_dir`); a bare name is
  // looked up on the `PATH` that the child gets (see `find_on_path`).
  std::string program;
  // The arguments after the program name (argv[1] onwards).
  std::vector<std::string> args{};
  // Empty: this process's working folder.
  std::filesystem::path working_dir{};
  // False starts the child with an empty environment before `env` is applied.
  bool inherit_env = true;
  // Changes to the environment: a value sets the variable, `std::nullopt` removes it.
  std::map<std::string, std::optional<std::string>, std::less<>> env{};
  Stdio in = Stdio::inherit();
  Stdio out = Stdio::inherit();
  Stdio err = Stdio::inherit();
  // Descriptors the child gets as 3, 4, ... in this order (like a pipe pair for a protocol that
  // names fixed descriptors). The child's copies are its own; these are closed in this process
  // once the child has started, or on failure.
  std::vector<UniqueFd> extra_fds{};
  Containment containment = Containment::kAutomatic;
};

// How a child ended.
struct ExitStatus {
  // The exit code; empty when the child was ended by a signal (it has no code).
  std::optional<int> code;
  // The signal that ended the child, 0 when it exited by itself.
  int signal = 0;

  bool success() const { return code == 0; }
  friend bool operator==(const ExitStatus&, const ExitStatus&) = default;
};

// The ExitStatus of a wait status as waitpid() gives it.
ExitStatus decode_status(int wait_status);

// What to keep of one output stream while it is drained to its end.
struct OutputCap {
  enum class Keep { kHead, kTail };
  std::size_t bytes = 0;
  Keep keep = Keep::kHead;
};

// The bytes kept of one stream, with the head or tail of it kept up to a cap.
class OutputBuffer {
 public:
  explicit OutputBuffer(OutputCap cap) : cap_(cap) {}

  void append(std::string_view chunk);
  // The kept bytes: the first or the last `cap.bytes` bytes of everything appended.
  std::string_view bytes() const;
  // Every byte the stream delivered, kept or not.
  std::uint64_t total() const { return total_; }
  // Whether bytes were dropped for the cap.
  bool cut() const { return total_ > bytes().size(); }
  std::string take();

 private:
  OutputCap cap_;
  // For a tail, up to twice the cap is held so that the front is moved out only now and then.
  std::string bytes_;
  std::uint64_t total_ = 0;
};

// One stream read to its end (or until a read error or the deadline).
struct StreamOutput {
  std::string bytes;
  std::uint64_t total = 0;
  // The read error that ended the stream early, if any.
  std::optional<std::error_code> error;
};

// What `buffer` kept of a stream that ended with `error` (or without one).
StreamOutput stream_output(OutputBuffer& buffer, std::optional<std::error_code> error);

// The result of running a child's pipes and exit together.
struct RunOutcome {
  // Empty when the time-out passed first; the child's unit has then been killed.
  std::optional<ExitStatus> status;
  StreamOutput out;
  StreamOutput err;
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the child's unit and reaps the child.
  ~Child();

  pid_t pid() const { return pid_; }
  // For event loops: a descriptor to wait on (until readable) before `poll_exit` is asked again,
  // owned by the child; it may be another one after each ask.
  int wait_fd() const { return unit_.wait_fd(); }
  // A descriptor that becomes readable once nothing of the child's unit is left to wait for after
  // `kill_group`; owned by the child.
  int end_fd() const { return unit_.end_fd(); }

  // The parent's ends of the pipes asked for in the command (invalid otherwise, or when taken).
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }

  // How the child ended, without waiting; empty while it still runs.
  Result<std::optional<ExitStatus>> poll_exit();
  // Waits for the child to exit.
  Result<ExitStatus> wait();
  // Waits at most `timeout`; empty when the child is still running.
  Result<std::optional<ExitStatus>> wait_for(std::chrono::milliseconds timeout);
  // Kills every process of the child's unit at once (SIGKILL); does not wait.
  void kill_group();
  // After `kill_group`, for a unit that has not ended within `kEndingLimit`: ends what is left
  // of it with SIGKILL, whatever its own processes are doing; does not wait.
  void force_end() { unit_.force_end(); }

  // Reads the output pipes (those not taken) at the same time, each to its end, then waits for
  // the exit, all within `timeout`. When the time-out passes first the unit is killed and
  // reaped (within `kEndingLimit`, then with SIGKILL), and `status` is empty. Errors are
  // failures of waiting or polling.
  Result<RunOutcome> run_to_end(OutputCap out_cap, OutputCap err_cap,
                                std::chrono::steady_clock::duration timeout);

 private:
  friend Result<Child> start_child(Command command);
  Child(pid_t pid, RunUnit unit, UniqueFd in, UniqueFd out, UniqueFd err);
  void end();
  // Waits, after a kill, at most `kEndingLimit` before the unit is ended with SIGKILL.
  Result<ExitStatus> reap_killed();

  pid_t pid_ = -1;
  // Its exit descriptor lets waits with a time-out use poll().
  RunUnit unit_;
  std::optional<ExitStatus> exited_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
};

// The two ends of a pipe, both close-on-exec: one to hand to a child in `Command::extra_fds`.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> make_pipe();

// Ignores SIGPIPE in this whole process, so that writing to the input of a child that has gone
// fails with EPIPE for the writer instead of ending this process; children get the default back
// before they run. Called once at start-up, before any thread starts.
void ignore_broken_pipes();

// Starts the command. Fails with "The command could not start: {err}" (kind io), {err} being the
// system's description of the failure (a missing program is "No such file or directory").
Result<Child> start_child(Command command);

// The error of a child that could not start, for the system error `error`.
Error start_failure(std::error_code error);

// The first executable regular file named `name` in the folders of `path_list` (split at ":").
// Empty entries and relative entries are skipped: they would name the current folder, which a
// caller does not choose.
std::optional<std::filesystem::path> find_on_path(std::string_view name,
                                                  std::string_view path_list);

// Rules of Windows hosts, kept as pure functions because the behaviour built on them is fixed
// by those rules.

// The default extension list of program lookup when `PATHEXT` is unset or unreadable.
inline constexpr std::string_view kDefaultPathExt = ".COM;.EXE;.BAT;.CMD";

// The file names tried for `command` in one folder: the command itself, then the command
// followed by each extension of `pathext` (split at ";", spelled as written), in order.
// `pathext` empty means the variable is unset or not valid text: the default list applies.
std::vector<std::string> pathext_candidates(std::string_view command,
                                            std::optional<std::string_view> pathext);

// The entries of a Windows path list: split at each ";" outside double quotes, with the double
// quotes removed.
std::vector<std::string> split_windows_path_list(std::string_view list);

// A Windows exit code read as a signed 32-bit number: codes of 2^31 and above are negative.
std::int32_t signed_exit_code(std::uint32_t code);

}  // namespace tellune::platform
