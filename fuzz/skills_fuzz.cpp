// Reads arbitrary bytes as a skill's manifest: its front matter, and the file read through the
// capped reader with several caps. What the reader gives is UTF-8, and a file longer than the
// cap ends in the cut marker.

#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/text.hpp"
#include "platform/unique_fd.hpp"
#include "src/local_work/local_skills.hpp"

namespace {

namespace local_work = tellune::local_work;

tellune::platform::UniqueFd file_holding(std::string_view bytes) {
  tellune::platform::UniqueFd file(::memfd_create("manifest", MFD_CLOEXEC));
  if (file.get() < 0 ||
      ::write(file.get(), bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::lseek(file.get(), 0, SEEK_SET) != 0) {
    std::perror("memfd");
    std::abort();
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& [key, value] : local_work::parse_front_matter(input))
    if (key.find('\n') != std::string::npos || value.find('\n') != std::string::npos)
      std::abort();
  for (const std::size_t limit : {std::size_t{0}, std::size_t{7}, size / 2, size}) {
    const local_work::FsOutcome<std::string> text =
        local_work::read_capped_text(file_holding(input), limit);
    if (!text)
      continue;
    if (!tellune::is_valid_utf8(*text) ||
        (size > limit && !text->ends_with(local_work::kCutMarker))) {
      std::fprintf(stderr, "the capped text of %zu bytes at %zu is wrong\n", size, limit);
      std::abort();
    }
  }
  return 0;
}
