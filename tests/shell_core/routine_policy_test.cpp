// Routine folder policy: operation table, folder rules for both path syntaxes, and the
// authorisation of a request against its grant.

#include "shell_core/routine_policy.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>

namespace tellune::shell_core {
namespace {

constexpr std::string_view kNotAbsolute =
    "Routine folders must be absolute local paths without parent traversal";
constexpr std::string_view kNetwork = "Routine folders cannot use network or device paths";
constexpr std::string_view kAccessShape =
    "Local execution requires read and write access; every folder grant needs read access";
constexpr std::string_view kNoConsent =
    "This routine has no current consent for that folder operation on this device";
constexpr std::string_view kOutside = "The routine folder is outside its approved folder";

TEST(RoutinePolicy, RequiredAccessTable) {
  const Operations none{}, read{true, false, false}, write{false, true, false},
      execute{false, false, true};
  for (const char* op : {"fs.read", "fs.stat", "fs.list", "fs.exists", "fs.realpath"}) {
    EXPECT_TRUE(required_access(read, op)) << op;
    EXPECT_FALSE(required_access(write, op)) << op;
  }
  for (const char* op : {"fs.write", "fs.mkdir", "fs.remove"}) {
    EXPECT_TRUE(required_access(write, op)) << op;
    EXPECT_FALSE(required_access(read, op)) << op;
  }
  EXPECT_TRUE(required_access(execute, "shell.run"));
  EXPECT_FALSE(required_access({true, true, false}, "shell.run"));
  EXPECT_TRUE(required_access(none, "routine.check"));
  EXPECT_FALSE(required_access({true, true, true}, "fs.copy"));
  EXPECT_FALSE(required_access({true, true, true}, "FS.READ"));
}

struct FolderRow {
  const char* path;
  const char* result;  // the normalised folder, or the message
  bool ok;
};

void check_folders(const std::vector<FolderRow>& rows, PathStyle rules) {
  for (const FolderRow& row : rows) {
    const Result<std::string> folder = check_routine_folder(row.path, rules);
    if (row.ok) {
      ASSERT_TRUE(folder.has_value()) << row.path << ": " << folder.error().message;
      EXPECT_EQ(*folder, row.result) << row.path;
    } else {
      ASSERT_FALSE(folder.has_value()) << row.path << " gave " << *folder;
      EXPECT_EQ(folder.error().message, row.result) << row.path;
    }
  }
}

TEST(RoutinePolicy, WindowsFolders) {
  check_folders(
      {
          {"c:/Work/./Repo", "C:\\Work\\Repo", true},
          {"\\\\?\\d:\\x", "D:\\x", true},
          {"C:\\", "C:\\", true},
          {"C:\\Work\\", "C:\\Work", true},
          {"C:\\\\Work//Repo\\\\", "C:\\Work\\Repo", true},
          {"C:\\Work\\..\\Windows", kNotAbsolute.data(), false},
          {"Work\\Repo", kNotAbsolute.data(), false},
          {"C:Work", kNotAbsolute.data(), false},
          {"\\Work", kNotAbsolute.data(), false},
          {"", kNotAbsolute.data(), false},
          {"\\\\server\\share\\x", kNetwork.data(), false},
          {"//server/share/x", kNetwork.data(), false},
          {"\\\\.\\PhysicalDrive0", kNetwork.data(), false},
          {"\\\\?\\UNC\\server\\share", kNetwork.data(), false},
          {"\\\\?\\Volume{x}\\", kNetwork.data(), false},
          {"\\\\server\\share\\..", kNotAbsolute.data(), false},
      },
      PathStyle::kWindows);
}

TEST(RoutinePolicy, PosixFolders) {
  check_folders(
      {
          {"/home/a/./repo", "/home/a/repo", true},
          {"/home//a///repo/", "/home/a/repo", true},
          {"/", "/", true},
          {"/.", "/", true},
          {"/home/a/../b", kNotAbsolute.data(), false},
          {"home/a", kNotAbsolute.data(), false},
          {"", kNotAbsolute.data(), false},
          {"C:\\Work", kNotAbsolute.data(), false},
          {"//server/share", kNetwork.data(), false},
          {"///x", kNetwork.data(), false},
      },
      PathStyle::kPosix);
  EXPECT_EQ(check_routine_folder("/srv/x").value_or(""), "/srv/x");  // the native rule here
}

Uuid uuid(std::uint8_t n) {
  std::array<std::uint8_t, 16> bytes{};
  bytes[15] = n;
  return Uuid(bytes);
}

// A request that every check allows: a grant open to the organisation on C:\Work, the linked
// identity it was made for, and a work context asking read and write.
struct Request {
  Result<std::string> authorize(std::string_view path, std::string_view op = "fs.read",
                                PathStyle rules = PathStyle::kWindows) const {
    return authorize_routine_folder(grant, linked, context, path, op, rules);
  }

  DeviceIdentity linked{"https://a.example", uuid(1), uuid(2)};
  RoutineGrant grant{uuid(10), linked, uuid(20), std::nullopt, "C:\\Work", {true, true, true}};
  RoutineWorkContext context{uuid(10), uuid(20), uuid(30), uuid(1), uuid(2), {true, true, false}};
};

TEST(RoutineAuthorize, FolderGrantOpenToTheOrganisation) {
  Request r;
  EXPECT_EQ(r.authorize("C:\\Work\\a\\b").value_or(""), "C:\\Work\\a\\b");
  EXPECT_EQ(r.authorize("C:\\Work").value_or(""), "C:\\Work");
  EXPECT_EQ(r.authorize("c:/Work/./a").value_or(""), "c:/Work/./a");  // given back as passed
  EXPECT_EQ(r.authorize("C:\\Work2\\a").error().message, kOutside);
  EXPECT_EQ(r.authorize("c:\\work\\a").error().message, kOutside);
  EXPECT_EQ(r.authorize("\\\\server\\share\\Work").error().message, kNetwork);
  EXPECT_EQ(r.authorize("C:\\Work\\..\\x").error().message, kNotAbsolute);
  r.grant.identity.device_id = uuid(99);  // not compared for a grant open to the organisation
  EXPECT_TRUE(r.authorize("C:\\Work\\a").has_value());
  r.grant.root = "\\\\server\\share";
  EXPECT_EQ(r.authorize("C:\\Work\\a").error().message, kNetwork);
}

TEST(RoutineAuthorize, PosixRulesForTheSameGrant) {
  Request r;
  r.grant.root = "/srv/work";
  EXPECT_EQ(r.authorize("/srv/work/a", "fs.read", PathStyle::kPosix).value_or(""), "/srv/work/a");
  EXPECT_EQ(r.authorize("/srv/work2", "fs.read", PathStyle::kPosix).error().message, kOutside);
  EXPECT_EQ(r.authorize("//srv/work/a", "fs.read", PathStyle::kPosix).error().message, kNetwork);
  r.grant.root = "/";
  EXPECT_TRUE(r.authorize("/etc", "fs.read", PathStyle::kPosix).has_value());
}

TEST(RoutineAuthorize, GrantBoundToOneRoutine) {
  Request r;
  r.grant.routine_id = uuid(30);
  EXPECT_EQ(r.authorize("C:\\Work").value_or(""), "C:\\Work");
  EXPECT_EQ(r.authorize("C:\\Work\\a").error().message, kNoConsent);
  EXPECT_EQ(r.authorize("C:/Work").error().message, kNoConsent);
  r.context.routine_id = uuid(31);
  EXPECT_EQ(r.authorize("C:\\Work").error().message, kNoConsent);
  r.context.routine_id = uuid(30);
  r.grant.identity.device_id = uuid(99);
  EXPECT_EQ(r.authorize("C:\\Work").error().message, kNoConsent);
}

TEST(RoutineAuthorize, EveryConsentCheck) {
  const std::function<void(Request&)> changes[] = {
      [](Request& r) { r.context.device_id = uuid(9); },
      [](Request& r) { r.context.user_id = uuid(9); },
      [](Request& r) { r.context.grant_id = uuid(9); },
      [](Request& r) { r.context.organization_id = uuid(9); },
      [](Request& r) { r.grant.identity.origin = "https://b.example"; },
      [](Request& r) { r.grant.identity.user_id = uuid(9); },
      [](Request& r) {
        r.grant.operations = {true, false, false};
      },
  };
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Request r;
    changes[i](r);
    EXPECT_EQ(r.authorize("C:\\Work\\a").error().message, kNoConsent) << "change " << i;
  }
  Request r;
  EXPECT_EQ(r.authorize("C:\\Work\\a", "fs.copy").error().message, kNoConsent);
  EXPECT_TRUE(r.authorize("C:\\Work\\a", "routine.check").has_value());
  EXPECT_EQ(r.authorize("C:\\Work\\a", "shell.run").error().message, kNoConsent);
  r.context.operations.execute = true;
  EXPECT_TRUE(r.authorize("C:\\Work\\a", "shell.run").has_value());
}

TEST(RoutineAuthorize, OperationShapes) {
  Request r;
  r.grant.operations = {false, true, false};
  EXPECT_EQ(r.authorize("C:\\Work\\a").error().message, kAccessShape);
  r.grant.operations = {true, true, true};
  r.context.operations = {true, false, true};
  EXPECT_EQ(r.authorize("C:\\Work\\a").error().message, kAccessShape);
  r.context.operations = {false, false, false};
  EXPECT_EQ(r.authorize("C:\\Work\\a", "routine.check").error().message, kAccessShape);
}

}  // namespace
}  // namespace tellune::shell_core
