#include "src/app/shell_init_script.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "tellune/build_config.hpp"

namespace tellune::app {

std::string shell_init_script(std::string_view version, std::string_view label) {
  boost::json::object record;
  record["platform"] = build::kPlatform;
  record["version"] = version;
  record["window"] = label;
  record["vibrancy"] = true;
  return "Object.defineProperty(window, \"__MORVIK_SHELL__\", { value: Object.freeze(" +
         boost::json::serialize(record) + ") });";
}

}  // namespace tellune::app
