#pragma once

// Node's URL class as the reference for URL parsing: one node process answers a whole corpus.

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"

namespace tellune::testing {

// Runs tests/support/url_node.js over `corpus`, an array of objects {"input", "base" (text
// or null), optional "set" {"field", "value"} applied after parsing, or "form" (pairs for
// URLSearchParams)}. Gives one answer per case: the URL's fields as `url_fields` writes them,
// {"error": true} for a failure, or {"form": text}. An empty vector when node failed.
std::vector<boost::json::value> node_url_answers(const boost::json::array& corpus);

// Expects each input (parsed without a base) to give what node gives, failures included.
void expect_parsed_as_node(const std::vector<std::string>& inputs);

// The fields of a parsed URL in the shape node_url_answers gives them.
boost::json::object url_fields(const url::Url& url);

// `text` parsed, for a test that knows it to be a valid URL.
url::Url parsed_url(std::string_view text);

}  // namespace tellune::testing
