#pragma once

// How failures of the file system reach the server: each local-work operation answers an
// `Error` with its kind, and a file-system failure is sorted by its class into one of four
// sentences that name the path exactly as the call wrote it.

#include <expected>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace tellune::local_work {

// A failure of the file system, or a refusal of the confined walk. A refusal belongs to the
// permission-denied class and carries its own sentence, which callers that do not map it
// (such as the routine checks) may show.
struct FsFailure {
  FsFailure(std::error_code error, std::string sentence = {})
      : code(error), refusal(std::move(sentence)) {}

  std::error_code code;
  std::string refusal;

  // The refusal's sentence, else the system's description of `code`.
  std::string text() const;
};

template <typename T>
using FsOutcome = std::expected<T, FsFailure>;

// A refusal of the walk: "The path is outside the approved folder." and its kin.
std::unexpected<FsFailure> refuse_path(std::string sentence);
// The system's error as it came.
std::unexpected<FsFailure> fs_failure(std::error_code code);

// By the failure's class: not found "No such file: {path}" (not_found); permission denied
// "Not allowed: {path}" (denied); a folder "{path} is a folder" (is_dir); anything else
// "{path}: {err}" (io) with the system's description.
Error io_error_to_tool_error(const FsFailure& failure, std::string_view path);

// Whether the failure is of the not-found class.
bool is_not_found(const FsFailure& failure);

}  // namespace tellune::local_work
