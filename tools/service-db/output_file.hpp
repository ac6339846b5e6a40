// Where the tool writes: standard output, or a file that appears only whole. A new file is made
// beside the target, written, synced and renamed over it once everything is in; on any failure
// the target is exactly as before and the new file is gone.
#pragma once

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace service::tool {

class Output {
 public:
  // `path` empty: standard output. Otherwise throws Refused, having created nothing, when `path`
  // is one of `guarded` (the same file by device and inode, or the same name once resolved), or
  // exists and is not a regular file, or its folder refuses a new file. The new file is created
  // exclusively, mode 0600, in `path`'s folder.
  Output(const std::string& path, std::span<const std::filesystem::path> guarded);
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  // Without commit(): the new file is removed and `path` left as it was.
  ~Output();

  // Writes every byte of `text`. Throws Refused on any failure (a short write included).
  void write(std::string_view text);
  // Syncs the new file, renames it over `path` and syncs the folder; for standard output, checks
  // that every byte went. Throws Refused, `path` left as it was, on any failure.
  void commit();

  // "standard output" or the path.
  std::string name() const;
  // What a failure leaves: "PATH is as it was", or "the output is incomplete".
  std::string unchanged() const;

 private:
  [[noreturn]] void fail(std::string_view doing) const;
  std::string path_;
  std::string temporary_;
  int fd_ = -1;
};

// The files of a SQLite store `file`: itself and its -wal, -shm and -journal companions.
std::vector<std::filesystem::path> sqlite_files(const std::filesystem::path& file);

// Syncs the folder `folder`, so that a rename or removal in it survives a crash. Throws Refused.
void sync_folder(const std::filesystem::path& folder);

}  // namespace service::tool
