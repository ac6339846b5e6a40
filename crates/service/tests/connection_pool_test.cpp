// The durable stores' pool of connections, over a session that only counts: how many are opened,
// when a taker waits, when it gives up, and that a session found unhealthy is never lent again.
#include "db/sql/connection_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "test_threads.hpp"

namespace service::db::sql {
namespace {

using std::chrono::milliseconds;
using test_support::eventually;
using test_support::TestThread;

// Its health is a flag the test keeps, so that it can end a session the pool holds idle. A test
// may hold a give-back between marking the session idle and handing it over, in
// `on_idle_again`, which it sets before its threads start and clears after they end.
struct FakeSession {
  int serial = 0;
  std::shared_ptr<std::atomic<bool>> alive;
  bool healthy() const { return *alive; }

  static inline std::function<void()> on_idle_again;
  static void idle_again() {
    if (on_idle_again) {
      on_idle_again();
    }
  }
};

class CountingPool {
 public:
  // The wait is long enough that no taker gives up on a loaded machine unless a test asks it to.
  explicit CountingPool(std::size_t max, milliseconds wait = milliseconds(120'000))
      : pool("the test's database", max, wait, [this] {
          const std::scoped_lock lock(mutex);
          alive.push_back(std::make_shared<std::atomic<bool>>(true));
          return std::make_unique<FakeSession>(FakeSession{++opened, alive.back()});
        }) {}

  std::atomic<int> opened = 0;
  std::mutex mutex;
  std::vector<std::shared_ptr<std::atomic<bool>>> alive;  // by serial - 1
  ConnectionPool<FakeSession> pool;
};

TEST(ConnectionPool, ReusesTheSessionGivenBackLastAndOpensOnlyWhenNoneIsIdle) {
  CountingPool counting(4);
  {
    const auto first = counting.pool.take();
    const auto second = counting.pool.take();
    EXPECT_EQ(first->serial, 1);
    EXPECT_EQ(second->serial, 2);
  }  // the second goes back last
  EXPECT_EQ(counting.pool.take()->serial, 1) << "first given back, last taken";
  EXPECT_EQ(counting.opened, 2);
}

TEST(ConnectionPool, MoreTakersThanSessionsWaitAndAllGetOne) {
  constexpr int kThreads = 8;
  CountingPool counting(2);
  std::atomic<int> in_use = 0;
  std::atomic<int> most_in_use = 0;
  std::atomic<int> served = 0;
  {
    std::vector<TestThread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back("taker " + std::to_string(t), [&] {
        for (int round = 0; round < 50; ++round) {
          const auto lease = counting.pool.take();
          const int now = ++in_use;
          int most = most_in_use;
          while (now > most && !most_in_use.compare_exchange_weak(most, now)) {
          }
          std::this_thread::yield();
          --in_use;
          ++served;
        }
      });
    }
  }
  EXPECT_EQ(served, kThreads * 50);
  EXPECT_LE(most_in_use, 2);
  // Two sessions are opened only when two takers overlap, which the scheduler decides (under
  // ThreadSanitizer the takers may well run one after another); never more than the limit.
  EXPECT_GE(counting.opened, 1);
  EXPECT_LE(counting.opened, 2);
}

// Takers that find every session lent are served in the order they began to wait, and a thread
// that gives its session back and takes one again queues behind them. Each taker is seen waiting
// (the pool's count of waiters) before the next one begins, so the order is the test's own.
TEST(ConnectionPool, ASessionGivenBackGoesToTheTakerThatHasWaitedLongest) {
  constexpr int kWaiters = 4;
  CountingPool counting(1);
  std::mutex order_mutex;
  std::vector<int> order;  // the takers by when they got the session; -1 is the test's thread
  auto lease = std::make_optional(counting.pool.take());
  std::vector<TestThread> waiters;
  waiters.reserve(kWaiters);
  for (int w = 0; w < kWaiters; ++w) {
    waiters.emplace_back("waiter " + std::to_string(w), [&counting, &order_mutex, &order, w] {
      const auto held = counting.pool.take();
      const std::scoped_lock lock(order_mutex);
      order.push_back(w);
    });
    ASSERT_TRUE(
        eventually([&] { return counting.pool.waiting() == static_cast<std::size_t>(w + 1); },
                   "waiter " + std::to_string(w) + " waits"));
  }
  lease.reset();
  lease.emplace(counting.pool.take());  // again at once, behind every waiter
  {
    const std::scoped_lock lock(order_mutex);
    order.push_back(-1);
  }
  lease.reset();
  for (TestThread& waiter : waiters) {
    waiter.join();
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, -1}));
  EXPECT_EQ(counting.pool.waiting(), 0U);
  EXPECT_EQ(counting.opened, 1);
}

// A taker that comes while another waits queues behind it, even when it finds the session given
// back idle before its giver has handed it over: the waiter gets it first. The give-back is held
// between the two while the newcomer takes, until the newcomer is seen waiting or has a session.
TEST(ConnectionPool, ATakerThatComesWhileAnotherWaitsDoesNotPassIt) {
  CountingPool counting(1);
  std::mutex order_mutex;
  std::vector<std::string> order;  // the takers by when they got the session
  const auto got = [&order_mutex, &order](const char* taker) {
    const std::scoped_lock lock(order_mutex);
    order.emplace_back(taker);
  };
  std::atomic<bool> held_idle = false;
  std::atomic<bool> let_go = false;
  FakeSession::on_idle_again = [&held_idle, &let_go] {
    if (!held_idle.exchange(true)) {  // the first give-back only
      EXPECT_TRUE(eventually([&let_go] { return let_go.load(); }, "the give-back is let go"));
    }
  };
  {
    auto lease = std::make_optional(counting.pool.take());
    TestThread waiter("waiter", [&counting, &got] {
      const auto held = counting.pool.take();
      got("waiter");
    });
    ASSERT_TRUE(eventually([&] { return counting.pool.waiting() == 1; }, "the waiter waits"));
    TestThread giver("giver", [&lease] { lease.reset(); });
    ASSERT_TRUE(eventually([&] { return held_idle.load(); }, "the session is idle again"));
    TestThread newcomer("newcomer", [&counting, &got] {
      const auto held = counting.pool.take();
      got("newcomer");
    });
    EXPECT_TRUE(eventually([&] { return counting.pool.waiting() == 2 || newcomer.ended(); },
                           "the newcomer waits or has the session"));
    let_go = true;
  }
  FakeSession::on_idle_again = nullptr;
  EXPECT_EQ(order, (std::vector<std::string>{"waiter", "newcomer"}));
  EXPECT_EQ(counting.pool.waiting(), 0U);
  EXPECT_EQ(counting.opened, 1);
}

// A place freed while a taker waits, by an open that failed or by a session that failed in use,
// goes to the waiter, which opens a session in it. The pool's first open is held until the waiter
// is seen waiting, then fails or gives a session that is already unhealthy.
TEST(ConnectionPool, APlaceFreedWhileATakerWaitsGoesToIt) {
  const struct {
    const char* name;
    bool open_fails;
  } kCases[] = {{"an open that failed", true}, {"a session that failed in use", false}};
  for (const auto& freed : kCases) {
    SCOPED_TRACE(freed.name);
    std::atomic<int> attempts = 0;
    std::atomic<bool> release = false;
    const auto unhealthy = std::make_shared<std::atomic<bool>>(false);
    const auto healthy = std::make_shared<std::atomic<bool>>(true);
    ConnectionPool<FakeSession> pool(
        "the test's database", 1, milliseconds(120'000), [&]() -> std::unique_ptr<FakeSession> {
          const int serial = ++attempts;
          if (serial == 1) {
            EXPECT_TRUE(eventually([&] { return release.load(); }, "the first open is released"));
            if (freed.open_fails) {
              throw StorageError(StorageErrorKind::kNoConnection, "cannot connect");
            }
          }
          return std::make_unique<FakeSession>(
              FakeSession{serial, serial == 1 ? unhealthy : healthy});
        });
    std::string holder_saw;
    TestThread holder("holder", [&pool, &holder_saw] {
      try {
        holder_saw = "session " + std::to_string(pool.take()->serial);
      } catch (const StorageError& error) {
        holder_saw = error.what();
      }
    });
    ASSERT_TRUE(eventually([&] { return attempts == 1; }, "the holder opens"));
    int waiter_got = 0;
    TestThread waiter("waiter", [&pool, &waiter_got] { waiter_got = pool.take()->serial; });
    ASSERT_TRUE(eventually([&] { return pool.waiting() == 1; }, "the waiter waits"));
    release = true;
    holder.join();
    waiter.join();
    EXPECT_EQ(holder_saw, freed.open_fails ? "cannot connect" : "session 1");
    EXPECT_EQ(waiter_got, 2);
    EXPECT_EQ(pool.waiting(), 0U);
  }
}

TEST(ConnectionPool, ATakerThatFindsEverySessionBusyGivesUpAfterTheWait) {
  CountingPool counting(1, milliseconds(30));
  const auto held = counting.pool.take();
  const auto began = std::chrono::steady_clock::now();
  try {
    counting.pool.take();
    ADD_FAILURE() << "a second session was lent past the limit";
  } catch (const StorageError& error) {
    EXPECT_STREQ(error.what(),
                 "no connection to the test's database came free within 30 ms (all 1 in use)");
    EXPECT_EQ(error.kind(), StorageErrorKind::kNoConnection);
  }
  EXPECT_GE(std::chrono::steady_clock::now() - began, milliseconds(30));
  EXPECT_EQ(counting.opened, 1);
  const PoolStats stats = counting.pool.stats();
  EXPECT_EQ(stats.waits, 1U);
  EXPECT_EQ(stats.timeouts, 1U);
  EXPECT_EQ(stats.wait_time.count, 1U);
  EXPECT_GE(stats.wait_time.sum_seconds, 0.030);
  EXPECT_EQ(stats.in_use, 1U);
  EXPECT_EQ(stats.idle, 0U);
  EXPECT_EQ(stats.max, 1U);
}

TEST(ConnectionPool, AnUnhealthySessionIsClosedAndReplaced) {
  CountingPool counting(1);
  {
    const auto lease = counting.pool.take();
    *lease->alive = false;  // failed in use: not given back
  }
  {
    const auto lease = counting.pool.take();
    EXPECT_EQ(lease->serial, 2);
  }
  EXPECT_EQ(counting.pool.stats().replaced, 1U);
  // Session 2 ends while idle, as a server ending it would: found out when taken.
  *counting.alive[1] = false;
  EXPECT_EQ(counting.pool.take()->serial, 3);
  EXPECT_EQ(counting.opened, 3);
}

TEST(ConnectionPool, AFailedOpenFreesItsPlace) {
  int attempts = 0;
  const auto alive = std::make_shared<std::atomic<bool>>(true);
  ConnectionPool<FakeSession> pool(
      "the test's database", 1, milliseconds(2000), [&attempts, &alive] {
        if (++attempts == 1) {
          throw StorageError(StorageErrorKind::kNoConnection, "cannot connect");
        }
        return std::make_unique<FakeSession>(FakeSession{attempts, alive});
      });
  EXPECT_THROW(pool.take(), StorageError);
  EXPECT_EQ(pool.take()->serial, 2);
}

}  // namespace
}  // namespace service::db::sql
