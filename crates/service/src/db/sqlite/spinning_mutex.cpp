// SQLite's mutexes as glibc's adaptive pthread mutexes. Every read transaction on a file in WAL
// mode takes a few of SQLite's mutexes that every connection of the process shares, each held
// for a few instructions; a plain pthread mutex sleeps in the kernel as soon as it finds one
// taken and its holder wakes the sleeper with a second system call, which on many threads costs
// far more than the work the mutex guards. An adaptive mutex retries for a while first.
#include "db/sqlite/spinning_mutex.hpp"

#include <pthread.h>

#include <array>
#include <cstddef>
#include <new>
#include <utility>

// SQLite declares the type and leaves its definition to the mutex implementation.
struct sqlite3_mutex {
  pthread_mutex_t mutex;
};

namespace service::db::sqlite {
namespace {

constexpr int kFirstStatic = SQLITE_MUTEX_STATIC_MAIN;
constexpr int kLastStatic = SQLITE_MUTEX_STATIC_VFS3;

template <std::size_t... kIndex>
constexpr std::array<sqlite3_mutex, sizeof...(kIndex)> adaptive_mutexes(
    std::index_sequence<kIndex...> /*indexes*/) {
  return {(static_cast<void>(kIndex), sqlite3_mutex{PTHREAD_ADAPTIVE_MUTEX_INITIALIZER_NP})...};
}

// SQLite's static mutexes: never freed, and initialised before anything runs (xMutexAlloc must
// not allocate them, and may be asked before main()).
constinit std::array<sqlite3_mutex, kLastStatic - kFirstStatic + 1> static_mutexes =
    adaptive_mutexes(std::make_index_sequence<kLastStatic - kFirstStatic + 1>());

int init() { return SQLITE_OK; }
int end() { return SQLITE_OK; }

// A fast mutex is adaptive; a recursive one is glibc's recursive mutex, which does not spin (the
// mutexes that every read takes are static or fast ones). Null when there is no memory, which
// SQLite reports as SQLITE_NOMEM; null too for an unknown kind.
sqlite3_mutex* alloc(int kind) {
  if (kind >= kFirstStatic && kind <= kLastStatic) {
    return &static_mutexes.at(static_cast<std::size_t>(kind - kFirstStatic));
  }
  if (kind != SQLITE_MUTEX_FAST && kind != SQLITE_MUTEX_RECURSIVE) {
    return nullptr;
  }
  pthread_mutexattr_t attributes;
  if (pthread_mutexattr_init(&attributes) != 0) {
    return nullptr;
  }
  auto* made = new (std::nothrow) sqlite3_mutex;
  const int type = kind == SQLITE_MUTEX_FAST ? PTHREAD_MUTEX_ADAPTIVE_NP : PTHREAD_MUTEX_RECURSIVE;
  if (made != nullptr && (pthread_mutexattr_settype(&attributes, type) != 0 ||
                          pthread_mutex_init(&made->mutex, &attributes) != 0)) {
    delete made;
    made = nullptr;
  }
  pthread_mutexattr_destroy(&attributes);  // cannot fail on an initialised attribute object
  return made;
}

// SQLite frees only the mutexes it allocated dynamically, never a static one.
void release(sqlite3_mutex* mutex) {
  pthread_mutex_destroy(&mutex->mutex);  // fails only on a mutex still held: SQLite's error
  delete mutex;
}

// The methods cannot report a failure; pthread_mutex_lock and _unlock fail only for a mutex
// that was never initialised or, unlocking, one this thread does not hold: SQLite's errors.
void enter(sqlite3_mutex* mutex) { pthread_mutex_lock(&mutex->mutex); }
int try_enter(sqlite3_mutex* mutex) {
  return pthread_mutex_trylock(&mutex->mutex) == 0 ? SQLITE_OK : SQLITE_BUSY;
}
void leave(sqlite3_mutex* mutex) { pthread_mutex_unlock(&mutex->mutex); }

// Only SQLite's debug builds ask, inside assert(); SQLite's documentation has an implementation
// that does not track holders answer yes.
int held(sqlite3_mutex* /*mutex*/) { return 1; }

const sqlite3_mutex_methods kMethods{
    .xMutexInit = init,
    .xMutexEnd = end,
    .xMutexAlloc = alloc,
    .xMutexFree = release,
    .xMutexEnter = enter,
    .xMutexTry = try_enter,
    .xMutexLeave = leave,
    .xMutexHeld = held,
    .xMutexNotheld = held,
};

}  // namespace

const sqlite3_mutex_methods& spinning_mutex_methods() { return kMethods; }

}  // namespace service::db::sqlite
