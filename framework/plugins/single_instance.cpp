#include "framework/plugins/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <utility>

#include "framework/plugins/xdg.hpp"

namespace tellune::framework {
namespace {

namespace json = boost::json;

constexpr std::size_t kMaxHandOver = 1 << 20;
constexpr char kAcknowledge[] = "ok\n";
// How long a second copy keeps trying while the first is still starting up.
constexpr auto kConnectPatience = std::chrono::seconds(5);
constexpr auto kConnectRetry = std::chrono::milliseconds(50);

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0)
      ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

std::unexpected<Error> system_error(const std::string& what) {
  return fail(what + ": " + std::strerror(errno) + ".");
}

Result<sockaddr_un> socket_address(const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.native().size() >= sizeof(address.sun_path))
    return fail("The runtime folder path is too long for the single-instance socket.");
  std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
  return address;
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes its side; false on an error or when the limit is passed.
bool read_all(int fd, std::string& out, std::size_t limit) {
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return false;
    if (n == 0)
      return true;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > limit)
      return false;
  }
}

Result<HandedOver> hand_over(const std::filesystem::path& socket_path, const SecondStart& start) {
  auto address = socket_address(socket_path);
  if (!address)
    return std::unexpected(address.error());
  const auto deadline = std::chrono::steady_clock::now() + kConnectPatience;
  for (;;) {
    Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0)
      return system_error("Cannot create a socket");
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) == 0) {
      std::string reply;
      if (!write_all(fd.get(), write_hand_over(start)) || ::shutdown(fd.get(), SHUT_WR) != 0 ||
          !read_all(fd.get(), reply, 64) || reply != kAcknowledge)
        return fail("The running copy of Tellune did not take the hand-over.");
      return HandedOver{};
    }
    if (std::chrono::steady_clock::now() >= deadline)
      return fail("Another copy of Tellune is running but does not answer.");
    std::this_thread::sleep_for(kConnectRetry);
  }
}

// The lock file taken, or an invalid descriptor when another copy holds it. A copy that quits
// removes its lock file while it holds it: a lock taken on a file that is no longer the one at
// `path` is let go and taken again on the new one.
Result<Fd> take_lock(const std::filesystem::path& path) {
  while (true) {
    Fd lock(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (lock.get() < 0)
      return system_error("Cannot open " + path.string());
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK)
        return system_error("Cannot lock " + path.string());
      return Fd(-1);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(lock.get(), &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
        held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return lock;
  }
}

}  // namespace

std::string write_hand_over(const SecondStart& start) {
  return json::serialize(json::object{{"args", json::value_from(start.args)}, {"cwd", start.cwd}});
}

std::optional<SecondStart> read_hand_over(std::string_view text) {
  // The writer passes bytes that are no UTF-8 through unchanged (a folder named in another
  // encoding), so the reader takes them back as they are.
  json::parse_options options;
  options.allow_invalid_utf8 = true;
  std::error_code ec;
  const json::value root = json::parse(text, ec, {}, options);
  if (ec || !root.is_object())
    return std::nullopt;
  const auto* args = root.get_object().if_contains("args");
  const auto* cwd = root.get_object().if_contains("cwd");
  if (args == nullptr || !args->is_array() || cwd == nullptr || !cwd->is_string())
    return std::nullopt;
  SecondStart start;
  start.cwd = std::string(cwd->get_string());
  for (const auto& arg : args->get_array()) {
    if (!arg.is_string())
      return std::nullopt;
    start.args.emplace_back(arg.get_string());
  }
  return start;
}

Result<std::variant<std::unique_ptr<SingleInstance>, HandedOver>> SingleInstance::acquire(
    const std::string& app_id, const SecondStart& start, OnSecondStart on_second_start) {
  const auto dir = xdg::runtime_dir();
  if (!dir)
    return std::unexpected(dir.error());
  const auto lock_path = *dir / (app_id + ".lock");
  const auto socket_path = *dir / (app_id + ".sock");

  auto lock = take_lock(lock_path);
  if (!lock)
    return std::unexpected(lock.error());
  if (lock->get() < 0) {
    auto handed = hand_over(socket_path, start);
    if (!handed)
      return std::unexpected(handed.error());
    return *handed;
  }

  // The lock is ours, so a socket file left behind belongs to a copy that has ended.
  ::unlink(socket_path.c_str());
  auto address = socket_address(socket_path);
  if (!address)
    return std::unexpected(address.error());
  Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (listener.get() < 0)
    return system_error("Cannot create a socket");
  const mode_t old_mask = ::umask(077);
  const int bound =
      ::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address);
  ::umask(old_mask);
  if (bound != 0)
    return system_error("Cannot listen on " + socket_path.string());
  if (::listen(listener.get(), 16) != 0)
    return system_error("Cannot listen on " + socket_path.string());
  Fd stop(::eventfd(0, EFD_CLOEXEC));
  if (stop.get() < 0)
    return system_error("Cannot set up the single-instance listener");
  return std::unique_ptr<SingleInstance>(new SingleInstance(lock->release(), listener.release(),
                                                            stop.release(), lock_path, socket_path,
                                                            std::move(on_second_start)));
}

SingleInstance::SingleInstance(int lock_fd, int listen_fd, int stop_fd,
                               std::filesystem::path lock_path, std::filesystem::path socket_path,
                               OnSecondStart on_second_start)
    : lock_fd_(lock_fd),
      listen_fd_(listen_fd),
      stop_fd_(stop_fd),
      lock_path_(std::move(lock_path)),
      socket_path_(std::move(socket_path)),
      on_second_start_(std::move(on_second_start)),
      listener_([this] { serve(); }) {}

SingleInstance::~SingleInstance() {
  const std::uint64_t one = 1;
  [[maybe_unused]] const auto written = ::write(stop_fd_, &one, sizeof one);
  listener_.join();
  remove_files();
  ::close(listen_fd_);
  ::close(stop_fd_);
  ::close(lock_fd_);
}

void SingleInstance::remove_files() {
  // The lock is still held while its file goes, and a copy that locked the file just before
  // finds that it is gone and takes a new one.
  ::unlink(socket_path_.c_str());
  ::unlink(lock_path_.c_str());
}

void SingleInstance::serve() {
  for (;;) {
    pollfd fds[] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      std::fprintf(stderr, "single instance: %s\n", std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0)
      return;
    Fd peer(::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (peer.get() < 0)
      continue;
    ucred credentials{};
    socklen_t size = sizeof credentials;
    if (::getsockopt(peer.get(), SOL_SOCKET, SO_PEERCRED, &credentials, &size) != 0 ||
        credentials.uid != ::getuid())
      continue;
    // A peer that stalls must not hold up later starts for long.
    const timeval timeout{.tv_sec = 5, .tv_usec = 0};
    ::setsockopt(peer.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    std::string message;
    std::optional<SecondStart> start;
    if (read_all(peer.get(), message, kMaxHandOver))
      start = read_hand_over(message);
    if (!start) {
      std::fputs("single instance: ignored a malformed hand-over\n", stderr);
      continue;
    }
    write_all(peer.get(), kAcknowledge);
    on_second_start_(std::move(*start));
  }
}

}  // namespace tellune::framework
