// Many writers on one database, a SQLite file and a PostgreSQL schema: eight processes, and then
// eight threads, each with its own store (its own connection), run read-modify-write loops on 16
// shared recipients (load, add the writer's tag to extra_list_1, upsert with the version just
// read, retry on Conflict) until each has 200 accepted writes. No accepted write may be lost and
// no refused one may leave a trace. Then the same with batches that add one tag to two
// recipients: each tag ends on both or on neither. MANY_WRITERS_WRITES changes the 200.
//
// Then one store object shared by 16 threads (SharedRepository, a SQLite file, PostgreSQL), each
// mixing every operation, checked the same way and, at every read, for a version that went down
// or a record or batch seen in part. SHARED_OBJECT_WRITES (default 40) sets each thread's accepted
// writes to the shared recipients.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/postgres_repository.hpp"
#include "db/shared_repository.hpp"
#include "db/sqlite/sqlite_repository_testing.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "model/any_store.hpp"
#include "postgres_scratch.hpp"
#include "temp_dir.hpp"
#include "test_threads.hpp"

namespace service::db {
namespace {

using test_support::eventually;
using test_support::TestThread;

constexpr int kWriters = 8;
constexpr std::size_t kShared = 16;

// How long the writers of one test may take together: writes that take turns (at a lock, at the
// pool, at PostgreSQL's commit of the change feed) under a sanitizer on two loaded cores take
// minutes where a plain build takes seconds. A writer still running then is a hang.
constexpr std::chrono::seconds kWritersWithin{900};

int writes_per_writer() {
  const char* value = std::getenv("MANY_WRITERS_WRITES");  // NOLINT(concurrency-mt-unsafe)
  return value == nullptr ? 200 : std::stoi(value);
}

std::string shared_id(std::size_t k) { return "shared-" + std::to_string(k); }

// What one writer did: the tags of its accepted writes by recipient, and its conflicts.
struct Tally {
  std::array<std::vector<std::string>, kShared> accepted;
  long conflicts = 0;
  std::string error;  // what a StorageError said; empty when none was thrown
};

using Opener = std::function<std::unique_ptr<model::AnyStore>()>;

Tally write_until_done(const Opener& open, int writer, int goal) {
  Tally tally;
  try {
    const std::unique_ptr<model::AnyStore> store = open();
    model::AnyStore& repo = *store;
    std::mt19937_64 random(static_cast<std::uint64_t>(writer));
    for (int done = 0; done < goal;) {
      const std::size_t k = random() % kShared;
      Recipient recipient = repo.load_recipient_aggregate(shared_id(k)).value().recipient;
      const std::string tag = "w" + std::to_string(writer) + "-" + std::to_string(done);
      recipient.extra_list_1.push_back(tag);
      const std::int64_t seen = recipient.version;
      if (std::holds_alternative<Updated>(repo.upsert_recipient(std::move(recipient), seen))) {
        tally.accepted[k].push_back(tag);
        ++done;
      } else {
        ++tally.conflicts;
      }
    }
  } catch (const StorageError& error) {
    tally.error = error.what();
  }
  return tally;
}

// As write_until_done, but each write is a batch that adds the writer's tag to two of the shared
// recipients, the lower id first (so that two batches on PostgreSQL never wait on each other's row
// locks in turn); a conflict at either entry rereads both and tries again.
Tally write_batches_until_done(const Opener& open, int writer, int goal) {
  Tally tally;
  try {
    const std::unique_ptr<model::AnyStore> store = open();
    model::AnyStore& repo = *store;
    std::mt19937_64 random(static_cast<std::uint64_t>(writer));
    for (int done = 0; done < goal;) {
      const std::size_t first = random() % (kShared - 1);
      const std::size_t second = first + 1 + random() % (kShared - 1 - first);
      const std::string tag = "w" + std::to_string(writer) + "-" + std::to_string(done);
      Batch batch;
      for (const std::size_t k : {first, second}) {
        Recipient recipient = repo.load_recipient_aggregate(shared_id(k)).value().recipient;
        recipient.extra_list_1.push_back(tag);
        const std::int64_t seen = recipient.version;
        batch.upsert_recipient(std::move(recipient), seen);
      }
      if (std::holds_alternative<BatchApplied>(repo.apply_batch(std::move(batch)))) {
        tally.accepted[first].push_back(tag);
        tally.accepted[second].push_back(tag);
        ++done;
      } else {
        ++tally.conflicts;
      }
    }
  } catch (const StorageError& error) {
    tally.error = error.what();
  }
  return tally;
}

using Writer = Tally (*)(const Opener& open, int writer, int goal);

// One line per accepted write ("k tag"), then "conflicts n", then "error ..." when there was one.
std::string encode(const Tally& tally) {
  std::ostringstream out;
  for (std::size_t k = 0; k < kShared; ++k) {
    for (const std::string& tag : tally.accepted[k]) {
      out << k << " " << tag << "\n";
    }
  }
  out << "conflicts " << tally.conflicts << "\n";
  if (!tally.error.empty()) {
    out << "error " << tally.error << "\n";
  }
  return out.str();
}

Tally decode(const std::string& text) {
  Tally tally;
  std::istringstream in(text);
  std::string first;
  while (in >> first) {
    if (first == "conflicts") {
      in >> tally.conflicts;
    } else if (first == "error") {
      std::getline(in, tally.error);
      tally.error = tally.error.empty() ? "(no message)" : tally.error;
    } else {
      std::string tag;
      in >> tag;
      tally.accepted.at(std::stoul(first)).push_back(tag);
    }
  }
  return tally;
}

// More changes than the writers make: the reader below sees them all.
constexpr std::size_t kKeptChanges = 1'000'000;

// A reader following the feed on a store of its own while the writers write, from the revision
// the database stood at before they began: each change must come once, right after the one before
// it, and raise its recipient's version by one.
class FeedFollower {
 public:
  FeedFollower(std::unique_ptr<model::AnyStore> store)  // NOLINT(google-explicit-constructor)
      : store_(std::move(store)), read_(store_->feed_revision().value()) {}

  void start() {
    thread_.emplace("feed reader", [this] {
      for (bool last_pass = false;;) {
        const bool stopping = stop_.load();
        const std::vector<Change> changes = store_->feed_since(read_, 500).value();
        for (const Change& seen : changes) {
          ASSERT_EQ(seen.revision, read_ + 1) << "a gap or a repeat";
          read_ = seen.revision;
          ASSERT_EQ(seen.kind, RecordKind::kRecipient) << seen;
          std::int64_t& last = last_version_.try_emplace(seen.id, 1).first->second;
          EXPECT_EQ(seen.version, last + 1) << seen;
          last = seen.version;
          ++seen_[seen.id];
        }
        if (changes.empty()) {
          if (last_pass) {
            return;
          }
          last_pass = stopping;  // one more read after the writers ended, to see their last
          std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    });
  }

  // Once the writers have ended: the reader reads to the end, and each recipient's changes must
  // be its accepted writes, no more and no fewer, the last at its stored version.
  void check(const std::vector<Tally>& tallies) {
    stop_ = true;
    thread_->join();
    EXPECT_EQ(read_, store_->feed_revision().value());
    for (std::size_t k = 0; k < kShared; ++k) {
      SCOPED_TRACE(shared_id(k));
      long accepted = 0;
      for (const Tally& tally : tallies) {
        accepted += static_cast<long>(tally.accepted[k].size());
      }
      EXPECT_EQ(seen_[shared_id(k)], accepted) << "each accepted write once, no refused one";
      const Recipient stored = store_->load_recipient_aggregate(shared_id(k)).value().recipient;
      EXPECT_EQ(last_version_.try_emplace(shared_id(k), 1).first->second, stored.version);
    }
  }

 private:
  std::unique_ptr<model::AnyStore> store_;
  std::int64_t read_;
  std::map<std::string, std::int64_t> last_version_;
  std::map<std::string, long> seen_;
  std::atomic<bool> stop_ = false;
  std::optional<TestThread> thread_;
};

// The test, run on the database that open() reaches; each call of it is a new store.
class ManyWriters : public testing::Test {
 protected:
  virtual std::unique_ptr<model::AnyStore> open() = 0;

  void fill() {
    const std::unique_ptr<model::AnyStore> repo = open();
    for (std::size_t k = 0; k < kShared; ++k) {
      Recipient recipient;
      recipient.recipient_id = shared_id(k);
      ASSERT_EQ(repo->upsert_recipient(recipient, 0), Updated{1});
    }
  }

  Opener opener() {
    return [this] { return open(); };
  }

  void eight_processes(Writer run_writer = write_until_done);
  void eight_threads(Writer run_writer = write_until_done);

  // Checks the database against what the writers counted, and reports the rate.
  void check(const std::vector<Tally>& tallies, std::chrono::duration<double> elapsed,
             const char* writers, Writer run_writer) {
    const int records_per_write = run_writer == write_batches_until_done ? 2 : 1;
    long accepted = 0;
    long conflicts = 0;
    for (const Tally& tally : tallies) {
      EXPECT_EQ(tally.error, "") << "no writer may meet a StorageError";
      conflicts += tally.conflicts;
      for (const auto& tags : tally.accepted) {
        accepted += static_cast<long>(tags.size());
      }
    }
    EXPECT_EQ(accepted, static_cast<long>(kWriters) * writes_per_writer() * records_per_write);

    const std::unique_ptr<model::AnyStore> store = open();
    const model::AnyStore& repo = *store;
    long stored = 0;
    std::map<std::string, int> records_of_tag;
    for (std::size_t k = 0; k < kShared; ++k) {
      SCOPED_TRACE(shared_id(k));
      std::vector<std::string> want;
      for (const Tally& tally : tallies) {
        want.insert(want.end(), tally.accepted[k].begin(), tally.accepted[k].end());
      }
      const Recipient recipient = repo.load_recipient_aggregate(shared_id(k)).value().recipient;
      EXPECT_EQ(recipient.version, 1 + static_cast<std::int64_t>(want.size()));
      std::vector<std::string> got = recipient.extra_list_1;
      std::ranges::sort(got);
      std::ranges::sort(want);
      EXPECT_EQ(got, want) << "each accepted tag exactly once, and no refused one";
      stored += static_cast<long>(recipient.extra_list_1.size());
      for (const std::string& tag : recipient.extra_list_1) {
        ++records_of_tag[tag];
      }
    }
    EXPECT_EQ(stored, accepted);
    for (const auto& [tag, records] : records_of_tag) {
      EXPECT_EQ(records, records_per_write) << tag << ": every tag on all its write's records";
    }
    std::cout << writers << " on " << testing::UnitTest::GetInstance()->current_test_suite()->name()
              << ": " << accepted << " accepted writes in " << elapsed.count() << " s, "
              << static_cast<double>(accepted) / elapsed.count() << " accepted writes/s, "
              << static_cast<double>(conflicts) / static_cast<double>(accepted)
              << " conflicts per accepted write\n";
  }
};

void ManyWriters::eight_processes(Writer run_writer) {
  struct Child {
    pid_t pid;
    int output;
  };
  std::vector<Child> children;
  FeedFollower follower(open());
  const auto start = std::chrono::steady_clock::now();
  for (int writer = 0; writer < kWriters; ++writer) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(pipe_ends[0]);
      const std::string report = encode(run_writer(opener(), writer, writes_per_writer()));
      const bool written =
          write(pipe_ends[1], report.data(), report.size()) == static_cast<ssize_t>(report.size());
      _exit(written ? 0 : 1);
    }
    close(pipe_ends[1]);
    children.push_back({.pid = pid, .output = pipe_ends[0]});
  }
  follower.start();  // after the forks: no child inherits the reader's locks
  std::vector<Tally> tallies;
  for (const Child& child : children) {
    std::string report;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(child.output, buffer, sizeof buffer)) > 0) {
      report.append(buffer, static_cast<std::size_t>(got));
    }
    close(child.output);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "a writer process " << (WIFSIGNALED(status) ? "was killed by signal " : "exited with ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << " after a report of "
        << report.size() << " bytes";
    tallies.push_back(decode(report));
  }
  check(tallies, std::chrono::steady_clock::now() - start,
        run_writer == write_until_done ? "8 processes" : "8 processes writing batches", run_writer);
  follower.check(tallies);
}

void ManyWriters::eight_threads(Writer run_writer) {
  std::vector<Tally> tallies(kWriters);
  std::vector<TestThread> threads;
  threads.reserve(kWriters);
  FeedFollower follower(open());
  follower.start();
  const auto start = std::chrono::steady_clock::now();
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back("writer " + std::to_string(writer), [this, run_writer, writer, &tallies] {
      tallies[static_cast<std::size_t>(writer)] = run_writer(opener(), writer, writes_per_writer());
    });
  }
  for (TestThread& thread : threads) {
    thread.join(kWritersWithin);
  }
  check(tallies, std::chrono::steady_clock::now() - start,
        run_writer == write_until_done ? "8 threads" : "8 threads writing batches", run_writer);
  follower.check(tallies);
}

class OnASqliteFile : public ManyWriters {
 protected:
  void SetUp() override { fill(); }
  // Eight processes take turns at the file's one write lock; on a loaded machine (two cores
  // under ThreadSanitizer) a writer can wait longer than the default busy timeout of 5 s. The test
  // is of what the writers keep, not of how long they wait.
  std::unique_ptr<model::AnyStore> open() override {
    return model::erase(SqliteRepository(
        file_, {.busy_timeout = std::chrono::seconds(60), .kept_changes = kKeptChanges}));
  }

  TempDir dir_;
  std::filesystem::path file_ = dir_ / "shared.db";
};

TEST_F(OnASqliteFile, EightProcessesLoseNoWriteAndKeepNoRefusedOne) { eight_processes(); }
TEST_F(OnASqliteFile, EightThreadsLoseNoWriteAndKeepNoRefusedOne) { eight_threads(); }
TEST_F(OnASqliteFile, EightProcessesWritingBatchesOfTwoLeaveEachTagOnBothRecordsOrNeither) {
  eight_processes(write_batches_until_done);
}
TEST_F(OnASqliteFile, EightThreadsWritingBatchesOfTwoLeaveEachTagOnBothRecordsOrNeither) {
  eight_threads(write_batches_until_done);
}

class OnPostgres : public ManyWriters {
 protected:
  void SetUp() override {
    if (!postgres_test_conninfo().has_value()) {
      GTEST_SKIP() << kNoPostgresServer;
    }
    conninfo_ = scratch_.new_store_conninfo();
    fill();
  }
  std::unique_ptr<model::AnyStore> open() override {
    return model::erase(PostgresRepository(conninfo_, {.kept_changes = kKeptChanges}));
  }

  PostgresScratch scratch_;
  std::string conninfo_;
};

TEST_F(OnPostgres, EightProcessesLoseNoWriteAndKeepNoRefusedOne) { eight_processes(); }
TEST_F(OnPostgres, EightThreadsLoseNoWriteAndKeepNoRefusedOne) { eight_threads(); }
TEST_F(OnPostgres, EightProcessesWritingBatchesOfTwoLeaveEachTagOnBothRecordsOrNeither) {
  eight_processes(write_batches_until_done);
}
TEST_F(OnPostgres, EightThreadsWritingBatchesOfTwoLeaveEachTagOnBothRecordsOrNeither) {
  eight_threads(write_batches_until_done);
}

// One store object, 16 threads. Each thread mixes, at random: read-modify-writes of the shared
// recipients (from the version just read, the tag in extra_list_1), the same as a batch that also
// writes an item under the recipient's package (its id the tag), stale upserts (which must be
// refused), first writes and deactivations of items of its own, and the three reads. Every read of
// a shared recipient checks that its version never goes down for this thread, that it holds one
// tag per accepted write (version - 1 of them), and that the aggregate shows exactly the items of
// the batches whose tags it holds.
constexpr int kMixedThreads = 16;

int shared_object_writes() {
  const char* value = std::getenv("SHARED_OBJECT_WRITES");  // NOLINT(concurrency-mt-unsafe)
  return value == nullptr ? 40 : std::stoi(value);
}

std::string package_of(std::size_t k) { return "package-" + std::to_string(k); }

template <typename Store>
void fill_shared(Store& store) {
  for (std::size_t k = 0; k < kShared; ++k) {
    Recipient recipient;
    recipient.recipient_id = shared_id(k);
    ASSERT_EQ(store.upsert_recipient(recipient, 0), Updated{1});
    Package package;
    package.package_id = package_of(k);
    package.recipient_id = shared_id(k);
    ASSERT_EQ(store.upsert_package(package, 0), Updated{1});
  }
}

// What one thread found wrong; empty when nothing.
struct MixedTally {
  Tally tally;
  std::vector<std::string> broken;
};

// Checks one read of recipient k against the rules above; `seen` is this thread's last version.
void check_read(const RecipientAggregate& aggregate, std::int64_t& seen,
                std::vector<std::string>& broken) {
  const Recipient& recipient = aggregate.recipient;
  if (recipient.version < seen) {
    broken.push_back(recipient.recipient_id + " went down from version " + std::to_string(seen) +
                     " to " + std::to_string(recipient.version));
  }
  seen = recipient.version;
  if (static_cast<std::int64_t>(recipient.extra_list_1.size()) != recipient.version - 1) {
    broken.push_back(recipient.recipient_id + " at version " + std::to_string(recipient.version) +
                     " holds " + std::to_string(recipient.extra_list_1.size()) + " tags");
  }
  std::set<std::string> batch_tags;
  for (const std::string& tag : recipient.extra_list_1) {
    if (tag.starts_with("b")) {
      batch_tags.insert(tag);
    }
  }
  std::set<std::string> items;
  for (const Item& item : aggregate.items) {
    items.insert(item.item_id);
  }
  if (items != batch_tags) {
    broken.push_back(recipient.recipient_id + " at version " + std::to_string(recipient.version) +
                     ": its batches' items and tags differ (" + std::to_string(items.size()) +
                     " items, " + std::to_string(batch_tags.size()) + " tags)");
  }
}

template <typename Store>
MixedTally mix_operations(Store& store, int thread, int goal) {
  MixedTally result;
  std::vector<std::string>& broken = result.broken;
  std::array<std::int64_t, kShared> seen{};
  std::vector<std::pair<std::string, bool>> own;  // this thread's items, and whether active
  std::mt19937_64 random(static_cast<std::uint64_t>(1000 + thread));
  try {
    for (int done = 0, step = 0; done < goal; ++step) {
      const std::size_t k = random() % kShared;
      const std::string tag = "t" + std::to_string(thread) + "-" + std::to_string(step);
      switch (random() % 8) {
        case 0:
        case 1:
        case 2: {  // a replacement from the version just read, alone or in a batch
          std::optional<RecipientAggregate> aggregate =
              store.load_recipient_aggregate(shared_id(k));
          if (!aggregate.has_value()) {
            broken.push_back(shared_id(k) + " is missing");
            return result;
          }
          check_read(*aggregate, seen[k], broken);
          Recipient recipient = std::move(aggregate->recipient);
          const std::int64_t version = recipient.version;
          if (random() % 3 != 0) {
            recipient.extra_list_1.push_back(tag);
            if (std::holds_alternative<Updated>(
                    store.upsert_recipient(std::move(recipient), version))) {
              result.tally.accepted[k].push_back(tag);
              ++done;
            } else {
              ++result.tally.conflicts;
            }
          } else {
            const std::string batch_tag = "b" + tag;
            recipient.extra_list_1.push_back(batch_tag);
            Item item;
            item.item_id = batch_tag;
            item.package_id = package_of(k);
            item.display_name = "written with " + shared_id(k);
            Batch batch;
            batch.upsert_recipient(std::move(recipient), version).upsert_item(std::move(item), 0);
            const BatchOutcome outcome = store.apply_batch(std::move(batch));
            if (std::holds_alternative<BatchApplied>(outcome)) {
              result.tally.accepted[k].push_back(batch_tag);
              ++done;
            } else {
              ++result.tally.conflicts;
              if (store.load_item(batch_tag).has_value()) {
                broken.push_back("a refused batch left its item " + batch_tag);
              }
            }
          }
          break;
        }
        case 3: {  // a stale upsert: never accepted, whatever the others do
          const std::optional<RecipientAggregate> aggregate =
              store.load_recipient_aggregate(shared_id(k));
          check_read(aggregate.value(), seen[k], broken);
          Recipient recipient = aggregate->recipient;
          recipient.extra_list_1.emplace_back("stale");
          if (std::holds_alternative<Updated>(
                  store.upsert_recipient(std::move(recipient), aggregate->recipient.version - 1))) {
            broken.push_back("a stale upsert of " + shared_id(k) + " was accepted");
          }
          break;
        }
        case 4: {  // a first write of an item of its own
          Item item;
          item.item_id = tag;
          item.package_id = "own-" + std::to_string(thread);
          item.display_name = "own";
          if (store.upsert_item(std::move(item), 0) != UpsertOutcome(Updated{1})) {
            broken.push_back("the first write of " + tag + " was not Updated{1}");
          }
          own.emplace_back(tag, true);
          break;
        }
        case 5: {  // a deactivation of an item of its own, read back
          if (own.empty()) {
            break;
          }
          auto& [item_id, active] = own[random() % own.size()];
          if (!store.deactivate_item(item_id)) {
            broken.push_back("deactivating " + item_id + " found nothing");
          }
          active = false;
          const std::optional<Item> item = store.load_item(item_id);
          if (!item.has_value() || item->is_active || item->version != 1) {
            broken.push_back(item_id + " read back wrong after its deactivation");
          }
          break;
        }
        case 6: {  // the listing holds every item of its own that is active
          std::set<std::string> listed;
          for (const Item& item : store.load_all_active_items()) {
            listed.insert(item.item_id);
          }
          for (const auto& [item_id, active] : own) {
            if (listed.contains(item_id) != active) {
              broken.push_back(item_id + (active ? " is missing from" : " is in") +
                               " the active listing");
            }
          }
          break;
        }
        default: {  // a read of a recipient
          check_read(store.load_recipient_aggregate(shared_id(k)).value(), seen[k], broken);
          break;
        }
      }
      if (!broken.empty()) {
        return result;
      }
    }
  } catch (const std::exception& error) {
    result.tally.error = error.what();
  }
  return result;
}

template <typename Store>
void sixteen_threads_on_one_object(Store& store) {
  fill_shared(store);
  std::vector<MixedTally> results(kMixedThreads);
  {
    std::vector<TestThread> threads;
    threads.reserve(kMixedThreads);
    for (int thread = 0; thread < kMixedThreads; ++thread) {
      threads.emplace_back("thread " + std::to_string(thread), [&store, &results, thread] {
        results[static_cast<std::size_t>(thread)] =
            mix_operations(store, thread, shared_object_writes());
      });
    }
    for (TestThread& writer : threads) {
      writer.join(kWritersWithin);
    }
  }
  long accepted = 0;
  for (int thread = 0; thread < kMixedThreads; ++thread) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    const MixedTally& result = results[static_cast<std::size_t>(thread)];
    EXPECT_EQ(result.tally.error, "");
    EXPECT_EQ(result.broken, std::vector<std::string>());
    for (const auto& tags : result.tally.accepted) {
      accepted += static_cast<long>(tags.size());
    }
  }
  EXPECT_EQ(accepted, static_cast<long>(kMixedThreads) * shared_object_writes());
  for (std::size_t k = 0; k < kShared; ++k) {
    SCOPED_TRACE(shared_id(k));
    std::vector<std::string> want;
    for (const MixedTally& result : results) {
      want.insert(want.end(), result.tally.accepted[k].begin(), result.tally.accepted[k].end());
    }
    const RecipientAggregate aggregate = store.load_recipient_aggregate(shared_id(k)).value();
    EXPECT_EQ(aggregate.recipient.version, 1 + static_cast<std::int64_t>(want.size()));
    std::vector<std::string> got = aggregate.recipient.extra_list_1;
    std::ranges::sort(got);
    std::ranges::sort(want);
    EXPECT_EQ(got, want) << "each accepted tag exactly once, and no refused one";
    std::int64_t first_read = 0;
    std::vector<std::string> broken;
    check_read(aggregate, first_read, broken);
    EXPECT_EQ(broken, std::vector<std::string>());
  }
}

// Fewer connections than threads: the threads take turns at them, each waiting for one as long
// as twelve others use them, which on two loaded cores under a sanitizer outlasts the default
// wait; these tests judge what is written, not how long a turn takes.
constexpr std::size_t kFewConnections = 4;
constexpr std::chrono::milliseconds kTurnWait{120'000};

TEST(OneSharedObject, SixteenThreadsOnASharedRepository) {
  SharedRepository store;
  sixteen_threads_on_one_object(store);
}

TEST(OneSharedObject, SixteenThreadsOnASqliteFile) {
  const TempDir dir;
  SqliteRepository store(dir / "shared.db", {.synchronous = Synchronous::kNormal,
                                             .max_connections = kFewConnections,
                                             .connection_wait = kTurnWait});
  sixteen_threads_on_one_object(store);
}

TEST(OneSharedObject, SixteenThreadsOnPostgres) {
  if (!postgres_test_conninfo().has_value()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  PostgresScratch scratch;
  PostgresRepository store(scratch.new_store_conninfo(),
                           {.max_connections = kFewConnections, .connection_wait = kTurnWait});
  sixteen_threads_on_one_object(store);
}

// Every connection busy: the SQLite store's only connection is held by a writer waiting for the
// lock of a transaction outside the store; a read, begun once the writer is seen holding it, waits
// its connection_wait, then throws. The writer's busy timeout outlasts any loaded machine.
TEST(PoolLimits, AReadThatFindsEveryConnectionBusyThrowsAfterTheWait) {
  const TempDir dir;
  const std::filesystem::path file = dir / "busy.db";
  SqliteRepository store(file, {.busy_timeout = test_support::kDeadline,
                                .max_connections = 1,
                                .connection_wait = std::chrono::milliseconds(20)});
  Item item;
  item.item_id = "i";
  ASSERT_EQ(store.upsert_item(item, 0), Updated{1});
  const sqlite::Connection outside(file, SQLITE_OPEN_READWRITE);
  outside.execute("BEGIN IMMEDIATE");
  TestThread writer("writer",
                    [&store, item] { EXPECT_EQ(store.upsert_item(item, 1), Updated{2}); });
  const bool held = eventually(
      [&store] { return detail::SqliteRepositoryTesting::connections_in_use(store) == 1; },
      "the writer holds the store's connection");
  std::string refusal;
  const auto began = std::chrono::steady_clock::now();
  try {
    static_cast<void>(store.load_item("i"));
  } catch (const StorageError& error) {
    refusal = error.what();
  }
  const auto waited = std::chrono::steady_clock::now() - began;
  outside.execute("COMMIT");
  writer.join();
  ASSERT_TRUE(held);
  EXPECT_EQ(refusal,
            "no connection to " + file.string() + " came free within 20 ms (all 1 in use)");
  EXPECT_GE(waited, std::chrono::milliseconds(20));
  EXPECT_EQ(store.load_item("i")->version, 2);
}

class PostgresPool : public testing::Test {
 protected:
  void SetUp() override {
    if (!postgres_test_conninfo().has_value()) {
      GTEST_SKIP() << kNoPostgresServer;
    }
    schema_ = scratch_.new_schema();
  }
  std::string conninfo() const { return PostgresScratch::conninfo_of(schema_); }

  // The server processes of the store's sessions.
  std::set<std::string> sessions() {
    postgres::Parameters name;
    name.text(schema_);
    const postgres::Result result = scratch_.admin().run_text(
        "SELECT pid FROM pg_stat_activity WHERE application_name = $1", name);
    std::set<std::string> pids;
    for (int row = 0; row < result.rows(); ++row) {
      pids.insert(result.row(row).text(0));
    }
    return pids;
  }

  PostgresScratch scratch_;
  std::string schema_;
};

// Every connection busy: the store's only connection holds an upsert that waits for a row lock
// taken outside the store; a second upsert waits its connection_wait, then throws having sent
// nothing.
TEST_F(PostgresPool, AWriteThatFindsEveryConnectionBusyThrowsAfterTheWaitAndChangesNothing) {
  PostgresRepository store(
      conninfo(), {.max_connections = 1, .connection_wait = std::chrono::milliseconds(20)});
  Item item;
  item.item_id = "locked";
  ASSERT_EQ(store.upsert_item(item, 0), Updated{1});
  const postgres::Connection outside(conninfo());
  outside.execute("BEGIN; SELECT * FROM items WHERE item_id = 'locked' FOR UPDATE");
  TestThread writer("writer",
                    [&store, item] { EXPECT_EQ(store.upsert_item(item, 1), Updated{2}); });
  postgres::Parameters name;
  name.text(schema_);
  const bool waiting = eventually(
      [&] {
        return scratch_.admin()
                   .run_text(
                       "SELECT 1 FROM pg_stat_activity WHERE application_name = $1 AND "
                       "wait_event_type = 'Lock'",
                       name)
                   .rows() > 0;
      },
      "the store's upsert waits for the row lock");
  Item other;
  other.item_id = "refused";
  try {
    store.upsert_item(other, 0);
    ADD_FAILURE() << "a second connection was opened past the limit";
  } catch (const StorageError& error) {
    EXPECT_THAT(std::string(error.what()),
                testing::HasSubstr("came free within 20 ms (all 1 in use)"));
  }
  outside.execute("COMMIT");
  writer.join();
  EXPECT_TRUE(waiting);
  EXPECT_EQ(store.load_item("refused"), std::nullopt);
  EXPECT_EQ(store.load_item("locked")->version, 2);
}

// Sessions ended while eight threads use the store: operations in flight then may fail, and
// every operation begun after the sessions ended succeeds, on new connections.
TEST_F(PostgresPool, SessionsKilledInTheMiddleAreReplacedForTheNextOperations) {
  constexpr int kThreads = 8;
  PostgresRepository store(conninfo(), {.max_connections = 4});
  std::atomic<bool> killed = false;
  std::atomic<bool> stop = false;
  std::atomic<long> succeeded_before = 0;
  std::atomic<long> failed_before = 0;
  std::atomic<long> failed_after = 0;
  std::atomic<long> succeeded_after = 0;
  std::set<std::string> before;
  {
    std::vector<TestThread> threads;
    threads.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back("thread " + std::to_string(thread), [&, thread] {
        Item item;
        item.item_id = "thread-" + std::to_string(thread);
        std::int64_t version = 0;
        while (!stop) {
          const bool after = killed;
          try {
            const UpsertOutcome outcome = store.upsert_item(item, version);
            if (const auto* updated = std::get_if<Updated>(&outcome)) {
              version = updated->new_version;
            } else {
              version = std::get<Conflict>(outcome).actual;  // a write lost with its session
            }
            static_cast<void>(store.load_item(item.item_id));
            ++(after ? succeeded_after : succeeded_before);
          } catch (const StorageError&) {
            ++(after ? failed_after : failed_before);
          }
        }
      });
    }
    // Not timed: the sessions end once the threads have done some work, and the threads stop
    // once many operations begun after that have returned.
    eventually([&] { return succeeded_before >= 4L * kThreads; }, "the threads' first operations");
    before = sessions();
    scratch_.end_sessions_of(schema_);
    killed = true;
    eventually([&] { return succeeded_after + failed_after >= 8L * kThreads; },
               "operations begun after the sessions ended");
    stop = true;
  }
  EXPECT_FALSE(before.empty());
  EXPECT_EQ(failed_after, 0) << "an operation begun after the sessions ended failed";
  EXPECT_GT(succeeded_after, 0);
  std::set<std::string> common;
  std::ranges::set_intersection(before, sessions(), std::inserter(common, common.begin()));
  EXPECT_TRUE(common.empty()) << "a session that was ended is still in use";
  std::cout << failed_before << " operations in flight failed with their sessions, "
            << succeeded_after << " begun after succeeded\n";
}

// Batches that span many records, and readers of every kind beside them. Each of kGroups groups is
// a recipient, its package and kGroupItems items; every batch moves one whole group to its next
// generation (the recipient's extra_text_1, every item's display_name, each at version generation
// + 1) and leaves the items inactive at an odd generation. A reader checks each read against what
// only a batch seen in part, or a read that saw part of the store before a batch and part after,
// could break: an aggregate holds all of its group's items or none, at the recipient's
// generation; the active listing holds each group whole, at one generation; a record's version is
// its generation + 1; and no read of a group shows a generation older than one this reader saw.
constexpr std::size_t kGroups = 6;
constexpr int kGroupItems = 8;
constexpr int kGroupWriters = 4;
constexpr int kGroupReaders = 4;
constexpr int kBatchesPerWriter = 50;

std::string owner_of(std::size_t group) { return "owner-" + std::to_string(group); }
std::string box_of(std::size_t group) { return "box-" + std::to_string(group); }
std::string member_of(std::size_t group, int item) {
  return "member-" + std::to_string(group) + "-" + std::to_string(item);
}

Recipient group_owner(std::size_t group, long generation) {
  Recipient recipient;
  recipient.recipient_id = owner_of(group);
  recipient.extra_text_1 = std::to_string(generation);
  return recipient;
}

Item group_member(std::size_t group, int item, long generation) {
  Item member;
  member.item_id = member_of(group, item);
  member.package_id = box_of(group);
  member.display_name = std::to_string(generation);
  member.is_active = generation % 2 == 0;
  return member;
}

// The batch that moves `group` from `generation` to the next, its items before its recipient.
Batch next_generation(std::size_t group, long generation) {
  Batch batch;
  for (int item = 0; item < kGroupItems; ++item) {
    batch.upsert_item(group_member(group, item, generation + 1), generation + 1);
  }
  batch.upsert_recipient(group_owner(group, generation + 1), generation + 1);
  return batch;
}

// One reader's view: the newest generation of each group it has seen, and what it found wrong.
struct GroupReader {
  std::array<long, kGroups> seen{};
  std::vector<std::string> broken;

  void saw(std::size_t group, long generation, const std::string& what) {
    if (generation < seen[group]) {
      broken.push_back(what + " of group " + std::to_string(group) + " went back from generation " +
                       std::to_string(seen[group]) + " to " + std::to_string(generation));
    }
    seen[group] = std::max(seen[group], generation);
  }

  void check_aggregate(std::size_t group, const std::optional<RecipientAggregate>& aggregate) {
    if (!aggregate.has_value()) {
      broken.push_back(owner_of(group) + " is missing");
      return;
    }
    const long generation = std::stol(aggregate->recipient.extra_text_1.value_or("-1"));
    saw(group, generation, "the aggregate");
    const std::size_t want = generation % 2 == 0 ? kGroupItems : 0;
    std::size_t matching = 0;
    for (const Item& item : aggregate->items) {
      matching += item.display_name == std::to_string(generation) ? 1 : 0;
    }
    if (aggregate->recipient.version != generation + 1 || aggregate->items.size() != want ||
        matching != want) {
      broken.push_back(owner_of(group) + " at generation " + std::to_string(generation) +
                       " (version " + std::to_string(aggregate->recipient.version) +
                       ") came with " + std::to_string(aggregate->items.size()) + " items, " +
                       std::to_string(matching) + " of its generation");
    }
  }

  void check_listing(const std::vector<Item>& active) {
    std::array<std::vector<long>, kGroups> generations;
    for (const Item& item : active) {
      for (std::size_t group = 0; group < kGroups; ++group) {
        if (item.package_id == box_of(group)) {
          generations[group].push_back(std::stol(item.display_name));
        }
      }
    }
    for (std::size_t group = 0; group < kGroups; ++group) {
      const std::vector<long>& listed = generations[group];
      if (listed.empty()) {
        continue;
      }
      saw(group, listed.front(), "the active listing");
      if (listed.size() != kGroupItems ||
          std::ranges::count(listed, listed.front()) != kGroupItems) {
        broken.push_back("the active listing holds " + std::to_string(listed.size()) +
                         " items of group " + std::to_string(group) +
                         ", not all of one generation");
      }
    }
  }

  void check_item(std::size_t group, int item, const std::optional<Item>& member) {
    if (!member.has_value()) {
      broken.push_back(member_of(group, item) + " is missing");
      return;
    }
    const long generation = std::stol(member->display_name);
    saw(group, generation, member_of(group, item));
    if (member->version != generation + 1 || member->is_active != (generation % 2 == 0)) {
      broken.push_back(member_of(group, item) + " at generation " + std::to_string(generation) +
                       " has version " + std::to_string(member->version));
    }
  }
};

// Runs `work(thread)` on `threads` threads and waits for them all, failing the process by the
// test's name if they have not finished after `patience` (a deadlock would otherwise hang).
void run_threads_within(int threads, std::chrono::seconds patience,
                        const std::function<void(int)>& work) {
  std::mutex mutex;
  std::condition_variable finished;
  int running = threads;
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int thread = 0; thread < threads; ++thread) {
    workers.emplace_back([&, thread] {
      work(thread);
      const std::scoped_lock lock(mutex);
      --running;
      finished.notify_all();
    });
  }
  std::unique_lock lock(mutex);
  if (!finished.wait_for(lock, patience, [&] { return running == 0; })) {
    const testing::TestInfo* test = testing::UnitTest::GetInstance()->current_test_info();
    std::cerr << test->test_suite_name() << "." << test->name() << ": " << running
              << " threads had not finished after " << patience.count() << " s\n";
    std::abort();
  }
}

template <typename Store>
void readers_never_see_part_of_a_batch(Store& store) {
  for (std::size_t group = 0; group < kGroups; ++group) {
    ASSERT_EQ(store.upsert_recipient(group_owner(group, 0), 0), Updated{1});
    Package box;
    box.package_id = box_of(group);
    box.recipient_id = owner_of(group);
    ASSERT_EQ(store.upsert_package(box, 0), Updated{1});
    for (int item = 0; item < kGroupItems; ++item) {
      ASSERT_EQ(store.upsert_item(group_member(group, item, 0), 0), Updated{1});
    }
  }
  std::array<std::array<int, kGroups>, kGroupWriters> accepted{};
  std::vector<std::string> errors(kGroupWriters + kGroupReaders);
  std::vector<GroupReader> readers(kGroupReaders);
  std::atomic<int> writers_running = kGroupWriters;
  run_threads_within(kGroupWriters + kGroupReaders, std::chrono::seconds(600), [&](int thread) {
    std::mt19937_64 random(static_cast<std::uint64_t>(7000 + thread));
    try {
      if (thread < kGroupWriters) {
        for (int done = 0; done < kBatchesPerWriter;) {
          const std::size_t group = random() % kGroups;
          const long generation = std::stol(
              store.load_recipient_aggregate(owner_of(group))->recipient.extra_text_1.value());
          if (std::holds_alternative<BatchApplied>(
                  store.apply_batch(next_generation(group, generation)))) {
            ++accepted[static_cast<std::size_t>(thread)][group];
            ++done;
          }
        }
        --writers_running;
        return;
      }
      GroupReader& reader = readers[static_cast<std::size_t>(thread - kGroupWriters)];
      // At least a few hundred reads, and on until the writers are done.
      for (int reads = 0; (reads < 300 || writers_running > 0) && reader.broken.empty(); ++reads) {
        const std::size_t group = random() % kGroups;
        switch (random() % 3) {
          case 0:
            reader.check_aggregate(group, store.load_recipient_aggregate(owner_of(group)));
            break;
          case 1:
            reader.check_listing(store.load_all_active_items());
            break;
          default: {
            const int item = static_cast<int>(random() % kGroupItems);
            reader.check_item(group, item, store.load_item(member_of(group, item)));
            break;
          }
        }
      }
    } catch (const std::exception& error) {
      errors[static_cast<std::size_t>(thread)] = error.what();
      if (thread < kGroupWriters) {
        --writers_running;
      }
    }
  });
  EXPECT_EQ(errors, std::vector<std::string>(errors.size()));
  for (int reader = 0; reader < kGroupReaders; ++reader) {
    SCOPED_TRACE("reader " + std::to_string(reader));
    EXPECT_EQ(readers[static_cast<std::size_t>(reader)].broken, std::vector<std::string>());
  }
  GroupReader final_read;
  for (std::size_t group = 0; group < kGroups; ++group) {
    SCOPED_TRACE("group " + std::to_string(group));
    long batches = 0;
    for (const auto& writer : accepted) {
      batches += writer[group];
    }
    const std::optional<RecipientAggregate> aggregate =
        store.load_recipient_aggregate(owner_of(group));
    final_read.check_aggregate(group, aggregate);
    EXPECT_EQ(aggregate->recipient.extra_text_1, std::to_string(batches))
        << "one generation per accepted batch";
  }
  EXPECT_EQ(final_read.broken, std::vector<std::string>());
}

TEST(OneSharedObject, ReadersOfASharedRepositoryNeverSeePartOfABatch) {
  SharedRepository store;
  readers_never_see_part_of_a_batch(store);
}

}  // namespace
}  // namespace service::db
