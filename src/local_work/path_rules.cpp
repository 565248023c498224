#include "src/local_work/path_rules.hpp"

#include <algorithm>
#include <cctype>

namespace tellune::local_work {
namespace {

using Prefix = PathParts::Prefix;

bool is_separator(char c, PathStyle style, bool verbatim) {
  if (style == PathStyle::kPosix)
    return c == '/';
  return c == '\\' || (!verbatim && c == '/');
}

bool is_verbatim(Prefix kind) {
  return kind == Prefix::kVerbatim || kind == Prefix::kVerbatimDisk || kind == Prefix::kVerbatimUnc;
}

bool is_drive(std::string_view text) {
  return text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':';
}

// The length of the text up to the next separator.
std::size_t name_length(std::string_view text, bool verbatim) {
  std::size_t n = 0;
  while (n < text.size() && !is_separator(text[n], PathStyle::kWindows, verbatim))
    ++n;
  return n;
}

// `count` separator-delimited names at the front of `text` ("server\share"), with the
// separators between them, and no further separator.
std::size_t names_length(std::string_view text, int count, bool verbatim) {
  std::size_t at = 0;
  for (int i = 0; i < count; ++i) {
    if (i > 0) {
      if (at >= text.size())
        break;
      ++at;  // the separator between the names
    }
    at += name_length(text.substr(at), verbatim);
  }
  return at;
}

// The Windows prefix at the front of `path` and its length.
std::pair<Prefix, std::size_t> windows_prefix(std::string_view path) {
  if (path.starts_with(R"(\\?\)")) {
    const std::string_view rest = path.substr(4);
    if (rest.starts_with(R"(UNC\)"))
      return {Prefix::kVerbatimUnc, 8 + names_length(rest.substr(4), 2, true)};
    if (is_drive(rest) && (rest.size() == 2 || rest[2] == '\\'))
      return {Prefix::kVerbatimDisk, 6};
    return {Prefix::kVerbatim, 4 + name_length(rest, true)};
  }
  if (path.starts_with(R"(\\.\)"))
    return {Prefix::kDevice, 4 + name_length(path.substr(4), false)};
  if (path.starts_with(R"(\\)"))
    return {Prefix::kUnc, 2 + names_length(path.substr(2), 2, false)};
  if (is_drive(path))
    return {Prefix::kDisk, 2};
  return {Prefix::kNone, 0};
}

std::string_view separator_of(PathStyle style) {
  return style == PathStyle::kPosix ? "/" : "\\";
}

bool same_prefix(const PathParts& a, const PathParts& b) {
  if (a.prefix_kind != b.prefix_kind)
    return false;
  if (a.prefix_kind == Prefix::kDisk || a.prefix_kind == Prefix::kVerbatimDisk) {
    return std::ranges::equal(a.prefix, b.prefix, [](char x, char y) {
      return std::toupper(static_cast<unsigned char>(x)) ==
             std::toupper(static_cast<unsigned char>(y));
    });
  }
  return a.prefix == b.prefix;
}

std::vector<std::string_view> names_without_dots(const PathParts& path) {
  std::vector<std::string_view> names;
  for (const std::string& component : path.components) {
    if (component != ".")
      names.push_back(component);
  }
  return names;
}

std::string joined(const std::vector<std::string>& components, PathStyle style) {
  std::string text;
  for (const std::string& component : components) {
    if (!text.empty())
      text += separator_of(style);
    text += component;
  }
  return text;
}

}  // namespace

PathParts split_path(std::string_view path, PathStyle style) {
  PathParts parts;
  std::size_t at = 0;
  if (style == PathStyle::kWindows) {
    const auto [kind, length] = windows_prefix(path);
    parts.prefix_kind = kind;
    parts.prefix = std::string(path.substr(0, length));
    at = length;
  }
  const bool verbatim = is_verbatim(parts.prefix_kind);
  if (at < path.size() && is_separator(path[at], style, verbatim))
    parts.has_root = true;
  // A share, verbatim or device prefix always stands for a rooted path.
  if (parts.prefix_kind != Prefix::kNone && parts.prefix_kind != Prefix::kDisk)
    parts.has_root = true;
  while (at < path.size()) {
    std::size_t end = at;
    while (end < path.size() && !is_separator(path[end], style, verbatim))
      ++end;
    if (end > at)
      parts.components.emplace_back(path.substr(at, end - at));
    at = end + 1;
  }
  return parts;
}

bool is_absolute(const PathParts& path, PathStyle style) {
  if (style == PathStyle::kPosix)
    return path.has_root;
  return path.prefix_kind != Prefix::kNone && path.has_root;
}

bool starts_with(const PathParts& path, const PathParts& base) {
  if (!same_prefix(path, base) || path.has_root != base.has_root)
    return false;
  const std::vector<std::string_view> names = names_without_dots(path);
  const std::vector<std::string_view> base_names = names_without_dots(base);
  return names.size() >= base_names.size() &&
         std::equal(base_names.begin(), base_names.end(), names.begin());
}

std::string path_text(const PathParts& path, PathStyle style) {
  std::string text = path.prefix;
  if (path.has_root)
    text += separator_of(style);
  return text + joined(path.components, style);
}

std::optional<std::string> relative_in_root(std::string_view root, std::string_view path,
                                            PathStyle style) {
  const PathParts parts = split_path(path, style);
  std::vector<std::string> rest;
  if (is_absolute(parts, style)) {
    const PathParts root_parts = split_path(root, style);
    if (!starts_with(parts, root_parts))
      return std::nullopt;
    const std::vector<std::string_view> names = names_without_dots(parts);
    rest.assign(names.begin() + static_cast<std::ptrdiff_t>(names_without_dots(root_parts).size()),
                names.end());
  } else if (parts.prefix_kind != Prefix::kNone || parts.has_root) {
    return std::nullopt;
  } else {
    rest = parts.components;
  }
  std::vector<std::string> relative;
  for (std::string& component : rest) {
    if (component == ".")
      continue;
    if (component == "..") {
      if (relative.empty())
        return std::nullopt;
      relative.pop_back();
      continue;
    }
    relative.push_back(std::move(component));
  }
  if (relative.empty())
    return ".";
  return joined(relative, style);
}

PathParts normalize_lexically(std::string_view root, std::string_view path, PathStyle style) {
  PathParts target = split_path(path, style);
  if (!is_absolute(target, style) && target.prefix_kind == Prefix::kNone) {
    PathParts joined_target = split_path(root, style);
    if (target.has_root)
      joined_target.components.clear();
    for (std::string& component : target.components)
      joined_target.components.push_back(std::move(component));
    target = std::move(joined_target);
  }
  std::vector<std::string> kept;
  for (std::string& component : target.components) {
    if (component == ".")
      continue;
    if (component == "..") {
      if (!kept.empty())
        kept.pop_back();
      continue;
    }
    kept.push_back(std::move(component));
  }
  target.components = std::move(kept);
  return target;
}

std::string volume_root(const PathParts& path, PathStyle style) {
  return path_text(PathParts{path.prefix_kind, path.prefix, path.has_root, {}}, style);
}

std::string last_name(std::string_view path, PathStyle style) {
  const PathParts parts = split_path(path, style);
  for (auto it = parts.components.rbegin(); it != parts.components.rend(); ++it) {
    if (*it == ".")
      continue;
    return *it == ".." ? std::string() : *it;
  }
  return {};
}

}  // namespace tellune::local_work
