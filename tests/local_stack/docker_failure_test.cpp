// The failure classes of the stack's commands, the record kept for the diagnostics export, and
// the JSON forms of that record and of the progress event.

#include "src/local_stack/docker_failure.hpp"

#include <gtest/gtest.h>

#include "src/local_stack/progress.hpp"
#include "tests/local_stack/stack_app.hpp"

namespace tellune::local_stack {
namespace {

constexpr std::string_view kNetworkHint =
    "Check your connection or your organization's proxy settings, then retry.";
constexpr std::string_view kCommandHint =
    "Retry, or use Help \u2192 Export Diagnostics to share a report. Your workspace data is kept.";

TEST(ClassifyOutput, FirstClassWhoseWordsAppear) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"write /var/lib: no space left on device; 401 Unauthorized", "storage"},
      {"There is not enough space on the disk", "storage"},
      {"error getting credentials - err: exec: \"docker-credential-desktop\": executable file not "
       "found in $PATH",
       "credential_helper"},
      {"credential helper not installed", "credential_helper"},
      {"credential lookup refused: unauthorized", "registry_access"},
      {"pull access denied: authentication required", "registry_access"},
      {"x509: certificate signed by unknown authority", "network"},
      {"proxyconnect tcp: dial tcp 10.0.0.1:3128: connect: refused", "network"},
      {"net/http: TLS handshake TIMEOUT", "network"},
      // Only ASCII letters are folded: a Turkish dotted capital stays as it is.
      {"T\u0130MEOUT", "command"},
      {"", "command"},
      {"exit status 1", "command"},
  };
  for (const auto& [output, category] : cases)
    EXPECT_EQ(classify_output(output).category, category) << output;
  EXPECT_EQ(classify_output("i/o timeout").hint, kNetworkHint);
}

TEST(ClassifyDockerFailure, TellsTheActionAndKeepsTheLastFailure) {
  StackApp stack;
  EXPECT_EQ(last_runtime_failure(stack.app()), std::nullopt);
  EXPECT_EQ(classify_docker_failure(stack.app(), "download Tellune", "", 1),
            "Could not download Tellune. " + std::string(kCommandHint));
  EXPECT_EQ(classify_docker_failure(stack.app(), "start Tellune", "dial tcp: i/o timeout", -2),
            "Could not start Tellune. " + std::string(kNetworkHint));
  const std::optional<StackFailure> last = last_runtime_failure(stack.app());
  ASSERT_TRUE(last);
  EXPECT_EQ(json::write(*last),
            R"({"action":"start Tellune","category":"network","exit_code":-2})");
  // Reading does not clear it.
  EXPECT_EQ(last_runtime_failure(stack.app()), last);
  EXPECT_EQ(json::write(StackFailure{"stop Tellune", "command", std::nullopt}),
            R"({"action":"stop Tellune","category":"command","exit_code":null})");
}

TEST(ProgressJson, NamesTheStepAndWritesAbsentValuesAsNull) {
  EXPECT_EQ(json::write(Progress{.step = ProgressStep::kFiles, .instance_id = "legacy"}),
            R"({"step":"files","detail":null,"instance_id":"legacy"})");
  EXPECT_EQ(json::write(Progress{.step = ProgressStep::kRestart, .detail = "Restarting."}),
            R"({"step":"restart","detail":"Restarting.","instance_id":null})");
}

}  // namespace
}  // namespace tellune::local_stack
