#pragma once

// Serving an open device websocket: the hello first, a ping right after it and then every ping
// interval, a task per call the server sends (src/device/running_calls.hpp: a call whose id is
// still running is refused at once), the results written back in the order they are ready,
// cancellations, and the end of the link with its outcome.
//
// The whole link runs on the socket's executor (connect_device_socket puts it on the runtime's
// link thread, with no strand; a socket on a strand keeps the link on that strand): the reader, the
// loop, the calls and the writer hand nothing across threads; only blocking work leaves it, for the
// blocking pool. The reader is the socket's only reader: it reads each frame in place and starts or
// cancels its call at once. The loop is its only writer. Call tasks reach the loop through one
// queue, so a finishing call never waits for the socket; results (and pings) that are ready
// together go out in one write of the websocket. While the results waiting to be written hold
// more than 64 MiB the reader reads nothing, until they drain below it: a server that stops
// taking results then holds its further calls in the connection, and memory stays within the
// cap and the results of the calls already running. A link that takes nothing of its results
// for two ping intervals meanwhile ends as failed. A cancel drops the call's task at its
// current wait; the call then sends no result. The reader does not wait for the task to stop. A
// link that receives nothing at all for two ping intervals ends as failed: the websocket sends
// pings of its own when the link is quiet, so a live server always answers something.
//
// When the loop ends, or the run is dropped from outside, every running call is dropped, the
// queue closes and the connection is released without a close message of the loop's own; the
// agents' browsers are closed when the loop ended by itself.

#include <boost/asio/awaitable.hpp>

#include "framework/app.hpp"
#include "platform/websocket.hpp"
#include "src/device/connection.hpp"

namespace tellune::device {

// Serves `socket` until the link ends; answers the run's outcome: Revoked for a close with code
// 4403, Failed with "the server closed the socket" for any other close, "the socket ended" when
// the connection ends without one, or the websocket's error text.
boost::asio::awaitable<LinkEnd> serve_device_link(framework::App app,
                                                  platform::websocket::Client socket);

}  // namespace tellune::device
