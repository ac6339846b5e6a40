// Internal to the durable stores: the pool of connections behind one store object, written once
// for every engine. A Session is one connection with its statements prepared; the pool opens
// sessions as they are needed, up to a limit, and lends each to one thread at a time.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/stats/recorder.hpp"
#include "db/storage_error.hpp"
#include "db/store_stats.hpp"

namespace service::db::sql {

// healthy(): false when the session must not be used again (its connection failed, or its server
// ended it while it sat idle). It must not block: it is asked on every take and every return.
template <typename Session>
concept PooledSession = requires(Session& session) {
  { session.healthy() } -> std::same_as<bool>;
};

template <PooledSession Session>
class ConnectionPool {
 public:
  // Opens a new session, or throws (StorageError) having opened nothing.
  using Open = std::function<std::unique_ptr<Session>()>;

  // A session lent to one thread; it goes back to the pool when the lease ends, unless it is no
  // longer healthy, in which case it is closed and its place freed for a new one.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::unique_ptr<Session> session)
        : pool_(&pool), session_(std::move(session)) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), session_(std::move(other.session_)) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) {
        pool_->give_back(std::move(session_));
      }
    }

    Session& operator*() const { return *session_; }
    Session* operator->() const { return session_.get(); }

   private:
    ConnectionPool* pool_;
    std::unique_ptr<Session> session_;
  };

  // `name` names the database in messages. REQUIRES: max_connections >= 1.
  ConnectionPool(std::string name, std::size_t max_connections, std::chrono::milliseconds wait,
                 Open open)
      : name_(std::move(name)), max_(max_connections), wait_(wait), open_(std::move(open)) {
    idle_.reserve(max_);
  }
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // REQUIRES: no lease is outstanding.
  ~ConnectionPool() = default;

  // Places a session opened elsewhere (the one that brought the schema up to date) among the idle
  // ones. REQUIRES: fewer than max_connections sessions are open.
  void adopt(std::unique_ptr<Session> session) {
    const std::scoped_lock lock(mutex_);
    ++open_count_;
    idle_.push_back(std::move(session));
  }

  // A healthy session: an idle one (the one used last, whose cache is warmest), else a new one
  // while fewer than max_connections are open, else the one that comes free first among those
  // the takers waiting before it have had. Idle sessions found unhealthy are closed on the way.
  // Throws StorageError when none comes free within the wait, or when opening a new one fails.
  Lease take() {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock lock(mutex_);
    // While takers wait, every session is lent and none is idle (give_back hands a session to the
    // first waiter rather than keeping it idle), so a taker that finds one does not pass a waiter.
    std::unique_ptr<Session> session;
    bool may_open = false;
    while (!idle_.empty() && session == nullptr) {
      session = std::move(idle_.back());
      idle_.pop_back();
      if (!session->healthy()) {
        session.reset();
        --open_count_;
        ++replaced_;
      }
    }
    if (session == nullptr && open_count_ < max_) {
      ++open_count_;
      may_open = true;
    }
    if (session == nullptr && !may_open) {
      Waiter waiter;
      waiters_.push_back(&waiter);
      ++waits_;
      const auto began = std::chrono::steady_clock::now();
      const bool served =
          waiter.served.wait_until(lock, deadline, [&waiter] { return waiter.granted; });
      wait_time_.add(std::chrono::steady_clock::now() - began);
      if (!served) {
        std::erase(waiters_, &waiter);
        ++timeouts_;
        throw StorageError(StorageErrorKind::kNoConnection,
                           "no connection to " + name_ + " came free within " +
                               std::to_string(wait_.count()) + " ms (all " + std::to_string(max_) +
                               " in use)");
      }
      session = std::move(waiter.session);
      may_open = session == nullptr;
    }
    lock.unlock();
    if (session != nullptr) {
      return Lease(*this, std::move(session));
    }
    try {
      return Lease(*this, open_());
    } catch (...) {
      lock.lock();
      free_place();
      throw;
    }
  }

  // How many takers are waiting for a session, and how many sessions are lent or being opened:
  // for tests, which watch a taker hold a session or block rather than assume it has.
  std::size_t waiting() const {
    const std::scoped_lock lock(mutex_);
    return waiters_.size();
  }
  std::size_t in_use() const {
    const std::scoped_lock lock(mutex_);
    return open_count_ - idle_.size();
  }

  // db.client.connection.*, as of now.
  PoolStats stats() const {
    PoolStats now;
    {
      const std::scoped_lock lock(mutex_);
      now = {.max = max_,
             .open = open_count_,
             .in_use = open_count_ - idle_.size(),
             .idle = idle_.size(),
             .pending = waiters_.size(),
             .waits = waits_,
             .wait_time = {},
             .timeouts = timeouts_,
             .replaced = replaced_};
    }
    wait_time_.add_to(now.wait_time);
    return now;
  }

 private:
  // A taker waiting for a session. The thread that serves it sets `granted` and either hands it a
  // healthy session or leaves `session` empty, in which case the waiter has been given a place to
  // open one (counted in open_count_ already). Lives on the taker's stack; it is only touched
  // under mutex_, and is out of waiters_ before its taker returns.
  struct Waiter {
    std::condition_variable served;
    bool granted = false;
    std::unique_ptr<Session> session;
  };

  // The first waiter, taken off the queue and marked served, or null when none waits. It is
  // notified under the lock: once the lock is free it may already have returned.
  Waiter* first_waiter() {
    if (waiters_.empty()) {
      return nullptr;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->granted = true;
    first->served.notify_one();
    return first;
  }

  // A session closed or never opened: its place goes to the first waiter, to open a new one, or
  // back to the pool. REQUIRES: mutex_ held.
  void free_place() {
    if (first_waiter() == nullptr) {
      --open_count_;
    }
  }

  void give_back(std::unique_ptr<Session> session) noexcept {
    const bool keep = session->healthy();
    if (!keep) {
      session.reset();  // closed before its place is freed
    }
    const std::scoped_lock lock(mutex_);
    if (!keep) {
      ++replaced_;
      free_place();
    } else if (Waiter* first = first_waiter()) {
      first->session = std::move(session);
    } else {
      idle_.push_back(std::move(session));  // reserved by the constructor: never throws
    }
  }

  const std::string name_;
  const std::size_t max_;
  const std::chrono::milliseconds wait_;
  const Open open_;

  mutable std::mutex mutex_;
  std::size_t open_count_ = 0;                  // idle, lent, and being opened
  std::vector<std::unique_ptr<Session>> idle_;  // the last given back at the back
  std::deque<Waiter*> waiters_;                 // the longest waiting at the front
  std::uint64_t waits_ = 0;
  std::uint64_t timeouts_ = 0;
  std::uint64_t replaced_ = 0;
  stats::SharedHistogram wait_time_;  // of the takes that waited
};

}  // namespace service::db::sql
