#pragma once

// The update feed: a JSON release document served over HTTP at the configured endpoints,
//   {"version": "0.3.0", "notes": "…", "pub_date": "…",
//    "platforms": {"linux-x86_64": {"url": "https://…", "signature": "…"}}}.
// Reading the feed and deciding whether it offers a newer release are pure; the download goes
// through a function the caller provides. Self-update stays off while no verification key is
// configured: then no request is ever made.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace tellune::framework {

inline constexpr std::string_view kUpdateTarget = "linux-x86_64";

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  // The key that release signatures are checked against; empty turns self-update off.
  std::string pubkey;
};

struct Release {
  std::string version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;

  friend bool operator==(const Release&, const Release&) = default;
};

// Reads a release document for `target`. Fails naming what is missing or of the wrong type.
Result<Release> parse_release(std::string_view document, std::string_view target = kUpdateTarget);

// Orders two versions of the form MAJOR.MINOR.PATCH with an optional "v" before and an optional
// "-pre-release" and "+build" after (build data is ignored, a pre-release sorts before its
// release). Gives <0, 0 or >0; fails on a text that is not such a version.
Result<int> compare_versions(std::string_view a, std::string_view b);

// Downloads the document at a URL and gives its body.
using FetchFeed = std::function<Result<std::string>(const std::string& url)>;

class Updater {
 public:
  explicit Updater(UpdaterConfig config);

  bool self_update_enabled() const;
  // Asks the endpoints in order and gives the release when it is newer than `current`, none
  // when it is not. The first endpoint that answers a valid document decides; when none does,
  // the last failure is given. Refuses at once, fetching nothing, while self-update is off.
  Result<std::optional<Release>> check(std::string_view current, const FetchFeed& fetch) const;

 private:
  UpdaterConfig config_;
};

}  // namespace tellune::framework
