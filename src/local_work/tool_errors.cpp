#include "src/local_work/tool_errors.hpp"

namespace tellune::local_work {
namespace {

bool is_permission_denied(const FsFailure& failure) {
  return !failure.refusal.empty() || failure.code == std::errc::permission_denied ||
         failure.code == std::errc::operation_not_permitted;
}

}  // namespace

std::string FsFailure::text() const {
  return refusal.empty() ? code.message() : refusal;
}

std::unexpected<FsFailure> refuse_path(std::string sentence) {
  return std::unexpected(
      FsFailure{std::make_error_code(std::errc::permission_denied), std::move(sentence)});
}

std::unexpected<FsFailure> fs_failure(std::error_code code) {
  return std::unexpected(FsFailure{code, {}});
}

bool is_not_found(const FsFailure& failure) {
  return failure.refusal.empty() && failure.code == std::errc::no_such_file_or_directory;
}

Error io_error_to_tool_error(const FsFailure& failure, std::string_view path) {
  const std::string named(path);
  if (is_not_found(failure))
    return Error{"No such file: " + named, ErrorKind::kNotFound};
  if (is_permission_denied(failure))
    return Error{"Not allowed: " + named, ErrorKind::kDenied};
  if (failure.code == std::errc::is_a_directory)
    return Error{named + " is a folder", ErrorKind::kIsDir};
  return Error{named + ": " + failure.text(), ErrorKind::kIo};
}

}  // namespace tellune::local_work
