// Paths as PowerShell string literals: quotes doubled, nothing else touched.

#include "src/shell/powershell_path.hpp"

#include <gtest/gtest.h>

namespace tellune::shell {
namespace {

TEST(PowershellPathLiteral, DoublesQuotesOnly) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(C:\Tools\it's here\setup.exe)", R"('C:\Tools\it''s here\setup.exe')"},
      {"/plain/path", "'/plain/path'"},
      {"''", "''''''"},
      {"", "''"},
      {"$env:x `\"y\" ‘z’", "'$env:x `\"y\" ‘z’'"},
      {"bad\xFFname", "'bad\xEF\xBF\xBDname'"},
  };
  for (const auto& [path, literal] : cases)
    EXPECT_EQ(powershell_path_literal(path), literal) << path;
}

}  // namespace
}  // namespace tellune::shell
