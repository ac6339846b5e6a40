// Many writers on one database, a SQLite file and a PostgreSQL schema: eight processes, and then
// eight threads, each with its own store (its own connection), run read-modify-write loops on 16
// shared recipients (load, add the writer's tag to extra_list_1, upsert with the version just
// read, retry on Conflict) until each has 200 accepted writes. No accepted write may be lost and
// no refused one may leave a trace. Then the same with batches that add one tag to two
// recipients: each tag ends on both or on neither. MANY_WRITERS_WRITES changes the 200.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "db/postgres_repository.hpp"
#include "db/sqlite_repository.hpp"
#include "model/any_store.hpp"
#include "postgres_scratch.hpp"
#include "temp_dir.hpp"

namespace service::db {
namespace {

constexpr int kWriters = 8;
constexpr std::size_t kShared = 16;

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
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    tallies.push_back(decode(report));
  }
  check(tallies, std::chrono::steady_clock::now() - start,
        run_writer == write_until_done ? "8 processes" : "8 processes writing batches", run_writer);
}

void ManyWriters::eight_threads(Writer run_writer) {
  std::vector<Tally> tallies(kWriters);
  std::vector<std::thread> threads;
  threads.reserve(kWriters);
  const auto start = std::chrono::steady_clock::now();
  for (int writer = 0; writer < kWriters; ++writer) {
    threads.emplace_back([this, run_writer, writer, &tallies] {
      tallies[static_cast<std::size_t>(writer)] = run_writer(opener(), writer, writes_per_writer());
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  check(tallies, std::chrono::steady_clock::now() - start,
        run_writer == write_until_done ? "8 threads" : "8 threads writing batches", run_writer);
}

class OnASqliteFile : public ManyWriters {
 protected:
  void SetUp() override { fill(); }
  std::unique_ptr<model::AnyStore> open() override { return model::erase(SqliteRepository(file_)); }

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
    return model::erase(PostgresRepository(conninfo_));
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

}  // namespace
}  // namespace service::db
