// How upsert outcomes compare and print.
#include "db/outcome.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace service::db {
namespace {

TEST(UpsertOutcome, PrintsAsVariantAndFields) {
  EXPECT_EQ(testing::PrintToString(UpsertOutcome(Updated{.new_version = 1})),
            "Updated { new_version: 1 }");
  EXPECT_EQ(testing::PrintToString(UpsertOutcome(Conflict{.expected = 0, .actual = 1})),
            "Conflict { expected: 0, actual: 1 }");
}

TEST(UpsertOutcome, FailedEqualityShowsBothOutcomesInPrintableForm) {
  const UpsertOutcome computed = Updated{.new_version = 2};
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(computed, Updated{.new_version = 1}),
                          "Which is: Updated { new_version: 2 }");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(computed, Updated{.new_version = 1}),
                          "Which is: Updated { new_version: 1 }");
  EXPECT_NONFATAL_FAILURE(EXPECT_EQ(computed, UpsertOutcome(Conflict{.expected = 3, .actual = 4})),
                          "Which is: Conflict { expected: 3, actual: 4 }");
}

TEST(UpsertOutcome, EqualOnlyWithTheSameVariantAndFields) {
  EXPECT_EQ(UpsertOutcome(Updated{1}), UpsertOutcome(Updated{1}));
  EXPECT_NE(UpsertOutcome(Updated{1}), UpsertOutcome(Updated{2}));
  EXPECT_NE(UpsertOutcome(Conflict{0, 1}), UpsertOutcome(Conflict{1, 0}));
  EXPECT_NE(UpsertOutcome(Updated{0}), UpsertOutcome(Conflict{0, 0}));
}

}  // namespace
}  // namespace service::db
