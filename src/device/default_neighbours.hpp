#pragma once

// The application's steps behind the device link's Neighbours: the agent sessions, the browsers,
// the screen and computer access and the routine grants of the subsystems themselves.

#include "src/app/neighbours.hpp"

namespace tellune::device {

app::Neighbours default_neighbours();

}  // namespace tellune::device
