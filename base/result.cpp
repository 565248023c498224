#include "base/result.hpp"

namespace tellune {

std::string_view error_kind_name(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::kDenied:
      return "denied";
    case ErrorKind::kNotFound:
      return "not_found";
    case ErrorKind::kIo:
      return "io";
    case ErrorKind::kTooLarge:
      return "too_large";
    case ErrorKind::kTimeout:
      return "timeout";
    case ErrorKind::kIsDir:
      return "is_dir";
    case ErrorKind::kReadOnly:
      return "read_only";
  }
  return "io";
}

}  // namespace tellune
