// Process crashes: a child process writes to a store on a file (first writes, replacements,
// conflicts, deactivations and batches of them over a few hundred ids) and reports each
// acknowledged outcome through a pipe; the parent kills it with SIGKILL at a random moment, reopens
// the file and checks it against the acknowledged writes: a batch in flight is found whole or not
// at all. CRASH_TEST_KILLS (default 50) sets how many kills;
// CRASH_TEST_SEED (default 1) is the first seed, so CRASH_TEST_SEED=n CRASH_TEST_KILLS=1 replays
// one. A second test does the same with several writer threads sharing one store object, so that
// the kill lands among group commits; CRASH_TEST_THREAD_KILLS (default 20) sets its kills.
// After each kill the change feed must agree with the items: every kept write has its change, and
// every change its write.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "model/plain_store.hpp"
#include "temp_dir.hpp"

namespace service::db {
namespace {

using model::ReferenceStore;

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before forking
  return value == nullptr ? fallback : std::stoull(value);
}

constexpr std::size_t kIds = 300;
// The change feed on, keeping more changes than a writer makes before its kill.
const SqliteOptions kFeedKept{.kept_changes = 1'000'000};

std::string item_id(std::size_t k) { return "crash-item-" + std::to_string(k); }

// One write of the writer: an upsert with its expected version, a deactivation, or a batch of
// such writes.
struct Write {
  std::optional<Item> upsert;
  std::int64_t expected_version = 0;
  std::string deactivate;
  std::vector<Write> batch;  // when not empty, the write is these as one batch
};

template <typename Store>
void apply(Store& store, const Write& write) {
  if (!write.batch.empty()) {
    Batch batch;
    for (const Write& entry : write.batch) {
      if (entry.upsert.has_value()) {
        batch.upsert_item(*entry.upsert, entry.expected_version);
      } else {
        batch.deactivate_item(entry.deactivate);
      }
    }
    store.apply_batch(std::move(batch));
  } else if (write.upsert.has_value()) {
    store.upsert_item(*write.upsert, write.expected_version);
  } else {
    store.deactivate_item(write.deactivate);
  }
}

// The writer's writes, the same in the child that runs them and in the parent that checks them:
// each is drawn from the seed and from what the writer's model holds. One in four is a batch of 2
// to 40 writes, drawn against what the writes before them in the batch leave.
// Writer `writer` of `writers` writes only the ids k with k % writers == writer.
class Writes {
 public:
  explicit Writes(std::uint64_t seed, std::size_t writer = 0, std::size_t writers = 1)
      : random_(seed + writer * 0x9E37'79B9'7F4A'7C15), writer_(writer), writers_(writers) {}

  Write next(const ReferenceStore& model, std::size_t index) {
    if (random_() % 4 != 0) {
      return single(model, index, /*in_batch=*/false);
    }
    Write batch;
    ReferenceStore after = model;
    for (auto entries = 2 + random_() % 39; entries > 0; --entries) {
      batch.batch.push_back(single(after, index, /*in_batch=*/true));
      apply(after, batch.batch.back());
    }
    return batch;
  }

 private:
  Write single(const ReferenceStore& model, std::size_t index, bool in_batch) {
    const std::size_t k = random_() % (kIds / writers_) * writers_ + writer_;
    const std::int64_t stored = model.item_version(item_id(k));
    const auto pick = random_() % 10;
    if (stored != 0 && pick < 2) {
      return {.upsert = std::nullopt, .expected_version = 0, .deactivate = item_id(k), .batch = {}};
    }
    Item item;
    item.item_id = item_id(k);
    item.package_id = "package-" + std::to_string(k % 17);
    item.display_name = "write " + std::to_string(index);
    item.image_hint =
        pick % 2 == 0
            ? std::optional<std::string>("https://cdn.example/" + std::to_string(index) + ".png")
            : std::nullopt;
    item.is_active = pick != 9;
    // Mostly the stored version; now and then a stale one, which must be refused (in a batch,
    // rarely: it refuses the whole batch).
    const bool stale = stored != 0 && (in_batch ? random_() % 50 == 0 : pick < 4);
    return {.upsert = std::move(item),
            .expected_version = stale ? stored - 1 : stored,
            .deactivate = {},
            .batch = {}};
  }

  std::mt19937_64 random_;
  std::size_t writer_;
  std::size_t writers_;
};

// Runs in the child: writes until killed, one acknowledgement line per returned write.
[[noreturn]] void write_until_killed(const std::filesystem::path& file, std::uint64_t seed,
                                     int acknowledgements) {
  SqliteRepository repo(file, kFeedKept);
  ReferenceStore model;
  Writes writes(seed);
  for (std::size_t index = 0;; ++index) {
    const Write write = writes.next(model, index);
    apply(repo, write);
    apply(model, write);
    const std::string line = std::to_string(index) + "\n";
    if (::write(acknowledgements, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      _exit(1);
    }
  }
}

// The items of writer `writer` of `writers`.
std::vector<std::optional<Item>> items_of(const auto& store, std::size_t writer = 0,
                                          std::size_t writers = 1) {
  std::vector<std::optional<Item>> items;
  items.reserve(kIds);
  for (std::size_t k = writer; k < kIds; k += writers) {
    items.push_back(store.load_item(item_id(k)));
  }
  return items;
}

// The change feed after a kill agrees with the items: its revisions run from 1 without a gap,
// each stored item has one change for each of its versions (every upsert raises it by one) and
// its last change carries the stored version, a deactivation only of an inactive item, and no
// change names an item that is not stored. So no write was kept without its change, and no change
// without its write.
void expect_feed_matches_items(const SqliteRepository& repo) {
  struct Seen {
    std::int64_t upserts = 0;
    Change last;
  };
  std::map<std::string, Seen> seen;
  std::int64_t read = 0;
  for (;;) {
    const std::vector<Change> changes = repo.changes_since(read, 1000);
    if (changes.empty()) {
      break;
    }
    for (const Change& change : changes) {
      ASSERT_EQ(change.revision, read + 1) << "a gap or a repeat";
      read = change.revision;
      Seen& of = seen[change.id];
      of.upserts += change.deactivated ? 0 : 1;
      of.last = change;
    }
  }
  EXPECT_EQ(read, repo.current_revision());
  std::size_t stored_items = 0;
  for (std::size_t k = 0; k < kIds; ++k) {
    const std::optional<Item> stored = repo.load_item(item_id(k));
    const auto found = seen.find(item_id(k));
    if (!stored.has_value()) {
      EXPECT_EQ(found, seen.end()) << item_id(k) << ": a change without its write";
      continue;
    }
    ++stored_items;
    ASSERT_NE(found, seen.end()) << item_id(k) << ": a write without its change";
    EXPECT_EQ(found->second.upserts, stored->version) << item_id(k);
    EXPECT_EQ(found->second.last.version, stored->version) << item_id(k);
    if (found->second.last.deactivated) {
      EXPECT_FALSE(stored->is_active) << item_id(k);
    }
  }
  EXPECT_EQ(seen.size(), stored_items) << "changes of items that are not stored";
}

TEST(ProcessCrash, EveryAcknowledgedWriteSurvivesAKillAndNothingHalfDoneIsVisible) {
  const std::uint64_t first_seed = setting("CRASH_TEST_SEED", 1);
  const std::uint64_t kills = setting("CRASH_TEST_KILLS", 50);
  std::uint64_t acknowledged_total = 0;
  std::uint64_t acknowledged_batches = 0;
  std::uint64_t in_flight_kept = 0;
  std::uint64_t in_flight_batches = 0;
  std::uint64_t in_flight_batches_kept = 0;
  for (std::uint64_t seed = first_seed; seed < first_seed + kills; ++seed) {
    SCOPED_TRACE("CRASH_TEST_SEED=" + std::to_string(seed));
    const TempDir dir;
    const std::filesystem::path file = dir / "crash.db";
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_ends[0]);
      write_until_killed(file, seed, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    std::mt19937_64 timing(seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 + timing() % 80));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer ended by itself";

    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
      report.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    // Complete lines only: the kill may cut the last one.
    const std::size_t acknowledged = static_cast<std::size_t>(std::ranges::count(report, '\n'));
    acknowledged_total += acknowledged;

    ReferenceStore before;  // every acknowledged write
    Writes writes(seed);
    for (std::size_t index = 0; index < acknowledged; ++index) {
      const Write write = writes.next(before, index);
      acknowledged_batches += write.batch.empty() ? 0 : 1;
      apply(before, write);
    }
    ReferenceStore after = before;  // and the one in flight, had it committed, a batch as a whole
    const Write in_flight = writes.next(before, acknowledged);
    apply(after, in_flight);
    const bool batch_in_flight = !in_flight.batch.empty();
    in_flight_batches += batch_in_flight ? 1 : 0;

    if (std::filesystem::exists(file)) {
      const sqlite::Connection raw(file, SQLITE_OPEN_READWRITE);
      sqlite::Statement check(raw.get(), "PRAGMA integrity_check");
      ASSERT_TRUE(check.step());
      EXPECT_EQ(check.text(0), "ok");
    }
    SqliteRepository repo(file, kFeedKept);
    const std::vector<std::optional<Item>> stored = items_of(repo);
    if (stored == items_of(after) && stored != items_of(before)) {
      ++in_flight_kept;
      in_flight_batches_kept += batch_in_flight ? 1 : 0;
    } else {
      ASSERT_EQ(stored, items_of(before))
          << acknowledged << " writes acknowledged; in flight "
          << (batch_in_flight ? "a batch of " + std::to_string(in_flight.batch.size()) : "one");
    }
    expect_feed_matches_items(repo);

    // The recovered store goes on accepting writes.
    Item next;
    next.item_id = "after-the-crash";
    next.package_id = "package-0";
    next.display_name = "written after the crash";
    EXPECT_EQ(repo.upsert_item(next, 0), Updated{1});
    EXPECT_EQ(repo.upsert_item(next, 1), Updated{2});
  }
  std::cout << kills << " kills, " << acknowledged_total << " acknowledged writes checked ("
            << acknowledged_batches << " of them batches), " << in_flight_kept
            << " writes in flight found committed; " << in_flight_batches
            << " kills during a batch, " << in_flight_batches_kept
            << " of those batches found whole, the rest absent\n";
}

// Runs in the child: `writers` threads share one store object and write until killed, each
// acknowledging its returned writes with lines "writer index".
[[noreturn]] void write_on_threads_until_killed(const std::filesystem::path& file,
                                                std::uint64_t seed, std::size_t writers,
                                                int acknowledgements) {
  SqliteRepository repo(file, kFeedKept);
  std::vector<std::thread> threads;
  for (std::size_t writer = 0; writer < writers; ++writer) {
    threads.emplace_back([&repo, seed, writer, writers, acknowledgements] {
      ReferenceStore model;
      Writes writes(seed, writer, writers);
      for (std::size_t index = 0;; ++index) {
        const Write write = writes.next(model, index);
        apply(repo, write);
        apply(model, write);
        // One write(2) of a few bytes to a pipe is atomic: the lines of threads never mix.
        const std::string line = std::to_string(writer) + " " + std::to_string(index) + "\n";
        if (::write(acknowledgements, line.data(), line.size()) !=
            static_cast<ssize_t>(line.size())) {
          _exit(1);
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  _exit(1);
}

TEST(ProcessCrash, EveryWriteAcknowledgedToAnyOfSeveralThreadsSurvivesAKill) {
  constexpr std::size_t kWriters = 4;
  const std::uint64_t first_seed = setting("CRASH_TEST_SEED", 1);
  const std::uint64_t kills = setting("CRASH_TEST_THREAD_KILLS", 20);
  std::uint64_t acknowledged_total = 0;
  for (std::uint64_t seed = first_seed; seed < first_seed + kills; ++seed) {
    SCOPED_TRACE("CRASH_TEST_SEED=" + std::to_string(seed));
    const TempDir dir;
    const std::filesystem::path file = dir / "crash.db";
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_ends[0]);
      write_on_threads_until_killed(file, seed, kWriters, pipe_ends[1]);
    }
    close(pipe_ends[1]);
    std::mt19937_64 timing(seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(20 + timing() % 80));
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writers ended by themselves";

    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
      report.append(buffer, static_cast<std::size_t>(got));
    }
    close(pipe_ends[0]);
    std::array<std::size_t, kWriters> acknowledged{};
    std::istringstream lines(report.substr(0, report.rfind('\n') + 1));  // complete lines only
    std::size_t writer = 0;
    std::size_t index = 0;
    while (lines >> writer >> index) {
      ASSERT_LT(writer, kWriters);
      ASSERT_EQ(index, acknowledged[writer]) << "writer " << writer << " acknowledged out of order";
      ++acknowledged[writer];
    }

    SqliteRepository repo(file, kFeedKept);
    for (writer = 0; writer < kWriters; ++writer) {
      SCOPED_TRACE("writer " + std::to_string(writer));
      acknowledged_total += acknowledged[writer];
      ReferenceStore before;
      Writes writes(seed, writer, kWriters);
      for (index = 0; index < acknowledged[writer]; ++index) {
        apply(before, writes.next(before, index));
      }
      ReferenceStore after = before;
      apply(after, writes.next(before, acknowledged[writer]));
      const std::vector<std::optional<Item>> stored = items_of(repo, writer, kWriters);
      if (stored != items_of(after, writer, kWriters)) {
        ASSERT_EQ(stored, items_of(before, writer, kWriters))
            << acknowledged[writer] << " writes acknowledged";
      }
    }
    expect_feed_matches_items(repo);
  }
  std::cout << kills << " kills of " << kWriters << " writer threads, " << acknowledged_total
            << " acknowledged writes checked\n";
}

}  // namespace
}  // namespace service::db
