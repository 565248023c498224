#pragma once

// The application context: what the framework needs before the application can be built —
// its identifier, the permission sets of the IPC commands, the embedded local pages and the
// content security policy they are served with.

#include <string>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "framework/app_pages.hpp"

namespace tellune::shell {

inline constexpr char kContentSecurityPolicy[] =
    "default-src 'self'; style-src 'self'; script-src 'self'";

struct AppContext {
  framework::AppConfig config;
  framework::AppPageSource pages;
  std::string content_security_policy = kContentSecurityPolicy;
};

// Builds the context on the calling thread; fails when a permission set cannot be read.
Result<AppContext> build_context();

// Builds the context on a thread of its own with an 8 MiB stack and waits for it. Panics when
// that thread cannot be created. When building fails, or throws, one line goes to standard
// error and the process exits with code 101.
AppContext build_context_on_thread();

}  // namespace tellune::shell
