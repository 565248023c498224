#pragma once

// Output of the tellune-dev subcommands: one JSON line on standard output.

#include <boost/json/value.hpp>
#include <string_view>

namespace tellune::dev {

// Prints the value; answers exit code 0.
int print_json(const boost::json::value& value);

// Prints {"error":"<message>"}; answers exit code 1.
int print_error(std::string_view message);

// Prints the usage line of a subcommand on standard error; answers exit code 2.
int print_usage(std::string_view usage);

}  // namespace tellune::dev
