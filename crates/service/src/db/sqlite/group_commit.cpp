// The SQLite store's group commit.
#include "db/sqlite/group_commit.hpp"

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <exception>
#include <optional>
#include <string>

namespace service::db::sqlite {

// Batches concurrent writes into shared SQLite transactions, led by the writer at the front of the
// queue. A writer queues a pointer to its own record and sleeps until a leader has finished its
// write or it reaches the front itself. The leader copies up to kMaxGroup pointers, runs commit()
// without mutex_, then pops the group, wakes the other members and hands the lead to the next
// writer. Failures travel back in the error of the write's record.
void GroupCommit::submit(Pending& write, Pool& pool) {
  std::unique_lock lock(mutex_);
  queue_.push_back(&write);
  queued_.notify_all();
  write.woken.wait(lock, [&] { return write.done || queue_.front() == &write; });
  if (write.done) {
    return;
  }
  if (hold_for_ > 0) {
    queued_.wait(lock, [this] { return queue_.size() >= hold_for_; });
    hold_for_ = 0;
  } else if (last_group_ > 1) {
    // With 8 writes in the last group and a commit of 4 ms, the leader waits until 8 are queued or
    // 2 ms have passed.
    queued_.wait_until(lock, std::chrono::steady_clock::now() + last_commit_ / 2,
                       [this] { return queue_.size() >= last_group_; });
  }
  std::vector<Pending*> group;
  try {
    // Copied, not removed: the leader stays at the front during the commit, so a writer arriving
    // meanwhile waits instead of leading a second group. Of 200 queued writes, 128 are taken and
    // 72 stay.
    group.assign(queue_.begin(),
                 queue_.begin() + static_cast<std::ptrdiff_t>(std::min(queue_.size(), kMaxGroup)));
  } catch (...) {  // out of memory: this write fails alone, and the next one leads
    queue_.pop_front();
    if (!queue_.empty()) {
      queue_.front()->woken.notify_one();
    }
    throw;
  }
  lock.unlock();
  const auto began = std::chrono::steady_clock::now();
  commit(group, pool);
  const auto took = std::chrono::steady_clock::now() - began;
  lock.lock();
  last_group_ = group.size();
  last_commit_ = took;
  ++committed_.commits;
  committed_.writes += group.size();
  for (Pending* member : group) {
    queue_.pop_front();
    if (member != &write) {
      // Set and notified under mutex_: the record lives on its writer's stack, and that writer
      // cannot return and destroy woken until the lock is free.
      member->done = true;
      member->woken.notify_one();
    }
  }
  if (!queue_.empty()) {
    queue_.front()->woken.notify_one();
  }
}

GroupCommitStats GroupCommit::stats() const {
  const std::scoped_lock lock(mutex_);
  return committed_;
}

void GroupCommit::hold_next_group(std::size_t writers) {
  const std::scoped_lock lock(mutex_);
  hold_for_ = writers;
}

void GroupCommit::commit(const std::vector<Pending*>& group, Pool& pool) noexcept {
  try {
    const bool alone = group.size() == 1;
    const sql::Activity committing(alone ? group.front()->doing : sql::Doing::group(group.size()));
    const Pool::Lease lease = pool.take();
    Session& session = *lease;
    // Every way out but the commit rolls the transaction back; a failed COMMIT rolls back too.
    struct Transaction {
      Session& session;
      ~Transaction() { session.rollback(); }
    } transaction{session};
    session.execute(SqliteEngine::transactions().begin_write);
    bool changed = false;
    for (Pending* member : group) {
      std::optional<sql::Activity> writing;
      if (!alone) {
        writing.emplace(member->doing);
        session.execute(SqliteEngine::savepoint());
      }
      bool kept = false;
      try {
        kept = member->apply(session);
      } catch (...) {
        member->error = std::current_exception();
      }
      // Autocommit back on means the earlier members' changes are gone too, and later statements
      // would commit one by one, so the whole group has to fail.
      if (sqlite3_get_autocommit(session.connection().get()) != 0) {
        throw StorageError(kind_of(sqlite3_extended_errcode(session.connection().get())),
                           "SQLite rolled back the transaction of a group of " +
                               std::to_string(group.size()) + " writes on " + session.name() +
                               " after a failure in one of them");
      }
      if (!alone) {
        if (!kept) {
          // ROLLBACK TO undoes the changes but keeps the savepoint open, so the RELEASE below runs
          // for refused writes as well.
          session.execute(SqliteEngine::rollback_to_savepoint());
        }
        session.execute(SqliteEngine::release_savepoint());
      }
      changed = changed || kept;
    }
    // When no member kept anything, the guard's rollback ends the transaction; this is also what
    // undoes a refused write that ran alone.
    if (changed) {
      session.commit();
    }
  } catch (const StorageError& failure) {
    fail_all(group, failure.kind(), failure.what());
  } catch (const std::exception& failure) {
    fail_all(group, StorageErrorKind::kIo, failure.what());
  } catch (...) {
    fail_all(group, StorageErrorKind::kIo, "the group's transaction failed");
  }
}

void GroupCommit::fail_all(const std::vector<Pending*>& group, StorageErrorKind kind,
                           const std::string& why) noexcept {
  // Replaces an error a member already had, since nothing of the group was applied.
  for (Pending* member : group) {
    try {
      member->error = std::make_exception_ptr(StorageError(kind, why));
    } catch (...) {
      member->error = std::current_exception();  // the allocation failed: that is its error
    }
  }
}

}  // namespace service::db::sqlite
