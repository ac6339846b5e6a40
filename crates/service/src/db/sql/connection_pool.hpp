// Internal to the durable stores: the pool of connections behind one store object, written once
// for every engine. A Session is one connection with its statements prepared; the pool opens
// sessions as they are needed, up to a limit, and lends each to one thread at a time.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <concepts>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "db/stats/recorder.hpp"
#include "db/storage_error.hpp"
#include "db/store_stats.hpp"

namespace service::db::sql {

// healthy(): false when the session must not be used again (its connection failed, or its server
// ended it while it sat idle). It must not block: it is asked on every take and every return.
// A Session may also have a static idle_again(), which the pool calls once a session given back is
// idle and before it looks for a waiting taker to hand it to: a seam for tests that let another
// taker come in between.
template <typename Session>
concept PooledSession = requires(Session& session) {
  { session.healthy() } -> std::same_as<bool>;
};

// Each session has a slot of its own, on a cache line of its own. A thread remembers the slot it
// gave back last; while that slot is idle and no taker waits, the thread takes it back with one
// atomic exchange on that line alone, which no other thread writes meanwhile: taking and giving
// back touch no lock or line that every thread shares (measured: the one mutex of the pool was a
// quarter of the time of 8 threads reading one SQLite store). Everything else (finding another
// idle session, opening one, waiting, closing an unhealthy one) happens under the pool's mutex.
template <PooledSession Session>
class ConnectionPool {
 public:
  // Opens a new session, or throws (StorageError) having opened nothing.
  using Open = std::function<std::unique_ptr<Session>()>;

  // A session lent to one thread; it goes back to the pool when the lease ends, unless it is no
  // longer healthy, in which case it is closed and its place freed for a new one.
  class Lease {
   public:
    Lease(ConnectionPool& pool, std::size_t slot) : pool_(&pool), slot_(slot) {}
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    Lease(Lease&& other) noexcept
        : pool_(std::exchange(other.pool_, nullptr)), slot_(other.slot_) {}
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (pool_ != nullptr) {
        pool_->give_back(slot_);
      }
    }

    Session& operator*() const { return *pool_->slots_[slot_].session; }
    Session* operator->() const { return pool_->slots_[slot_].session.get(); }

   private:
    ConnectionPool* pool_;
    std::size_t slot_;
  };

  // `name` names the database in messages. REQUIRES: max_connections >= 1.
  ConnectionPool(std::string name, std::size_t max_connections, std::chrono::milliseconds wait,
                 Open open)
      : name_(std::move(name)),
        max_(max_connections),
        wait_(wait),
        open_(std::move(open)),
        id_(next_id().fetch_add(1, std::memory_order_relaxed)),
        slots_(std::make_unique<Slot[]>(max_)) {}
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;
  // REQUIRES: no lease is outstanding.
  ~ConnectionPool() = default;

  // Places a session opened elsewhere (the one that brought the schema up to date) among the idle
  // ones. REQUIRES: fewer than max_connections sessions are open.
  void adopt(std::unique_ptr<Session> session) {
    const std::scoped_lock lock(mutex_);
    Slot& slot = slots_[empty_slot()];
    slot.session = std::move(session);
    ++open_count_;
    slot.state.store(kIdle);
  }

  // A healthy session: the one this thread gave back last while it is idle and no taker waits,
  // else another idle one, else a new one while fewer than max_connections are open, else the one
  // that comes free first among those the takers waiting before it have had. Idle sessions found
  // unhealthy are closed on the way. Throws StorageError when none comes free within the wait, or
  // when opening a new one fails.
  Lease take() {
    if (const std::optional<std::size_t> remembered = last_given_back();
        remembered.has_value() && waiting_.load() == 0) {
      Slot& slot = slots_[*remembered];
      State idle = kIdle;
      if (slot.state.compare_exchange_strong(idle, kLent)) {
        if (slot.session->healthy()) {
          return Lease(*this, *remembered);
        }
        const std::scoped_lock lock(mutex_);
        close(*remembered);
      }
    }
    return take_slowly();
  }

  // How many takers are waiting for a session, and how many sessions are lent or being opened:
  // for tests, which watch a taker hold a session or block rather than assume it has.
  std::size_t waiting() const {
    const std::scoped_lock lock(mutex_);
    return waiters_.size();
  }
  std::size_t in_use() const {
    const std::scoped_lock lock(mutex_);
    std::size_t idle = 0;
    for (std::size_t at = 0; at < max_; ++at) {
      idle += slots_[at].state.load() == kIdle ? 1 : 0;
    }
    return open_count_ - idle;
  }

  // db.client.connection.*, as of now.
  PoolStats stats() const {
    PoolStats now;
    {
      const std::scoped_lock lock(mutex_);
      std::size_t idle = 0;
      for (std::size_t at = 0; at < max_; ++at) {
        idle += slots_[at].state.load() == kIdle ? 1 : 0;
      }
      now = {.max = max_,
             .open = open_count_,
             .in_use = open_count_ - idle,
             .idle = idle,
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
  // kEmpty: no session, and no one opening one. kIdle: a session that any taker may take.
  // kLent: a session lent, or a place given to a taker that is opening one. Only a taker moves a
  // slot from kIdle to kLent, and only its holder from kLent to kIdle; the moves from and to
  // kEmpty happen under mutex_.
  enum State : std::uint8_t { kEmpty, kIdle, kLent };

  struct alignas(64) Slot {
    std::atomic<State> state{kEmpty};
    std::unique_ptr<Session> session;  // touched only by the thread that holds the slot
  };

  // A taker waiting for a session. The thread that serves it sets `granted` and hands it a slot
  // holding a healthy session, or an empty place for it to open one (counted in open_count_
  // already). Lives on the taker's stack; it is only touched under mutex_, and is out of waiters_
  // before its taker returns.
  struct Waiter {
    std::condition_variable served;
    bool granted = false;
    std::size_t slot = 0;
    bool open = false;
  };

  // The slots a thread gave back last, in the pools it used last (a few, for a thread that uses
  // several stores in turn). A pool's id is never reused, so a remembered slot of a pool that is
  // gone is never taken for one of a new pool.
  struct Remembered {
    std::uint64_t pool = 0;
    std::size_t slot = 0;
  };
  static constexpr std::size_t kRemembered = 4;
  static std::array<Remembered, kRemembered>& remembered() {
    thread_local std::array<Remembered, kRemembered> slots{};
    return slots;
  }
  static std::atomic<std::uint64_t>& next_id() {
    static std::atomic<std::uint64_t> id{1};
    return id;
  }
  std::optional<std::size_t> last_given_back() const {
    for (const Remembered& entry : remembered()) {
      if (entry.pool == id_) {
        return entry.slot;
      }
    }
    return std::nullopt;
  }
  void remember(std::size_t slot) const {
    std::array<Remembered, kRemembered>& entries = remembered();
    std::size_t at = 0;
    while (at + 1 < kRemembered && entries[at].pool != id_) {
      ++at;
    }
    // The most recent first: the others move down one place, the oldest dropping out.
    for (; at > 0; --at) {
      entries[at] = entries[at - 1];
    }
    entries[0] = {.pool = id_, .slot = slot};
  }

  Lease take_slowly() {
    const auto deadline = std::chrono::steady_clock::now() + wait_;
    std::unique_lock lock(mutex_);
    // Counted before the slots are looked at, and every give_back looks at the count after
    // marking its slot idle (both sequentially consistent): either this taker sees the slot idle
    // or the giver sees the taker and hands it over under the mutex. While takers wait, a session
    // found idle is one whose giver is on its way to hand it to the first of them: a taker that
    // comes then queues behind them instead of taking it.
    waiting_.fetch_add(1);
    std::optional<std::size_t> found;
    if (waiters_.empty()) {
      found = take_idle();
    }
    bool open = false;
    if (!found.has_value() && open_count_ < max_) {
      found = empty_slot();
      slots_[*found].state.store(kLent);
      ++open_count_;
      open = true;
    }
    if (!found.has_value()) {
      Waiter waiter;
      waiters_.push_back(&waiter);
      ++waits_;
      const auto began = std::chrono::steady_clock::now();
      const bool served =
          waiter.served.wait_until(lock, deadline, [&waiter] { return waiter.granted; });
      wait_time_.add(std::chrono::steady_clock::now() - began);
      if (!served) {
        std::erase(waiters_, &waiter);
        waiting_.fetch_sub(1);
        ++timeouts_;
        throw StorageError(StorageErrorKind::kNoConnection,
                           "no connection to " + name_ + " came free within " +
                               std::to_string(wait_.count()) + " ms (all " + std::to_string(max_) +
                               " in use)");
      }
      found = waiter.slot;
      open = waiter.open;
    }
    waiting_.fetch_sub(1);
    lock.unlock();
    if (!open) {
      return Lease(*this, *found);
    }
    try {
      slots_[*found].session = open_();
    } catch (...) {
      lock.lock();
      free_place(*found);
      throw;
    }
    return Lease(*this, *found);
  }

  // An idle healthy session's slot, now lent; the unhealthy ones found on the way are closed.
  // Looks from a place of the thread's own, so that threads that have none remembered yet do not
  // all take the same one. REQUIRES: mutex_ held.
  std::optional<std::size_t> take_idle() {
    const std::size_t start = std::hash<std::thread::id>{}(std::this_thread::get_id()) % max_;
    for (std::size_t step = 0; step < max_; ++step) {
      const std::size_t at = (start + step) % max_;
      State idle = kIdle;
      if (slots_[at].state.compare_exchange_strong(idle, kLent)) {
        if (slots_[at].session->healthy()) {
          return at;
        }
        close(at);
      }
    }
    return std::nullopt;
  }

  // A slot without a session. REQUIRES: mutex_ held, fewer than max_connections open.
  std::size_t empty_slot() const {
    std::size_t at = 0;
    while (slots_[at].state.load() != kEmpty) {
      ++at;
    }
    return at;
  }

  // The first waiter, taken off the queue and marked served with `slot`, or null when none
  // waits. It is notified under the lock: once the lock is free it may already have returned.
  Waiter* serve_first(std::size_t slot, bool open) {
    if (waiters_.empty()) {
      return nullptr;
    }
    Waiter* first = waiters_.front();
    waiters_.pop_front();
    first->granted = true;
    first->slot = slot;
    first->open = open;
    first->served.notify_one();
    return first;
  }

  // Closes the unhealthy session of a slot the caller holds, and frees its place. REQUIRES:
  // mutex_ held.
  void close(std::size_t slot) {
    slots_[slot].session.reset();
    ++replaced_;
    free_place(slot);
  }

  // A place held without a session (closed or never opened): it goes to the first waiter, to
  // open a new one, or back to the pool. REQUIRES: mutex_ held.
  void free_place(std::size_t slot) {
    if (serve_first(slot, true) == nullptr) {
      --open_count_;
      slots_[slot].state.store(kEmpty);
    }
  }

  void give_back(std::size_t at) noexcept {
    Slot& slot = slots_[at];
    if (!slot.session->healthy()) {
      const std::scoped_lock lock(mutex_);
      close(at);  // closed before its place is freed
      return;
    }
    remember(at);
    slot.state.store(kIdle);
    if constexpr (requires { Session::idle_again(); }) {
      Session::idle_again();
    }
    if (waiting_.load() == 0) {
      return;
    }
    const std::scoped_lock lock(mutex_);
    State idle = kIdle;
    // Taken back for the first waiter, unless a taker has had it meanwhile (that one gives it
    // back in turn) or the takers counted have found another.
    if (!waiters_.empty() && slot.state.compare_exchange_strong(idle, kLent)) {
      serve_first(at, false);
    }
  }

  const std::string name_;
  const std::size_t max_;
  const std::chrono::milliseconds wait_;
  const Open open_;
  const std::uint64_t id_;
  const std::unique_ptr<Slot[]> slots_;  // max_ of them

  mutable std::mutex mutex_;
  std::atomic<std::size_t> waiting_{0};  // takers under or waiting for mutex_'s search
  std::size_t open_count_ = 0;           // idle, lent, and being opened
  std::deque<Waiter*> waiters_;          // the longest waiting at the front
  std::uint64_t waits_ = 0;
  std::uint64_t timeouts_ = 0;
  std::uint64_t replaced_ = 0;
  stats::SharedHistogram wait_time_;  // of the takes that waited
};

}  // namespace service::db::sql
