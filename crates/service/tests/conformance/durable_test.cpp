// What every durable store must do beyond the in-memory store's rules: keep its records across
// closing and reopening, refuse to raise the largest version, refuse texts its database cannot
// hold, report a corrupt row, and keep the version check atomic across stores on one database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "conformance/store_test.hpp"
#include "sample_records.hpp"
#include "test_threads.hpp"

namespace service::db {
namespace {

constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

class Durable : public DurableStoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, Durable, testing::ValuesIn(durable_stores()), KindName());

TEST_P(Durable, RecordsSurviveClosingAndReopening) {
  {
    auto repo = store();
    Recipient recipient = make_recipient("r");
    recipient.unresolved_fields = {"x"};
    ASSERT_EQ(repo.upsert_recipient(recipient, 0), Updated{1});
    ASSERT_EQ(repo.upsert_package(make_package("p", "r"), 0), Updated{1});
    ASSERT_EQ(repo.upsert_item(make_item("a"), 0), Updated{1});
    ASSERT_EQ(repo.upsert_item(make_item("a"), 1), Updated{2});
    ASSERT_EQ(repo.upsert_item(make_item("b"), 0), Updated{1});
    ASSERT_TRUE(repo.deactivate_item("b"));
  }
  auto repo = store();
  const auto aggregate = repo.load_recipient_aggregate("r");
  ASSERT_TRUE(aggregate.has_value());
  EXPECT_EQ(aggregate->recipient.unresolved_fields, std::vector<std::string>{"x"});
  ASSERT_EQ(aggregate->items.size(), 1U);
  EXPECT_EQ(aggregate->items[0].version, 2);
  EXPECT_FALSE(repo.load_item("b")->is_active);
  EXPECT_EQ(repo.upsert_item(make_item("a"), 2), Updated{3}) << "versions go on where they were";
}

TEST_P(Durable, TheLargestVersionCannotBeRaisedAndNothingChanges) {
  auto repo = store();
  Recipient recipient = make_recipient("x");
  recipient.discord_username = "before";
  Package package = make_package("x", "x");
  package.latest_note = "before";
  ASSERT_EQ(repo.upsert_recipient(recipient, 0), Updated{1});
  ASSERT_EQ(repo.upsert_package(package, 0), Updated{1});
  ASSERT_EQ(repo.upsert_item(make_item("x", "x"), 0), Updated{1});
  execute(
      "UPDATE recipients SET version = 9223372036854775807;"
      "UPDATE packages SET version = 9223372036854775807;"
      "UPDATE items SET version = 9223372036854775807");

  Recipient changed_recipient = recipient;
  changed_recipient.discord_username = "after";
  Package changed_package = package;
  changed_package.latest_note = "after";
  Item changed_item = make_item("x", "x");
  changed_item.display_name = "after";
  EXPECT_THROW(repo.upsert_recipient(changed_recipient, kLargest), std::overflow_error);
  EXPECT_THROW(repo.upsert_package(changed_package, kLargest), std::overflow_error);
  EXPECT_THROW(repo.upsert_item(changed_item, kLargest), std::overflow_error);

  const auto aggregate = repo.load_recipient_aggregate("x");
  EXPECT_EQ(aggregate->recipient.discord_username, "before");
  EXPECT_EQ(aggregate->recipient.version, kLargest);
  EXPECT_EQ(aggregate->packages.at(0).latest_note, "before");
  EXPECT_EQ(aggregate->packages.at(0).version, kLargest);
  EXPECT_EQ(repo.load_item("x")->display_name, "Thing");
  EXPECT_EQ(repo.load_item("x")->version, kLargest);
  EXPECT_EQ(repo.upsert_item(changed_item, 0), (Conflict{.expected = 0, .actual = kLargest}));
}

TEST_P(Durable, TextsThatAreNotUtf8AreRefusedBeforeAnythingIsWritten) {
  auto repo = store();
  ASSERT_EQ(repo.upsert_item(make_item("kept"), 0), Updated{1});
  const struct {
    const char* name = nullptr;
    std::string bytes;
  } invalid[] = {
      {"lone continuation byte", "\x80"},   {"overlong slash", "\xc0\xaf"},
      {"surrogate", "\xed\xa0\x80"},        {"above U+10FFFF", "\xf4\x90\x80\x80"},
      {"truncated sequence", "ok\xe2\x82"}, {"Latin-1 byte", "caf\xe9"},
  };
  for (const auto& c : invalid) {
    SCOPED_TRACE(c.name);
    Item item = make_item("kept");
    item.display_name = c.bytes;
    EXPECT_THROW(repo.upsert_item(item, 1), std::invalid_argument);
    EXPECT_THROW(repo.upsert_item(make_item(c.bytes), 0), std::invalid_argument);
    Recipient recipient = make_recipient("r");
    recipient.extra_list_2 = {"a", c.bytes};
    EXPECT_THROW(repo.upsert_recipient(recipient, 0), std::invalid_argument);
    Package package = make_package("p", "r");
    package.shipment_status = c.bytes;
    EXPECT_THROW(repo.upsert_package(package, 0), std::invalid_argument);
    EXPECT_FALSE(repo.load_item(c.bytes).has_value());
    EXPECT_FALSE(repo.deactivate_item(c.bytes));
  }
  EXPECT_EQ(repo.load_item("kept")->version, 1);
  EXPECT_EQ(repo.load_item("kept")->display_name, "Thing");
  EXPECT_FALSE(repo.load_recipient_aggregate("r").has_value());
}

TEST_P(Durable, ACorruptListColumnIsAStorageError) {
  auto repo = store();
  ASSERT_EQ(repo.upsert_recipient(make_recipient("r"), 0), Updated{1});
  execute("UPDATE recipients SET extra_list_1 = 'a,b'");
  EXPECT_THROW(repo.load_recipient_aggregate("r"), StorageError);
}

TEST_P(Durable, OfTwoStoresThatBothReadVersionNOnlyOneIsAccepted) {
  auto first = store();
  auto second = store();
  ASSERT_EQ(first.upsert_item(make_item("i"), 0), Updated{1});
  ASSERT_EQ(second.load_item("i")->version, 1);
  EXPECT_EQ(first.upsert_item(make_item("i"), 1), Updated{2});
  EXPECT_EQ(second.upsert_item(make_item("i"), 1), (Conflict{.expected = 1, .actual = 2}));
  EXPECT_EQ(second.load_item("i")->version, 2);
}

TEST_P(Durable, ThreadsOpeningOneNewDatabaseAndRacingOnOneItemLoseNoWrite) {
  constexpr int kThreads = 6;
  constexpr int kAcceptedEach = 40;
  std::vector<int> conflicts(kThreads, 0);
  const auto database = this->database();  // not yet opened by any store
  std::vector<test_support::TestThread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back("writer " + std::to_string(t), [t, &conflicts, &database] {
      auto repo = kind().open_at(database, std::nullopt);
      repo.upsert_item(make_item("shared"), 0);  // only the first of these is a first write
      for (int accepted = 0; accepted < kAcceptedEach;) {
        const std::int64_t seen = repo.load_item("shared")->version;
        if (std::holds_alternative<Updated>(repo.upsert_item(make_item("shared"), seen))) {
          ++accepted;
        } else {
          ++conflicts[static_cast<std::size_t>(t)];
        }
      }
    });
  }
  for (test_support::TestThread& writer : writers) {
    writer.join();
  }
  const auto repo = store();
  // One first write; the others' first upserts may have been accepted as replacements.
  const std::int64_t version = repo.load_item("shared")->version;
  EXPECT_GE(version, 1 + kThreads * kAcceptedEach);
  EXPECT_LE(version, kThreads * (kAcceptedEach + 1));
}

}  // namespace
}  // namespace service::db
