// Routine calls through the real device-link dispatch: "routine.check" and file calls under a
// routine grant, against the linked identity, the scope, the folder and the operation.

#include "src/local_work/routine_checks.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <functional>

#include "tests/support/routine_app.hpp"
#include "tests/support/temp_dir.hpp"

namespace tellune::local_work {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::RoutineApp;

using testing::kOtherId;
using testing::kRoutineId;
constexpr std::string_view kNoConsent =
    "This routine has no current consent for that folder operation on this device";

// The outcome of a result frame: "ok" or the refusal, with its kind.
std::string outcome(const json::object& frame) {
  if (frame.contains("error"))
    return std::string(frame.at("error").as_string()) + " (" +
           std::string(frame.at("kind").as_string()) + ")";
  return "ok";
}

class RoutineChecksTest : public ::testing::Test {
 protected:
  RoutineChecksTest() : folder_(fs::canonical(tmp_.path()) / "work") {
    fs::create_directories(folder_ / "sub");
    tmp_.write("work/notes.txt", "hello");
  }

  json::object scope(const RoutineGrant& grant) const {
    return {{"kind", "routine"},
            {"grant_id", grant.id},
            {"organization_id", testing::kRoutineOrganization},
            {"routine_id", kRoutineId},
            {"user_id", testing::kRoutineUser},
            {"device_id", testing::kRoutineDevice},
            {"operations", {{"read", true}, {"write", false}, {"execute", false}}}};
  }

  json::object check_args(const RoutineGrant& grant, const std::string& root) const {
    return {{"work_context", scope(grant)}, {"root", root}, {"mode", "read_only"}};
  }

  testing::TempDir tmp_;
  fs::path folder_;
  RoutineApp app_;
};

// Each row changes one thing about a stored grant, the call's scope or the call itself.
TEST_F(RoutineChecksTest, TheGrantMustMatchIdentityScopeFolderAndOperation) {
  const std::string root = folder_.string();
  struct Case {
    std::string name;
    bool account_wide;
    std::function<void(RoutineGrant&)> grant_change;
    std::function<void(json::object& args, json::object& scope)> call_change;
    std::string op;
    std::string expected;
  };
  const auto none = [](auto&...) {};
  const std::vector<Case> cases = {
      {"the routine in its folder", false, none, none, "routine.check", "ok"},
      {"a trailing separator", false, none,
       [&](json::object& args, json::object&) { args["root"] = root + "/"; }, "routine.check",
       std::string(kNoConsent) + " (denied)"},
      {"a folder below", false, none,
       [&](json::object& args, json::object&) { args["root"] = root + "/sub"; }, "routine.check",
       std::string(kNoConsent) + " (denied)"},
      {"another routine", false, none,
       [](json::object&, json::object& scope) { scope["routine_id"] = kOtherId; }, "routine.check",
       std::string(kNoConsent) + " (denied)"},
      {"another device", false, none,
       [](json::object&, json::object& scope) { scope["device_id"] = kOtherId; }, "routine.check",
       std::string(kNoConsent) + " (denied)"},
      {"another user", true, none,
       [](json::object&, json::object& scope) { scope["user_id"] = kOtherId; }, "routine.check",
       std::string(kNoConsent) + " (denied)"},
      {"another organization", true, none,
       [](json::object&, json::object& scope) { scope["organization_id"] = kOtherId; },
       "routine.check", std::string(kNoConsent) + " (denied)"},
      {"granted on another device, routine", false,
       [](RoutineGrant& grant) { grant.identity.device_id = std::string(kOtherId); }, none,
       "routine.check", std::string(kNoConsent) + " (denied)"},
      {"granted on another device, account-wide", true,
       [](RoutineGrant& grant) { grant.identity.device_id = std::string(kOtherId); }, none,
       "routine.check", "ok"},
      {"granted on another server", true,
       [](RoutineGrant& grant) { grant.identity.origin = "https://other.test"; }, none,
       "routine.check", std::string(kNoConsent) + " (denied)"},
      {"account-wide, a folder below", true, none,
       [&](json::object& args, json::object&) { args["root"] = root + "/./sub/"; }, "routine.check",
       "ok"},
      {"account-wide, a sibling with the same start", true, none,
       [&](json::object& args, json::object&) { args["root"] = root + "2"; }, "routine.check",
       "The routine folder is outside its approved folder (denied)"},
      {"account-wide, parent traversal", true, none,
       [&](json::object& args, json::object&) { args["root"] = root + "/../work"; },
       "routine.check",
       "Routine folders must be absolute local paths without parent traversal (denied)"},
      {"account-wide, a network path", true, none,
       [](json::object& args, json::object&) { args["root"] = "//server/share/x"; },
       "routine.check", "Routine folders cannot use network or device paths (denied)"},
      {"asks more than the grant gives", false, none,
       [](json::object& args, json::object& scope) {
         scope["operations"].as_object()["write"] = true;
         args["mode"] = "workspace_write";
       },
       "routine.check", std::string(kNoConsent) + " (denied)"},
      {"execute without write", false, [](RoutineGrant& grant) { grant.operations.execute = true; },
       none, "routine.check",
       "Local execution requires read and write access; every folder grant needs read access "
       "(denied)"},
      {"another grant id", false, none,
       [](json::object&, json::object& scope) { scope["grant_id"] = kOtherId; }, "routine.check",
       "This routine's folder permission was revoked; review it on this computer (denied)"},
      {"a read", false, none, [](json::object& args, json::object&) { args["path"] = "notes.txt"; },
       "fs.read", "ok"},
      {"a command past its grant meets the commands' own mode rule", false,
       [](RoutineGrant& grant) {
         grant.operations.write = true;
         grant.operations.execute = true;
       },
       [](json::object& args, json::object& scope) {
         scope["operations"] = {{"read", true}, {"write", true}, {"execute", true}};
         args["mode"] = "workspace_write";
         args["command"] = "true";
       },
       "shell.run",
       "This computer has no sandbox for writing in a folder; use full access. (denied)"},
      {"a write with write false", false, none,
       [](json::object& args, json::object&) {
         args["path"] = "new.txt";
         args["data"] = "";
       },
       "fs.write", std::string(kNoConsent) + " (denied)"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    RoutineGrant grant =
        app_.grant(root, row.account_wide ? std::nullopt : std::optional(std::string(kRoutineId)));
    row.grant_change(grant);
    app_.save({grant});
    json::object args = check_args(grant, root);
    row.call_change(args, args["work_context"].as_object());
    EXPECT_EQ(outcome(app_.call(row.op, args)), row.expected);
  }
}

TEST_F(RoutineChecksTest, AFileCallUnderARoutineGrantWorksInItsFolder) {
  const RoutineGrant grant = app_.grant(folder_.string(), std::string(kRoutineId));
  app_.save({grant});
  json::object args = check_args(grant, folder_.string());
  args["path"] = "notes.txt";
  const json::object frame = app_.call("fs.read", args);
  ASSERT_EQ(outcome(frame), "ok");
  EXPECT_EQ(app_.call("routine.check", check_args(grant, folder_.string())).at("value"),
            json::value({{"allowed", true}}));
}

TEST_F(RoutineChecksTest, TheCheckReadsItsOwnArgumentsFirst) {
  const RoutineGrant grant = app_.grant(folder_.string(), std::string(kRoutineId));
  app_.save({grant});
  constexpr std::string_view kLimits =
      "The routine's local-work limits changed; review its permission (denied)";
  struct Case {
    std::string name;
    std::function<void(json::object&)> change;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no context", [](json::object& args) { args.erase("work_context"); },
       "The server must supply a current local-work context; update API and workers (denied)"},
      {"a scope with an extra key",
       [](json::object& args) { args["work_context"].as_object()["extra"] = 1; },
       "The server must supply a current local-work context; update API and workers (denied)"},
      {"a grant id that is no UUID",
       [](json::object& args) { args["work_context"].as_object()["grant_id"] = "g1"; },
       "The server must supply a current local-work context; update API and workers (denied)"},
      {"an interactive context",
       [](json::object& args) {
         args["work_context"] = {{"kind", "interactive"}};
       },
       "A routine context is required (denied)"},
      {"no root", [](json::object& args) { args.erase("root"); },
       "A routine folder is required (denied)"},
      {"a root that is no text", [](json::object& args) { args["root"] = 5; },
       "A routine folder is required (denied)"},
      {"full access", [](json::object& args) { args["mode"] = "full_access"; },
       std::string(kLimits)},
      {"no mode", [](json::object& args) { args.erase("mode"); }, std::string(kLimits)},
      {"a computer grant", [](json::object& args) { args["computer_grant"] = "g"; },
       std::string(kLimits)},
      {"a null computer grant", [](json::object& args) { args["computer_grant"] = nullptr; }, "ok"},
  };
  for (const Case& row : cases) {
    SCOPED_TRACE(row.name);
    json::object args = check_args(grant, folder_.string());
    row.change(args);
    EXPECT_EQ(outcome(app_.call("routine.check", args)), row.expected);
  }
  json::object file_call = check_args(grant, folder_.string());
  file_call["computer_grant"] = nullptr;
  file_call["path"] = "notes.txt";
  EXPECT_EQ(outcome(app_.call("fs.read", file_call)),
            "Routine access cannot use full-computer or a different folder mode (denied)");
}

TEST_F(RoutineChecksTest, LinksUnlinkingAndRevocationRefuse) {
  fs::create_directory_symlink(folder_, tmp_ / "link");
  const RoutineGrant through_link =
      app_.grant((fs::canonical(tmp_.path()) / "link").string(), std::string(kRoutineId));
  app_.save({through_link});
  EXPECT_EQ(outcome(app_.call("routine.check", check_args(through_link, through_link.root))),
            "The routine folder is unavailable or contains symbolic links (denied)");

  const RoutineGrant grant = app_.grant(folder_.string(), std::string(kRoutineId));
  app_.save({grant});
  ASSERT_TRUE(remove_routine_grants_in_folder(app_.app(), folder_.string()));
  EXPECT_EQ(outcome(app_.call("routine.check", check_args(grant, folder_.string()))),
            "This routine's folder permission was revoked; review it on this computer (denied)");

  app_.save({grant});
  app_.link(testing::kRoutineUser, kOtherId);
  EXPECT_EQ(outcome(app_.call("routine.check", check_args(grant, folder_.string()))),
            std::string(kNoConsent) + " (denied)");
  app_.unlink();
  EXPECT_EQ(outcome(app_.call("routine.check", check_args(grant, folder_.string()))),
            "Link this computer before configuring a routine (denied)");
}

}  // namespace
}  // namespace tellune::local_work
