#pragma once

// Reading the members of a server call's argument object: a member of another type than the
// one asked for counts as absent.

#include <boost/json/object.hpp>
#include <optional>
#include <string_view>

namespace tellune::browsers {

inline std::optional<std::string_view> text_member(const boost::json::object& args,
                                                   std::string_view key) {
  const boost::json::value* value = args.if_contains(key);
  if (!value || !value->is_string())
    return std::nullopt;
  return std::string_view(value->get_string());
}

}  // namespace tellune::browsers
