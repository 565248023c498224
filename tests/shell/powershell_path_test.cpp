// Paths as PowerShell string literals: each of the five characters PowerShell takes as a single
// quote doubled, nothing else touched.

#include "src/local_stack/powershell_path.hpp"

#include <gtest/gtest.h>

namespace tellune::shell {
namespace {

TEST(PowershellPathLiteral, DoublesQuotesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Tools\it's here\setup.exe)", R"('C:\Tools\it''s here\setup.exe')"},
      {"/plain/path", "'/plain/path'"},
      {"''", "''''''"},
      {"", "''"},
      {"$env:x `\"y\" \"z\"", "'$env:x `\"y\" \"z\"'"},
      {"a\u2018b\u2019c\u201Ad\u201Be", "'a\u2018\u2018b\u2019\u2019c\u201A\u201Ad\u201B\u201Be'"},
      // Neighbours of the quotes in the same block are not quotes.
      {"\u2017\u201C", "'\u2017\u201C'"},
      {"bad\xFFname", "'bad\xEF\xBF\xBDname'"},
  };
  for (const auto& [path, literal] : cases)
    EXPECT_EQ(powershell_path_literal(path), literal) << path;
}

}  // namespace
}  // namespace tellune::shell
