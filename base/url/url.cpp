#include "base/url/url.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "base/text.hpp"
#include "base/url/ascii.hpp"
#include "base/url/host.hpp"
#include "base/url/percent_encode.hpp"

namespace tellune::url {
namespace {

struct SpecialScheme {
  std::string_view name;
  std::optional<std::uint16_t> default_port;
};
constexpr std::array<SpecialScheme, 6> kSpecialSchemes{{
    {"http", 80},
    {"https", 443},
    {"ws", 80},
    {"wss", 443},
    {"ftp", 21},
    {"file", std::nullopt},
}};

const SpecialScheme* find_special(std::string_view scheme) {
  for (const SpecialScheme& special : kSpecialSchemes) {
    if (special.name == scheme)
      return &special;
  }
  return nullptr;
}

constexpr int kEof = -1;

bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
using detail::is_digit;
using detail::to_lower;

bool is_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && (s[1] == ':' || s[1] == '|');
}
bool is_normalized_windows_drive_letter(std::string_view s) {
  return s.size() == 2 && is_alpha(s[0]) && s[1] == ':';
}
bool starts_with_windows_drive_letter(std::string_view s) {
  if (s.size() < 2 || !is_windows_drive_letter(s.substr(0, 2)))
    return false;
  if (s.size() == 2)
    return true;
  const char third = s[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return to_lower(x) == to_lower(y);
         });
}
// Only segments of one to six bytes starting with '.' or '%' can be dots; most are not.
bool may_be_dots(std::string_view s) {
  return !s.empty() && s.size() <= 6 && (s[0] == '.' || s[0] == '%');
}
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}
bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

// A set of bytes, tested with one look-up: the parser scans every input byte against one.
class ByteSet {
 public:
  consteval explicit ByteSet(std::string_view members) {
    for (char c : members)
      bits_[static_cast<unsigned char>(c)] = true;
  }
  consteval static ByteSet tabs_newlines_and_non_ascii() {
    ByteSet set("\t\n\r");
    for (int b = 0x80; b < 0x100; ++b)
      set.bits_[b] = true;
    return set;
  }
  bool contains(char c) const { return bits_[static_cast<unsigned char>(c)]; }

 private:
  std::array<bool, 256> bits_{};
};

constexpr ByteSet kNothing("");
constexpr ByteSet kFragmentStart("#");
constexpr ByteSet kQueryOrFragmentStart("?#");
constexpr ByteSet kSlash("/");
constexpr ByteSet kSlashes("/\\");
// Where an authority or a path segment ends.
constexpr ByteSet kPathEnds("/?#");
constexpr ByteSet kSpecialPathEnds("/\\?#");
constexpr ByteSet kToClean = ByteSet::tabs_newlines_and_non_ascii();

// Whether any byte is a control character or outside ASCII, eight bytes at a time: the
// exact test only runs on inputs that have one.
bool has_control_or_non_ascii(std::string_view input) {
  constexpr std::uint64_t kHighBits = 0x8080808080808080;
  constexpr std::uint64_t kSpaces = 0x2020202020202020;
  std::size_t i = 0;
  std::uint64_t found = 0;
  for (; i + 8 <= input.size(); i += 8) {
    std::uint64_t word;
    std::memcpy(&word, input.data() + i, sizeof word);
    // A byte's high bit survives the subtraction only when the byte was below 0x20, or
    // already had it set.
    found |= (word | (word - kSpaces)) & kHighBits;
  }
  for (; i < input.size(); ++i)
    found |=
        static_cast<unsigned char>(input[i]) < 0x20 || static_cast<unsigned char>(input[i]) >= 0x80;
  return found != 0;
}

// The input as the parser reads it: without leading and trailing C0 controls and spaces (when
// `trim`), without tabs and newlines, and with invalid UTF-8 replaced by U+FFFD. Only copies
// when something has to change, which addresses as people type them rarely need.
std::string_view clean_input(std::string_view input, bool trim, std::string& storage) {
  if (trim) {
    while (!input.empty() && static_cast<unsigned char>(input.front()) <= 0x20)
      input.remove_prefix(1);
    while (!input.empty() && static_cast<unsigned char>(input.back()) <= 0x20)
      input.remove_suffix(1);
  }
  if (!has_control_or_non_ascii(input) ||
      std::none_of(input.begin(), input.end(), [](char c) { return kToClean.contains(c); }))
    return input;
  storage = decode_utf8_lossy(input);
  std::erase_if(storage, is_tab_or_newline);
  return storage;
}

// Where the port starts in an authority's host and port: at the first ':' outside brackets.
std::size_t port_colon(std::string_view host_and_port) {
  // Only brackets can hide a colon, and most hosts have neither.
  const std::size_t colon = host_and_port.find(':');
  if (colon == std::string_view::npos || host_and_port.find('[') > colon)
    return colon;
  bool inside_brackets = false;
  for (std::size_t i = 0; i < host_and_port.size(); ++i) {
    const char c = host_and_port[i];
    if (c == ':' && !inside_brackets)
      return i;
    if (c == '[')
      inside_brackets = true;
    else if (c == ']')
      inside_brackets = false;
  }
  return std::string_view::npos;
}

std::string_view first_segment(std::string_view path) {
  if (path.empty())
    return {};
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? end : end - 1);
}

}  // namespace

enum class State {
  kSchemeStart,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// The URL state machine. With `state_override` it parses one component of an existing URL,
// as the setters do.
class Parser {
 public:
  Parser(Url& url, const Url* base, std::string_view input, bool trim, bool state_override)
      : url_(url),
        base_(base),
        input_(clean_input(input, trim, storage_)),
        state_override_(state_override),
        special_(find_special(url.scheme_)) {}

  Parser(const Parser&) = delete;
  Parser& operator=(const Parser&) = delete;

  Result<void> run(State state) {
    state_ = state;
    for (p_ = 0;; ++p_) {
      if (!step(current()))
        return fail(std::move(error_));
      if (p_ >= static_cast<std::ptrdiff_t>(input_.size()))
        return {};
    }
  }

 private:
  bool refuse(std::string message) {
    error_ = std::move(message);
    return false;
  }

  // The character at the pointer, or kEof past the end.
  int current() const {
    return p_ < static_cast<std::ptrdiff_t>(input_.size()) ? static_cast<unsigned char>(input_[p_])
                                                           : kEof;
  }
  bool remaining_starts_with(char c) const {
    return p_ + 1 < static_cast<std::ptrdiff_t>(input_.size()) && input_[p_ + 1] == c;
  }
  std::string_view rest() const { return input_.substr(static_cast<std::size_t>(p_)); }
  // The characters from the pointer up to the first of `ends` (or the end), leaving the
  // pointer on the last of them.
  std::string_view take_run(const ByteSet& ends) {
    const auto start = static_cast<std::size_t>(p_);
    std::size_t end = start;
    while (end < input_.size() && !ends.contains(input_[end]))
      ++end;
    p_ = static_cast<std::ptrdiff_t>(end) - 1;
    return input_.substr(start, end - start);
  }
  bool is_slash(int c) const { return c == '/' || (special_ && c == '\\'); }
  bool is_file() const { return special_ && special_->name == "file"; }

  // Sets the scheme, lower-cased.
  void set_scheme(std::string_view scheme) {
    url_.scheme_.resize(scheme.size());
    std::transform(scheme.begin(), scheme.end(), url_.scheme_.begin(), to_lower);
    special_ = find_special(url_.scheme_);
  }
  void start_query() {
    url_.query_.emplace();
    state_ = State::kQuery;
  }
  void start_fragment() {
    url_.fragment_.emplace();
    state_ = State::kFragment;
  }
  void copy_authority_from_base() {
    url_.username_ = base_->username_;
    url_.password_ = base_->password_;
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.port_ = base_->port_;
  }
  void shorten_path() {
    std::string& path = url_.path_;
    if (is_file() && path.size() == 3 && is_normalized_windows_drive_letter(first_segment(path)))
      return;
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos)
      path.erase(slash);
  }
  bool set_host(std::string_view text) {
    Result<ParsedHost> host = parse_host(text, special_ == nullptr);
    if (!host)
      return refuse(std::move(host.error().message));
    url_.host_kind_ = host->kind;
    url_.host_ = std::move(host->text);
    return true;
  }

  bool step(int c);
  void scheme_start(int c);
  bool no_scheme(int c);
  void relative(int c);
  void relative_slash(int c);
  bool authority();
  bool set_port(std::string_view digits);
  void file(int c);
  void file_slash(int c);
  bool file_host(int c);
  void path_start(int c);
  void path(int c);
  void opaque_path(int c);
  void append_opaque_path_run(std::string_view run);

  Url& url_;
  const Url* base_;
  std::string storage_;
  std::string_view input_;
  bool state_override_;
  // The scheme's entry when it is special.
  const SpecialScheme* special_;
  State state_ = State::kSchemeStart;
  std::ptrdiff_t p_ = 0;
  std::string buffer_;
  // In the path state: where the segment being read starts in the path, when one is open.
  std::optional<std::size_t> segment_start_;
  std::string error_;
};

bool Parser::step(int c) {
  switch (state_) {
    case State::kSchemeStart:
      scheme_start(c);
      return true;
    case State::kNoScheme:
      return no_scheme(c);
    case State::kSpecialRelativeOrAuthority:
      if (c == '/' && remaining_starts_with('/')) {
        state_ = State::kSpecialAuthorityIgnoreSlashes;
        ++p_;
      } else {
        state_ = State::kRelative;
        --p_;
      }
      return true;
    case State::kPathOrAuthority:
      if (c == '/') {
        state_ = State::kAuthority;
      } else {
        state_ = State::kPath;
        --p_;
      }
      return true;
    case State::kRelative:
      relative(c);
      return true;
    case State::kRelativeSlash:
      relative_slash(c);
      return true;
    case State::kSpecialAuthoritySlashes:
      state_ = State::kSpecialAuthorityIgnoreSlashes;
      if (c == '/' && remaining_starts_with('/'))
        ++p_;
      else
        --p_;
      return true;
    case State::kSpecialAuthorityIgnoreSlashes:
      if (c != '/' && c != '\\') {
        state_ = State::kAuthority;
        --p_;
      }
      return true;
    case State::kAuthority:
      return authority();
    case State::kFile:
      file(c);
      return true;
    case State::kFileSlash:
      file_slash(c);
      return true;
    case State::kFileHost:
      return file_host(c);
    case State::kPathStart:
      path_start(c);
      return true;
    case State::kPath:
      path(c);
      return true;
    case State::kOpaquePath:
      opaque_path(c);
      return true;
    case State::kQuery:
      if (c == '#' && !state_override_)
        start_fragment();
      else if (c != kEof)
        percent_encode(*url_.query_, take_run(state_override_ ? kNothing : kFragmentStart),
                       special_ ? EncodeSet::kSpecialQuery : EncodeSet::kQuery);
      return true;
    case State::kFragment:
      if (c != kEof)
        percent_encode(*url_.fragment_, take_run(kNothing), EncodeSet::kFragment);
      return true;
  }
  return true;
}

void Parser::scheme_start(int c) {
  const auto is_scheme_char = [](char ch) {
    return is_alpha(ch) || is_digit(ch) || ch == '+' || ch == '-' || ch == '.';
  };
  std::size_t end = 0;
  if (is_alpha(c)) {
    while (end < input_.size() && is_scheme_char(input_[end]))
      ++end;
  }
  if (end == 0 || end == input_.size() || input_[end] != ':') {
    // No scheme: read the whole input as a reference.
    state_ = State::kNoScheme;
    p_ = -1;
    return;
  }
  set_scheme(input_.substr(0, end));
  p_ = static_cast<std::ptrdiff_t>(end);
  if (is_file()) {
    state_ = State::kFile;
  } else if (special_ && base_ && base_->scheme_ == url_.scheme_) {
    state_ = State::kSpecialRelativeOrAuthority;
  } else if (special_) {
    state_ = State::kSpecialAuthoritySlashes;
  } else if (remaining_starts_with('/')) {
    state_ = State::kPathOrAuthority;
    ++p_;
  } else {
    url_.opaque_path_ = true;
    state_ = State::kOpaquePath;
  }
}

bool Parser::no_scheme(int c) {
  if (!base_)
    return refuse("Invalid URL: relative URL without a base");
  if (base_->opaque_path_) {
    if (c != '#')
      return refuse("Invalid URL: relative URL against a base that cannot have one");
    set_scheme(base_->scheme_);
    url_.path_ = base_->path_;
    url_.opaque_path_ = true;
    url_.query_ = base_->query_;
    start_fragment();
  } else if (base_->scheme_ != "file") {
    state_ = State::kRelative;
    --p_;
  } else {
    state_ = State::kFile;
    --p_;
  }
  return true;
}

void Parser::relative(int c) {
  set_scheme(base_->scheme_);
  if (is_slash(c)) {
    state_ = State::kRelativeSlash;
    return;
  }
  copy_authority_from_base();
  url_.path_ = base_->path_;
  url_.query_ = base_->query_;
  if (c == '?') {
    start_query();
  } else if (c == '#') {
    start_fragment();
  } else if (c != kEof) {
    url_.query_.reset();
    shorten_path();
    state_ = State::kPath;
    --p_;
  }
}

void Parser::relative_slash(int c) {
  if (special_ && (c == '/' || c == '\\')) {
    state_ = State::kSpecialAuthorityIgnoreSlashes;
  } else if (c == '/') {
    state_ = State::kAuthority;
  } else {
    copy_authority_from_base();
    state_ = State::kPath;
    --p_;
  }
}

bool Parser::authority() {
  // The authority runs to the first '/', '?' or '#' ('\\' too in special URLs); the
  // credentials end at its last '@', and every earlier '@' belongs to them.
  const std::string_view authority = take_run(special_ ? kSpecialPathEnds : kPathEnds);
  std::string_view host = authority;
  // Few authorities have credentials, and finding none is quicker forwards.
  const std::size_t at =
      authority.find('@') == std::string_view::npos ? std::string_view::npos : authority.rfind('@');
  if (at != std::string_view::npos) {
    if (at + 1 == authority.size())
      return refuse("Invalid URL: credentials without a host");
    const std::string_view credentials = authority.substr(0, at);
    const std::size_t colon = credentials.find(':');
    percent_encode(url_.username_, credentials.substr(0, colon), EncodeSet::kUserinfo);
    if (colon != std::string_view::npos)
      percent_encode(url_.password_, credentials.substr(colon + 1), EncodeSet::kUserinfo);
    host.remove_prefix(at + 1);
  }
  const std::size_t colon = port_colon(host);
  const bool port_follows = colon != std::string_view::npos;
  if (colon == 0 || (host.empty() && special_))
    return refuse("Invalid URL: missing host");
  if (!set_host(host.substr(0, colon)))
    return false;
  if (port_follows && !set_port(host.substr(colon + 1)))
    return false;
  state_ = State::kPathStart;
  return true;
}

bool Parser::set_port(std::string_view digits) {
  if (!std::all_of(digits.begin(), digits.end(), is_digit))
    return refuse("Invalid URL: the port is not a number");
  if (digits.empty())
    return true;
  std::uint32_t value = 0;
  for (char digit : digits) {
    value = value * 10 + (digit - '0');
    if (value > 65535)
      return refuse("Invalid URL: the port is out of range");
  }
  if (special_ && special_->default_port == value)
    url_.port_.reset();
  else
    url_.port_ = static_cast<std::uint16_t>(value);
  return true;
}

void Parser::file(int c) {
  set_scheme("file");
  url_.host_kind_ = HostKind::kEmpty;
  url_.host_.clear();
  if (c == '/' || c == '\\') {
    state_ = State::kFileSlash;
    return;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    url_.path_ = base_->path_;
    url_.query_ = base_->query_;
    if (c == '?') {
      start_query();
      return;
    }
    if (c == '#') {
      start_fragment();
      return;
    }
    if (c == kEof)
      return;
    url_.query_.reset();
    if (!starts_with_windows_drive_letter(rest()))
      shorten_path();
    else
      url_.path_.clear();
  }
  state_ = State::kPath;
  --p_;
}

void Parser::file_slash(int c) {
  if (c == '/' || c == '\\') {
    state_ = State::kFileHost;
    return;
  }
  if (base_ && base_->scheme_ == "file") {
    url_.host_kind_ = base_->host_kind_;
    url_.host_ = base_->host_;
    const std::string_view drive = first_segment(base_->path_);
    if (!starts_with_windows_drive_letter(rest()) && is_normalized_windows_drive_letter(drive)) {
      url_.path_ += '/';
      url_.path_ += drive;
    }
  }
  state_ = State::kPath;
  --p_;
}

bool Parser::file_host(int c) {
  if (c != kEof && c != '/' && c != '\\' && c != '?' && c != '#') {
    buffer_.push_back(static_cast<char>(c));
    return true;
  }
  --p_;
  if (!state_override_ && is_windows_drive_letter(buffer_)) {
    // "file://C:/x" names a drive, not a host: the letter starts the path.
    url_.path_ += '/';
    segment_start_ = url_.path_.size();
    url_.path_ += buffer_;
    state_ = State::kPath;
    return true;
  }
  state_ = State::kPathStart;
  if (buffer_.empty()) {
    url_.host_kind_ = HostKind::kEmpty;
    url_.host_.clear();
    return true;
  }
  if (!set_host(buffer_))
    return false;
  if (url_.host_ == "localhost") {
    url_.host_kind_ = HostKind::kEmpty;
    url_.host_.clear();
  }
  buffer_.clear();
  return true;
}

void Parser::path_start(int c) {
  if (special_) {
    state_ = State::kPath;
    if (c != '/' && c != '\\')
      --p_;
  } else if (!state_override_ && c == '?') {
    start_query();
  } else if (!state_override_ && c == '#') {
    start_fragment();
  } else if (c != kEof) {
    state_ = State::kPath;
    if (c != '/')
      --p_;
  } else if (state_override_ && url_.host_kind_ == HostKind::kNone) {
    url_.path_ += '/';
  }
}

void Parser::path(int c) {
  std::string& path = url_.path_;
  if (!segment_start_) {
    path += '/';
    segment_start_ = path.size();
  }
  if (!(c == kEof || is_slash(c) || (!state_override_ && (c == '?' || c == '#')))) {
    const ByteSet& ends = state_override_ ? (special_ ? kSlashes : kSlash)
                                          : (special_ ? kSpecialPathEnds : kPathEnds);
    // A path that outgrows its room gets room for all the input left at once, rather than
    // growing again with each segment.
    const std::size_t room = path.size() + rest().size();
    const std::string_view run = take_run(ends);
    if (path.size() + run.size() > path.capacity())
      path.reserve(room);
    percent_encode(path, run, EncodeSet::kPath);
    // The character after the run ends the segment: end it here rather than in another step.
    ++p_;
    c = current();
  }
  const bool slash = is_slash(c);
  const std::size_t start = *segment_start_;
  segment_start_.reset();
  const std::string_view segment = std::string_view(path).substr(start);
  if (may_be_dots(segment) && (is_double_dot(segment) || is_single_dot(segment))) {
    const bool up = is_double_dot(segment);
    path.resize(start - 1);
    if (up)
      shorten_path();
    if (!slash)
      path += '/';
  } else if (is_file() && start == 1 && is_windows_drive_letter(segment)) {
    path[start + 1] = ':';
  }
  if (c == '?')
    start_query();
  else if (c == '#')
    start_fragment();
}

void Parser::opaque_path(int c) {
  if (c == '?')
    start_query();
  else if (c == '#')
    start_fragment();
  else if (c != kEof)
    append_opaque_path_run(take_run(kQueryOrFragmentStart));
}

void Parser::append_opaque_path_run(std::string_view run) {
  // A space just before the query or fragment is escaped, so that the path still ends in it
  // once the query or fragment is gone and the URL serialises to the same text again.
  // The run leaves the pointer on its last character; a '?' or '#' follows unless it is the end.
  const bool before_query_or_fragment = static_cast<std::size_t>(p_) + 1 < input_.size();
  if (before_query_or_fragment && run.ends_with(' ')) {
    percent_encode(url_.path_, run.substr(0, run.size() - 1), EncodeSet::kC0Control);
    url_.path_ += "%20";
  } else {
    percent_encode(url_.path_, run, EncodeSet::kC0Control);
  }
}

Result<Url> Url::parse(std::string_view input, const Url* base) {
  // Parsed where it is returned: moving a finished Url into the result would copy every part.
  Result<Url> url(std::in_place, Blank{});
  if (Result<void> parsed = Parser(*url, base, input, true, false).run(State::kSchemeStart); parsed)
    url->serialize();
  else
    url = fail(std::move(parsed.error()));
  return url;
}

void Url::serialize() {
  href_.clear();
  href_.reserve(scheme_.size() + username_.size() + password_.size() + host_.size() + path_.size() +
                (query_ ? query_->size() : 0) + (fragment_ ? fragment_->size() : 0) + 16);
  href_ += scheme_;
  href_ += ':';
  if (host_kind_ != HostKind::kNone) {
    href_ += "//";
    if (!username_.empty() || !password_.empty()) {
      href_ += username_;
      if (!password_.empty()) {
        href_ += ':';
        href_ += password_;
      }
      href_ += '@';
    }
    href_ += host_;
    if (port_) {
      href_ += ':';
      href_ += std::to_string(*port_);
    }
  } else if (!opaque_path_ && path_.starts_with("//")) {
    // Without it, the empty first segment would read back as an authority.
    href_ += "/.";
  }
  href_ += path_;
  if (query_) {
    href_ += '?';
    href_ += *query_;
  }
  if (fragment_) {
    href_ += '#';
    href_ += *fragment_;
  }
}

std::string Url::protocol() const {
  return scheme_ + ':';
}

std::string Url::host() const {
  if (!port_)
    return host_;
  return host_ + ':' + std::to_string(*port_);
}

std::string Url::hostname() const {
  return host_;
}

std::string Url::port() const {
  return port_ ? std::to_string(*port_) : std::string();
}

std::string Url::pathname() const {
  return path_;
}

std::string Url::search() const {
  return query_ && !query_->empty() ? '?' + *query_ : std::string();
}

std::string Url::hash() const {
  return fragment_ && !fragment_->empty() ? '#' + *fragment_ : std::string();
}

bool Url::is_special() const {
  return find_special(scheme_) != nullptr;
}

Origin Url::origin() const {
  if (scheme_ == "blob") {
    Result<Url> inner = parse(path_);
    if (inner && (inner->scheme_ == "http" || inner->scheme_ == "https"))
      return inner->origin();
    return Origin();
  }
  if (scheme_ == "file" || !is_special())
    return Origin();
  return Origin(scheme_, host_, port_);
}

void Url::set_pathname(std::string_view value) {
  if (opaque_path_)
    return;
  path_.clear();
  (void)Parser(*this, nullptr, value, false, true).run(State::kPathStart);
  serialize();
}

void Url::set_search(std::string_view value) {
  if (value.empty()) {
    query_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else {
    if (value.front() == '?')
      value.remove_prefix(1);
    query_.emplace();
    (void)Parser(*this, nullptr, value, false, true).run(State::kQuery);
  }
  serialize();
}

void Url::set_hash(std::string_view value) {
  if (value.empty()) {
    fragment_.reset();
    strip_trailing_spaces_from_opaque_path();
  } else {
    if (value.front() == '#')
      value.remove_prefix(1);
    fragment_.emplace();
    (void)Parser(*this, nullptr, value, false, true).run(State::kFragment);
  }
  serialize();
}

void Url::strip_trailing_spaces_from_opaque_path() {
  // An opaque path's trailing spaces were only kept because something followed them.
  if (!opaque_path_ || query_ || fragment_)
    return;
  while (!path_.empty() && path_.back() == ' ')
    path_.pop_back();
}

Origin::Origin(std::string scheme, std::string host, std::optional<std::uint16_t> port)
    : opaque_(false), scheme_(std::move(scheme)), host_(std::move(host)), port_(port) {}

std::string Origin::serialize() const {
  if (opaque_)
    return "null";
  std::string out = scheme_ + "://" + host_;
  if (port_) {
    out += ':';
    out += std::to_string(*port_);
  }
  return out;
}

bool operator==(const Origin& a, const Origin& b) {
  return !a.opaque_ && !b.opaque_ && a.scheme_ == b.scheme_ && a.host_ == b.host_ &&
         a.port_ == b.port_;
}

}  // namespace tellune::url
