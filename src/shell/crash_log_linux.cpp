// The crash log's file writing and fatal-signal handlers. Everything on the way from a handler
// to the file is async-signal-safe: system calls, no allocation, no stdio, no locks.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>

#include "src/shell/crash_log.hpp"
#include "src/shell/crash_log_writer.hpp"

namespace tellune::shell {
namespace crash_writer {
namespace {

// A fixed-size text built without allocation; what does not fit is dropped.
template <std::size_t N>
class FixedText {
 public:
  FixedText& operator<<(std::string_view text) {
    std::size_t room = N - 1 - size_;
    std::size_t take = text.size() < room ? text.size() : room;
    std::memcpy(chars_.data() + size_, text.data(), take);
    size_ += take;
    chars_[size_] = '\0';
    return *this;
  }
  FixedText& operator<<(unsigned long long value) {
    char digits[24];
    std::size_t count = 0;
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char ordered[24];
    for (std::size_t i = 0; i < count; ++i)
      ordered[i] = digits[count - 1 - i];
    return *this << std::string_view(ordered, count);
  }
  bool full() const { return size_ == N - 1; }
  const char* c_str() const { return chars_.data(); }
  std::string_view view() const { return {chars_.data(), size_}; }

 private:
  std::array<char, N> chars_{};
  std::size_t size_ = 0;
};

using PathText = FixedText<PATH_MAX>;

// The writer state (see the header): written once by configure, then only read.
PathText configured_folder;
FixedText<64> configured_version;
std::atomic<bool> configured{false};
std::atomic<bool> fatal_recorded{false};

// Room for the kept part of a cut log on the fatal path, where the stack may be an alternate
// signal stack too small for it; only the first fatal crash uses it.
std::array<char, kCrashLogKeep> fatal_scratch;

constexpr std::array<int, 5> kFatalSignals{SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT};
std::array<struct sigaction, kFatalSignals.size()> previous_actions;

std::string_view signal_name(int signal) {
  switch (signal) {
    case SIGSEGV:
      return "SIGSEGV";
    case SIGBUS:
      return "SIGBUS";
    case SIGILL:
      return "SIGILL";
    case SIGFPE:
      return "SIGFPE";
    case SIGABRT:
      return "SIGABRT";
    default:
      return "unknown";
  }
}

unsigned long long unix_seconds() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0)
    return 0;
  return static_cast<unsigned long long>(now.tv_sec);
}

// Creates `folder` and its missing parents.
bool make_folders(const char* folder) {
  PathText prefix;
  prefix << folder;
  if (prefix.full())
    return false;
  char* path = const_cast<char*>(prefix.c_str());
  for (char* at = path + 1; *at != '\0'; ++at) {
    if (*at != '/')
      continue;
    *at = '\0';
    if (::mkdir(path, 0777) != 0 && errno != EEXIST)
      return false;
    *at = '/';
  }
  return ::mkdir(path, 0777) == 0 || errno == EEXIST;
}

// Writes all of `bytes`; an interrupted write is retried, a write of nothing or any other
// error ends the attempt.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR)
      continue;
    if (written <= 0)
      return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

// The last `scratch.size()` bytes of the file of `size` bytes; empty when they cannot be read.
std::string_view read_window(const char* path, off_t size, std::span<char> scratch) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return {};
  std::size_t got = 0;
  const off_t start = size - static_cast<off_t>(scratch.size());
  while (got < scratch.size()) {
    ssize_t n =
        ::pread(fd, scratch.data() + got, scratch.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  return got == scratch.size() ? std::string_view(scratch.data(), got) : std::string_view();
}

// Replaces the log by `kept` through a sibling private to this thread.
bool replace_log(const char* folder, const char* path, std::string_view kept) {
  PathText temporary;
  temporary << folder << "/crash.log." << static_cast<unsigned long long>(::syscall(SYS_gettid))
            << ".tmp";
  if (temporary.full())
    return false;
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0)
    return false;
  bool written = write_all(fd, kept);
  ::close(fd);
  if (written && ::rename(temporary.c_str(), path) == 0)
    return true;
  ::unlink(temporary.c_str());
  return false;
}

void on_fatal_signal(int signal, siginfo_t* info, void*) {
  const int saved_errno = errno;
  FixedText<32> location;
  location << "signal " << signal_name(signal);
  record_fatal(location.view());
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
    if (kFatalSignals[i] == signal)
      ::sigaction(signal, &previous_actions[i], nullptr);
  }
  // A fault raised by an instruction comes back when the handler returns and reaches the
  // restored handler then; a signal that was sent has to be sent again.
  if (info == nullptr || info->si_code <= 0)
    ::raise(signal);
  errno = saved_errno;
}

}  // namespace

bool configure(std::string_view folder, std::string_view version) {
  if (configured.load())
    return false;
  configured_folder << folder;
  configured_version << version;
  if (configured_folder.full() || configured_version.full() || folder.empty())
    return false;
  configured.store(true);
  return true;
}

void record(std::string_view location) noexcept {
  if (!configured.load())
    return;
  append_crash_entry(configured_folder.c_str(), configured_version.view(), location);
}

void record_fatal(std::string_view location) noexcept {
  if (!configured.load() || fatal_recorded.exchange(true) || location.empty())
    return;
  append_entry(configured_folder.c_str(), configured_version.view(), location, fatal_scratch);
}

void install_signal_handlers() {
  // Room for the handler when the fault is a stack overflow of this thread.
  static std::array<char, 64 * 1024> alternate_stack;
  stack_t stack{};
  stack.ss_sp = alternate_stack.data();
  stack.ss_size = alternate_stack.size();
  ::sigaltstack(&stack, nullptr);

  struct sigaction action {};
  action.sa_sigaction = on_fatal_signal;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK;
  sigemptyset(&action.sa_mask);
  for (std::size_t i = 0; i < kFatalSignals.size(); ++i)
    ::sigaction(kFatalSignals[i], &action, &previous_actions[i]);
}

std::string_view line_start_tail(std::string_view window) {
  std::size_t cut = 0;
  while (cut < window.size() && (static_cast<unsigned char>(window[cut]) & 0xC0) == 0x80)
    ++cut;
  if (std::size_t feed = window.find('\n', cut); feed != std::string_view::npos)
    cut = feed + 1;
  return window.substr(cut);
}

void append_entry(const char* folder, std::string_view version, std::string_view location,
                  std::span<char> scratch) noexcept {
  FixedText<PATH_MAX + 128> entry;
  entry << "[" << unix_seconds() << "] v" << version << " panic at " << location;
  if (entry.full())
    return;
  entry << "\n";

  if (!make_folders(folder))
    return;
  PathText path;
  path << folder << "/crash.log";
  if (path.full())
    return;

  struct stat status {};
  if (::stat(path.c_str(), &status) == 0 && status.st_size > static_cast<off_t>(kCrashLogLimit)) {
    std::string_view window =
        read_window(path.c_str(), status.st_size, scratch.first(kCrashLogKeep));
    if (!replace_log(folder, path.c_str(), line_start_tail(window)))
      return;
  }

  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
  if (fd < 0)
    return;
  // An entry cut short (a full disk) is taken back whole, so that the log keeps whole lines
  // and the next entry does not go on from a part of this one.
  const off_t start = ::lseek(fd, 0, SEEK_END);
  if (!write_all(fd, entry.view()) && start >= 0)
    ::ftruncate(fd, start);
  ::close(fd);
}

}  // namespace crash_writer

void append_crash_entry(const char* folder, std::string_view version,
                        std::string_view location) noexcept {
  std::array<char, kCrashLogKeep> scratch;
  crash_writer::append_entry(folder, version, location, scratch);
}

}  // namespace tellune::shell
