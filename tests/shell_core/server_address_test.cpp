// The server address rules, with every address of the tables also checked against Node's URL.

#include "shell_core/server_address.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "base/text.hpp"
#include "tests/support/node_url.hpp"

namespace tellune::shell_core {
namespace {

struct Row {
  const char* input;
  const char* href;     // the accepted URL, or nullptr
  const char* message;  // the refusal, or nullptr
};

const std::vector<Row> kTyped = {
    {"  a.example  ", "https://a.example/", nullptr},
    {"\xE2\x80\x83"
     "a.example\xC2\xA0",
     "https://a.example/", nullptr},
    {"a.example/console?x=1#y", "https://a.example/console?x=1#y", nullptr},
    {"HTTPS://A.Example:443/x", "https://a.example/x", nullptr},
    {"http://localhost:8000", "http://localhost:8000/", nullptr},
    {"http://app.localhost", "http://app.localhost/", nullptr},
    {"http://127.0.0.2", "http://127.0.0.2/", nullptr},
    {"http://[::1]:3000", "http://[::1]:3000/", nullptr},
    {"http://0x7f.1/", "http://127.0.0.1/", nullptr},
    {"http://[0:0:0:0:0:0:0:1]/", "http://[::1]/", nullptr},
    {"", nullptr, "Enter the address of your Morvik server."},
    {"   ", nullptr, "Enter the address of your Morvik server."},
    {"http://192.168.1.5", nullptr,
     "http://192.168.1.5 would send your sign-in in the clear. Use https for a server that is "
     "not on this machine."},
    {" http://10.0.0.2 ", nullptr,
     "http://10.0.0.2 would send your sign-in in the clear. Use https for a server that is not "
     "on this machine."},
    {"http://a.example", nullptr,
     "http://a.example would send your sign-in in the clear. Use https for a server that is not "
     "on this machine."},
    {"http://[::ffff:127.0.0.1]/", nullptr,
     "http://[::ffff:127.0.0.1]/ would send your sign-in in the clear. Use https for a server "
     "that is not on this machine."},
    {"ftp://a.example", nullptr,
     "ftp://a.example is not a web address: the shell opens http and https servers."},
    {"file:///c:/x", nullptr,
     "file:///c:/x is not a web address: the shell opens http and https servers."},
    {"https://", nullptr, "https:// is not a web address."},
    {"a.example:notaport", nullptr, "a.example:notaport is not a web address."},
    // Credentials are refused before any message could quote them back.
    {"https://user:secret@a.example/", nullptr, "A server address cannot contain credentials."},
    {"http://user:secret@10.0.0.2/", nullptr, "A server address cannot contain credentials."},
    {"user@a.example", nullptr, "A server address cannot contain credentials."},
    {"https://:secret@a.example/", nullptr, "A server address cannot contain credentials."},
    {"ftp://u:secret@a.example/", nullptr, "A server address cannot contain credentials."},
};

TEST(ServerAddress, NormalizesTypedAddresses) {
  for (const Row& row : kTyped) {
    const Result<url::Url> url = normalize_typed_server_address(row.input);
    if (row.href) {
      ASSERT_TRUE(url.has_value()) << row.input << ": " << url.error().message;
      EXPECT_EQ(url->href(), row.href) << row.input;
    } else {
      ASSERT_FALSE(url.has_value()) << row.input;
      EXPECT_EQ(url.error().message, row.message) << row.input;
    }
  }
}

TEST(ServerAddress, LocalNetworkOnlyWhenAllowed) {
  EXPECT_EQ(normalize_server_address("http://192.168.1.5", true)->href(), "http://192.168.1.5/");
  EXPECT_EQ(normalize_server_address("http://172.31.0.1", true)->href(), "http://172.31.0.1/");
  EXPECT_FALSE(normalize_server_address("http://172.32.0.1", true).has_value());
  EXPECT_FALSE(normalize_server_address("http://a.example", true).has_value());
}

TEST(ServerAddress, LoopbackAndPrivateHosts) {
  struct HostRow {
    const char* host;
    bool loopback;
    bool private_ipv4;
  };
  const HostRow rows[] = {
      {"localhost", true, false},
      {"a.localhost", true, false},
      {".localhost", true, false},
      {"[[::1]]", true, false},
      {"[::1]", true, false},
      {"::1", true, false},
      {"[0:0:0:0:0:0:0:1]", true, false},
      {"127.0.0.1", true, false},
      {"127.255.255.254", true, false},
      {"LOCALHOST", false, false},
      {"localhost.", false, false},
      {"notlocalhost", false, false},
      {"[::ffff:127.0.0.1]", false, false},
      {"[::2]", false, false},
      {"128.0.0.1", false, false},
      {"127.1", false, false},
      {"127.0.0.01", false, false},
      {"10.0.0.1", false, true},
      {"172.16.0.1", false, true},
      {"172.31.255.255", false, true},
      {"172.15.0.1", false, false},
      {"172.32.0.1", false, false},
      {"192.168.0.1", false, true},
      {"169.254.1.1", false, true},
      {"192.169.0.1", false, false},
      {"10.0.0.256", false, false},
      {"a.example", false, false},
      {"", false, false},
  };
  for (const HostRow& row : rows) {
    EXPECT_EQ(is_loopback_host(row.host), row.loopback) << row.host;
    EXPECT_EQ(is_private_ipv4_host(row.host), row.private_ipv4) << row.host;
  }
}

TEST(ServerAddress, SchemeSeparatorIsAPlainSubstring) {
  EXPECT_TRUE(has_scheme_separator("https://a"));
  EXPECT_TRUE(has_scheme_separator("://a"));
  EXPECT_TRUE(has_scheme_separator("a/b?c=://"));
  EXPECT_FALSE(has_scheme_separator("a.example:443"));
  EXPECT_FALSE(has_scheme_separator("https:/a"));
}

using testing::parsed_url;

TEST(ManagedServer, BlankAddressIsNoServerAndNoLock) {
  for (std::optional<std::string_view> text : {std::optional<std::string_view>(), {""}, {"  "}}) {
    const Result<ManagedConfig> managed = normalize_managed_server_address(text, true, true, false);
    ASSERT_TRUE(managed.has_value());
    EXPECT_FALSE(managed->server.has_value());
    EXPECT_FALSE(managed->locked);
    EXPECT_EQ(managed->flag, true);
  }
  const Result<ManagedConfig> locked =
      normalize_managed_server_address(" org.example ", true, std::nullopt, false);
  ASSERT_TRUE(locked.has_value());
  EXPECT_EQ(locked->server->href(), "https://org.example/");
  EXPECT_TRUE(locked->locked);
  EXPECT_EQ(normalize_managed_server_address("http://a.example", true, std::nullopt, false)
                .error()
                .message,
            "http://a.example would send your sign-in in the clear. Use https for a server that "
            "is not on this machine.");
}

TEST(ManagedServer, ChoosesBetweenManagedAndSaved) {
  const url::Url org = parsed_url("https://org.example/");
  const url::Url mine = parsed_url("https://mine.example/");
  const ManagedConfig locked{org, true, std::nullopt};
  const ManagedConfig unlocked{org, false, std::nullopt};
  const ManagedConfig none{};
  EXPECT_EQ(choose_server(locked, mine)->href(), org.href());
  EXPECT_EQ(choose_server(unlocked, mine)->href(), mine.href());
  EXPECT_EQ(choose_server(unlocked, std::nullopt)->href(), org.href());
  EXPECT_FALSE(choose_server(none, std::nullopt).has_value());
  EXPECT_EQ(choose_server(none, mine)->href(), mine.href());
}

TEST(ManagedServer, SameServerUnderALock) {
  const ManagedConfig locked{parsed_url("https://org.example/"), true, std::nullopt};
  EXPECT_TRUE(same_server(locked, parsed_url("https://org.example:443/dashboard")));
  EXPECT_TRUE(same_server(locked, parsed_url("https://ORG.example/x?y")));
  EXPECT_FALSE(same_server(locked, parsed_url("https://org.example:8443")));
  EXPECT_FALSE(same_server(locked, parsed_url("http://org.example")));
  EXPECT_FALSE(same_server(locked, parsed_url("morvik://org.example")));
  EXPECT_TRUE(same_server(ManagedConfig{parsed_url("https://org.example/"), false, std::nullopt},
                          parsed_url("https://other.example")));
  EXPECT_FALSE(same_server(ManagedConfig{std::nullopt, true, std::nullopt},
                           parsed_url("https://org.example")));
  const ManagedConfig opaque{parsed_url("morvik://org.example/"), true, std::nullopt};
  EXPECT_FALSE(same_server(opaque, parsed_url("morvik://org.example/")));
}

// Node reads every accepted address of the table, trimmed and with the scheme put in front,
// as we do.
TEST(ServerAddress, AcceptedAddressesMatchNode) {
  boost::json::array corpus;
  std::vector<url::Url> ours;
  for (const Row& row : kTyped) {
    const Result<url::Url> url = normalize_typed_server_address(row.input);
    if (!url)
      continue;
    std::string text(trim_white_space(row.input));
    if (!has_scheme_separator(text))
      text = "https://" + text;
    corpus.push_back({{"input", text}, {"base", nullptr}});
    ours.push_back(*url);
  }
  const std::vector<boost::json::value> node = testing::node_url_answers(corpus);
  ASSERT_EQ(node.size(), ours.size());
  for (std::size_t i = 0; i < ours.size(); ++i)
    EXPECT_EQ(boost::json::value(testing::url_fields(ours[i])), node[i]) << ours[i].href();
}

}  // namespace
}  // namespace tellune::shell_core
