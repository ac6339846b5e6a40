// The change feed, for every store that keeps one: what each write records, in which order,
// batches together, nothing for writes that change nothing, the bound and its error, waiting, and
// a reader that follows the feed while threads write.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "conformance/store_test.hpp"
#include "sample_records.hpp"
#include "test_threads.hpp"

namespace service::db {
namespace {

using test_support::kDeadline;
using test_support::TestThread;

// Runs the same tests on each store that feed_stores() gives, opened with a bound on how many
// changes it keeps. A test writes through upserts, deactivations and batches, then reads with
// changes_since and compares the result with values built by change(). Revisions start at 1 and
// rise by one per recorded change, so a reader passes the last revision it has seen and gets what
// follows it. The second suite opens several stores on one database and shows that they share one
// feed, which a bound of 0 switches off. In the threaded tests each writer keeps its own tally,
// which is compared with the feed after the writers are joined.
class Feed : public StoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, Feed, testing::ValuesIn(feed_stores()), KindName());

// The largest limit there is, so a read is cut short only by the end of the feed. It also makes a
// store that adds the limit to a revision mind the overflow.
constexpr std::size_t kAll = std::numeric_limits<std::size_t>::max();
// More than any test here writes.
constexpr std::size_t kKept = 100'000;

// An expected change. The version is the one the record has after the write: an upsert raises it,
// while a deactivation leaves it alone and sets the flag instead.
Change change(std::int64_t revision, RecordKind kind, std::string id, std::int64_t version,
              bool deactivated = false) {
  return {.revision = revision,
          .kind = kind,
          .id = std::move(id),
          .version = version,
          .deactivated = deactivated};
}

// Every change from `after` on, read `limit` at a time.
std::vector<Change> read_in_pieces(const AnyStore& store, std::int64_t after, std::size_t limit) {
  // The limit must be at least 1: a read with limit 0 gives nothing, which would look like the end
  // of the feed.
  std::vector<Change> all;
  while (true) {
    const std::vector<Change> piece = store.changes_since(after, limit);
    // Only an empty piece ends the loop. A piece shorter than the limit does not, so a full read
    // costs one more call than it has pieces.
    if (piece.empty()) {
      return all;
    }
    // An EXPECT, since the ASSERT macros return without a value and so cannot be used in a
    // function that returns one.
    EXPECT_LE(piece.size(), limit);
    // The last revision of this piece is where the next one starts, so nothing is repeated or
    // skipped.
    after = piece.back().revision;
    all.insert(all.end(), piece.begin(), piece.end());
  }
}

TEST_P(Feed, EveryAcceptedWriteIsRecordedOnceInOrderAndNothingElse) {
  auto store = open_keeping(kKept);
  // A new store stands at 0, and 0 is a valid place to read from even though no change has that
  // number.
  EXPECT_EQ(store.current_revision(), 0);
  EXPECT_EQ(store.changes_since(0, kAll), std::vector<Change>{});

  using Kind = RecordKind;
  EXPECT_EQ(store.upsert_recipient(make_recipient("r"), 0), Updated{1});
  EXPECT_EQ(store.upsert_package(make_package("p", "r"), 0), Updated{1});
  EXPECT_EQ(store.upsert_item(make_item("i", "p"), 0), Updated{1});
  EXPECT_EQ(store.upsert_item(make_item("i", "p"), 1), Updated{2});
  // The stored version is 2 by now, so expecting 1 is refused. The refusal uses up no revision:
  // the next change recorded is number 5.
  EXPECT_EQ(store.upsert_item(make_item("i", "p"), 1), (Conflict{.expected = 1, .actual = 2}));
  EXPECT_FALSE(store.deactivate_item("ghost"));
  EXPECT_TRUE(store.deactivate_item("i"));
  EXPECT_TRUE(store.deactivate_item("i"));  // already inactive: found, so recorded again
  EXPECT_EQ(store.upsert_package(make_package("p", "r"), 7),
            (Conflict{.expected = 7, .actual = 1}));
  // The two deactivations left the version at 2, so 2 is what this upsert has to expect.
  EXPECT_EQ(store.upsert_item(make_item("i", "p"), 2), Updated{3});  // active again
  // The same id in another table is another record.
  EXPECT_EQ(store.upsert_item(make_item("r", "p"), 0), Updated{1});

  // Eleven calls were made. The two conflicts and the unknown id leave no trace, so eight changes
  // remain, numbered 1 to 8 without a gap.
  const std::vector<Change> want = {
      change(1, Kind::kRecipient, "r", 1),  change(2, Kind::kPackage, "p", 1),
      change(3, Kind::kItem, "i", 1),       change(4, Kind::kItem, "i", 2),
      change(5, Kind::kItem, "i", 2, true), change(6, Kind::kItem, "i", 2, true),
      change(7, Kind::kItem, "i", 3),       change(8, Kind::kItem, "r", 1),
  };
  EXPECT_EQ(store.current_revision(), 8);
  EXPECT_EQ(store.changes_since(0, kAll), want);
  // Limits 1 to 8 put the border between two pieces at many different places, and 8 reads the
  // whole feed in one piece.
  for (std::size_t limit = 1; limit <= want.size(); ++limit) {
    SCOPED_TRACE("read " + std::to_string(limit) + " at a time");
    EXPECT_EQ(read_in_pieces(store, 0, limit), want);
  }
  // Revision n stands at index n - 1, so two changes after 5 are revisions 6 and 7, at indexes 5
  // and 6.
  EXPECT_EQ(store.changes_since(5, 2), (std::vector<Change>{want[5], want[6]}));
  // Reading from the current revision is allowed and gives nothing; one further would be refused.
  // A limit of 0 gives nothing even where changes follow.
  EXPECT_EQ(store.changes_since(8, kAll), std::vector<Change>{});
  EXPECT_EQ(store.changes_since(3, 0), std::vector<Change>{});
}

TEST_P(Feed, ABatchsChangesComeTogetherInEntryOrderAndARefusedOneRecordsNothing) {
  auto store = open_keeping(kKept);
  ASSERT_EQ(store.upsert_item(make_item("before", "p"), 0), Updated{1});

  // Enough ids that a store of shards spreads them over several.
  Batch batch;
  // Each entry is checked against what the entries before it left behind: "a" is created at
  // version 1, deactivated at 1, and only then replaced by an upsert that expects 1 and gives 2.
  batch.upsert_item(make_item("a", "p"), 0)
      .deactivate_item("a")  // the version the entry before gave it
      .deactivate_item("ghost")
      .upsert_recipient(make_recipient("r"), 0)
      .upsert_item(make_item("a", "p"), 1)
      .deactivate_item("before");
  for (int k = 0; k < 20; ++k) {
    batch.upsert_package(make_package("p-" + std::to_string(k), "r"), 0);
  }
  // The unknown "ghost" does not refuse the batch; its entry just finds nothing.
  ASSERT_TRUE(std::holds_alternative<BatchApplied>(store.apply_batch(std::move(batch))));

  using Kind = RecordKind;
  // The write before the batch took revision 1. The batch takes 2 to 6 for its first six entries,
  // as "ghost" gets no number, and so the packages begin at 7.
  std::vector<Change> want = {
      change(1, Kind::kItem, "before", 1),  change(2, Kind::kItem, "a", 1),
      change(3, Kind::kItem, "a", 1, true), change(4, Kind::kRecipient, "r", 1),
      change(5, Kind::kItem, "a", 2),       change(6, Kind::kItem, "before", 1, true),
  };
  for (int k = 0; k < 20; ++k) {
    want.push_back(change(7 + k, Kind::kPackage, "p-" + std::to_string(k), 1));
  }
  EXPECT_EQ(store.changes_since(0, kAll), want);

  const std::int64_t revision = store.current_revision();
  // The first two entries would pass by themselves and the third fails, since "a" is at version 2.
  // A store that recorded entries as it went, without taking them back, would leave changes for
  // "c" and "a" in the feed.
  const BatchOutcome refused = store.apply_batch(Batch()
                                                     .upsert_item(make_item("c", "p"), 0)
                                                     .deactivate_item("a")
                                                     .upsert_item(make_item("a", "p"), 1));
  EXPECT_EQ(refused,
            BatchOutcome(BatchConflict{.entry = 2, .conflict = {.expected = 1, .actual = 2}}));
  // An empty batch counts as applied, with no results and no change.
  EXPECT_EQ(store.apply_batch(Batch()), BatchOutcome(BatchApplied{}));
  // A batch whose only entry finds nothing is applied too, and reports that entry as not found.
  EXPECT_EQ(store.apply_batch(Batch().deactivate_item("ghost")),
            BatchOutcome(BatchApplied{{Deactivated{.found = false}}}));
  // Checked once for all three batches above: the refused one, the empty one and the one that
  // found nothing.
  EXPECT_EQ(store.current_revision(), revision);
  EXPECT_EQ(store.changes_since(revision, kAll), std::vector<Change>{});
}

// Runs of one kind, with ids out of their keys' order, new records and replaced ones, between
// entries of other kinds: the changes follow the entries, whichever way a store sends them.
TEST_P(Feed, ABatchOfRunsOfOneKindRecordsItsChangesInEntryOrder) {
  auto store = open_keeping(kKept);
  ASSERT_EQ(store.upsert_item(make_item("m", "p"), 0), Updated{1});
  ASSERT_EQ(store.upsert_item(make_item("z", "p"), 0), Updated{1});
  ASSERT_EQ(store.upsert_item(make_item("d", "p"), 0), Updated{1});
  ASSERT_EQ(store.upsert_recipient(make_recipient("r"), 0), Updated{1});
  const std::int64_t revision = store.current_revision();
  Batch batch;
  // The first run goes y, z, m, x, with new and replaced records mixed. A store that sorts a run
  // by key or splits it into inserts and updates must still number the changes as the entries
  // stand. The last two items name package "b", which the same batch adds just before them.
  batch.upsert_item(make_item("y", "p"), 0)
      .upsert_item(make_item("z", "p"), 1)
      .upsert_item(make_item("m", "p"), 1)
      .upsert_item(make_item("x", "p"), 0)
      .upsert_recipient(make_recipient("r"), 1)
      .deactivate_item("d")
      .upsert_package(make_package("q", "r"), 0)
      .upsert_package(make_package("b", "r"), 0)
      .upsert_item(make_item("w", "b"), 0)
      .upsert_item(make_item("c", "b"), 0);
  const BatchOutcome applied = store.apply_batch(std::move(batch));
  // One result per entry, in entry order: 1 for a new record, 2 for a replaced one.
  EXPECT_EQ(applied, BatchOutcome(BatchApplied{{Updated{1}, Updated{2}, Updated{2}, Updated{1},
                                                Updated{2}, Deactivated{.found = true}, Updated{1},
                                                Updated{1}, Updated{1}, Updated{1}}}));
  using Kind = RecordKind;
  // The four writes before the batch took revisions 1 to 4, so its ten changes are 5 to 14.
  const std::int64_t r = revision;
  EXPECT_EQ(store.changes_since(revision, kAll),
            (std::vector<Change>{
                change(r + 1, Kind::kItem, "y", 1), change(r + 2, Kind::kItem, "z", 2),
                change(r + 3, Kind::kItem, "m", 2), change(r + 4, Kind::kItem, "x", 1),
                change(r + 5, Kind::kRecipient, "r", 2), change(r + 6, Kind::kItem, "d", 1, true),
                change(r + 7, Kind::kPackage, "q", 1), change(r + 8, Kind::kPackage, "b", 1),
                change(r + 9, Kind::kItem, "w", 1), change(r + 10, Kind::kItem, "c", 1)}));
}

TEST_P(Feed, ARevisionThatIsNotTheFeedsIsRefused) {
  auto store = open_keeping(kKept);
  // With one change recorded, 0 and 1 are the revisions that can be read from. The two below lie
  // just outside on either side.
  ASSERT_EQ(store.upsert_item(make_item("i"), 0), Updated{1});
  EXPECT_THROW(static_cast<void>(store.changes_since(-1, kAll)), std::invalid_argument);
  EXPECT_THROW(static_cast<void>(store.changes_since(2, kAll)), std::invalid_argument);
}

// Off, a store's writes record nothing and the revision stands at 0: a read from it gives no
// change, a wait sees none, and a read past it is refused.
TEST_P(Feed, IsOffByDefaultAndThenRecordsNothing) {
  // Opened with open() instead of open_keeping(), so no bound is given and no feed is kept.
  auto store = open();
  ASSERT_EQ(store.upsert_item(make_item("i"), 0), Updated{1});
  ASSERT_TRUE(store.deactivate_item("i"));
  Batch batch;
  batch.upsert_package(make_package("p", "r"), 0);
  ASSERT_TRUE(std::holds_alternative<BatchApplied>(store.apply_batch(std::move(batch))));
  EXPECT_EQ(store.current_revision(), 0);
  EXPECT_EQ(store.changes_since(0, kAll), std::vector<Change>{});
  EXPECT_FALSE(store.wait_for_changes(0, std::chrono::milliseconds(20)));
  // Records were written, yet the revision is still 0, so 1 is already past the end.
  EXPECT_THROW(static_cast<void>(store.changes_since(1, kAll)), std::invalid_argument);
}

TEST_P(Feed, AReadFromBeforeTheOldestKeptChangeIsTrimmed) {
  // The oldest kept revision is writes - kept + 1: keeping 3 of 5 leaves 3, 4 and 5. Keeping 3 of
  // 3 drops nothing, so that case has no read to refuse and the loop over `after` does not run.
  const struct {
    std::size_t kept;
    int writes;
    std::int64_t oldest_kept;
  } cases[] = {{3, 5, 3}, {3, 3, 1}, {1, 4, 4}, {100, 250, 151}, {300, 1500, 1201}};
  for (const auto& c : cases) {
    SCOPED_TRACE("keeping " + std::to_string(c.kept) + " of " + std::to_string(c.writes));
    auto store = open_keeping(c.kept);
    for (int k = 0; k < c.writes; ++k) {
      ASSERT_EQ(store.upsert_item(make_item("i-" + std::to_string(k)), 0), Updated{1});
    }
    // Trimming drops old changes but never lowers the revision.
    EXPECT_EQ(store.current_revision(), c.writes);
    // `after` is the last change a reader has, so it next needs after + 1. With 3 as the oldest
    // kept, reads from 0 and 1 have lost something and are refused, while a read from 2 has lost
    // nothing.
    for (std::int64_t after = 0; after < c.oldest_kept - 1; ++after) {
      // Caught by hand instead of with EXPECT_THROW, because the test also looks at what the
      // exception carries.
      try {
        static_cast<void>(store.changes_since(after, kAll));
        ADD_FAILURE() << "a read after " << after << " was not trimmed";
      } catch (const ChangesTrimmed& trimmed) {
        EXPECT_EQ(trimmed.oldest_kept(), c.oldest_kept);
        EXPECT_EQ(trimmed.kind(), StorageErrorKind::kTrimmed);
      }
    }
    const std::vector<Change> kept = store.changes_since(c.oldest_kept - 1, kAll);
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(c.writes - c.oldest_kept + 1));
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const std::int64_t revision = c.oldest_kept + static_cast<std::int64_t>(k);
      // Write k used id "i-k" and took revision k + 1, so the id is one behind the revision.
      EXPECT_EQ(kept[k],
                change(revision, RecordKind::kItem, "i-" + std::to_string(revision - 1), 1));
    }
  }
}

// A batch larger than the bound keeps its last entries, whatever the bound.
TEST_P(Feed, ABatchLargerThanTheBoundKeepsItsLastEntries) {
  const struct {
    std::size_t kept;
    int entries;
  } cases[] = {{4, 10}, {700, 1000}};
  for (const auto& c : cases) {
    SCOPED_TRACE("keeping " + std::to_string(c.kept) + " of " + std::to_string(c.entries));
    auto store = open_keeping(c.kept);
    // The first round creates the records and the second replaces them, so the round number is
    // also the version each upsert has to expect.
    for (int round = 0; round < 2; ++round) {
      Batch batch;
      for (int k = 0; k < c.entries; ++k) {
        batch.upsert_item(make_item("i-" + std::to_string(k)), round);
      }
      ASSERT_TRUE(std::holds_alternative<BatchApplied>(store.apply_batch(std::move(batch))));
    }
    // Keeping 4 with two batches of 10 gives last = 20 and oldest = 17: a read from 15 is refused,
    // and one from 16 gives 17 to 20. The bound is smaller than one batch, so what is left comes
    // from the second round and has version 2.
    const std::int64_t last = 2 * static_cast<std::int64_t>(c.entries);
    const std::int64_t oldest = last - static_cast<std::int64_t>(c.kept) + 1;
    EXPECT_THROW(static_cast<void>(store.changes_since(oldest - 2, kAll)), ChangesTrimmed);
    const std::vector<Change> kept = store.changes_since(oldest - 1, kAll);
    ASSERT_EQ(kept.size(), c.kept);
    for (std::size_t k = 0; k < kept.size(); ++k) {
      const std::int64_t revision = oldest + static_cast<std::int64_t>(k);
      // The ids repeat with each round. With 10 entries, revision 17 belongs to "i-6", as 16 % 10
      // is 6.
      EXPECT_EQ(kept[k], change(revision, RecordKind::kItem,
                                "i-" + std::to_string((revision - 1) % c.entries), 2));
    }
  }
}

TEST_P(Feed, WaitingReturnsOnceAChangeAfterTheRevisionIsThere) {
  auto store = open_keeping(kKept);
  // Nothing is recorded yet. A timeout of zero or less asks only whether a change is there now.
  EXPECT_FALSE(store.wait_for_changes(0, std::chrono::milliseconds(0)));
  EXPECT_FALSE(store.wait_for_changes(0, std::chrono::milliseconds(-5)));
  ASSERT_EQ(store.upsert_item(make_item("i"), 0), Updated{1});
  EXPECT_TRUE(store.wait_for_changes(0, std::chrono::milliseconds(0)));
  // The change is already there, so this has to return at once. A deadline worked out as now plus
  // this timeout would overflow.
  EXPECT_TRUE(store.wait_for_changes(0, std::chrono::milliseconds::max()));
  EXPECT_FALSE(store.wait_for_changes(1, std::chrono::milliseconds(0)));
  // The rest has a second thread call the same store, which only a shared kind allows.
  if (kind().shared) {
    EXPECT_FALSE(store.wait_for_changes(1, std::chrono::milliseconds(20)));
    // A waiter with no end but the deadline is woken by the write, whether it began to wait
    // before the write or after.
    bool woken = false;
    TestThread waiter("waiter", [&] {
      woken = store.wait_for_changes(
          1, std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline));
    });
    // This write is revision 2, the first after the 1 the waiter passed.
    ASSERT_EQ(store.upsert_item(make_item("i"), 1), Updated{2});
    waiter.join();
    // `woken` is a plain bool: it is read only after the join, which orders the waiter's write
    // before this read.
    EXPECT_TRUE(woken);
  }
}

// Writers on several threads while a reader follows the feed: every accepted write comes out
// once, each record's versions in order, no refused write comes out, and the records show every
// write the feed has shown.
TEST_P(Feed, AReaderFollowingTheFeedSeesEveryAcceptedWriteOnceWhileThreadsWrite) {
  if (!kind().shared) {
    GTEST_SKIP() << "one thread at a time";
  }
  auto store = open_keeping(kKept);
  constexpr int kWriters = 4;
  constexpr int kIds = 8;
  constexpr int kWritesPerWriter = 400;
  // What one writer got accepted. The reader uses the same type for its own tally of items, where
  // `batches` counts deactivations, as only batches deactivate here.
  struct Accepted {
    std::int64_t upserts = 0;
    std::int64_t batches = 0;
  };
  // Sized before the threads start, so each writer changes its own element and the vector itself
  // never moves. The elements are read after the joins.
  std::vector<Accepted> accepted(kWriters);
  std::atomic<int> finished = 0;
  std::vector<TestThread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back("writer " + std::to_string(w), [&, w] {
      Accepted& mine = accepted[static_cast<std::size_t>(w)];
      for (int n = 0; n < kWritesPerWriter; ++n) {
        // The writers share eight ids, so they often meet on a record. A version loaded here may
        // be stale by the time of the write, which is then refused and not counted.
        const std::string id = "i-" + std::to_string(n % kIds);
        const std::optional<Item> stored = store.load_item(id);
        // An absent item is written with 0, the version expected for a new record.
        const std::int64_t version = stored.has_value() ? stored->version : 0;
        // Every fifth write is a batch, 80 for each writer; the rest are single upserts.
        if (n % 5 == 0) {
          // This writer's recipient, whose version only it changes.
          const BatchOutcome outcome = store.apply_batch(
              Batch()
                  .upsert_item(make_item(id), version)
                  .upsert_recipient(make_recipient("r-" + std::to_string(w)), mine.batches)
                  .deactivate_item(id));
          // Counting only applied batches keeps this equal to the version of the writer's
          // recipient, which the next batch has to expect. A refused batch leaves both as they
          // were.
          mine.batches += std::holds_alternative<BatchApplied>(outcome) ? 1 : 0;
        } else if (std::holds_alternative<Updated>(store.upsert_item(make_item(id), version))) {
          ++mine.upserts;
        }
      }
      ++finished;
    });
  }

  // A record not seen before starts at 0, so its first change must be version 1.
  std::map<std::pair<RecordKind, std::string>, std::int64_t> last_version;
  std::int64_t read = 0;
  Accepted seen_items;
  std::int64_t seen_recipients = 0;
  // Reads up to 50 changes after `read`, checks each and moves `read` along. The ASSERT inside
  // leaves only this lambda, not the test.
  const auto follow = [&] {
    for (const Change& seen : store.changes_since(read, 50)) {
      EXPECT_EQ(seen.revision, read + 1) << "a gap or a repeat";
      read = seen.revision;
      std::int64_t& last = last_version[{seen.kind, seen.id}];
      // A deactivation repeats the record's last version, and an upsert is exactly one above it.
      // Two changes of a record in the wrong order would fail here.
      EXPECT_EQ(seen.version, seen.deactivated ? last : last + 1) << seen;
      last = seen.version;
      if (seen.kind == RecordKind::kRecipient) {
        ++seen_recipients;
        continue;
      }
      (seen.deactivated ? seen_items.batches : seen_items.upserts) += 1;
      // Loaded after the change was read, so other writes may have come in between: the stored
      // version may be higher, but never lower.
      const std::optional<Item> stored = store.load_item(seen.id);
      ASSERT_TRUE(stored.has_value()) << seen;
      EXPECT_GE(stored->version, seen.version) << "the feed ran ahead of the records";
    }
  };
  const auto deadline = std::chrono::steady_clock::now() + kDeadline;
  while (finished.load() < kWriters) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the writers did not finish";
    const std::int64_t before = read;
    follow();
    // Waits only when the last read gave nothing new. The result is not needed, since the loop
    // reads again either way, and the short timeout lets it notice that the writers have finished.
    if (read == before) {
      store.wait_for_changes(read, std::chrono::milliseconds(50));
    }
  }
  for (TestThread& writer : writers) {
    writer.join();
  }
  // With the writers joined, this reads what is left until a pass moves nothing. Starting at -1
  // makes it run at least once, even if `read` is still 0.
  for (std::int64_t before = -1; before != read;) {
    before = read;
    follow();
  }
  EXPECT_EQ(read, store.current_revision());
  EXPECT_EQ(store.changes_since(read, 50), std::vector<Change>{});

  Accepted all;
  for (const Accepted& mine : accepted) {
    all.upserts += mine.upserts + mine.batches;  // each batch upserts one item
    all.batches += mine.batches;
  }
  EXPECT_EQ(seen_items.upserts, all.upserts);
  EXPECT_EQ(seen_items.batches, all.batches);  // each batch deactivates one
  // Each batch upserts one recipient, and nothing else writes recipients.
  EXPECT_EQ(seen_recipients, all.batches);
  for (int k = 0; k < kIds; ++k) {
    const std::string id = "i-" + std::to_string(k);
    // Once the feed is read to its end, the last version it showed is the one stored.
    EXPECT_EQ((last_version[{RecordKind::kItem, id}]), store.load_item(id)->version) << id;
  }
}

// The feed switched on and off on one database, as the bound set by the stores opened on it.
class DurableFeed : public DurableStoreTest {};
INSTANTIATE_TEST_SUITE_P(Kind, DurableFeed, testing::ValuesIn(durable_stores()), KindName());

TEST_P(DurableFeed, SwitchedOffItStandsStillAndSwitchedOnItMovesPastTheWritesMadeMeanwhile) {
  using Kind = RecordKind;
  auto on = store_keeping(kKept);
  ASSERT_EQ(on.upsert_item(make_item("a"), 0), Updated{1});
  ASSERT_EQ(on.upsert_item(make_item("b"), 0), Updated{1});
  ASSERT_EQ(on.current_revision(), 2);

  // A bound of 0 switches the feed off in the database, so it goes off for `on` as well.
  auto off = store_keeping(0);
  // The writes still succeed and raise versions; they just leave no change behind.
  ASSERT_EQ(off.upsert_item(make_item("a"), 1), Updated{2});
  ASSERT_TRUE(off.deactivate_item("b"));
  // Both stores stand at 2 and can read from there. Change 2 itself is dropped, so a read from 1
  // is refused, and the oldest kept is given as 3, a number no change has yet.
  for (const auto* store : {&on, &off}) {
    EXPECT_EQ(store->current_revision(), 2) << "the feed is the database's, for every store";
    EXPECT_EQ(store->changes_since(2, kAll), std::vector<Change>{});
    try {
      static_cast<void>(store->changes_since(1, kAll));
      ADD_FAILURE() << "a read of the log dropped when the feed was switched off";
    } catch (const ChangesTrimmed& trimmed) {
      EXPECT_EQ(trimmed.oldest_kept(), 3);
    }
  }
  EXPECT_FALSE(off.wait_for_changes(2, std::chrono::milliseconds(20)));

  // A consumer that read up to 2 must not resume as if nothing had been written since.
  auto again = store_keeping(kKept);
  // Switching on uses up revision 3 without a change for it. A reader still at 2 would need 3, so
  // it is told that its place is gone and that 4 is the oldest kept.
  EXPECT_EQ(again.current_revision(), 3);
  try {
    static_cast<void>(again.changes_since(2, kAll));
    ADD_FAILURE() << "a read from before the switch missed the writes made while it was off";
  } catch (const ChangesTrimmed& trimmed) {
    EXPECT_EQ(trimmed.oldest_kept(), 4);
  }
  EXPECT_EQ(again.changes_since(3, kAll), std::vector<Change>{});
  // Written through the store that was opened with 0: its write is recorded now, as the bound last
  // set in the database counts for it too.
  ASSERT_EQ(off.upsert_item(make_item("a"), 2), Updated{3});
  EXPECT_EQ(again.changes_since(3, kAll), std::vector<Change>{change(4, Kind::kItem, "a", 3)});
  auto reopened = store();  // without a bound: leaves the feed as it is
  EXPECT_EQ(reopened.changes_since(3, kAll), std::vector<Change>{change(4, Kind::kItem, "a", 3)});
}

// Writers run on a database whose feed is off while a store switches it on: every write that
// began after the switch returned has its change, each batch is recorded whole or not at all, and
// the revisions run on without a gap.
TEST_P(DurableFeed, SwitchedOnWhileWritersRunEveryLaterWriteHasItsChangeAndNoneIsHalfRecorded) {
  constexpr int kWriters = 4;
  constexpr int kWritesAfter = 30;
  const auto database = this->database();
  store();  // the schema, before the writers race to make it
  std::atomic<bool> switched{false};
  std::atomic<bool> abandoned{false};  // the test has failed; the writers stop
  std::atomic<int> writers_started{0};
  // For each writer, the number of the first of its batches that began after the switch.
  std::vector<int> first_after(kWriters, -1);
  std::vector<int> batches(kWriters, 0);
  std::vector<TestThread> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back("writer " + std::to_string(w), [&, w] {
      // Each writer opens its own store, with no bound, so that it leaves the feed as it finds it.
      auto store = kind().open_at(database, std::nullopt);
      const auto at = static_cast<std::size_t>(w);
      // Runs until the switch is seen and then for 30 batches, counting the one that saw it: if
      // that is number 7, the last is 36.
      for (int n = 0; !abandoned && (first_after[at] < 0 || n < first_after[at] + kWritesAfter);
           ++n) {
        // Read before the batch begins, so a batch from this number on surely began after the
        // switch. One already running when the switch came is not counted, and may be in the feed
        // or not.
        if (first_after[at] < 0 && switched.load()) {
          first_after[at] = n;
        }
        const std::string id = std::to_string(w) + "-" + std::to_string(n);
        Batch batch;
        batch.upsert_item(make_item("first-" + id), 0).upsert_item(make_item("second-" + id), 0);
        // A failure here returns from the lambda and so ends only this thread, which any_ended()
        // then notices.
        ASSERT_TRUE(std::holds_alternative<BatchApplied>(store.apply_batch(std::move(batch))));
        batches[at] = n + 1;
        if (n == 2) {
          ++writers_started;
        }
      }
    });
  }
  // A writer that ended this early failed; the wait ends with it, and so does the test.
  const auto any_ended = [&] {
    return std::any_of(writers.begin(), writers.end(),
                       [](const TestThread& writer) { return writer.ended(); });
  };
  // Waits until each writer has made three batches, so that the switch falls among running writes.
  // any_ended() is asked again because it may be what ended the wait.
  if (!test_support::eventually([&] { return writers_started.load() == kWriters || any_ended(); },
                                "every writer's first writes") ||
      any_ended()) {
    // Set before FAIL leaves the test: on this path `switched` stays false, so without it the
    // writers would go on without end.
    abandoned = true;
    FAIL() << "the writers did not all make their first writes";
  }
  auto on = store_keeping(kKept);
  // Set only after the store has opened with its bound. The other way round, a writer could count
  // a batch that began before the feed was on.
  switched = true;
  for (TestThread& writer : writers) {
    writer.join();
  }

  const std::vector<Change> changes = on.changes_since(0, kAll);
  ASSERT_FALSE(changes.empty());
  std::map<std::string, int> seen;
  for (std::size_t k = 0; k < changes.size(); ++k) {
    // Counted from the first change's own revision, as the test does not fix where the feed
    // begins.
    EXPECT_EQ(changes[k].revision, changes.front().revision + static_cast<std::int64_t>(k));
    EXPECT_EQ(changes[k].version, 1);
    ++seen[changes[k].id];
  }
  // A batch writes "first-" and then "second-" with the same id, so the changes must come in such
  // pairs even with four writers at once. substr(6) cuts off "first-".
  for (std::size_t k = 0; k + 1 < changes.size(); k += 2) {
    SCOPED_TRACE(changes[k].id);
    ASSERT_EQ(changes[k].id.rfind("first-", 0), 0U) << "a batch's changes come out together";
    EXPECT_EQ(changes[k + 1].id, "second-" + changes[k].id.substr(6));
  }
  EXPECT_EQ(changes.size() % 2, 0U);
  for (int w = 0; w < kWriters; ++w) {
    const auto at = static_cast<std::size_t>(w);
    // Only batches from the first counted one on must be there. A count of 1 also rules out a
    // change recorded twice.
    for (int n = first_after[at]; n < batches[at]; ++n) {
      const std::string id = std::to_string(w) + "-" + std::to_string(n);
      EXPECT_EQ(seen["first-" + id], 1) << id << " began after the switch";
      EXPECT_EQ(seen["second-" + id], 1) << id << " began after the switch";
    }
  }
  EXPECT_EQ(on.current_revision(), changes.back().revision);
}

}  // namespace
}  // namespace service::db
