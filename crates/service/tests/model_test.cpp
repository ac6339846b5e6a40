// Seeded random sequences of all seven operations, checked step by step against the reference
// model. MODEL_TEST_SEEDS and MODEL_TEST_STEPS lengthen the run; MODEL_TEST_FIRST_SEED with
// MODEL_TEST_SEEDS=1 replays one reported seed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "model/checker.hpp"
#include "model/random_operations.hpp"

namespace service::db::model {
namespace {

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
  return value == nullptr ? fallback : std::stoull(value);
}

TEST(ModelBased, RandomSequencesAgreeWithTheModel) {
  const std::uint64_t first_seed = setting("MODEL_TEST_FIRST_SEED", 1);
  const std::uint64_t seeds = setting("MODEL_TEST_SEEDS", 200);
  const std::uint64_t steps = setting("MODEL_TEST_STEPS", 5000);
  for (std::uint64_t seed = first_seed; seed < first_seed + seeds; ++seed) {
    RandomOperations operations(seed);
    Checker checker;
    for (std::uint64_t step = 0; step < steps; ++step) {
      const Operation operation = operations.next(checker.model());
      const std::string failure = checker.step(operation);
      ASSERT_EQ(failure, "") << "seed " << seed << ", step " << step << ": " << describe(operation);
    }
  }
}

}  // namespace
}  // namespace service::db::model
