#include "tests/support/node_url.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <boost/json.hpp>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/build_tree.hpp"

namespace tellune::testing {

std::vector<boost::json::value> node_url_answers(const boost::json::array& corpus) {
  char path[] = "/tmp/tellune-url-corpus-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0)
    return {};
  close(fd);
  std::ofstream(path) << boost::json::serialize(corpus);
  const std::string command = "node " + source_file("tests/support/url_node.js") + " " + path;
  std::string output;
  int status = -1;
  if (std::FILE* pipe = popen(command.c_str(), "r")) {
    std::array<char, 65536> chunk;
    while (const std::size_t read = std::fread(chunk.data(), 1, chunk.size(), pipe))
      output.append(chunk.data(), read);
    status = pclose(pipe);
  }
  std::remove(path);
  if (status != 0)
    return {};
  std::vector<boost::json::value> answers;
  std::istringstream lines(output);
  for (std::string line; std::getline(lines, line);)
    answers.push_back(boost::json::parse(line));
  return answers;
}

void expect_parsed_as_node(const std::vector<std::string>& inputs) {
  boost::json::array corpus;
  for (const std::string& input : inputs)
    corpus.push_back({{"input", input}, {"base", nullptr}});
  const std::vector<boost::json::value> node = node_url_answers(corpus);
  ASSERT_EQ(node.size(), inputs.size()) << "node did not answer every case";
  for (std::size_t i = 0; i < inputs.size(); ++i) {
    const Result<url::Url> url = url::Url::parse(inputs[i]);
    const boost::json::value ours =
        url ? boost::json::value(url_fields(*url)) : boost::json::object{{"error", true}};
    EXPECT_EQ(ours, node[i]) << inputs[i];
  }
}

boost::json::object url_fields(const url::Url& url) {
  return {{"href", url.href()},         {"origin", url.origin().serialize()},
          {"protocol", url.protocol()}, {"username", url.username()},
          {"password", url.password()}, {"host", url.host()},
          {"hostname", url.hostname()}, {"port", url.port()},
          {"pathname", url.pathname()}, {"search", url.search()},
          {"hash", url.hash()}};
}

url::Url parsed_url(std::string_view text) {
  return *url::Url::parse(text);
}

}  // namespace tellune::testing
