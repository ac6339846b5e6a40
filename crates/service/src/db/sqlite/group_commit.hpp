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
// Grouping pays where a commit syncs the log (synchronous FULL). Where it syncs nothing (NORMAL)
// a group costs more than it saves: the leader runs every member's statements on its own thread
// and then wakes each member, and the members queue again only once they have run (measured, 8
// threads replacing items with NORMAL: 14 k/s on one object against 21 k/s on a connection per
// thread). Ungrouped, each writer runs its own transaction on its own connection, the writers of
// the store taking turns by a mutex instead of SQLite's polled lock, and the log's checkpoint
// runs after the writer's turn has passed on (SQLite's own would run inside the COMMIT, holding
// up every writer behind it).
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
  // `grouped` false: each write runs in a transaction of its own on its own connection, the
  // writers of the store taking turns.
  explicit GroupCommit(bool grouped = true) : grouped_(grouped) {}

  template <typename Apply>
  void write(Pool& pool, const sql::Doing& doing, Apply&& apply) {
    if (!grouped_) {
      const sql::Activity writing(doing);
      std::optional<Pool::Lease> session;
      {
        // The connection is taken in turn too, so that writers waiting for their turn hold none.
        const std::scoped_lock turn(turn_);
        session.emplace(pool.take());
        apply(**session, false);
        if ((*session)->log_overgrown()) {
          checkpoint_now(**session);
        }
        const std::scoped_lock counting(mutex_);
        ++committed_.commits;  // a transaction of one write, as a group of one
        ++committed_.writes;
      }
      checkpoint_if_due(**session);
      return;
    }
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

  // For tests, on a store whose writes are grouped: the next leader waits until `writers` writes
  // are queued, itself included, and takes them as its group.
  void hold_next_group(std::size_t writers);

 private:
  // The checkpoints of the store's sessions, one at a time: SQLite refuses a second one at once
  // rather than wait, so one run before the turn passes on (the log overgrown) waits for one
  // that runs after, and then completes; one after the turn is skipped while another runs.
  void checkpoint_now(Session& session) {
    const std::scoped_lock one(checkpointing_);
    session.checkpoint();
  }
  void checkpoint_if_due(Session& session) {
    if (session.checkpoint_due()) {
      const std::unique_lock one(checkpointing_, std::try_to_lock);
      if (one.owns_lock()) {
        session.checkpoint();
      }
    }
  }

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
  // Returns the session it committed on, for a checkpoint after the group.
  static std::optional<Pool::Lease> commit(const std::vector<Pending*>& group, Pool& pool) noexcept;
  // Each member gets an error of its own: the writers rethrow them on their own threads.
  static void fail_all(const std::vector<Pending*>& group, StorageErrorKind kind,
                       const std::string& why) noexcept;

  const bool grouped_;
  std::mutex turn_;  // the writer whose turn it is, when writes are not grouped
  std::mutex checkpointing_;
  mutable std::mutex mutex_;
  std::condition_variable queued_;  // a write joined the queue
  std::deque<Pending*> queue_;      // the leader first, then the writes waiting behind it
  std::size_t hold_for_ = 0;
  std::size_t last_group_ = 0;                         // the writes of the last group
  std::chrono::steady_clock::duration last_commit_{};  // how long its commit took
  GroupCommitStats committed_;
};

}  // namespace service::db::sqlite
