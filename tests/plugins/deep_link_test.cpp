#include "framework/plugins/deep_link.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "platform/process.hpp"
#include "tests/support/build_tree.hpp"
#include "tests/support/env_override.hpp"
#include "tests/support/line_reader.hpp"
#include "tests/support/program_run.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::framework {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

TEST(DeepLinksTest, PicksTheLinksOfTheSchemeOutOfTheArguments) {
  const std::vector<std::string> args{
      "--server", "https://morvik.example", "morvik://widget/chat",         "MORVIK://widget/inbox",
      "morvik",   "morvikx://widget/chat",  "morvik://auth/callback?code=1"};
  EXPECT_EQ(deep_links_in(args),
            (std::vector<std::string>{"morvik://widget/chat", "MORVIK://widget/inbox",
                                      "morvik://auth/callback?code=1"}));
}

TEST(DeepLinksTest, KeepsTheStartLinksAndRaisesTheEventForHandedOverLinks) {
  std::vector<std::pair<std::string, std::string>> events;
  const std::vector<std::string> start{"morvik://widget/quick-ask"};
  DeepLinks links(start, [&](std::string_view event, std::string payload) {
    events.emplace_back(event, std::move(payload));
  });
  EXPECT_EQ(links.current(), start);
  EXPECT_TRUE(events.empty());  // links at start are read by the setup, not raised

  links.handle_args(std::vector<std::string>{"--server", "https://x"});
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(links.current(), start);

  links.handle_args(std::vector<std::string>{"morvik://widget/chat", "morvik://widget/inbox"});
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "deep-link://new-url");
  EXPECT_EQ(events[0].second, R"json(["morvik://widget/chat","morvik://widget/inbox"])json");
  EXPECT_EQ(links.current(),
            (std::vector<std::string>{"morvik://widget/chat", "morvik://widget/inbox"}));

  const DeepLinks none({}, [](std::string_view, std::string) {});
  EXPECT_EQ(none.current(), std::nullopt);
}

// Real first and second copies of the probe program, which runs both plugins as the
// application does.
TEST(DeepLinksTest, ALinkAtColdStartIsCurrentAndALinkFromASecondCopyIsRaised) {
  const testing::TempDir runtime;
  testing::EnvOverride env;
  env.set("XDG_RUNTIME_DIR", runtime.path().string());
  const auto start = [](std::vector<std::string> args) {
    platform::Command command;
    command.program = testing::built_file("tests/plugins/plugin_probe");
    command.args = std::move(args);
    command.args.insert(command.args.begin(), "com.brisca.tellune");
    command.in = platform::Stdio::pipe();
    command.out = platform::Stdio::pipe();
    auto child = platform::start_child(std::move(command));
    if (!child)
      throw std::runtime_error(child.error().message);
    return std::move(*child);
  };

  auto first = start({"morvik://widget/activity"});
  const auto out = first.take_stdout();
  testing::LineReader lines(out.get());
  EXPECT_EQ(lines.next(), R"json({"primary":true,"current":["morvik://widget/activity"]})json");

  auto second = start({"morvik://widget/chat"});
  const auto ended = second.run_to_end({4096}, {4096}, 20s);
  ASSERT_TRUE(ended && ended->status);
  EXPECT_TRUE(ended->status->success());
  ASSERT_TRUE(lines.next());  // the hand-over itself
  EXPECT_EQ(lines.next(),
            R"json({"event":"deep-link://new-url","payload":["morvik://widget/chat"]})json");
}

// Stand-ins for the pictures: the entry's step copies them as they are.
const AppIcon kIcon = {{16, "sixteen"}, {48, "forty-eight"}};

class SchemeHandlerTest : public ::testing::Test {
 protected:
  SchemeHandlerTest() {
    env_.set("XDG_DATA_HOME", (home_.path() / "data").string());
    env_.set("PATH", (home_.path() / "bin").string());
    // The desktop helpers record how they were called.
    for (const char* helper : {"update-desktop-database", "xdg-mime"}) {
      const auto script =
          home_.write(std::string("bin/") + helper, "#!/bin/sh\necho \"$0 $*\" >> \"" +
                                                        (home_.path() / "calls").string() + "\"\n");
      std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    }
  }
  testing::TempDir home_;
  testing::EnvOverride env_;
};

TEST_F(SchemeHandlerTest, WritesTheIconAndTheEntryAndMakesItTheDefaultHandler) {
  const auto path = install_scheme_handler("/opt/Tellune app/bin/tellune", kIcon);
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_EQ(*path, home_.path() / "data/applications/com.brisca.tellune.desktop");
  EXPECT_EQ(testing::read_file(*path),
            "[Desktop Entry]\nType=Application\nVersion=1.0\nName=Tellune\n"
            "Exec=\"/opt/Tellune app/bin/tellune\" %u\nTerminal=false\n"
            "MimeType=x-scheme-handler/morvik;\nNoDisplay=true\nIcon=com.brisca.tellune\n"
            "StartupWMClass=Tellune\n");
  const testing::ProgramRun checked =
      testing::run_program("/usr/bin/desktop-file-validate", {path->string()});
  EXPECT_EQ(checked.code, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out + checked.err, "");
  for (const IconPicture& picture : kIcon) {
    const std::string size = std::to_string(picture.size);
    EXPECT_EQ(testing::read_file(home_.path() / "data/icons/hicolor" / (size + "x" + size) /
                                 "apps/com.brisca.tellune.png"),
              picture.png);
  }
  const std::string bin = (home_.path() / "bin").string();
  EXPECT_EQ(testing::read_file(home_.path() / "calls"),
            bin + "/update-desktop-database " + (home_.path() / "data/applications").string() +
                "\n" + bin +
                "/xdg-mime default com.brisca.tellune.desktop x-scheme-handler/morvik\n");
}

TEST_F(SchemeHandlerTest, QuotesWhatTheExecKeyWouldOtherwiseReadAsCode) {
  const auto path = install_scheme_handler("/opt/a$b\"c\\d%e/tellune", {});
  ASSERT_TRUE(path) << path.error().message;
  EXPECT_NE(testing::read_file(*path).find("Exec=\"/opt/a\\\\$b\\\\\"c\\\\\\\\d%%e/tellune\" %u\n"),
            std::string::npos)
      << testing::read_file(*path);
}

TEST_F(SchemeHandlerTest, RefusesARelativeProgramOrAControlCharacterAndWritesNothing) {
  const auto relative = install_scheme_handler("build/tellune", kIcon);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().message,
            "The scheme handler needs the program's absolute path, not build/tellune.");
  EXPECT_FALSE(install_scheme_handler("/opt/tell\nune", kIcon));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "data/applications"));
  EXPECT_FALSE(std::filesystem::exists(home_.path() / "data/icons"));
}

TEST_F(SchemeHandlerTest, DoesWithoutTheDesktopHelpers) {
  env_.set("PATH", (home_.path() / "nothing-here").string());
  EXPECT_TRUE(install_scheme_handler("/usr/bin/tellune", {}));
}

}  // namespace
}  // namespace tellune::framework
