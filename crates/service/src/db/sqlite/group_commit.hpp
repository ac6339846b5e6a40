// The SQLite store's scheduler of writes: the writers of one store meet in a queue, and the one at
// its front commits the writes queued behind it in one transaction (LevelDB's writer queue).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <vector>

#include "db/sql/activity.hpp"
#include "db/sql/connection_pool.hpp"
#include "db/sqlite/sqlite_engine.hpp"
#include "db/store_stats.hpp"

namespace service::db::sqlite {

// The writes of one store, committed in groups: the writer at the front leads, takes every write
// queued behind it (up to kMaxGroup) and commits them in one transaction, one savepoint each, so
// that they share one commit and one sync of the log.
//
// Before it takes its group, a leader waits for as many writers as the group before it held, but
// no longer than half that group's commit took: the writers of the last group come back with
// their next writes within microseconds, and without the wait they would queue behind a leader
// that has just begun alone (measured, 8 threads replacing items with synchronous FULL: groups of
// 1.4 writes on average without it).
class GroupCommit {
 public:
  using Session = SqliteEngine::Session;
  using Pool = sql::ConnectionPool<Session>;

  // Enough that a group's transaction stays small; more writers wait for the next one.
  static constexpr std::size_t kMaxGroup = 128;

  // The scheduler of the engine seam: runs apply(session, true) inside a group's transaction,
  // which keeps the write's changes when it returns true and rolls them back when it returns
  // false, and returns once the group has committed. Rethrows the write's failure, alone or with
  // its group; a failure of the group's transaction fails every member, none applied.
  template <typename Apply>
  void write(Pool& pool, const sql::Doing& doing, Apply&& apply) {
    Pending pending;
    pending.doing = doing;
    pending.apply = [&apply](Session& session) { return apply(session, true); };
    submit(pending, pool);
    if (pending.error) {
      std::rethrow_exception(pending.error);
    }
  }

  // The groups committed so far and the writes they held.
  GroupCommitStats stats() const;

  // For tests: the next leader waits until `writers` writes are queued, itself included, and
  // takes them as its group.
  void hold_next_group(std::size_t writers);

 private:
  // One write waiting for the group that commits it.
  struct Pending {
    std::function<bool(Session&)> apply;
    sql::Doing doing;          // what the write does, for the messages of its statements
    std::exception_ptr error;  // set when the write failed, alone or with its group
    bool done = false;
    std::condition_variable woken;
  };

  // Returns once the group holding `write` has committed or failed, as write.error tells.
  void submit(Pending& write, Pool& pool);
  // One transaction for the group. A member refused or failing alone is rolled back to its
  // savepoint; a write alone needs none, its transaction is rolled back instead.
  static void commit(const std::vector<Pending*>& group, Pool& pool) noexcept;
  // Each member gets an error of its own: the writers rethrow them on their own threads.
  static void fail_all(const std::vector<Pending*>& group, StorageErrorKind kind,
                       const std::string& why) noexcept;

  mutable std::mutex mutex_;
  std::condition_variable queued_;  // a write joined the queue
  std::deque<Pending*> queue_;      // the leader first, then the writes waiting behind it
  std::size_t hold_for_ = 0;
  std::size_t last_group_ = 0;                         // the writes of the last group
  std::chrono::steady_clock::duration last_commit_{};  // how long its commit took
  GroupCommitStats committed_;
};

}  // namespace service::db::sqlite
