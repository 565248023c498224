// The URL parser against Node's URL class over a corpus of tricky inputs. Node runs once for
// the whole corpus; every case whose answers differ is reported with both answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <cctype>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/url/url.hpp"
#include "tests/support/node_url.hpp"

namespace tellune::url {
namespace {

namespace json = boost::json;

struct Setter {
  std::string field;  // "pathname", "search" or "hash"
  std::string value;
};

struct Case {
  std::string input;
  std::optional<std::string> base;
  std::optional<Setter> set;
  std::optional<std::vector<std::pair<std::string, std::string>>> form;
};

const std::vector<std::string> kHosts = {
    // IPv4 in decimal, octal, hex and short forms, and near misses.
    "127.0.0.1",
    "0x7f.0.0.1",
    "0177.0.0.1",
    "0x7F.1",
    "2130706433",
    "127.1",
    "127.0.1",
    "0x7f000001",
    "017700000001",
    "1.2.3.4.",
    "1.2.3.4..",
    "1.2.3.4.5",
    "256.0.0.1",
    "1.256",
    "1.65536",
    "1.2.65536",
    "1.2.3.256",
    "4294967295",
    "4294967296",
    "0x100000000",
    "0xffffffff",
    "08",
    "09.1",
    "0x",
    "0X1.0x",
    "1..2",
    "1.2.3.",
    ".1.2.3",
    "foo.0x4",
    "foo.09",
    "foo.1",
    "1.foo",
    "0xg",
    "00",
    "000.0.0.1",
    "0x0.0x0",
    "0.0.0.0",
    "999999999999999999999",
    "0x.0x.0x.0x",
    "1.2.3.09",
    "1.0x",
    "1e1",
    "0..0x300",
    "12.34.56.78a",
    // IPv6 with zero runs and embedded IPv4.
    "[::]",
    "[::1]",
    "[1:0:0:2::3:0]",
    "[0:0:1:0:0:0:0:0]",
    "[1:2:3:4:5:6:7:8]",
    "[1:2:3:4:5:6:7:8:9]",
    "[::ffff:192.168.1.1]",
    "[::1.2.3.4]",
    "[1::1.2.3.4]",
    "[::1.2.3]",
    "[::1.2.3.4.5]",
    "[::01.2.3.4]",
    "[::256.2.3.4]",
    "[1:::2]",
    "[:1]",
    "[1:]",
    "[FFFF::]",
    "[0000:0:0::0001]",
    "[1:0:0:1:0:0:0:1]",
    "[1:0:0:0:1:0:0:1]",
    "[::ffff:0:0]",
    "[12345::]",
    "[1:2:3:4:5:6:1.2.3.4]",
    "[1:2:3:4:5:6:7:1.2.3.4]",
    "[::1%25eth0]",
    "[ ::1]",
    "[::1",
    "::1]",
    "[]",
    "[::1]]",
    "[0:0::0:0:8]",
    "[1:0:0:0:0:0:0:0]",
    "[2001:DB8::A]",
    "[::.1.2.3]",
    "[::1.2.3.]",
    "[1.2.3.4]",
    "[v1.x]",
    // Case, percent-encoding and forbidden code points.
    "EXAMPLE.COM",
    "ExAmPlE.cOm.",
    "%65xample.com",
    "ex%41mple.com",
    "%31%32%37.0.0.1",
    "a%2eb",
    "%zz",
    "a%",
    "%00",
    "%20",
    "a%2Fb",
    "%E2%98%83",
    "%e2%98%83",
    "%e2%98%83.%E2%98%83",
    "%F0%9F%92%A9.la",
    "%C3%9Fa.de",
    "%E3%80%82a",
    "a%E3%80%82b",
    "%E2%80%8D",
    "a%E2%80%8Cb",
    "%D7%90%31",
    "%ED%A0%80",
    "%FF",
    "%C3",
    "xn--n3h",
    "xn--n3h.%e2%98%83",
    "☃",
    "%ef%bc%85",
    "%C3%BC.de",
    "a b",
    "a<b",
    "a>b",
    "a^b",
    "a|b",
    "a[b",
    "a]b",
    "a%b",
    "a\x7f"
    "b",
    "a\x01"
    "b",
    "a'b",
    "a\"b",
    "a`b",
    "a{b}",
    "a$b",
    "a!b",
    "a*b",
    "a(b)",
    "a,b",
    "a;b",
    "a=b",
    "a+b",
    "a~b",
    "a&b",
    "_a_",
    "a..b",
    "..",
    ".",
    "a.",
    "a..",
    // Unicode and IDNA.
    "bücher.de",
    "BÜCHER.de",
    "faß.de",
    "ＥＸＡＭＰＬＥ.com",
    "example。com",
    "xn--bcher-kva.de",
    "XN--BCHER-KVA.DE",
    "xn--zz",
    "xn--",
    "a.xn--",
    "日本.jp",
    "ß",
    "-ab.com",
    "ab-.com",
    "a--b.com",
    "ab--c.com",
    "xn--a.com",
    "a\xc2\xad"
    "b.com",
    "mañana.com",
    "Ⓐ.com",
    "ａ.com",
    "１２７.０.０.１",
    "example.com\xe2\x80\x8b",
    "\xef\xbf\xbd.com",
    "ab\xe2\x80\x8d"
    "c.com",
    "٠١٢.com",
    "ﬀ.com",
    "İ.com",
    "Σ.com",
    "ς.com",
    // Empty and odd.
    "",
    "a:b@c",
    "@",
    "a@",
    ":",
    "a:",
    "0",
    "0.0",
    "localhost",
    "LOCALHOST",
    "localhost.",
};

const std::vector<std::string> kHostTemplates = {
    "http://{}/", "https://{}:8080/x?y#z", "ws://{}", "file://{}/x", "foo://{}/", "morvik://{}/p",
};

const std::vector<std::string> kAbsolute = {
    // Ports at and beyond the limits, default ports.
    "http://a:0/",
    "http://a:80/",
    "http://a:080/",
    "http://a:65535/",
    "http://a:65536/",
    "http://a:99999999999/",
    "http://a:1a/",
    "http://a: 1/",
    "https://a:443",
    "https://a:80",
    "ws://a:80",
    "wss://a:443",
    "wss://a:80",
    "ftp://a:21",
    "ftp://a:22",
    "foo://a:80",
    "http://a:/",
    "http://a:",
    "file://a:1/",
    "http://a:8080",
    "http://[::1]:8080/",
    "http://[::1]8080/",
    "http://a:-1/",
    "http://a:+1/",
    "http://:80/",
    "foo://:80/",
    "morvik://a:443/",
    "http://a:00000000000000000000080/",
    // Credentials.
    "http://user:pass@host/",
    "http://user@host",
    "http://:pass@host",
    "http://@host",
    "http://a:b:c@host",
    "http://a@b@host",
    "http://us er:p@ss@h/",
    "http://user:pass@/",
    "http://user@:80/",
    "foo://user:pass@host/",
    "http://%40@h",
    "http://a\\b@c",
    "http://ü:ß@host",
    "http://user:@host",
    "http://:@host",
    "https://u:p@h:443/",
    "foo://@/",
    "foo://u@",
    "http://a/b@c",
    "http://a?b@c",
    "http://a#b@c",
    "http://u:p[]^|@h/",
    "http://a@b:c@d/",
    // Paths, dot segments and their encoded forms.
    "http://h/a/./b",
    "http://h/a/../b",
    "http://h/a/%2e/b",
    "http://h/a/%2E%2e/b",
    "http://h/a/.%2e",
    "http://h/..",
    "http://h/a/b/..",
    "http://h/a/b/.",
    "http://h/a/..%2f",
    "http://h/./",
    "http://h/a b",
    "http://h/ä",
    "http://h/a?b#c",
    "http://h/a#b?c",
    "http://h/{}",
    "http://h/`^|",
    "http://h/%",
    "http://h/%zz",
    "http://h/\"<>",
    "http://h/a\\b\\..\\c",
    "http://h/a\tb",
    "http://h/a\nb",
    "http://h/a\rb",
    " http://h/ ",
    "\x01http://h/\x1f",
    "\t\n http://h/x \n",
    "http:\\\\h\\x",
    "http:h",
    "http:/h",
    "http:///h",
    "http:////h",
    "https:\\/h",
    "http://h/%2e%2E",
    "http://h/.../x",
    "http://h/a/..b",
    "http://h/a/b/%2e%2e/",
    "http://h/a/;b/../c",
    "http://h/a'b",
    "http://h/?a'b",
    "foo://h/?a'b",
    "http://h/#a'b",
    "http://h/?a b<>\"#c",
    "http://h/#a b<>\"`",
    "http://h/?ä#ä",
    "http://h/a%2fb",
    "http://h/a/./././",
    "http://h/a/../../../",
    "http://h/\x7f",
    "http://h/\x01",
    "http://h?x",
    "http://h#x",
    "http://h/?",
    "http://h/#",
    "http://h/?#",
    // Non-special schemes and opaque paths.
    "foo:bar",
    "foo:/bar",
    "foo://bar",
    "foo:///bar",
    "foo://",
    "foo:",
    "foo:/.//p",
    "foo:/..//p",
    "foo://h/./../x",
    "foo:  spaces  ",
    "foo: x ?q#f ",
    "sc://ñ/",
    "sc://%/",
    "sc://a b/",
    "sc://[::1]/",
    "sc://@/",
    "sc:\\\\a\\b",
    "javascript:alert(1)",
    "data:text/plain,hi there",
    "blob:https://a.com/uuid",
    "blob:file:///x",
    "blob:foo://x",
    "blob:http://a:80/",
    "blob:blob:https://a/",
    "about:blank",
    "Foo+Bar-1.x:y",
    "1foo:x",
    "a:b:c",
    "foo:/a/../..",
    "foo://h",
    "foo://h?q",
    "foo:/.//",
    "foo:/./",
    "foo://h/a\\b",
    "foo:a\\b",
    "sc://x\\y/",
    "sc://H%C3%BC/",
    "sc://ü/",
    "sc://\x01/",
    "sc://a^b/",
    "sc://a%20b/",
    "sc:/a b?c d#e f",
    "sc:a\x7f"
    "b",
    "mailto:a@b.c?subject=hi there",
    "tel:+1 555",
    "urn:isbn:0451450523",
    "morvik://Server/Path?Q#F",
    "morvik:open?x=1",
    "MORVIK://HOST/",
    "sc://a:b@c:1/",
    "sc://[1:2::3]:4/",
    "git+ssh://git@h:22/x",
    // File URLs and Windows drive letters.
    "file:///C:/x",
    "file:C|/x",
    "file:/C:/x",
    "file://C:/x",
    "file://localhost/x",
    "file://LOCALHOST/x",
    "file://host/x",
    "file:///x/../../..",
    "file:///C:/..",
    "file:///C:/../..",
    "file://C|",
    "file:c:\\x",
    "file:\\\\server\\share",
    "file:",
    "file:/",
    "file://",
    "file:///",
    "file:////x",
    "file://host",
    "file:?q",
    "file:#f",
    "file://ü/",
    "file://1.2.3.4/",
    "file://[::1]/",
    "file://a:80/",
    "file://u@h/",
    "file:///C|",
    "file:///C:",
    "file:///c|/../..",
    "file:/C|/..",
    "file:..",
    "file:.",
    "file:x/../C:/",
    "file://localhost",
    "file:///%2e%2e",
    "file://host/C:/x/..",
    "FILE:///x",
    "file:/a/b/../../..",
    "file:///a:/x",
    "file:///ab:/x",
    "file:///1:/x",
};

const std::vector<std::string> kBases = {
    "http://a/b/c/d;p?q",
    "https://user:pw@host:8443/dir/file?x#y",
    "file:///C:/dir/file",
    "file://host/share/file",
    "file:///tmp/a/b",
    "foo://host/path/x",
    "foo:/path/x",
    "mailto:x@y",
    "sc://h",
    "morvik://Server/app/",
    "http://[::1]:8080/a/b/",
    "data:text/plain,x?q",
};

const std::vector<std::string> kRelative = {
    "g",           "./g",
    "g/",          "/g",
    "//g",         "?y",
    "g?y",         "#s",
    "g#s",         "",
    ".",           "./",
    "..",          "../",
    "../g",        "../..",
    "../../g",     "../../../g",
    "/./g",        "/../g",
    "g.",          ".g",
    "g..",         "..g",
    "./../g",      "./g/.",
    "g/./h",       "g/../h",
    "g;x=1/./y",   "\\g",
    "\\\\g\\h",    "http:g",
    "https:g",     "http:/g",
    "foo:g",       "file:g",
    "C|",          "C:/x",
    "/C:/x",       "C|/x/..",
    "%2e%2e/x",    "  g  ",
    "\tg\n",       "//[::1]:80/",
    "//user@h/",   "?",
    "#",           "//",
    "///",         "////x",
    "/\\x",        "\\/x",
    "?q#f",        "#f?q",
    "a:b",         "//h:65536/",
    "//h:1/",      "..\\..\\g",
    "%2e/g",       ".%2E/g",
    "//ü/",        "//EXAMPLE.com/",
    "g?y#s",       "?y#s",
    "/?y",         "//h?y",
    "//h#s",       "//@h",
    "file:",       "file:/x",
    "file:x",      "//localhost/x",
    "/../../C:/x", "C:",
    "c:\\x",
};

// Deterministic mixtures of the pieces parsers most often get wrong.
std::vector<std::string> mixtures() {
  const std::vector<std::string> pieces = {
      "http:", "https:", "foo:", "file:", "/",  "//",  "\\",    "?",    "#",       "@", ":",  "[",
      "]",     "%2e",    ".",    "..",    "a",  "B",   "1",     "0x",   "%",       " ", "\t", "ü",
      "::",    "8080",   "xn--", "C|",    "C:", "%41", "[::1]", "u:p@", "1.2.3.4", ";", "=",  "&",
  };
  std::vector<std::string> out;
  std::uint32_t seed = 12345;
  const auto next = [&seed] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 8;
  };
  for (int i = 0; i < 600; ++i) {
    std::string text;
    const std::uint32_t count = 2 + next() % 8;
    for (std::uint32_t k = 0; k < count; ++k)
      text += pieces[next() % pieces.size()];
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<Case> build_corpus() {
  std::vector<Case> corpus;
  for (const std::string& templ : kHostTemplates) {
    const std::size_t hole = templ.find("{}");
    for (const std::string& host : kHosts)
      corpus.push_back({templ.substr(0, hole) + host + templ.substr(hole + 2), {}, {}, {}});
  }
  for (const std::string& input : kAbsolute)
    corpus.push_back({input, {}, {}, {}});
  for (const std::string& base : kBases) {
    for (const std::string& input : kRelative)
      corpus.push_back({input, base, {}, {}});
  }
  const std::vector<std::string> mixed = mixtures();
  for (std::size_t i = 0; i < mixed.size(); ++i) {
    std::optional<std::string> base;
    if (i % 3 == 1)
      base = "http://h/a/b?c#d";
    else if (i % 3 == 2)
      base = "foo://h/a/b";
    corpus.push_back({mixed[i], base, {}, {}});
  }
  const std::vector<std::string> targets = {"http://h/a?q#f",   "foo://h/a?q#f", "foo:/a",
                                            "foo:op aque ?q#f", "file:///C:/a",  "foo:op aque  #f",
                                            "foo:op aque  ?q",  "morvik://H/x"};
  const std::vector<std::string> values = {
      "",       "/x/../y", "x y", "?a b#c", "#a b", "a\tb", "%2e%2e", "/C|/x", "//p",
      "\\a\\b", "ä",       "?",   "#",      "a'b",  "`{}^", "..",     "?#",    "\"<>",
  };
  for (const std::string& target : targets) {
    for (const char* field : {"pathname", "search", "hash"}) {
      for (const std::string& value : values)
        corpus.push_back({target, {}, Setter{field, value}, {}});
    }
  }
  const std::vector<std::vector<std::pair<std::string, std::string>>> forms = {
      {{"a", "1"}, {"b", "x y"}},
      {{"q", "ä ö+&=%"}},
      {{"", ""}},
      {{"*-._", "!'()~"}, {"\x01\x7f", "/?#[]@"}},
      {{"a b", "c\nd\re"}, {"a", "a"}},
      {},
  };
  for (const auto& form : forms)
    corpus.push_back({{}, {}, {}, form});
  return corpus;
}

// Cases where the answer is ours by design: Node's parser departs from the standard (a ".."
// that empties a non-special path leaves no "/" there; a base with an opaque path takes any
// reference containing "#"; a label of Arabic-Indic digits alone passes although it breaks the
// bidi rule of UTS 46). Each row fixes our answer (an empty href for a refusal) and must still
// differ from Node.
struct KnownDifference {
  std::string_view input;
  std::optional<std::string_view> base;
  std::optional<std::string_view> set_pathname;
  std::string_view href;
};

const std::vector<KnownDifference> kKnownDifferences = {
    {"http://٠١٢.com/", {}, {}, ""},
    {"https://٠١٢.com:8080/x?y#z", {}, {}, ""},
    {"ws://٠١٢.com", {}, {}, ""},
    {"file://٠١٢.com/x", {}, {}, ""},
    {"foo:/a/../..", {}, {}, "foo:/"},
    {"../..", "foo://host/path/x", {}, "foo://host/"},
    {"../..", "foo:/path/x", {}, "foo:/"},
    {"..", "sc://h", {}, "sc://h/"},
    {"../..", "sc://h", {}, "sc://h/"},
    {"../..", "morvik://Server/app/", {}, "morvik://Server/"},
    {"foo://h/a?q#f", {}, "%2e%2e", "foo://h/?q#f"},
    {"foo://h/a?q#f", {}, "..", "foo://h/?q#f"},
    {"foo:/a", {}, "%2e%2e", "foo:/"},
    {"foo:/a", {}, "..", "foo:/"},
    {"morvik://H/x", {}, "%2e%2e", "morvik://H/"},
    {"morvik://H/x", {}, "..", "morvik://H/"},
    {"g#s", "mailto:x@y", {}, ""},
    {"?q#f", "mailto:x@y", {}, ""},
    {"g?y#s", "mailto:x@y", {}, ""},
    {"?y#s", "mailto:x@y", {}, ""},
    {"//h#s", "mailto:x@y", {}, ""},
    {"g#s", "data:text/plain,x?q", {}, ""},
    {"?q#f", "data:text/plain,x?q", {}, ""},
    {"g?y#s", "data:text/plain,x?q", {}, ""},
    {"?y#s", "data:text/plain,x?q", {}, ""},
    {"//h#s", "data:text/plain,x?q", {}, ""},
};

// The standard has since taken an ASCII host as it is even with an "xn--" label, escaped "^" in
// paths and escaped an opaque path's last space before a query or fragment; the Node here is
// older. Cases that meet those rules are left to the newer rules' own test.
bool meets_rules_newer_than_node(const Case& c) {
  const auto meets = [](std::string_view text) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
    return lower.find("xn--") != std::string::npos || lower.find('^') != std::string::npos ||
           lower.find(" ?") != std::string::npos || lower.find(" #") != std::string::npos;
  };
  return meets(c.input) || (c.base && meets(*c.base)) || (c.set && meets(c.set->value));
}

const KnownDifference* known_difference(const Case& c) {
  for (const KnownDifference& known : kKnownDifferences) {
    const bool same_setter = c.set
                                 ? c.set->field == "pathname" && known.set_pathname == c.set->value
                                 : !known.set_pathname;
    if (!c.form && known.input == c.input && known.base == c.base && same_setter)
      return &known;
  }
  return nullptr;
}

json::object our_answer(const Case& c) {
  if (c.form)
    return {{"form", form_urlencode(*c.form)}};
  std::optional<Url> base;
  if (c.base) {
    Result<Url> parsed = Url::parse(*c.base);
    if (!parsed)
      return {{"error", true}};
    base = std::move(*parsed);
  }
  Result<Url> parsed = Url::parse(c.input, base ? &*base : nullptr);
  if (!parsed)
    return {{"error", true}};
  Url& url = *parsed;
  if (c.set) {
    if (c.set->field == "pathname")
      url.set_pathname(c.set->value);
    else if (c.set->field == "search")
      url.set_search(c.set->value);
    else
      url.set_hash(c.set->value);
  }
  return testing::url_fields(url);
}

json::value corpus_json(const std::vector<Case>& corpus) {
  json::array out;
  for (const Case& c : corpus) {
    json::object entry;
    entry["input"] = c.input;
    entry["base"] = c.base ? json::value(*c.base) : json::value(nullptr);
    if (c.set)
      entry["set"] = {{"field", c.set->field}, {"value", c.set->value}};
    if (c.form) {
      json::array pairs;
      for (const auto& [name, value] : *c.form)
        pairs.push_back(json::array{json::string(name), json::string(value)});
      entry["form"] = std::move(pairs);
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string describe(const Case& c) {
  std::string out = json::serialize(json::string(c.input));
  if (c.base)
    out += " against " + json::serialize(json::string(*c.base));
  if (c.set)
    out += " then " + c.set->field + " = " + json::serialize(json::string(c.set->value));
  if (c.form)
    out = "form " + json::serialize(corpus_json({c}).as_array()[0].at("form"));
  return out;
}

TEST(UrlNode, ParsesEveryCaseAsNodeDoes) {
  const std::vector<Case> corpus = build_corpus();
  const std::vector<json::value> expected =
      testing::node_url_answers(corpus_json(corpus).as_array());
  ASSERT_EQ(expected.size(), corpus.size()) << "node did not answer every case";
  for (std::size_t i = 0; i < corpus.size(); ++i) {
    if (meets_rules_newer_than_node(corpus[i]))
      continue;
    const json::value ours = our_answer(corpus[i]);
    if (const KnownDifference* known = known_difference(corpus[i])) {
      const json::value href = ours.as_object().contains("href") ? ours.at("href") : "";
      EXPECT_EQ(href, json::value(known->href)) << describe(corpus[i]);
      EXPECT_NE(ours, expected[i]) << describe(corpus[i]) << " now agrees with node";
      continue;
    }
    if (ours != expected[i]) {
      ADD_FAILURE() << describe(corpus[i]) << "\n  ours: " << json::serialize(ours)
                    << "\n  node: " << json::serialize(expected[i]);
    }
  }
}

}  // namespace
}  // namespace tellune::url
