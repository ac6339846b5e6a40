// Internal to the durable stores: the pool of connections behind one store object, written once
// for every engine. A Session is one connection with its statements prepared; the pool opens
// sessions as they are needed, up to a limit, and lends each to one thread at a time.
#pragma once

#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "db/storage_error.hpp"

namespace service::db::detail {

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
  // while fewer than max_connections are open, else the first to come back within the wait.
  // Idle sessions found unhealthy are closed on the way. Throws StorageError when none comes free
  // within the wait, or when opening a new one fails.
  Lease take() {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock lock(mutex_);
    for (;;) {
      while (!idle_.empty()) {
        std::unique_ptr<Session> session = std::move(idle_.back());
        idle_.pop_back();
        if (session->healthy()) {
          return Lease(*this, std::move(session));
        }
        --open_count_;  // closed as it goes out of scope
      }
      if (open_count_ < max_) {
        ++open_count_;
        lock.unlock();
        try {
          return Lease(*this, open_());
        } catch (...) {
          lock.lock();
          --open_count_;
          came_free_.notify_one();
          throw;
        }
      }
      if (!came_free_.wait_until(lock, deadline,
                                 [this] { return !idle_.empty() || open_count_ < max_; })) {
        throw StorageError(StorageErrorKind::kNoConnection,
                           "no connection to " + name_ + " came free within " +
                               std::to_string(wait_.count()) + " ms (all " + std::to_string(max_) +
                               " in use)");
      }
    }
  }

 private:
  void give_back(std::unique_ptr<Session> session) noexcept {
    const bool keep = session->healthy();
    if (!keep) {
      session.reset();  // closed before its place is freed
    }
    {
      const std::scoped_lock lock(mutex_);
      if (keep) {
        idle_.push_back(std::move(session));  // reserved by the constructor: never throws
      } else {
        --open_count_;
      }
    }
    came_free_.notify_one();
  }

  const std::string name_;
  const std::size_t max_;
  const std::chrono::milliseconds wait_;
  const Open open_;

  std::mutex mutex_;
  std::condition_variable came_free_;
  std::size_t open_count_ = 0;                  // idle and lent
  std::vector<std::unique_ptr<Session>> idle_;  // the last given back at the back
};

}  // namespace service::db::detail
