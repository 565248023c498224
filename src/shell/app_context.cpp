#include "src/shell/app_context.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base/async/panic.hpp"
#include "src/app/embedded_ui.hpp"
#include "src/shell/capabilities.hpp"

namespace tellune::shell {
namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<Result<AppContext>> built;
  bool threw = false;
};

void* build_on_thread(void* raw) {
  auto* job = static_cast<ContextJob*>(raw);
  pthread_setname_np(pthread_self(), "tellune-context");
  try {
    job->built.emplace(build_context());
  } catch (...) {
    job->threw = true;
  }
  return nullptr;
}

[[noreturn]] void context_failed(const std::string& why) {
  std::fprintf(stderr, "The generated application context failed during creation: %s\n",
               why.c_str());
  std::fflush(stderr);
  std::_Exit(101);
}

}  // namespace

Result<AppContext> build_context() {
  auto capabilities = app_capabilities();
  if (!capabilities)
    return fail(capabilities.error());
  AppContext context;
  context.config.capabilities = std::move(*capabilities);
  context.pages = app::embedded_ui_pages();
  return context;
}

AppContext build_context_on_thread() {
  ContextJob job;
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, kContextStack);
  pthread_t thread;
  const int created = pthread_create(&thread, &attributes, build_on_thread, &job);
  pthread_attr_destroy(&attributes);
  if (created != 0)
    async::panic(std::string("failed to create a thread with an 8 MiB stack: ") +
                 std::strerror(created));
  pthread_join(thread, nullptr);
  if (job.threw || !job.built)
    context_failed("it panicked");
  if (!*job.built)
    context_failed(job.built->error().message);
  return std::move(**job.built);
}

}  // namespace tellune::shell
