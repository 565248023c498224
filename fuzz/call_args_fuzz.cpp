// Reads arbitrary bytes as the arguments a page's command or a server's call carries, past the
// envelope: each key read as every kind a command declares, and the screen's action. A value
// that reads as a kind writes out to a value that reads back to the same.

#include <boost/json.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json/codec.hpp"
#include "base/json/outside_value.hpp"
#include "base/uuid.hpp"
#include "src/app/command_args.hpp"
#include "src/screen/screen_actions.hpp"

namespace {

namespace detail = tellune::app::detail;

template <class T>
boost::json::value written(const T& value) {
  if constexpr (std::is_same_v<T, tellune::Uuid>)
    return boost::json::value(value.to_string());
  else
    return tellune::json::to_value(value);
}

template <class T>
void read_as(const boost::json::value& value) {
  const tellune::Result<T> read = detail::read_value<T>(value);
  if (!read)
    return;
  const tellune::Result<T> again = detail::read_value<T>(written(*read));
  if (!again || !(*again == *read)) {
    std::fprintf(stderr, "an argument does not read back: %s\n",
                 boost::json::serialize(value).c_str());
    std::abort();
  }
}

void read_every_kind(const boost::json::value& value) {
  read_as<std::string>(value);
  read_as<std::optional<std::string>>(value);
  read_as<double>(value);
  read_as<std::uint32_t>(value);
  read_as<bool>(value);
  read_as<tellune::Uuid>(value);
  read_as<std::vector<std::string>>(value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)tellune::screen::read_screen_action(input);
  const tellune::Result<boost::json::value> args = tellune::json::read_outside_value(input);
  if (!args)
    return 0;
  (void)tellune::screen::read_screen_action(*args);
  if (const boost::json::object* object = args->if_object()) {
    for (const auto& member : *object)
      read_every_kind(member.value());
  } else {
    read_every_kind(*args);
  }
  return 0;
}
