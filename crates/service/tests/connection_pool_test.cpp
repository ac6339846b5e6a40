// The durable stores' pool of connections, over a session that only counts: how many are opened,
// when a taker waits, when it gives up, and that a session found unhealthy is never lent again.
#include "db/internal/connection_pool.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace service::db::detail {
namespace {

using std::chrono::milliseconds;

// Its health is a flag the test keeps, so that it can end a session the pool holds idle.
struct FakeSession {
  int serial = 0;
  std::shared_ptr<std::atomic<bool>> alive;
  bool healthy() const { return *alive; }
};

class CountingPool {
 public:
  explicit CountingPool(std::size_t max, milliseconds wait = milliseconds(2000))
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
    std::vector<std::jthread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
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
}  // namespace service::db::detail
