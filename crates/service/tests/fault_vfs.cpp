// The fault-injecting VFS: a file of it holds the real file after its own header and forwards
// every call, failing the ones it is told to.
#include "fault_vfs.hpp"

#include <cstddef>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <utility>

namespace service::db::testing {
namespace {

// Puts a thin layer between SQLite and the default VFS. SQLite reserves one block per open file: a
// FaultFile at its front, the real VFS's own file object right behind it. The functions in
// kMethods get from the SQLite pointer to the real file and pass the call on; reads, writes,
// truncations and syncs first ask FaultVfs::injected() whether to fail. Opening a named file and
// syncing it successfully store its content in the single FaultVfs instance, and restore_synced()
// later writes those copies back to disk.
struct FaultFile {
  sqlite3_file base;
  std::string* path;  // owned; null for files SQLite opens without a name
  sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

// The cast holds because `base` is the first member, so SQLite's file pointer is also the address
// of the FaultFile.
FaultFile* of(sqlite3_file* file) { return reinterpret_cast<FaultFile*>(file); }

// The whole content of a file, through the real VFS.
std::string content_of(sqlite3_file* real) {
  // Calls the real file's methods directly, so taking a copy neither advances a countdown nor
  // meets an injected fault.
  sqlite3_int64 size = 0;
  if (real->pMethods->xFileSize(real, &size) != SQLITE_OK) {
    throw std::runtime_error("cannot read a file's size");
  }
  std::string content(static_cast<std::size_t>(size), '\0');
  if (size > 0 &&
      real->pMethods->xRead(real, content.data(), static_cast<int>(size), 0) != SQLITE_OK) {
    throw std::runtime_error("cannot read a file");
  }
  return content;
}

int close(sqlite3_file* file) {
  FaultFile* fault_file = of(file);
  const int status = fault_file->real()->pMethods->xClose(fault_file->real());
  delete fault_file->path;
  fault_file->path = nullptr;
  return status;
}

int read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
  if (const int status = FaultVfs::instance().injected(Fault::kRead); status != SQLITE_OK) {
    return status;
  }
  return of(file)->real()->pMethods->xRead(of(file)->real(), buffer, amount, offset);
}

int write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
  // Asked before the real call, so a write that is made to fail leaves the real file as it was.
  if (const int status = FaultVfs::instance().injected(Fault::kWrite); status != SQLITE_OK) {
    return status;
  }
  return of(file)->real()->pMethods->xWrite(of(file)->real(), buffer, amount, offset);
}

int truncate(sqlite3_file* file, sqlite3_int64 size) {
  // A truncation counts as a write, so it advances the same countdown as xWrite.
  if (const int status = FaultVfs::instance().injected(Fault::kWrite); status != SQLITE_OK) {
    return status;
  }
  return of(file)->real()->pMethods->xTruncate(of(file)->real(), size);
}

int sync(sqlite3_file* file, int flags) {
  if (const int status = FaultVfs::instance().injected(Fault::kSync); status != SQLITE_OK) {
    return status;
  }
  FaultFile* fault_file = of(file);
  const int status = fault_file->real()->pMethods->xSync(fault_file->real(), flags);
  // Only a sync that succeeded replaces the remembered content; an injected failure has returned
  // above and leaves the older copy in place. A file without a name has no key to remember it by.
  if (status == SQLITE_OK && fault_file->path != nullptr) {
    FaultVfs::instance().remember_synced(*fault_file->path, content_of(fault_file->real()));
  }
  return status;
}

// Needs at least one argument after the name, so the methods that take only the file are written
// out in full.
#define FORWARD(name, ...) of(file)->real()->pMethods->name(of(file)->real(), __VA_ARGS__)

int file_size(sqlite3_file* file, sqlite3_int64* size) { return FORWARD(xFileSize, size); }
int lock(sqlite3_file* file, int level) { return FORWARD(xLock, level); }
int unlock(sqlite3_file* file, int level) { return FORWARD(xUnlock, level); }
int check_reserved_lock(sqlite3_file* file, int* out) { return FORWARD(xCheckReservedLock, out); }
int file_control(sqlite3_file* file, int op, void* arg) { return FORWARD(xFileControl, op, arg); }
int sector_size(sqlite3_file* file) {
  return of(file)->real()->pMethods->xSectorSize(of(file)->real());
}
int device_characteristics(sqlite3_file* file) {
  return of(file)->real()->pMethods->xDeviceCharacteristics(of(file)->real());
}
int shm_map(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
  return FORWARD(xShmMap, page, size, extend, out);
}
int shm_lock(sqlite3_file* file, int offset, int n, int flags) {
  return FORWARD(xShmLock, offset, n, flags);
}
void shm_barrier(sqlite3_file* file) { of(file)->real()->pMethods->xShmBarrier(of(file)->real()); }
int shm_unmap(sqlite3_file* file, int delete_flag) { return FORWARD(xShmUnmap, delete_flag); }
// No memory-mapped I/O: every read goes through read() above.
int fetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, int /*amount*/, void** out) {
  *out = nullptr;
  // OK with a null page tells SQLite that nothing is mapped, and it falls back to xRead.
  return SQLITE_OK;
}
int unfetch(sqlite3_file* /*file*/, sqlite3_int64 /*offset*/, void* /*page*/) { return SQLITE_OK; }

#undef FORWARD

// The leading 3 is the interface version, which tells SQLite that the shared-memory and fetch
// entries exist. The entries are positional and must stay in the order of sqlite3_io_methods.
const sqlite3_io_methods kMethods = {
    3,
    close,
    read,
    write,
    truncate,
    sync,
    file_size,
    lock,
    unlock,
    check_reserved_lock,
    file_control,
    sector_size,
    device_characteristics,
    shm_map,
    shm_lock,
    shm_barrier,
    shm_unmap,
    fetch,
    unfetch,
};

int open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
  FaultVfs& faults = FaultVfs::instance();
  FaultFile* fault_file = of(file);
  // SQLite calls xClose after a failed open only if pMethods is set, so it stays null until the
  // real file is open.
  fault_file->base.pMethods = nullptr;
  fault_file->path = nullptr;
  const int status =
      faults.real()->xOpen(faults.real(), name, fault_file->real(), flags, out_flags);
  if (status != SQLITE_OK) {
    return status;
  }
  static_cast<void>(vfs);
  if (name != nullptr) {
    fault_file->path = new std::string(name);
    // A name already known keeps its copy: if "A" was synced, "AB" written without a sync and the
    // file reopened, a power cut must still bring back "A".
    if (!faults.knows(*fault_file->path)) {
      // What a file holds when first opened is on the disk already.
      faults.remember_synced(*fault_file->path, content_of(fault_file->real()));
    }
  }
  fault_file->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int remove(sqlite3_vfs* /*vfs*/, const char* name, int sync_dir) {
  FaultVfs& faults = FaultVfs::instance();
  faults.remember_synced(name, {});  // a removed file comes back empty, if at all
  return faults.real()->xDelete(faults.real(), name, sync_dir);
}

int access(sqlite3_vfs* /*vfs*/, const char* name, int flags, int* out) {
  return FaultVfs::instance().real()->xAccess(FaultVfs::instance().real(), name, flags, out);
}

int full_pathname(sqlite3_vfs* /*vfs*/, const char* name, int size, char* out) {
  return FaultVfs::instance().real()->xFullPathname(FaultVfs::instance().real(), name, size, out);
}

}  // namespace

FaultVfs& FaultVfs::instance() {
  static FaultVfs vfs;
  return vfs;
}

FaultVfs::FaultVfs() : real_(sqlite3_vfs_find(nullptr)) {
  // Copying the default VFS keeps its functions and application data for the entries not replaced
  // below.
  vfs_ = *real_;
  // Makes room for both parts of the block; real() relies on the real file starting right after
  // the header.
  vfs_.szOsFile = static_cast<int>(sizeof(FaultFile)) + real_->szOsFile;
  vfs_.zName = kName;
  vfs_.pNext = nullptr;
  vfs_.xOpen = open;
  vfs_.xDelete = remove;
  vfs_.xAccess = access;
  vfs_.xFullPathname = full_pathname;
  // Version 1 of the interface: no system calls to override, which a wrapper must not pass on.
  vfs_.iVersion = 1;
  if (sqlite3_vfs_register(&vfs_, 0) != SQLITE_OK) {
    throw std::runtime_error("cannot register the fault-injecting VFS");
  }
}

void FaultVfs::fail(Fault fault, std::int64_t n) {
  armed_fault_ = fault;
  countdown_ = n;
  fired_ = false;
}

// Setting the countdown to 0 is enough to disarm, since injected() ignores the armed kind then.
// Reading the result also resets it, so a second call returns false.
bool FaultVfs::clear() {
  countdown_ = 0;
  return std::exchange(fired_, false);
}

int FaultVfs::injected(Fault fault) {
  // The power cut comes before the armed fault. After cut_power_after(2), two calls take the
  // counter from 2 to 0, and the third and later ones fail here without reducing it further.
  if (power_left_ == 0) {
    return SQLITE_IOERR;
  }
  if (power_left_ > 0) {
    --power_left_;
  }
  // The file methods report a write as kWrite, never as kFullWrite, so an armed kFullWrite has to
  // count those calls too.
  const bool counts =
      fault == armed_fault_ || (fault == Fault::kWrite && armed_fault_ == Fault::kFullWrite);
  // The order of the tests matters: the countdown drops only when a fault is armed and the call is
  // of its kind. With fail(kWrite, 2) the first write takes it to 1 and passes, a read between
  // them changes nothing, and the second write takes it to 0 and fails. At 0 nothing is armed, so
  // the fault strikes once.
  if (countdown_ == 0 || !counts || --countdown_ != 0) {
    return SQLITE_OK;
  }
  fired_ = true;
  switch (armed_fault_) {
    case Fault::kRead:
      return SQLITE_IOERR_READ;
    case Fault::kWrite:
      return SQLITE_IOERR_WRITE;
    case Fault::kFullWrite:
      return SQLITE_FULL;
    case Fault::kSync:
      return SQLITE_IOERR_FSYNC;
  }
  return SQLITE_IOERR;
}

void FaultVfs::restore_synced() {
  for (const auto& [path, content] : synced_) {
    if (!std::filesystem::exists(path)) {
      continue;
    }
    // The stream is a temporary, so the file is flushed and closed at the end of this statement.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    std::filesystem::remove(path + "-shm");
  }
  // Forgetting the copies lets the next open of a file take what it then holds as its synced
  // content.
  synced_.clear();
  power_left_ = -1;
}

}  // namespace service::db::testing
