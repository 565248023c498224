#pragma once

// The application's side of a benchmarked device link: what a run of the link does once its
// tokens are renewed, opening the device websocket with the link's own options and serving it.

#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "shell_core/endpoints.hpp"
#include "src/app/link_state.hpp"
#include "src/device/connection.hpp"
#include "src/device/frame_loop.hpp"

namespace tellune::bench {

inline boost::asio::awaitable<device::LinkEnd> connect_and_serve(
    framework::App app, shell_core::ServerEndpoints endpoints) {
  auto socket = co_await device::connect_device_socket(app, endpoints, "bench");
  if (!socket)
    co_return device::LinkFailed{socket.error().message};
  co_return co_await device::serve_device_link(std::move(app), std::move(*socket));
}

}  // namespace tellune::bench
