// fs.read of a 10 MiB file through a whole device link on loopback: the real websocket
// client, frame loop, dispatch, order of checks, folder grant in a real settings file and the
// confined read, against a Beast server in a child process that sends one call at a time.
//
// Counters: `MB_per_s` is the file's bytes delivered per second of wall time, from the call
// handed to the server until its whole result frame is read there; `file_copies` is the most
// heap this process held at once during a call, above what it held before, divided by the
// file's size (the server runs in its own process, so its buffers do not count).

#include <benchmark/benchmark.h>
#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/json/serialize.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <new>
#include <optional>
#include <string>

#include "base/async/runtime.hpp"
#include "bench/link_client.hpp"
#include "framework/app.hpp"
#include "framework/headless/headless_backend.hpp"
#include "platform/credential_store.hpp"
#include "shell_core/endpoints.hpp"
#include "src/app/app_services.hpp"
#include "src/app/link_state.hpp"
#include "src/shell/app_assembly.hpp"

namespace {

// Heap in use by this process and the most it reached since the last reset.
std::atomic<std::size_t> heap_in_use{0};
std::atomic<std::size_t> heap_peak{0};

void note_allocation(void* p) {
  const std::size_t now = heap_in_use.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load();
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now)) {
  }
}

}  // namespace

void* operator new(std::size_t size) {
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr)
    throw std::bad_alloc();
  note_allocation(p);
  return p;
}
void operator delete(void* p) noexcept {
  if (p != nullptr)
    heap_in_use.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace json = boost::json;
using namespace tellune;
using tcp = asio::ip::tcp;

constexpr std::size_t kFileSize = 10 * 1024 * 1024;

// The server's side, run in a child process: accepts the link, waits for its hello, then for
// each byte read from `go` sends one call and answers on `done` with 1 when its result arrived
// whole and successful, 0 otherwise.
[[noreturn]] void serve_calls(tcp::acceptor& acceptor, int go, int done, const std::string& call) {
  try {
    beast::websocket::stream<tcp::socket> ws(acceptor.accept());
    ws.next_layer().set_option(tcp::no_delay(true));
    ws.set_option(beast::websocket::stream_base::decorator([](beast::websocket::response_type& a) {
      a.set(beast::http::field::sec_websocket_protocol, "device");
    }));
    ws.read_message_max(64 * 1024 * 1024);
    ws.accept();
    beast::flat_buffer buffer;
    ws.read(buffer);  // the hello
    char byte = 0;
    while (::read(go, &byte, 1) == 1) {
      ws.write(asio::buffer(call));
      bool ok = false;
      while (true) {
        buffer.clear();
        ws.read(buffer);
        const std::string_view text(static_cast<const char*>(buffer.data().data()),
                                    buffer.data().size());
        if (!text.starts_with(R"({"type":"result")"))
          continue;  // a ping
        ok = text.find(R"("ok":true)") != std::string_view::npos && text.size() > kFileSize;
        break;
      }
      const char answer = ok ? 1 : 0;
      if (::write(done, &answer, 1) != 1)
        break;
    }
  } catch (const std::exception&) {
  }
  std::_Exit(0);
}

void BM_FsReadTenMebibytesOverTheLink(benchmark::State& state) {
  const std::filesystem::path home =
      std::filesystem::temp_directory_path() / ("tellune-bench-fs-" + std::to_string(::getpid()));
  const std::filesystem::path folder = home / "work";
  std::filesystem::create_directories(folder);
  {
    std::string content(kFileSize, '\0');
    for (std::size_t i = 0; i < content.size(); ++i)
      content[i] = static_cast<char>(i * 131 % 256);
    std::ofstream(folder / "big.bin", std::ios::binary) << content;
  }
  const std::string root = std::filesystem::canonical(folder).string();
  const std::string call =
      json::serialize(json::object{{"type", "call"},
                                   {"id", "r"},
                                   {"op", "fs.read"},
                                   {"args",
                                    {{"root", root},
                                     {"mode", "read_only"},
                                     {"work_context", {{"kind", "interactive"}}},
                                     {"path", "big.bin"}}}});

  // The server's process starts before any thread of this one.
  asio::io_context server_io;
  tcp::acceptor acceptor(server_io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const unsigned short port = acceptor.local_endpoint().port();
  int go[2];
  int done[2];
  if (::pipe(go) != 0 || ::pipe(done) != 0) {
    state.SkipWithError("no pipes");
    return;
  }
  const pid_t server = ::fork();
  if (server == 0) {
    ::close(go[1]);
    ::close(done[0]);
    serve_calls(acceptor, go[0], done[1], call);
  }
  ::close(go[0]);
  ::close(done[1]);
  acceptor.close();

  auto created =
      framework::App::create(std::make_unique<framework::headless::HeadlessBackend>(), {});
  std::optional<framework::App> app = std::move(*created);
  auto runtime = std::make_shared<async::Runtime>();
  app->manage(app::AsyncRuntime{runtime});
  app->manage(settings::SettingsStore(home / "config"));
  app->manage(app::Device(std::make_shared<platform::MemoryCredentialStore>()));
  app::register_upward_hooks(*app, shell::application_hooks());
  shell::manage_subsystem_states(*app);
  (void)app::settings_of(*app).add_local_grant(root, settings::Grant::Mode::kReadOnly);

  const std::string base = "//127.0.0.1:" + std::to_string(port) + "/";
  auto endpoints = shell_core::check_server_endpoints({"http:" + base, "ws:" + base});
  std::promise<device::LinkEnd> ended;
  std::future<device::LinkEnd> link_end = ended.get_future();
  asio::co_spawn(runtime->executor(), bench::connect_and_serve(*app, std::move(*endpoints)),
                 [ended = std::move(ended)](std::exception_ptr, device::LinkEnd end) mutable {
                   ended.set_value(std::move(end));
                 });

  // One call and its answer; false when it failed.
  auto one_call = [&] {
    char byte = 1;
    char answer = 0;
    return ::write(go[1], &byte, 1) == 1 && ::read(done[0], &answer, 1) == 1 && answer == 1;
  };
  // The first call also waits for the link to open.
  if (!one_call())
    state.SkipWithError("the first call failed");
  double most_copies = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use.load();
    heap_peak.store(before);
    if (!one_call()) {
      state.SkipWithError("the call failed");
      break;
    }
    most_copies = std::max(most_copies, static_cast<double>(heap_peak.load() - before) / kFileSize);
  }
  state.counters["file_copies"] = most_copies;
  state.counters["MB_per_s"] = benchmark::Counter(
      static_cast<double>(state.iterations()) * kFileSize / 1e6, benchmark::Counter::kIsRate);

  // Closing the pipe ends the server, whose close ends the link; the application goes after.
  ::close(go[1]);
  ::close(done[0]);
  ::waitpid(server, nullptr, 0);
  link_end.wait();
  app::release_application(app, runtime);
  std::filesystem::remove_all(home);
}

BENCHMARK(BM_FsReadTenMebibytesOverTheLink)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
