#include "src/device/oversized_call.hpp"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <limits>
#include <string>

#include "base/json/text_reader.hpp"

namespace tellune::device {
namespace {

namespace json = boost::json;
using json::error_code;
using json::string_view;

// Reads the top-level `type` and `id` of a frame as its text streams past; every other member
// and everything nested is skipped unread. The frame reader's rules that decide whether an id
// may be answered hold here too: both must be strings, and neither may be given twice.
class MemberScan {
 public:
  static constexpr std::size_t max_object_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_array_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_key_size = std::numeric_limits<std::size_t>::max();
  static constexpr std::size_t max_string_size = std::numeric_limits<std::size_t>::max();

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    value_begins();
    ++depth_;
    return true;
  }
  bool on_object_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_array_begin(error_code&) {
    // The array form of a record: the server sends objects only.
    if (depth_ == 0)
      broken_ = true;
    value_begins();
    ++depth_;
    return true;
  }
  bool on_array_end(std::size_t, error_code&) {
    --depth_;
    return true;
  }
  bool on_key_part(string_view part, std::size_t, error_code&) {
    if (depth_ == 1)
      key_part(part);
    return true;
  }
  bool on_key(string_view part, std::size_t, error_code&) {
    if (depth_ == 1) {
      key_part(part);
      wanted_ = long_key_ ? nullptr : key_ == "id" ? &id_ : key_ == "type" ? &type_ : nullptr;
      key_.clear();
      long_key_ = false;
    }
    return true;
  }
  bool on_string_part(string_view part, std::size_t, error_code&) {
    string_part(part);
    return true;
  }
  bool on_string(string_view part, std::size_t, error_code&) {
    string_part(part);
    if (depth_ == 1 && wanted_ != nullptr) {
      if (*wanted_ || long_text_)
        broken_ = true;
      else
        *wanted_ = std::move(text_);
      text_.clear();
      long_text_ = false;
      wanted_ = nullptr;
    }
    return true;
  }
  bool on_number_part(string_view, error_code&) { return true; }
  bool on_int64(std::int64_t, string_view, error_code&) { return scalar(); }
  bool on_uint64(std::uint64_t, string_view, error_code&) { return scalar(); }
  bool on_double(double, string_view, error_code&) { return scalar(); }
  bool on_bool(bool, error_code&) { return scalar(); }
  bool on_null(error_code&) { return scalar(); }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  // The id of a call frame; none for anything else.
  std::optional<std::string> call_id() const {
    if (broken_ || type_ != "call")
      return std::nullopt;
    return id_;
  }

 private:
  // A value that is no string where `id` or `type` was named makes the frame unreadable.
  void value_begins() {
    if (depth_ == 1 && wanted_ != nullptr)
      broken_ = true;
    wanted_ = nullptr;
  }
  bool scalar() {
    value_begins();
    return true;
  }
  void key_part(string_view part) {
    if (key_.size() + part.size() > 4)
      long_key_ = true;
    else
      key_.append(part.data(), part.size());
  }
  void string_part(string_view part) {
    if (depth_ != 1 || wanted_ == nullptr)
      return;
    if (text_.size() + part.size() > kLongestCallId)
      long_text_ = true;
    else
      text_.append(part.data(), part.size());
  }

  int depth_ = 0;
  std::string key_;
  bool long_key_ = false;
  // Where the string value now read goes: `id_` or `type_`, or nowhere.
  std::optional<std::string>* wanted_ = nullptr;
  std::string text_;
  bool long_text_ = false;
  std::optional<std::string> id_;
  std::optional<std::string> type_;
  bool broken_ = false;
};

// Nesting as deep as the frame reader's own limit, and no deeper: a call whose arguments it
// reads is scanned whole too.
json::parse_options scan_options() {
  json::parse_options options;
  options.max_depth = tellune::json::TextReader::kMaxDepth;
  return options;
}

}  // namespace

struct OversizedCall::Scan {
  json::basic_parser<MemberScan> parser{scan_options()};
  bool failed = false;
  bool ended = false;
};

OversizedCall::OversizedCall() : scan_(std::make_unique<Scan>()) {}
OversizedCall::~OversizedCall() = default;

void OversizedCall::take(std::string_view piece, bool last) {
  if (scan_->failed)
    return;
  error_code error;
  const std::size_t used = scan_->parser.write_some(!last, piece.data(), piece.size(), error);
  // Anything after the frame's object makes it unreadable, as it does for the frame reader.
  if (error || used != piece.size())
    scan_->failed = true;
  scan_->ended = last && scan_->parser.done();
}

std::optional<std::string> OversizedCall::call_id() const {
  if (scan_->failed || !scan_->ended)
    return std::nullopt;
  return scan_->parser.handler().call_id();
}

std::optional<ResultFrame> OversizedCall::refusal() const {
  std::optional<std::string> id = call_id();
  if (!id)
    return std::nullopt;
  return build_result_frame(std::move(*id), fail(ErrorKind::kTooLarge, std::string(kCallTooLarge)));
}

std::optional<std::string> call_frame_id(std::string_view text) {
  OversizedCall scan;
  scan.take(text, true);
  return scan.call_id();
}

}  // namespace tellune::device
