#include "shell_core/routine_policy.hpp"

#include <algorithm>
#include <array>
#include <vector>

namespace tellune::shell_core {
namespace {

constexpr std::string_view kNotAbsolute =
    "Routine folders must be absolute local paths without parent traversal";
constexpr std::string_view kNetworkOrDevice = "Routine folders cannot use network or device paths";
constexpr std::string_view kNoDrive = "Routine folders must name a local drive";
constexpr std::string_view kTraversal = "Routine folders cannot use parent traversal";
constexpr std::string_view kAccessShape =
    "Local execution requires read and write access; every folder grant needs read access";
constexpr std::string_view kNoConsent =
    "This routine has no current consent for that folder operation on this device";
constexpr std::string_view kOutside = "The routine folder is outside its approved folder";

bool is_separator(char c, PathStyle rules) {
  return c == '/' || (rules == PathStyle::kWindows && c == '\\');
}

// The components between separators, empty ones left out.
std::vector<std::string_view> components(std::string_view path, PathStyle rules) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i], rules)) {
      if (i > start)
        out.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

bool is_drive(std::string_view text) {
  return text.size() == 2 && ((text[0] | 0x20) >= 'a' && (text[0] | 0x20) <= 'z') && text[1] == ':';
}

// What a Windows path starts with, and how long that start is.
struct WindowsPrefix {
  enum class Kind { kNone, kDrive, kVerbatimDrive, kNetworkOrDevice } kind;
  std::size_t length;
};

WindowsPrefix windows_prefix(std::string_view path) {
  using Kind = WindowsPrefix::Kind;
  if (path.starts_with("\\\\?\\")) {
    const std::string_view rest = path.substr(4);
    if (is_drive(rest.substr(0, 2)) && (rest.size() == 2 || rest[2] == '\\'))
      return {Kind::kVerbatimDrive, 6};
    return {Kind::kNetworkOrDevice, path.size()};
  }
  if (path.size() >= 2 && is_separator(path[0], PathStyle::kWindows) &&
      is_separator(path[1], PathStyle::kWindows))
    return {Kind::kNetworkOrDevice, path.size()};  // a share, or a device path "\\.\"
  if (is_drive(path.substr(0, 2)))
    return {Kind::kDrive, 2};
  return {Kind::kNone, 0};
}

Result<std::string> check_windows_folder(std::string_view path) {
  using Kind = WindowsPrefix::Kind;
  const WindowsPrefix prefix = windows_prefix(path);
  // A drive needs its root ("C:\"); the other prefixes imply one.
  const bool absolute = prefix.kind == Kind::kVerbatimDrive ||
                        prefix.kind == Kind::kNetworkOrDevice ||
                        (prefix.kind == Kind::kDrive && path.size() > 2 &&
                         is_separator(path[2], PathStyle::kWindows));
  const std::vector<std::string_view> parts = components(path, PathStyle::kWindows);
  if (!absolute || std::find(parts.begin(), parts.end(), "..") != parts.end())
    return fail(std::string(kNotAbsolute));
  if (prefix.kind == Kind::kNetworkOrDevice)
    return fail(std::string(kNetworkOrDevice));
  if (prefix.kind == Kind::kNone)
    return fail(std::string(kNoDrive));
  const char drive = path[prefix.length - 2];
  std::string out{static_cast<char>(drive & ~0x20), ':', '\\'};
  for (std::string_view name : components(path.substr(prefix.length), PathStyle::kWindows)) {
    if (name == ".")
      continue;
    if (name == "..")
      return fail(std::string(kTraversal));
    if (out.back() != '\\')
      out += '\\';
    out += name;
  }
  return out;
}

Result<std::string> check_posix_folder(std::string_view path) {
  const std::vector<std::string_view> parts = components(path, PathStyle::kPosix);
  if (!path.starts_with('/') || std::find(parts.begin(), parts.end(), "..") != parts.end())
    return fail(std::string(kNotAbsolute));
  if (path.starts_with("//"))
    return fail(std::string(kNetworkOrDevice));
  std::string out = "/";
  for (std::string_view name : parts) {
    if (name == ".")
      continue;
    if (out.back() != '/')
      out += '/';
    out += name;
  }
  return out;
}

// Grants need read, and write wherever they allow execution.
bool well_formed(const Operations& operations) {
  return operations.read && (!operations.execute || operations.write);
}

bool has_consent(const RoutineGrant& grant, const DeviceIdentity& linked,
                 const RoutineWorkContext& context, std::string_view path,
                 std::string_view operation) {
  if (grant.routine_id) {
    if (!(grant.identity == linked) || *grant.routine_id != context.routine_id ||
        path != grant.root)
      return false;
  } else if (grant.identity.origin != linked.origin || grant.identity.user_id != linked.user_id) {
    return false;
  }
  const Operations& asked = context.operations;
  return grant.id == context.grant_id && context.user_id == linked.user_id &&
         context.device_id == linked.device_id &&
         grant.organization_id == context.organization_id &&
         (!asked.write || grant.operations.write) && (!asked.execute || grant.operations.execute) &&
         required_access(asked, operation);
}

}  // namespace

bool required_access(const Operations& operations, std::string_view operation) {
  static constexpr std::array<std::string_view, 5> kRead = {"fs.read", "fs.stat", "fs.list",
                                                            "fs.exists", "fs.realpath"};
  static constexpr std::array<std::string_view, 3> kWrite = {"fs.write", "fs.mkdir", "fs.remove"};
  if (std::find(kRead.begin(), kRead.end(), operation) != kRead.end())
    return operations.read;
  if (std::find(kWrite.begin(), kWrite.end(), operation) != kWrite.end())
    return operations.write;
  if (operation == "shell.run")
    return operations.execute;
  return operation == "routine.check";
}

Result<std::string> check_routine_folder(std::string_view path, PathStyle rules) {
  return rules == PathStyle::kWindows ? check_windows_folder(path) : check_posix_folder(path);
}

Result<std::string> authorize_routine_folder(const RoutineGrant& grant,
                                             const DeviceIdentity& linked,
                                             const RoutineWorkContext& context,
                                             std::string_view path, std::string_view operation,
                                             PathStyle rules) {
  if (!well_formed(grant.operations) || !well_formed(context.operations))
    return fail(std::string(kAccessShape));
  if (!has_consent(grant, linked, context, path, operation))
    return fail(std::string(kNoConsent));
  if (grant.routine_id)
    return std::string(path);
  const Result<std::string> root = check_routine_folder(grant.root, rules);
  if (!root)
    return fail(root.error());
  const Result<std::string> target = check_routine_folder(path, rules);
  if (!target)
    return fail(target.error());
  const std::vector<std::string_view> root_parts = components(*root, rules);
  const std::vector<std::string_view> target_parts = components(*target, rules);
  if (target_parts.size() < root_parts.size() ||
      !std::equal(root_parts.begin(), root_parts.end(), target_parts.begin()))
    return fail(std::string(kOutside));
  return std::string(path);
}

}  // namespace tellune::shell_core
