// A SQLite VFS for tests that wraps the default one: it can make the Nth read, write or sync
// fail, and it can simulate a power cut. It remembers what each file held at its last sync (or
// when it was opened); a power cut makes every later I/O fail, and restore_synced() then cuts
// every file back to what it last synced, as a disk would hold it after the machine lost power.
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <map>
#include <string>

namespace service::db::testing {

enum class Fault {
  kRead,       // SQLITE_IOERR_READ
  kWrite,      // SQLITE_IOERR_WRITE
  kFullWrite,  // SQLITE_FULL: the disk is full
  kSync,       // SQLITE_IOERR_FSYNC
};

class FaultVfs {
 public:
  static constexpr const char* kName = "fault-injection";

  // The one instance, registered (not as the default) on first use.
  static FaultVfs& instance();

  // Makes the `n`th (from 1) I/O call of the kind `fault` fail, once.
  void fail(Fault fault, std::int64_t n);
  // Cancels a failure not yet made; true when one was made since the last fail().
  bool clear();

  // After `n` more reads, writes and syncs, every one fails, until restore_synced().
  void cut_power_after(std::int64_t n) { power_left_ = n; }
  // Cuts every file opened through this VFS back to what it held at its last sync, removes the
  // shared-memory index (which no power cut leaves valid), and lets I/O work again. REQUIRES:
  // every connection through this VFS is closed.
  void restore_synced();

  // Called by the wrapped files.
  int injected(Fault fault);
  void remember_synced(const std::string& path, std::string content) {
    synced_[path] = std::move(content);
  }
  bool knows(const std::string& path) const { return synced_.contains(path); }
  sqlite3_vfs* real() const { return real_; }

 private:
  FaultVfs();

  sqlite3_vfs vfs_{};
  sqlite3_vfs* real_ = nullptr;
  Fault armed_fault_ = Fault::kRead;
  std::int64_t countdown_ = 0;  // 0: nothing armed
  bool fired_ = false;
  std::int64_t power_left_ = -1;  // -1: no power cut coming
  std::map<std::string, std::string> synced_;
};

}  // namespace service::db::testing
