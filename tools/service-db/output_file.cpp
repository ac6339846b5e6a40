// The tool's output files: made aside, renamed in whole.
#include "output_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <utility>
#include <vector>

#include "import_input.hpp"

namespace service::tool {
namespace {

// Follows symbolic links, so a link gives its target's status; any failure of stat, not only a
// missing file, gives nullopt.
std::optional<struct stat> status_of(const std::filesystem::path& path) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) {
    return std::nullopt;
  }
  return status;
}

// Makes names comparable even when the file does not exist yet: weakly_canonical resolves the part
// that exists and normalizes the rest. On an error it returns an empty path, and the plain
// absolute path stands in.
std::filesystem::path resolved(const std::filesystem::path& path) {
  std::error_code ignored;
  std::filesystem::path full = std::filesystem::weakly_canonical(path, ignored);
  return full.empty() ? std::filesystem::absolute(path, ignored) : full;
}

}  // namespace

std::vector<std::filesystem::path> sqlite_files(const std::filesystem::path& file) {
  std::vector<std::filesystem::path> files{file};
  for (const char* suffix : {"-wal", "-shm", "-journal"}) {
    files.emplace_back(file.string() + suffix);
  }
  return files;
}

// A rename survives a crash only once its folder is synced. A bare file name has an empty parent
// path, which means the current folder.
void sync_folder(const std::filesystem::path& folder) {
  const int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw Refused("cannot sync the folder " + folder.string() + ": " + std::strerror(errno));
  }
  const int synced = ::fsync(fd);
  // Kept before close, which may overwrite errno.
  const int error = errno;
  ::close(fd);
  if (synced != 0) {
    throw Refused("cannot sync the folder " + folder.string() + ": " + std::strerror(error));
  }
}

Output::Output(const std::string& path, std::span<const std::filesystem::path> guarded)
    : path_(path) {
  if (path.empty()) {
    fd_ = STDOUT_FILENO;
    return;
  }
  const std::optional<struct stat> target = status_of(path);
  const std::filesystem::path target_name = resolved(path);
  for (const std::filesystem::path& file : guarded) {
    const std::optional<struct stat> other = status_of(file);
    // Device and inode catch a hard or symbolic link to a guarded file; the resolved names catch
    // one that does not exist yet, such as a -wal file.
    const bool same_file = target.has_value() && other.has_value() &&
                           target->st_dev == other->st_dev && target->st_ino == other->st_ino;
    if (same_file || resolved(file) == target_name) {
      throw Refused("cannot write " + path + ": it is " + file.string() +
                    ", a file of the store read; nothing written");
    }
  }
  // The rename in commit would replace a device or pipe with a regular file.
  if (target.has_value() && !S_ISREG(target->st_mode)) {
    throw Refused("cannot write " + path +
                  ": it exists and is not a regular file; nothing written");
  }
  const std::filesystem::path where(path);
  const std::filesystem::path folder = where.parent_path();
  // Built in the target's own folder, so that the rename stays within one file system: out/a.jsonl
  // starts as out/.a.jsonl.XXXXXX.
  temporary_ = (folder / ("." + where.filename().string() + ".XXXXXX")).string();
  // mkstemp creates the file exclusively (O_EXCL) with mode 0600.
  fd_ = ::mkstemp(temporary_.data());
  if (fd_ < 0) {
    const int error = errno;
    temporary_.clear();
    throw Refused("cannot write " + path + ": cannot create a file in its folder: " +
                  std::strerror(error) + "; nothing written");
  }
}

Output::~Output() {
  // The name is still set only when commit has not renamed the file.
  if (!temporary_.empty()) {
    if (fd_ >= 0) {
      ::close(fd_);
    }
    ::unlink(temporary_.c_str());  // nothing to report: the failure that brought us here is
  }
}

std::string Output::name() const { return path_.empty() ? "standard output" : path_; }

std::string Output::unchanged() const {
  return path_.empty() ? std::string("the output is incomplete") : path_ + " is as it was";
}

// Reads errno first, so call it straight after the call that failed.
void Output::fail(std::string_view doing) const {
  const std::string reason = std::strerror(errno);
  throw Refused("cannot write " + name() + ": " + std::string(doing) + reason + "; " + unchanged());
}

void Output::write(std::string_view text) {
  while (!text.empty()) {
    const ssize_t wrote = ::write(fd_, text.data(), text.size());
    if (wrote < 0) {
      if (errno == EINTR) {
        continue;
      }
      fail("");
    }
    if (wrote == 0) {
      // A write of zero bytes sets no errno; this gives fail a reason and ends the loop.
      errno = ENOSPC;
      fail("");
    }
    text.remove_prefix(static_cast<std::size_t>(wrote));
  }
}

void Output::commit() {
  if (path_.empty()) {
    return;  // every write was checked; standard output is the caller's to close
  }
  // The contents must reach the disk before the name points to them.
  if (::fsync(fd_) != 0) {
    fail("syncing: ");
  }
  // Given up before closing, so that the destructor does not close it again if close fails.
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    fail("closing: ");
  }
  if (::rename(temporary_.c_str(), path_.c_str()) != 0) {
    fail("renaming the new file over it: ");
  }
  // The temporary name is gone, so the destructor has nothing to remove.
  temporary_.clear();
  sync_folder(std::filesystem::path(path_).parent_path());
}

}  // namespace service::tool
