#include "src/local_stack/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/text.hpp"
#include "base/uuid.hpp"
#include "platform/file_io.hpp"
#include "platform/unique_fd.hpp"

namespace tellune::local_stack {
namespace {

using platform::UniqueFd;

// 0 or the error number of the first failing write.
int write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t count = ::write(fd, bytes.data(), bytes.size());
    if (count < 0 && errno == EINTR)
      continue;
    if (count < 0)
      return errno;
    // A write that takes nothing would loop for ever.
    if (count == 0)
      return EIO;
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return 0;
}

}  // namespace

std::string system_message(int error) {
  return full_sentence(platform::system_message(error));
}

Result<void> replace_file_durably(const std::filesystem::path& file,
                                  const std::filesystem::path& temporary, std::string_view bytes,
                                  TemporaryFile mode) {
  const int create = mode == TemporaryFile::kNew ? O_EXCL : O_TRUNC;
  UniqueFd out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | create, 0600));
  if (!out)
    return fail(system_message(errno));
  int error = write_all(out.get(), bytes);
  if (error == 0 && ::fsync(out.get()) != 0)
    error = errno;
  if (error == 0 && ::close(out.release()) != 0)
    error = errno;
  if (error != 0) {
    out = UniqueFd();
    ::unlink(temporary.c_str());
    return fail(system_message(error));
  }
  if (::rename(temporary.c_str(), file.c_str()) != 0)
    return fail(system_message(errno));
  // The new contents are in place for every reader; flushing the folder only makes the rename
  // survive a power cut, so its failure changes nothing for the caller.
  const std::filesystem::path folder = file.has_parent_path() ? file.parent_path() : ".";
  if (UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)); dir)
    ::fsync(dir.get());
  return {};
}

Result<std::filesystem::path> pending_sibling(const std::filesystem::path& file,
                                              std::string_view prefix) {
  Result<Uuid> id = Uuid::new_v4();
  if (!id)
    return fail(id.error());
  return file.parent_path() / (std::string(prefix) + id->to_string() + ".pending");
}

Result<void> copy_file_durably(const std::filesystem::path& from, const std::filesystem::path& to) {
  Result<std::optional<std::string>> bytes = read_whole_file(from);
  if (!bytes)
    return fail(bytes.error());
  if (!*bytes)
    return fail(system_message(ENOENT));
  Result<std::filesystem::path> temporary = pending_sibling(to, to.filename().string() + "-");
  if (!temporary)
    return fail(temporary.error());
  return replace_file_durably(to, *temporary, **bytes, TemporaryFile::kNew);
}

Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& file) {
  UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in) {
    if (errno == ENOENT)
      return std::optional<std::string>();
    return fail(system_message(errno));
  }
  std::string bytes;
  char chunk[16 * 1024];
  ssize_t got;
  while ((got = ::read(in.get(), chunk, sizeof chunk)) != 0) {
    if (got < 0 && errno == EINTR)
      continue;
    if (got < 0)
      return fail(system_message(errno));
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
  return std::optional<std::string>(std::move(bytes));
}

Result<std::optional<std::string>> read_utf8_file(const std::filesystem::path& file) {
  Result<std::optional<std::string>> text = read_whole_file(file);
  if (text && *text && !is_valid_utf8(**text))
    return fail("The file is not valid UTF-8.");
  return text;
}

}  // namespace tellune::local_stack
