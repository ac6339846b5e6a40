// The benchmark's directory of SQLite files, compiled once for every durable store type.
#include "durable_store.hpp"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

namespace service::bench {

BenchFiles& BenchFiles::instance() {
  static BenchFiles files;
  return files;
}

BenchFiles::BenchFiles() {
  const char* dir = std::getenv("BENCH_DIR");  // NOLINT(concurrency-mt-unsafe): one thread
  directory_ =
      (dir != nullptr ? std::filesystem::path(dir) : std::filesystem::temp_directory_path()) /
      ("repository-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(directory_);
}

BenchFiles::~BenchFiles() {
  std::error_code ignored;
  std::filesystem::remove_all(directory_, ignored);
}

std::filesystem::path BenchFiles::fresh(std::string_view what) {
  return directory_ / (std::string(what) + "-" + std::to_string(++made_) + ".db");
}

std::filesystem::path BenchFiles::copy_of(const Workload* workload) {
  const std::size_t items = workload == nullptr ? 0 : workload->items;
  std::filesystem::path& original = originals_[items];
  if (original.empty()) {
    original = fresh("original");
    {
      db::SqliteRepository store(original, {.synchronous = db::Synchronous::kNormal});
      if (workload != nullptr) {
        workload->fill_by_upserts(store);
      }
    }  // the last connection to close checkpoints the log into the file and removes it
  }
  std::filesystem::path copy = fresh("store");
  std::filesystem::copy_file(original, copy);
  return copy;
}

}  // namespace service::bench
