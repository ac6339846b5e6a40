// The SQLite store's group commit: writes queued behind one leader are committed in one
// transaction, each keeping its own outcome, and a commit that fails fails every one of them.
// The test seam holds the next leader until a known number of writes have queued, so that each
// test builds one group of known members.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "db/sqlite/sqlite_repository_testing.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "fault_vfs.hpp"
#include "temp_dir.hpp"
#include "test_threads.hpp"

namespace service::db {
namespace {

using detail::SqliteRepositoryTesting;
using testing::Fault;
using testing::FaultVfs;

// Builds groups of concurrent writes and compares what each caller got with what the database then
// holds. A Member pairs a write with its expected ending; writing() wraps the write so that
// ending_of() turns its result or exception into text, and as_one_group() runs the members on
// threads of their own. fill() has to come first, since the expected versions start from the
// records it stores. One test mixes accepted and refused writes in a group, the other makes the
// group's commit fail through FaultVfs; both check the open store and then a reopened one.
constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

Item make_item(const std::string& item_id, const std::string& name = "Thing") {
  Item item;
  item.item_id = item_id;
  item.package_id = "p";
  item.display_name = name;
  return item;
}

// What one member of a group ended with: its outcome printed, or the type of what it threw.
using Ending = std::string;

// Turning results and exceptions into text lets one vector hold the endings of writes with
// different result types. Exceptions other than these three types are not caught here.
template <typename Write>
Ending ending_of(const Write& write) {
  try {
    return ::testing::PrintToString(write());
  } catch (const std::overflow_error&) {
    return "overflow_error";
  } catch (const std::invalid_argument&) {
    return "invalid_argument";
  } catch (const StorageError&) {
    return "StorageError";
  }
}

// `name` labels both the member's thread and its failure trace. `want` must be printed from the
// same outcome type that the write returns, or be the name of an exception as ending_of() spells
// it.
struct Member {
  const char* name;
  std::function<Ending(SqliteRepository&)> write;
  Ending want;
};

// Runs every member on its own thread as one group, and returns their endings in order.
std::vector<Ending> as_one_group(SqliteRepository& store, const std::vector<Member>& members,
                                 std::size_t queued) {
  // Set before the threads start, or the first write to arrive could lead and commit a group by
  // itself. `queued` counts the members that really reach the queue, which is fewer than all of
  // them when one is refused earlier.
  SqliteRepositoryTesting::hold_next_group(store, queued);
  // Sized up front, so each thread assigns to its own element and the vector never reallocates
  // beneath them.
  std::vector<Ending> endings(members.size());
  {
    // The threads live in this inner scope, so they are destroyed before `endings` is returned.
    std::vector<test_support::TestThread> threads;
    threads.reserve(members.size());
    for (std::size_t m = 0; m < members.size(); ++m) {
      // `m` is captured by value because the loop goes on changing it while the threads run.
      threads.emplace_back(members[m].name, [&store, &members, &endings, m] {
        endings[m] = members[m].write(store);
      });
    }
  }
  return endings;
}

// A member's write, whose outcome (UpsertOutcome, bool, BatchOutcome) becomes its Ending.
template <typename Outcome, typename Write>
std::function<Ending(SqliteRepository&)> writing(Write write) {
  // The write is copied into the returned function, which outlives this call. The explicit Outcome
  // return type converts whatever the write returns, so that it prints like the expected value.
  return [write](SqliteRepository& store) {
    return ending_of([&]() -> Outcome { return write(store); });
  };
}

class GroupCommit : public ::testing::Test {
 protected:
  void fill(const SqliteOptions& options = {}) {
    SqliteRepository store(file_, options);
    // Expected version 0 stands for a record that does not exist yet, so each of the four ends at
    // version 1.
    for (const char* item_id : {"replaced", "conflicted", "at-largest", "deactivated"}) {
      ASSERT_EQ(store.upsert_item(make_item(item_id), 0), Updated{1});
    }
    // Sets the largest version by SQL, since counting up to it through upserts is not feasible.
    // The number is the same as kLargest.
    sqlite::Connection(file_, SQLITE_OPEN_READWRITE)
        .execute("UPDATE items SET version = 9223372036854775807 WHERE item_id = 'at-largest'");
  }

  // Must stay declared before `file_`, whose initializer uses it.
  TempDir dir_;
  std::filesystem::path file_ = dir_ / "group.db";
};

TEST_F(GroupCommit, EachWriteOfAGroupKeepsItsOwnOutcomeAndTheOthersAreApplied) {
  fill();
  SqliteRepository store(file_);
  // The threads may queue in any order, so no expected ending may depend on it. Where two members
  // name the same record, "conflicted" or "at-largest", both are refused and its version stays
  // put.
  const std::vector<Member> members = {
      {"a replacement", writing<UpsertOutcome>([](SqliteRepository& s) {
         return s.upsert_item(make_item("replaced", "Replaced"), 1);
       }),
       ::testing::PrintToString(UpsertOutcome(Updated{2}))},
      {"a conflict", writing<UpsertOutcome>([](SqliteRepository& s) {
         // The record is at version 1 and the write expects 5, hence Conflict{5, 1}: the expected
         // version, then the stored one.
         return s.upsert_item(make_item("conflicted", "Refused"), 5);
       }),
       ::testing::PrintToString(UpsertOutcome(Conflict{5, 1}))},
      {"an overflow", writing<UpsertOutcome>([](SqliteRepository& s) {
         // The expected version matches the stored one, so this is no conflict; it fails because
         // there is no larger version to move to.
         return s.upsert_item(make_item("at-largest", "Refused"), kLargest);
       }),
       "overflow_error"},
      {"a first write", writing<UpsertOutcome>([](SqliteRepository& s) {
         return s.upsert_item(make_item("first"), 0);
       }),
       ::testing::PrintToString(UpsertOutcome(Updated{1}))},
      {"a deactivation",
       writing<bool>([](SqliteRepository& s) { return s.deactivate_item("deactivated"); }), "true"},
      {"a batch that conflicts at its second entry", writing<BatchOutcome>([](SqliteRepository& s) {
         Batch batch;
         // The first entry would succeed alone, but must be undone with its batch while the rest
         // of the group stays. Entries are numbered from 0, so the second one is reported as 1.
         batch.upsert_item(make_item("batch-refused"), 0)
             .upsert_item(make_item("conflicted", "Refused"), 7);
         return s.apply_batch(std::move(batch));
       }),
       ::testing::PrintToString(BatchOutcome(BatchConflict{1, Conflict{7, 1}}))},
      {"a batch that overflows at its second entry", writing<BatchOutcome>([](SqliteRepository& s) {
         Batch batch;
         batch.upsert_item(make_item("batch-overflowed"), 0)
             .upsert_item(make_item("at-largest", "Refused"), kLargest);
         return s.apply_batch(std::move(batch));
       }),
       "overflow_error"},
      {"a batch applied", writing<BatchOutcome>([](SqliteRepository& s) {
         Batch batch;
         // Deactivating a record that does not exist yields Deactivated{false} and does not stop
         // the batch.
         batch.upsert_item(make_item("batch-applied"), 0).deactivate_item("nothing");
         return s.apply_batch(std::move(batch));
       }),
       ::testing::PrintToString(
           BatchOutcome(BatchApplied{{EntryResult(Updated{1}), EntryResult(Deactivated{false})}}))},
      // Refused before it queues: the group forms without it.
      {"a text that is not UTF-8", writing<UpsertOutcome>([](SqliteRepository& s) {
         // In UTF-8 the byte 0xE9 opens a three-byte sequence, and here the text ends right after
         // it.
         return s.upsert_item(make_item("not-utf8", "caf\xe9"), 0);
       }),
       "invalid_argument"},
  };
  const GroupCommitStats before = store.stats().group_commit.value();
  // Eight of the nine members queue; waiting for nine would count the one refused beforehand.
  const std::vector<Ending> endings = as_one_group(store, members, members.size() - 1);
  for (std::size_t m = 0; m < members.size(); ++m) {
    SCOPED_TRACE(members[m].name);
    EXPECT_EQ(endings[m], members[m].want);
  }
  // Every queued write in one commit.
  const GroupCommitStats after = store.stats().group_commit.value();
  EXPECT_EQ(after.commits - before.commits, 1U);
  // The four refused writes that queued are counted as well, and a batch counts as one write
  // however many entries it has.
  EXPECT_EQ(after.writes - before.writes, members.size() - 1);

  // An empty version means that the record must not exist; the other fields are then not compared.
  struct Stored {
    const char* item_id = "";
    std::optional<std::int64_t> version;
    const char* display_name = "";
    bool is_active = false;
  };
  // Deactivating leaves the version alone, so "deactivated" is inactive but still at 1.
  const Stored want[] = {
      {"replaced", 2, "Replaced", true},          {"conflicted", 1, "Thing", true},
      {"at-largest", kLargest, "Thing", true},    {"first", 1, "Thing", true},
      {"deactivated", 1, "Thing", false},         {"batch-applied", 1, "Thing", true},
      {"batch-refused", std::nullopt, "", false}, {"batch-overflowed", std::nullopt, "", false},
      {"not-utf8", std::nullopt, "", false},
  };
  // A second connection sees only what was committed to the file, not what the first store may
  // hold in memory.
  const SqliteRepository reopened(file_);
  for (const SqliteRepository* reader :
       std::initializer_list<const SqliteRepository*>{&store, &reopened}) {
    for (const Stored& row : want) {
      SCOPED_TRACE(std::string(row.item_id) + (reader == &reopened ? ", reopened" : ""));
      const std::optional<Item> item = reader->load_item(row.item_id);
      ASSERT_EQ(item.has_value(), row.version.has_value());
      if (item.has_value()) {
        EXPECT_EQ(item->version, *row.version);
        EXPECT_EQ(item->display_name, row.display_name);
        EXPECT_EQ(item->is_active, row.is_active);
      }
    }
  }
}

TEST_F(GroupCommit, AFailedCommitFailsEveryWriteOfItsGroupAndAppliesNone) {
  // The first call to instance() registers the VFS, so it has to come before a store is opened
  // under kName.
  FaultVfs& faults = FaultVfs::instance();
  const struct {
    Fault fault;
    const char* name;
  } kFaults[] = {
      {Fault::kWrite, "write"}, {Fault::kFullWrite, "write, disk full"}, {Fault::kSync, "sync"}};
  for (const auto& fault : kFaults) {
    SCOPED_TRACE(std::string("failing the commit's first ") + fault.name);
    // Each round needs a new file: fill() writes with expected version 0, which would conflict
    // with the records of the round before.
    std::filesystem::remove(file_);
    fill();
    {
      SqliteRepository store(file_, {.vfs = FaultVfs::kName});
      const std::vector<Member> members = {
          {"a replacement", writing<UpsertOutcome>([](SqliteRepository& s) {
             return s.upsert_item(make_item("replaced", "Replaced"), 1);
           }),
           "StorageError"},
          {"a first write", writing<UpsertOutcome>([](SqliteRepository& s) {
             return s.upsert_item(make_item("first"), 0);
           }),
           "StorageError"},
          {"a deactivation",
           writing<bool>([](SqliteRepository& s) { return s.deactivate_item("deactivated"); }),
           "StorageError"},
          {"a batch", writing<BatchOutcome>([](SqliteRepository& s) {
             Batch batch;
             batch.upsert_item(make_item("batch-applied"), 0);
             return s.apply_batch(std::move(batch));
           }),
           "StorageError"},
      };
      // The pages the writes change are cached by the open: the first write and sync of the
      // group are its commit's.
      ASSERT_TRUE(store.load_item("replaced").has_value());
      // Armed only after the store is open and its pages are read, so that opening does not use up
      // the countdown.
      faults.fail(fault.fault, 1);
      const std::vector<Ending> endings = as_one_group(store, members, members.size());
      // Besides proving that the fault struck, this disarms it, so the checks and the write below
      // run without one.
      EXPECT_TRUE(faults.clear()) << "the fault was not reached";
      for (std::size_t m = 0; m < members.size(); ++m) {
        SCOPED_TRACE(members[m].name);
        EXPECT_EQ(endings[m], members[m].want);
      }
      // Read through the same store, so changes left behind in its cache or in an open transaction
      // would show up here.
      EXPECT_EQ(store.load_item("replaced")->version, 1);
      EXPECT_EQ(store.load_item("first"), std::nullopt);
      EXPECT_TRUE(store.load_item("deactivated")->is_active);
      EXPECT_EQ(store.load_item("batch-applied"), std::nullopt);
      EXPECT_EQ(store.upsert_item(make_item("after"), 0), Updated{1}) << "and it writes again";
    }
    const SqliteRepository reopened(file_);
    // The faulty store is closed by now and this one uses the default VFS, so these checks read
    // what really reached the file.
    EXPECT_EQ(reopened.load_item("replaced")->version, 1);
    EXPECT_EQ(reopened.load_item("first"), std::nullopt);
    EXPECT_TRUE(reopened.load_item("deactivated")->is_active);
    EXPECT_EQ(reopened.load_item("batch-applied"), std::nullopt);
    EXPECT_EQ(reopened.load_item("after")->version, 1);
  }
}

}  // namespace
}  // namespace service::db
