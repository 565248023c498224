#pragma once

// Results of operations whose errors reach a person: a page, the server or standard error.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tellune {

// The class of a failure as the device link reports it to the server next to the text.
enum class ErrorKind {
  kDenied,
  kNotFound,
  kIo,
  kTooLarge,
  kTimeout,
  kIsDir,
  kReadOnly,
};

// The wire name of a kind: "denied", "not_found", "io", "too_large", "timeout", "is_dir",
// "read_only".
std::string_view error_kind_name(ErrorKind kind);

// One failure: the text meant for the person (usually one sentence, shown unchanged) and,
// where the device link needs it, its kind.
struct Error {
  std::string message;
  std::optional<ErrorKind> kind;

  friend bool operator==(const Error&, const Error&) = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Builds the failing side of a Result: `return fail("Cannot read the file.");`.
inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error{std::move(message), std::nullopt});
}
inline std::unexpected<Error> fail(ErrorKind kind, std::string message) {
  return std::unexpected<Error>(Error{std::move(message), kind});
}
inline std::unexpected<Error> fail(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace tellune
