// What Node's URL class cannot show: origins as values, the typed accessors, error texts and
// input bytes that are not UTF-8.

#include "base/url/url.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tellune::url {
namespace {

using namespace std::string_view_literals;

Url parsed(std::string_view input) {
  Result<Url> url = Url::parse(input);
  EXPECT_TRUE(url.has_value()) << input;
  return url.value_or(*Url::parse("about:blank"));
}

TEST(UrlOrigin, TuplesCompareBySchemeHostAndPort) {
  EXPECT_EQ(parsed("https://Example.com:443/a").origin(), parsed("https://example.com/b").origin());
  EXPECT_NE(parsed("https://example.com/").origin(), parsed("http://example.com/").origin());
  EXPECT_NE(parsed("https://example.com/").origin(), parsed("https://example.com:8443/").origin());
  EXPECT_NE(parsed("https://a.example.com/").origin(), parsed("https://example.com/").origin());
  EXPECT_EQ(parsed("blob:https://example.com/uuid").origin(),
            parsed("https://example.com/").origin());

  const Origin origin = parsed("wss://[::1]:9000/socket").origin();
  EXPECT_FALSE(origin.is_opaque());
  EXPECT_EQ(origin.scheme(), "wss");
  EXPECT_EQ(origin.host(), "[::1]");
  EXPECT_EQ(origin.port(), 9000);
  EXPECT_EQ(origin.serialize(), "wss://[::1]:9000");
}

TEST(UrlOrigin, OpaqueOriginsEqualNothing) {
  for (const char* input : {"file:///tmp/x", "morvik://Host/x", "data:text/plain,x",
                            "blob:morvik://Host/x", "about:blank"}) {
    const Origin origin = parsed(input).origin();
    EXPECT_TRUE(origin.is_opaque()) << input;
    EXPECT_EQ(origin.serialize(), "null") << input;
    EXPECT_FALSE(origin == origin) << input;
    EXPECT_FALSE(origin == parsed(input).origin()) << input;
  }
  EXPECT_FALSE(Origin() == Origin());
}

TEST(UrlAccessors, TypedPartsOfTheComponents) {
  struct Row {
    const char* input;
    HostKind kind;
    std::optional<std::uint16_t> port;
    bool special;
    bool opaque_path;
  };
  const Row rows[] = {
      {"https://example.com:443/", HostKind::kDomain, std::nullopt, true, false},
      {"https://example.com:8443/", HostKind::kDomain, 8443, true, false},
      {"http://0x7f.1:80/", HostKind::kIpv4, std::nullopt, true, false},
      {"ws://[::1]:0/", HostKind::kIpv6, 0, true, false},
      {"file:///etc/hosts", HostKind::kEmpty, std::nullopt, true, false},
      {"morvik://Host:443/x", HostKind::kOpaque, 443, false, false},
      {"morvik:///x", HostKind::kEmpty, std::nullopt, false, false},
      {"mailto:a@b", HostKind::kNone, std::nullopt, false, true},
  };
  for (const Row& row : rows) {
    const Url url = parsed(row.input);
    EXPECT_EQ(url.host_kind(), row.kind) << row.input;
    EXPECT_EQ(url.port_number(), row.port) << row.input;
    EXPECT_EQ(url.is_special(), row.special) << row.input;
    EXPECT_EQ(url.has_opaque_path(), row.opaque_path) << row.input;
  }
  EXPECT_EQ(parsed("HTTPS://x/").scheme(), "https");
}

TEST(UrlErrors, OneReadableSentencePerFailure) {
  struct Row {
    const char* input;
    const char* message;
  };
  const Row rows[] = {
      {"/console", "Invalid URL: relative URL without a base"},
      {"https://", "Invalid URL: missing host"},
      {"https://user@/", "Invalid URL: credentials without a host"},
      {"https://example.com:65536/", "Invalid URL: the port is out of range"},
      {"https://example.com:80a/", "Invalid URL: the port is not a number"},
      {"https://exa mple.com/", "Invalid URL: the host contains a forbidden character"},
      {"https://[::1/", "Invalid URL: invalid IPv6 address"},
      {"https://1.2.3.4.5/", "Invalid URL: an IPv4 address has more than four parts"},
      {"https://256.1.1.1/", "Invalid URL: an IPv4 address has a part above 255"},
      {"https://1.2.3.256/", "Invalid URL: an IPv4 address is out of range"},
      {"https://1.2.3.09/", "Invalid URL: an IPv4 address has a part that is not a number"},
      {"https://xn--zz.ä/", "Invalid URL: the host is not a valid international domain name"},
  };
  for (const Row& row : rows) {
    const Result<Url> url = Url::parse(row.input);
    ASSERT_FALSE(url.has_value()) << row.input;
    EXPECT_EQ(url.error().message, row.message) << row.input;
  }
  const Url opaque = parsed("mailto:a@b");
  EXPECT_EQ(Url::parse("x", &opaque).error().message,
            "Invalid URL: relative URL against a base that cannot have one");
}

TEST(UrlBytes, InvalidUtf8ReadsAsReplacementCharacters) {
  // Each maximal invalid part is one U+FFFD: a lone continuation byte, a truncated sequence,
  // an overlong form, an encoded surrogate.
  EXPECT_EQ(parsed("http://h/\x80").pathname(), "/%EF%BF%BD");
  EXPECT_EQ(parsed("http://h/\xE2\x98").pathname(), "/%EF%BF%BD");
  EXPECT_EQ(parsed("http://h/\xE2\x98x").pathname(), "/%EF%BF%BDx");
  EXPECT_EQ(parsed("http://h/\xC0\xAF").pathname(), "/%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(parsed("http://h/\xED\xA0\x80").pathname(), "/%EF%BF%BD%EF%BF%BD%EF%BF%BD");
  EXPECT_EQ(parsed("http://h/?\xFF#\xFE").href(), "http://h/?%EF%BF%BD#%EF%BF%BD");
  EXPECT_FALSE(Url::parse("http://\xFF/").has_value());
  // A NUL inside a non-ASCII domain must not cut the domain short.
  EXPECT_FALSE(Url::parse("http://\xC3\xA4%00.evil/").has_value());
  EXPECT_FALSE(Url::parse("http://\xC3\xA4\0.evil/"sv).has_value());
}

TEST(UrlSetters, OpaquePathsIgnoreThePathSetter) {
  Url url = parsed("mailto:a@b?x");
  url.set_pathname("/c");
  EXPECT_EQ(url.href(), "mailto:a@b?x");
  url.set_search("");
  url.set_hash("top");
  EXPECT_EQ(url.href(), "mailto:a@b#top");
  EXPECT_EQ(url, parsed(url.href()));
}

// Rules of the standard newer than the Node that the corpus is checked against.
TEST(UrlNewerRules, AsciiHostsCaretsAndOpaquePathSpaces) {
  struct Row {
    const char* input;
    const char* href;
  };
  const Row rows[] = {
      {"http://a.b.c.XN--pokxncvks", "http://a.b.c.xn--pokxncvks/"},
      {"https://xn--/", "https://xn--/"},
      {"file://xn--/p", "file://xn--/p"},
      {"http://h/a^b", "http://h/a%5Eb"},
      {"foo://h/^", "foo://h/%5E"},
      {"http://h/?^#^", "http://h/?^#^"},
      {"foo:opaque  ?hi", "foo:opaque %20?hi"},
      {"foo:opaque \t #hi", "foo:opaque %20#hi"},
      {"foo:opaque  ", "foo:opaque"},
      {"foo:op aque", "foo:op aque"},
  };
  for (const Row& row : rows)
    EXPECT_EQ(parsed(row.input).href(), row.href) << row.input;
}

}  // namespace
}  // namespace tellune::url
