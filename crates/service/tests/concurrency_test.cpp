// Many threads at once, each with stores of its own: any state the stores share behind the
// caller's back (a common random source for the hash keys, a static cache) shows up here, most
// plainly under ThreadSanitizer.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "model/checker.hpp"
#include "model/random_operations.hpp"
#include "test_threads.hpp"

namespace service::db::model {
namespace {

TEST(Concurrency, ThreadsWithTheirOwnStoresDoNotInterfere) {
  const unsigned threads = std::max(8U, std::thread::hardware_concurrency());
  constexpr int kRounds = 40;
  constexpr int kSteps = 300;
  std::vector<std::string> failures(threads);
  {
    std::vector<test_support::TestThread> workers;
    workers.reserve(threads);
    for (unsigned thread = 0; thread < threads; ++thread) {
      workers.emplace_back(
          "thread " + std::to_string(thread), [thread, &failure = failures[thread]] {
            for (int round = 0; round < kRounds && failure.empty(); ++round) {
              const std::uint64_t seed = 1'000'000 + thread * kRounds + round;
              RandomOperations operations(seed);
              Checker checker;
              for (int step = 0; step < kSteps && failure.empty(); ++step) {
                const Operation operation = operations.next(checker.model());
                if (std::string broken = checker.step(operation); !broken.empty()) {
                  failure = "seed " + std::to_string(seed) + ", step " + std::to_string(step) +
                            ": " + describe(operation) + ": " + broken;
                }
              }
            }
          });
    }
  }
  for (unsigned thread = 0; thread < threads; ++thread) {
    EXPECT_EQ(failures[thread], "") << "thread " << thread;
  }
}

}  // namespace
}  // namespace service::db::model
