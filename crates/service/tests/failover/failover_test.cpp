// The PostgreSQL store on a primary with a synchronous standby, through failovers: writers in
// processes and threads carry on while the primary is killed and the standby promoted, and every
// outcome they were told is then found on the new primary; with only a standby up, writes are
// refused; a primary gone silent is found within the connection's bound; reads on the standby
// see the store's own writes, and a standby gone or behind fails none; with asynchronous
// replication an acknowledged write can be lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <map>
#include <new>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "db/postgres/postgres_connection.hpp"
#include "db/postgres_repository.hpp"
#include "db/sql/write_token.hpp"
#include "failover/cluster.hpp"
#include "postgres_scratch.hpp"
#include "sample_records.hpp"
#include "test_threads.hpp"

namespace service::db::failover {
namespace {

using test_support::eventually;
using test_support::TestThread;
using Clock = std::chrono::steady_clock;

constexpr int kProcessWriters = 3;
constexpr int kThreadWriters = 8;  // sharing one store object
constexpr int kWriters = kProcessWriters + kThreadWriters;
// How long a writer's store may take to resolve a write in flight at a failover: far more than a
// promotion takes on a loaded machine, so that no verdict rests on how fast the standby comes up.
constexpr std::chrono::milliseconds kResolutionWait{60'000};
// Acknowledged writes each writer makes in each phase: before the first failover, after each
// promotion, after each rebuild. A few thousand operations per failover in all.
constexpr std::uint64_t kAcksPerPhase = 60;
constexpr int kSingles = 6;  // items written alone, per writer
constexpr int kGroups = 3;   // recipient, package and two items written by one batch, per writer

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
      .count();
}

// The counters the parent watches, in memory shared with the writer processes (the steady clock
// is the system's, so that their times compare).
struct Shared {
  std::atomic<std::uint64_t> acked[kWriters];
  std::atomic<std::uint64_t> unknown[kWriters];
  std::atomic<bool> stop;
  // When each of the two promotions began (0: not yet).
  std::atomic<std::int64_t> promoted_at[2];
  // Writes whose commit's answer a failover took, resolved by the stores of every process.
  std::atomic<std::uint64_t> found_applied;
  std::atomic<std::uint64_t> applied_again;
};

// Adds this process's resolved writes to `shared`'s.
void add_resolved_writes(Shared& shared) {
  shared.found_applied += sql::resolved_writes().found_applied.load();
  shared.applied_again += sql::resolved_writes().applied_again.load();
}
static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

// What a writer knows of one of its records (or of one of its batches' groups, whose four records
// always share a version). `acked` is the state its last acknowledged write left; `uncertain`
// says a write after that one had an unknown outcome, so the store may hold a later state.
struct Record {
  std::int64_t version = 0;  // the version the writer's next write names
  std::int64_t acked_version = 0;
  std::string acked_tag;
  bool acked_active = true;
  bool uncertain = false;
  bool needs_read = false;  // learn the version from the store before writing again
};

// Tallies of one writer, and what it found wrong while it ran.
struct Report {
  std::uint64_t acked = 0;
  std::uint64_t unknown = 0;
  std::uint64_t lost = 0;  // kConnectionLost and kNoConnection: nothing changed
  std::uint64_t conflicts = 0;
  std::uint64_t reads = 0;
  std::vector<std::int64_t> recovered_at;  // the first success after each promotion began
  std::vector<std::string> faults;
  std::map<std::string, Record> singles;
  std::map<std::string, Record> groups;
};

std::string encode(const Report& report) {
  std::ostringstream out;
  out << "N " << report.acked << ' ' << report.unknown << ' ' << report.lost << ' '
      << report.conflicts << ' ' << report.reads << '\n';
  for (const std::int64_t at : report.recovered_at) {
    out << "T " << at << '\n';
  }
  for (const auto& [kind, records] : {std::pair{'S', &report.singles}, {'G', &report.groups}}) {
    for (const auto& [id, record] : *records) {
      out << kind << ' ' << id << ' ' << record.acked_version << ' '
          << (record.acked_tag.empty() ? "-" : record.acked_tag) << ' ' << record.acked_active
          << ' ' << record.uncertain << '\n';
    }
  }
  for (const std::string& fault : report.faults) {
    out << "F " << fault << '\n';
  }
  return out.str();
}

Report decode(const std::string& text) {
  Report report;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    char kind = 0;
    fields >> kind;
    if (kind == 'N') {
      fields >> report.acked >> report.unknown >> report.lost >> report.conflicts >> report.reads;
    } else if (kind == 'T') {
      report.recovered_at.emplace_back();
      fields >> report.recovered_at.back();
    } else if (kind == 'S' || kind == 'G') {
      std::string id;
      Record record;
      fields >> id >> record.acked_version >> record.acked_tag >> record.acked_active >>
          record.uncertain;
      if (record.acked_tag == "-") {
        record.acked_tag.clear();
      }
      (kind == 'S' ? report.singles : report.groups)[id] = record;
    } else if (kind == 'F') {
      report.faults.push_back(line.substr(2));
    }
  }
  return report;
}

// One writer: mixed upserts, deactivations, batches and reads on records of its own, each write
// naming the version its last outcome gave. Records of its own make every outcome checkable: no
// other writer changes them, so a Conflict or a read that differs from its last acknowledged
// write is a lost (or invented) write.
class Writer {
 public:
  Writer(int index, Shared& shared)
      : index_(index), shared_(shared), random_(static_cast<std::uint32_t>(1234 + index)) {
    for (int single = 0; single < kSingles; ++single) {
      report_.singles[prefix() + "i" + std::to_string(single)];
    }
    for (int group = 0; group < kGroups; ++group) {
      report_.groups[prefix() + "g" + std::to_string(group)];
    }
  }

  void run(PostgresRepository& store) {
    while (!shared_.stop.load()) {
      step(store);
    }
  }

  Report& report() { return report_; }

 private:
  std::string prefix() const { return "w" + std::to_string(index_) + "-"; }
  std::string next_tag() { return prefix() + std::to_string(++sequence_); }

  void fault(const std::string& text) {
    if (report_.faults.size() < 20) {
      report_.faults.push_back(text);
    }
  }

  template <typename Records>
  typename Records::value_type& pick(Records& records) {
    auto at = records.begin();
    std::advance(at, static_cast<long>(random_() % records.size()));
    return *at;
  }

  void step(PostgresRepository& store) {
    const std::uint32_t choice = random_() % 10;
    try {
      if (choice < 6) {
        auto& [id, record] = pick(report_.singles);
        if (record.needs_read) {
          resolve_single(store, id, record);
        } else if (choice < 3 || record.version == 0) {
          upsert_single(store, id, record);
        } else if (choice < 4) {
          deactivate_single(store, id, record);
        } else {
          read_single(store, id, record);
        }
      } else {
        auto& [id, record] = pick(report_.groups);
        if (record.needs_read || choice == 9) {
          read_group(store, id, record);
        } else {
          write_group(store, id, record);
        }
      }
      // The first operation to succeed after each promotion began: a writer whose write in flight
      // the store resolved may have seen no failure at all.
      const std::int64_t at = now_ns();
      while (promotions_seen_ < std::size(shared_.promoted_at)) {
        const std::int64_t promoted = shared_.promoted_at[promotions_seen_].load();
        if (promoted == 0 || at < promoted) {
          break;
        }
        report_.recovered_at.push_back(at);
        ++promotions_seen_;
      }
    } catch (const StorageError& error) {
      if (error.kind() == StorageErrorKind::kConnectionLost ||
          error.kind() == StorageErrorKind::kNoConnection) {
        ++report_.lost;
      } else if (error.kind() != StorageErrorKind::kOutcomeUnknown) {
        fault(std::string("a failure of an unexpected kind: ") + error.what());
      }
      // Without a server, every try fails at once: a pause keeps the processor for the servers.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // An acknowledged write: counted, and its state is what the record holds now.
  void acknowledge(Record& record, std::int64_t version, const std::string& tag, bool active) {
    record.version = version;
    record.acked_version = version;
    record.acked_tag = tag;
    record.acked_active = active;
    record.uncertain = false;
    ++report_.acked;
    shared_.acked[index_].fetch_add(1);
  }

  // Runs `write`; an unknown outcome leaves the record to be read before its next write.
  template <typename Write>
  void attempt(Record& record, Write write) {
    try {
      write();
    } catch (const StorageError& error) {
      if (error.kind() == StorageErrorKind::kOutcomeUnknown) {
        ++report_.unknown;
        shared_.unknown[index_].fetch_add(1);
        record.uncertain = true;
        record.needs_read = true;
      }
      throw;
    }
  }

  void conflict(const std::string& id, Record& record, const Conflict& refused) {
    ++report_.conflicts;
    if (!record.uncertain) {
      fault(id + ": a Conflict after an acknowledged write (expected " +
            std::to_string(refused.expected) + ", stored " + std::to_string(refused.actual) + ")");
    }
    record.needs_read = true;
  }

  void upsert_single(PostgresRepository& store, const std::string& id, Record& record) {
    Item item = make_item(id, prefix() + "loose");
    const std::string tag = next_tag();
    item.display_name = tag;
    attempt(record, [&] {
      const UpsertOutcome outcome = store.upsert_item(item, record.version);
      if (const auto* updated = std::get_if<Updated>(&outcome)) {
        acknowledge(record, updated->new_version, tag, true);
      } else {
        conflict(id, record, std::get<Conflict>(outcome));
      }
    });
  }

  void deactivate_single(PostgresRepository& store, const std::string& id, Record& record) {
    attempt(record, [&] {
      const bool found = store.deactivate_item(id);
      if (!found && !record.uncertain) {
        fault(id + ": an acknowledged item was not found to deactivate");
      }
      if (!record.uncertain) {
        record.acked_active = false;
      }
      ++report_.acked;
      shared_.acked[index_].fetch_add(1);
    });
  }

  void read_single(PostgresRepository& store, const std::string& id, Record& record) {
    const std::optional<Item> item = store.load_item(id);
    ++report_.reads;
    if (record.uncertain) {
      return;
    }
    if (!item.has_value() || item->version != record.acked_version ||
        item->display_name != record.acked_tag || item->is_active != record.acked_active) {
      fault(id + ": a read differs from the last acknowledged write (version " +
            std::to_string(record.acked_version) + ", " + record.acked_tag + ")");
    }
  }

  void resolve_single(PostgresRepository& store, const std::string& id, Record& record) {
    const std::optional<Item> item = store.load_item(id);
    ++report_.reads;
    record.version = item.has_value() ? item->version : 0;
    record.needs_read = false;
  }

  void write_group(PostgresRepository& store, const std::string& id, Record& record) {
    const std::string tag = next_tag();
    Recipient recipient = make_recipient(id);
    recipient.discord_username = tag;
    Package package = make_package(id + "-p", id);
    package.latest_note = tag;
    Batch batch;
    batch.upsert_recipient(recipient, record.version).upsert_package(package, record.version);
    for (const char* item_id : {"-i0", "-i1"}) {
      Item item = make_item(id + item_id, id + "-p");
      item.display_name = tag;
      batch.upsert_item(item, record.version);
    }
    attempt(record, [&] {
      const BatchOutcome outcome = store.apply_batch(std::move(batch));
      if (const auto* applied = std::get_if<BatchApplied>(&outcome)) {
        for (const EntryResult& result : applied->results) {
          if (std::get<Updated>(result).new_version != record.version + 1) {
            fault(id + ": a batch's entries were given different versions");
          }
        }
        acknowledge(record, record.version + 1, tag, true);
      } else {
        conflict(id, record, std::get<BatchConflict>(outcome).conflict);
      }
    });
  }

  // The group's four records in one read: the whole of one batch, never part of one.
  void read_group(PostgresRepository& store, const std::string& id, Record& record) {
    const std::optional<RecipientAggregate> aggregate = store.load_recipient_aggregate(id);
    ++report_.reads;
    const std::optional<std::string> problem = group_problem(aggregate, record);
    if (problem.has_value()) {
      fault(id + ": " + *problem);
    }
    if (record.needs_read) {
      record.version = aggregate.has_value() ? aggregate->recipient.version : 0;
      record.needs_read = false;
    }
  }

 public:
  // What is wrong with a group as read, given what its writer was told; nothing when it holds
  // one whole batch and, unless an outcome since is unknown, the last acknowledged one.
  static std::optional<std::string> group_problem(
      const std::optional<RecipientAggregate>& aggregate, const Record& record) {
    if (!aggregate.has_value()) {
      return record.acked_version == 0 ? std::nullopt
                                       : std::optional<std::string>(
                                             "an acknowledged batch is "
                                             "missing");
    }
    const std::int64_t version = aggregate->recipient.version;
    const std::string tag = aggregate->recipient.discord_username.value_or("");
    bool whole = aggregate->packages.size() == 1 && aggregate->items.size() == 2 &&
                 aggregate->packages[0].version == version &&
                 aggregate->packages[0].latest_note == tag;
    for (const Item& item : aggregate->items) {
      whole = whole && item.version == version && item.display_name == tag;
    }
    if (!whole) {
      return "a batch found in part (the recipient at version " + std::to_string(version) + ")";
    }
    if (version < record.acked_version ||
        (version == record.acked_version && tag != record.acked_tag) ||
        (!record.uncertain && version != record.acked_version)) {
      return "holds version " + std::to_string(version) + " (" + tag +
             ") where the last acknowledged batch gave " + std::to_string(record.acked_version) +
             " (" + record.acked_tag + ")";
    }
    return std::nullopt;
  }

 private:
  int index_;
  Shared& shared_;
  std::minstd_rand random_;
  std::uint64_t sequence_ = 0;
  std::size_t promotions_seen_ = 0;
  Report report_;
};

// What is wrong with a record written alone, as the new primary holds it.
std::optional<std::string> single_problem(const std::optional<Item>& item, const Record& record) {
  const std::int64_t version = item.has_value() ? item->version : 0;
  const std::string tag = item.has_value() ? item->display_name : "";
  if (version < record.acked_version ||
      (version == record.acked_version && tag != record.acked_tag) ||
      (!record.uncertain && (version != record.acked_version ||
                             (item.has_value() && item->is_active != record.acked_active)))) {
    return "holds version " + std::to_string(version) + " (" + tag +
           ") where the last acknowledged write gave " + std::to_string(record.acked_version) +
           " (" + record.acked_tag + (record.acked_active ? "" : ", inactive") + ")";
  }
  return std::nullopt;
}

class FailoverTest : public testing::Test {
 protected:
  void SetUp() override {
    cluster_ = Cluster::from_environment();
    if (!cluster_.has_value()) {
      GTEST_SKIP() << "skipped: the fixture postgres_cluster started no cluster (PostgreSQL's "
                      "server programs are not installed)";
    }
    // A test that failed half-way may have left a node down; the cluster must be whole.
    const std::string primary = cluster_->primary();
    ASSERT_TRUE(eventually(
        [&] {
          try {
            const postgres::Connection standby(cluster_->conninfo_of(Cluster::other(primary)));
            return standby.run_text("SELECT pg_is_in_recovery()", postgres::Parameters())
                       .row(0)
                       .text(0) == "t";
          } catch (const StorageError&) {
            return false;
          }
        },
        "the cluster's standby takes connections"));
    schema_ = "failover_" + std::to_string(getpid());
    admin().execute("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE; CREATE SCHEMA " + schema_);
    conninfo_ = with_setting(cluster_->conninfo(), "options", "-csearch_path=" + schema_);
  }

  void TearDown() override {
    if (!schema_.empty()) {
      try {
        admin().execute("DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
      } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): the cluster is broken
      }
    }
  }

  postgres::Connection admin() const { return postgres::Connection(cluster_->conninfo()); }

  std::optional<Cluster> cluster_;
  std::string schema_;
  std::string conninfo_;
};

// Medians and maxima of the times from a promotion to each writer's first acknowledged write.
struct Recovery {
  std::vector<double> milliseconds;
  void add(const Report& report, std::int64_t promoted_at, std::int64_t until) {
    for (const std::int64_t at : report.recovered_at) {
      if (at >= promoted_at && at < until) {
        milliseconds.push_back(static_cast<double>(at - promoted_at) / 1e6);
        return;
      }
    }
  }
  std::string summary() {
    if (milliseconds.empty()) {
      return "none";
    }
    std::sort(milliseconds.begin(), milliseconds.end());
    std::ostringstream out;
    out << "median " << milliseconds[milliseconds.size() / 2] << " ms, max " << milliseconds.back()
        << " ms over " << milliseconds.size() << " writers";
    return out.str();
  }
};

// Three writer processes, each with its store, and eight threads sharing one store object, write
// while the primary is killed by SIGKILL and the standby promoted, the old primary is rebuilt by
// pg_rewind as the new one's standby, that one is stopped by `pg_ctl stop -m immediate` and the
// rebuilt one promoted back. None of them reopens its store. Then every record of every writer
// is read on the last primary: each holds its writer's last acknowledged write (or, after an
// unknown outcome, a later one of its writer's), and every batch's records are all of one batch.
TEST_F(FailoverTest, WritersCarryOnThroughTwoFailoversAndLoseNoAcknowledgedWrite) {
  static_cast<void>(PostgresRepository(conninfo_));  // the schema, before the writers race to it
  auto* shared = static_cast<Shared*>(
      mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(shared, MAP_FAILED);
  new (shared) Shared{};

  // The processes start before any thread of this one.
  struct Child {
    pid_t pid;
    int output;
  };
  std::vector<Child> children;
  const pid_t parent = getpid();
  for (int index = 0; index < kProcessWriters; ++index) {
    int pipe_ends[2];
    ASSERT_EQ(pipe(pipe_ends), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A writer outlives no test process, however that one ends.
      if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
        _exit(1);
      }
      close(pipe_ends[0]);
      Writer writer(index, *shared);
      try {
        PostgresRepository store(conninfo_, {.connection_wait = kResolutionWait});
        writer.run(store);
      } catch (const std::exception& error) {
        writer.report().faults.push_back(std::string("the writer process stopped: ") +
                                         error.what());
      }
      add_resolved_writes(*shared);
      const std::string report = encode(writer.report());
      std::size_t written = 0;
      while (written < report.size()) {
        const ssize_t wrote = write(pipe_ends[1], report.data() + written, report.size() - written);
        if (wrote <= 0) {
          _exit(1);
        }
        written += static_cast<std::size_t>(wrote);
      }
      _exit(0);
    }
    close(pipe_ends[1]);
    children.push_back({.pid = pid, .output = pipe_ends[0]});
  }

  std::vector<Report> reports;
  std::vector<std::int64_t> promoted_at;
  std::vector<std::uint64_t> unknown_per_failover;
  {
    PostgresRepository store(
        conninfo_, {.max_connections = kThreadWriters, .connection_wait = kResolutionWait});
    std::vector<Writer> writers;
    writers.reserve(kThreadWriters);
    for (int index = kProcessWriters; index < kWriters; ++index) {
      writers.emplace_back(index, *shared);
    }
    std::vector<TestThread> threads;
    threads.reserve(writers.size());
    for (Writer& writer : writers) {
      threads.emplace_back("writer", [&writer, &store] { writer.run(store); });
    }
    // Each phase ends once every writer has kAcksPerPhase acknowledged writes more.
    const auto phase = [shared](const std::string& name) {
      std::uint64_t target[kWriters];
      for (int index = 0; index < kWriters; ++index) {
        target[index] = shared->acked[index].load() + kAcksPerPhase;
      }
      return eventually(
          [&] {
            for (int index = 0; index < kWriters; ++index) {
              if (shared->acked[index].load() < target[index]) {
                return false;
              }
            }
            return true;
          },
          "every writer has " + std::to_string(kAcksPerPhase) + " more acknowledged writes " +
              name);
    };
    const auto unknown_so_far = [shared] {
      std::uint64_t sum = 0;
      for (const auto& count : shared->unknown) {
        sum += count.load();
      }
      return sum;
    };
    bool progressed = phase("before the first failover");
    std::string primary = cluster_->primary();
    for (const char* how : {"kill", "immediate"}) {
      if (!progressed) {
        break;
      }
      const std::string standby = Cluster::other(primary);
      const std::uint64_t unknown_before = unknown_so_far();
      cluster_->halt(primary, how);
      promoted_at.push_back(now_ns());
      shared->promoted_at[promoted_at.size() - 1].store(promoted_at.back());
      cluster_->promote(standby);
      progressed = phase(std::string("after the promotion that followed a stop by ") + how);
      unknown_per_failover.push_back(unknown_so_far() - unknown_before);
      cluster_->rebuild(primary);
      progressed = progressed && phase("after the old primary was rebuilt as a standby");
      primary = standby;
    }
    shared->stop.store(true);
    for (TestThread& thread : threads) {
      thread.join();
    }
    for (Writer& writer : writers) {
      reports.push_back(writer.report());
    }
    add_resolved_writes(*shared);
  }
  for (const Child& child : children) {
    std::string text;
    char buffer[4096];
    ssize_t got = 0;
    while ((got = read(child.output, buffer, sizeof buffer)) > 0) {
      text.append(buffer, static_cast<std::size_t>(got));
    }
    close(child.output);
    int status = 0;
    ASSERT_EQ(waitpid(child.pid, &status, 0), child.pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "a writer process ended badly";
    reports.push_back(decode(text));
  }
  const std::uint64_t found_applied = shared->found_applied.load();
  const std::uint64_t applied_again = shared->applied_again.load();
  EXPECT_EQ(munmap(shared, sizeof(Shared)), 0);
  ASSERT_EQ(promoted_at.size(), 2U);

  // Every record against what its writer was told, on the primary of now.
  const PostgresRepository reader(conninfo_);
  std::uint64_t acked = 0;
  std::uint64_t unknown = 0;
  std::uint64_t lost = 0;
  std::uint64_t conflicts = 0;
  std::uint64_t reads = 0;
  std::size_t records = 0;
  std::size_t wrong = 0;
  for (const Report& report : reports) {
    acked += report.acked;
    unknown += report.unknown;
    lost += report.lost;
    conflicts += report.conflicts;
    reads += report.reads;
    for (const std::string& fault : report.faults) {
      ADD_FAILURE() << fault;
    }
    for (const auto& [id, record] : report.singles) {
      ++records;
      if (const auto problem = single_problem(reader.load_item(id), record)) {
        ++wrong;
        ADD_FAILURE() << id << ' ' << *problem;
      }
    }
    for (const auto& [id, record] : report.groups) {
      ++records;
      if (const auto problem = Writer::group_problem(reader.load_recipient_aggregate(id), record)) {
        ++wrong;
        ADD_FAILURE() << id << ' ' << *problem;
      }
    }
  }
  Recovery first;
  Recovery second;
  for (const Report& report : reports) {
    first.add(report, promoted_at[0], promoted_at[1]);
    second.add(report, promoted_at[1], std::numeric_limits<std::int64_t>::max());
  }
  std::printf(
      "2 failovers; %llu acknowledged outcomes, %zu records checked on the last primary, %zu "
      "wrong; %llu unknown outcomes (%llu in the first failover, %llu in the second), %llu "
      "failures that changed nothing, %llu conflicts after an unknown outcome, %llu reads; "
      "writes whose commit's answer was lost, resolved: %llu found applied, %llu applied again\n"
      "from promotion to a writer's first success after it: after SIGKILL %s; after an "
      "immediate stop %s\n",
      static_cast<unsigned long long>(acked), records, wrong,
      static_cast<unsigned long long>(unknown),
      static_cast<unsigned long long>(unknown_per_failover.at(0)),
      static_cast<unsigned long long>(unknown_per_failover.at(1)),
      static_cast<unsigned long long>(lost), static_cast<unsigned long long>(conflicts),
      static_cast<unsigned long long>(reads), static_cast<unsigned long long>(found_applied),
      static_cast<unsigned long long>(applied_again), first.summary().c_str(),
      second.summary().c_str());
  EXPECT_EQ(wrong, 0U);
  EXPECT_EQ(unknown, 0U) << "a write in flight at a failover reached its caller unresolved, "
                            "though the new primary took writes within the connection wait";
  EXPECT_EQ(first.milliseconds.size(), static_cast<std::size_t>(kWriters))
      << "a writer did not recover from the first failover";
}

// With the primary stopped and the standby not promoted, a write finds no server that takes it:
// the store that was open and a store opened now refuse it, saying why, a store on the standby
// alone does not open, and nothing is written. The primary started again takes writes as before.
TEST_F(FailoverTest, WithOnlyTheStandbyUpWritesAreRefusedAndNothingIsWritten) {
  const std::string primary = cluster_->primary();
  const std::string standby = Cluster::other(primary);
  PostgresRepository store(conninfo_);
  ASSERT_EQ(store.upsert_item(make_item("before"), 0), Updated{1});
  cluster_->halt(primary, "fast");
  // However the test ends, the primary is started again for the tests after it.
  struct Restart {
    const Cluster& cluster;
    const std::string& node;
    bool armed = true;
    ~Restart() {
      if (armed) {
        try {
          cluster.resume(node);
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the next SetUp says
        }
      }
    }
  } restart{*cluster_, primary};

  struct Write {
    const char* name;
    std::function<void(PostgresRepository&)> run;
  };
  const std::vector<Write> writes{
      {"an upsert", [](PostgresRepository& s) { s.upsert_item(make_item("refused"), 0); }},
      {"a deactivation", [](PostgresRepository& s) { s.deactivate_item("before"); }},
      {"a batch",
       [](PostgresRepository& s) {
         Batch batch;
         batch.upsert_item(make_item("refused"), 0).deactivate_item("before");
         s.apply_batch(std::move(batch));
       }},
  };
  for (const Write& write : writes) {
    SCOPED_TRACE(write.name);
    try {
      write.run(store);
      ADD_FAILURE() << "written with no primary";
    } catch (const StorageError& error) {
      EXPECT_EQ(error.kind(), StorageErrorKind::kNoConnection) << error.what();
      EXPECT_THAT(error.what(), testing::HasSubstr("session is read-only"));
    }
  }
  try {
    const PostgresRepository opened(conninfo_);
    ADD_FAILURE() << "a store opened with no primary";
  } catch (const StorageError& error) {
    EXPECT_EQ(error.kind(), StorageErrorKind::kNoConnection) << error.what();
    EXPECT_THAT(error.what(), testing::HasSubstr("session is read-only"));
  }
  try {
    // Named alone, the standby is reached, and the store refuses to open on it.
    const PostgresRepository on_standby(
        with_setting(cluster_->conninfo_of(standby), "options", "-csearch_path=" + schema_));
    ADD_FAILURE() << "a store opened for writing on a standby";
  } catch (const StorageError& error) {
    EXPECT_THAT(error.what(), testing::HasSubstr("during recovery"));
  }
  restart.armed = false;
  cluster_->resume(primary);
  EXPECT_EQ(store.load_item("refused"), std::nullopt);
  EXPECT_EQ(store.load_item("before")->is_active, true);
  EXPECT_EQ(store.upsert_item(make_item("after"), 0), Updated{1});
}

// A store on several hosts names them all where a message concerns the database rather than the
// one server a connection reached: after a failover, the first one reached may be the dead one.
TEST_F(FailoverTest, AStoreOnSeveralHostsIsNamedByAllOfThem) {
  static_cast<void>(PostgresRepository(conninfo_));
  PostgresRepository reader(conninfo_, {.read_only = true});
  try {
    static_cast<void>(reader.deactivate_item("x"));
    ADD_FAILURE() << "written through a read-only store";
  } catch (const StorageError& error) {
    EXPECT_EQ(std::string(error.what()),
              "database service_test on 127.0.0.1:" + cluster_->port("a") +
                  ", 127.0.0.1:" + cluster_->port("b") + " is open read-only; nothing was written");
  }
}

// How a string of several hosts is named, in each form libpq takes; one host is named by the
// server reached instead. Every case names its hosts and ports, so that PGHOST and PGPORT play no
// part.
TEST(SeveralHostsName, NamesEachHostWithItsPortInTheStringsOrder) {
  struct Case {
    const char* conninfo;
    std::optional<std::string> name;
  };
  const std::vector<Case> cases{
      {"host=db1,db2 port=5433,5434 dbname=d", "database d on db1:5433, db2:5434"},
      {"host=db1,db2,db3 port=6000", "database d on db1:6000, db2:6000, db3:6000"},
      {"host=db1,db2 port=,5433", "database d on db1:5432, db2:5433"},
      {"hostaddr=10.0.0.1,10.0.0.2 port=1,2", "database d on 10.0.0.1:1, 10.0.0.2:2"},
      {"postgresql://db1:7001,db2:7002/d", "database d on db1:7001, db2:7002"},
      {"host=/run/postgresql,db2 port=5432,5433",
       "database d on the Unix socket in /run/postgresql (port 5432), db2:5433"},
      {"host=db1 port=5433", std::nullopt},
      {"host='unterminated", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.conninfo);
    EXPECT_EQ(postgres::several_hosts_name(c.conninfo, "d", "5432"), c.name);
  }
}

// A primary whose packets are all dropped (a crashed host, a cut network: no answer, no close) is
// found by the connection's keepalives and TCP user timeout: an operation on it fails within the
// bound, with kConnectionLost or kOutcomeUnknown, where the kernel alone would wait 15 minutes.
// After the standby's promotion the same store object writes again.
TEST_F(FailoverTest, APrimaryGoneSilentIsFoundWithinTheBoundAndTheStoreCarriesOn) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "skipped: dropping a port's packets with nftables needs root";
  }
  try {
    run_command({"nft", "--version"});
  } catch (const std::exception& error) {
    GTEST_SKIP() << "skipped: nftables' nft is not installed (" << error.what() << ")";
  }
  const std::string primary = cluster_->primary();
  const std::string standby = Cluster::other(primary);
  // A short connect_timeout, so that a new connection passes the silent host quickly; the
  // keepalives and the user timeout are the store's defaults.
  PostgresRepository store(with_setting(conninfo_, "connect_timeout", "2"), {.max_connections = 1});
  ASSERT_EQ(store.upsert_item(make_item("before"), 0), Updated{1});

  std::optional<SilencedPort> silence(std::in_place, *cluster_, cluster_->port(primary));
  std::atomic<bool> ended{false};
  StorageErrorKind kind = StorageErrorKind::kIo;
  std::string message;
  const auto began = Clock::now();
  Clock::duration took{};
  TestThread writer("writer on the silent primary", [&] {
    try {
      store.upsert_item(make_item("during"), 0);
      message = "acknowledged by a primary that is silent";
    } catch (const StorageError& error) {
      kind = error.kind();
      message = error.what();
    }
    took = Clock::now() - began;
    ended.store(true);
  });
  // Many times the bound, so that a loaded machine passes; without the defaults it would hang.
  const bool found =
      eventually([&] { return ended.load(); }, "the write on the silent primary fails",
                 8 * postgres::Connection::kSilentServerBound);
  if (!found) {
    silence->lift();  // lets the write end, so that the thread can be joined
  }
  writer.join();
  ASSERT_TRUE(found);
  EXPECT_TRUE(kind == StorageErrorKind::kConnectionLost ||
              kind == StorageErrorKind::kOutcomeUnknown)
      << message;
  std::printf("a silent primary was found after %.2f s (%s)\n",
              std::chrono::duration<double>(took).count(), message.c_str());

  cluster_->promote(standby);
  const auto promoted = Clock::now();
  bool written = false;
  eventually(
      [&] {
        try {
          written = std::holds_alternative<Updated>(store.upsert_item(make_item("after"), 0));
          return true;
        } catch (const StorageError&) {
          return false;
        }
      },
      "a write after the promotion");
  EXPECT_TRUE(written);
  std::printf("the first write after the promotion was acknowledged after %.2f s\n",
              std::chrono::duration<double>(Clock::now() - promoted).count());
  EXPECT_EQ(store.load_item("before")->version, 1);
  // The old primary, cut off and still running, is retired and rebuilt as the new standby.
  cluster_->halt(primary, "kill");
  silence.reset();
  cluster_->rebuild(primary);
}

// Reads through a standby: the store object's own standby string, the same schema.
class StandbyReadsTest : public FailoverTest {
 protected:
  void SetUp() override {
    FailoverTest::SetUp();
    if (cluster_.has_value() && !HasFatalFailure() && !IsSkipped()) {
      primary_ = cluster_->primary();
      standby_ = Cluster::other(primary_);
      standby_conninfo_ =
          with_setting(cluster_->conninfo_of(standby_), "options", "-csearch_path=" + schema_);
    }
  }

  PostgresOptions with_standby(std::chrono::milliseconds max_lag = std::chrono::seconds(1)) const {
    return {.standby_conninfo = standby_conninfo_, .standby_max_lag = max_lag};
  }
  static StandbyReadStats standby_reads(const PostgresRepository& store) {
    const std::optional<StandbyReadStats> reads = store.stats().standby_reads;
    return reads.value_or(StandbyReadStats{});
  }
  // The standby's lag as the store measures it, in milliseconds, read on the standby itself.
  std::int64_t standby_lag_ms() const {
    const postgres::Connection standby(cluster_->conninfo_of(standby_));
    return standby
        .run_text(
            "SELECT CASE WHEN pg_last_wal_receive_lsn() <= pg_last_wal_replay_lsn() THEN 0 "
            "ELSE (extract(epoch FROM clock_timestamp() - "
            "pg_last_xact_replay_timestamp()) * 1000)::int8 END",
            postgres::Parameters())
        .row(0)
        .integer(0);
  }
  // Whether a read of `id` through `store` is served by the standby, tried until one is: a read
  // may meet WAL the standby has yet to replay (a checkpoint's, a vacuum's) and go to the primary.
  static bool served_by_standby(const PostgresRepository& store, const std::string& id) {
    return eventually(
        [&] {
          const std::uint64_t served = standby_reads(store).served;
          return store.load_item(id).has_value() && standby_reads(store).served > served;
        },
        "a read of " + id + " served by the standby");
  }
  // Until the standby has replayed all the primary has written now.
  void await_replay() const {
    const std::int64_t written =
        admin()
            .run_text("SELECT (pg_current_wal_insert_lsn() - '0/0')::int8", postgres::Parameters())
            .row(0)
            .integer(0);
    const postgres::Connection standby(cluster_->conninfo_of(standby_));
    ASSERT_TRUE(eventually(
        [&] {
          return standby
                     .run_text("SELECT (pg_last_wal_replay_lsn() - '0/0')::int8",
                               postgres::Parameters())
                     .row(0)
                     .integer(0) >= written;
        },
        "the standby replays what the primary wrote"));
  }

  std::string primary_;
  std::string standby_;
  std::string standby_conninfo_;
};

// Eight threads share one store object and make 10,000 write-then-read pairs in all, on records
// of their own: an item upserted and read back, and every tenth pair a batch of a recipient, its
// package and an item, read back as the aggregate, and every hundredth the listing. Each read
// sees the write before it, whether the standby or the primary served it: with the store's
// commits at synchronous_commit = remote_apply, which return once the standby has replayed
// them, so that the standby can serve the reads, and at `on`, which return once it has flushed
// them, so that most reads find it behind and go to the primary. The test prints where the reads
// went, and what a single commit took at each setting.
TEST_F(StandbyReadsTest, EveryReadThroughAStandbySeesTheStoresOwnWriteBeforeIt) {
  constexpr int kThreads = 8;
  constexpr int kPairsPerThread = 1250;
  constexpr int kTimedCommits = 200;
  for (const char* setting : {"remote_apply", "on"}) {
    SCOPED_TRACE(std::string("synchronous_commit = ") + setting);
    PostgresRepository store(
        with_setting(conninfo_, "options", std::string("-csynchronous_commit=") + setting),
        with_standby());
    const std::string of_setting = std::string(setting) + "-";
    std::atomic<std::uint64_t> pairs{0};
    std::vector<TestThread> threads;
    threads.reserve(kThreads);
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back("writer " + std::to_string(thread), [&, thread] {
        const std::string prefix = of_setting + "t" + std::to_string(thread) + "-";
        std::map<std::string, std::int64_t> versions;
        for (int pair = 0; pair < kPairsPerThread; ++pair) {
          const bool group = pair % 10 == 9;
          const std::string id = prefix + (group ? "g" : "i") + std::to_string(pair % 16);
          std::int64_t& version = versions[id];
          if (group) {
            Batch batch;
            batch.upsert_recipient(make_recipient(id), version)
                .upsert_package(make_package(id, id), version)
                .upsert_item(make_item(id + "-in", id), version);
            if (!std::holds_alternative<BatchApplied>(store.apply_batch(std::move(batch)))) {
              throw std::runtime_error(id + ": the batch was refused");
            }
            ++version;
            const std::optional<RecipientAggregate> read = store.load_recipient_aggregate(id);
            if (!read.has_value() || read->recipient.version != version ||
                read->packages.size() != 1 || read->packages[0].version != version ||
                read->items.size() != 1 || read->items[0].version != version) {
              throw std::runtime_error(id + ": the aggregate read does not show version " +
                                       std::to_string(version));
            }
          } else {
            Item item = make_item(id);
            item.display_name = "pair " + std::to_string(pair);
            if (store.upsert_item(item, version) != UpsertOutcome{Updated{version + 1}}) {
              throw std::runtime_error(id + ": the upsert was refused");
            }
            item.version = ++version;
            if (store.load_item(id) != item) {
              throw std::runtime_error(id + ": the read does not show " + item.display_name);
            }
            if (pair % 100 == 50) {
              const std::vector<Item> active = store.load_all_active_items();
              if (std::ranges::find(active, item) == active.end()) {
                throw std::runtime_error(id + ": the listing does not show " + item.display_name);
              }
            }
          }
          ++pairs;
        }
      });
    }
    for (TestThread& thread : threads) {
      thread.join();
    }
    const StandbyReadStats reads = standby_reads(store);
    EXPECT_EQ(pairs.load(), static_cast<std::uint64_t>(kThreads * kPairsPerThread));
    EXPECT_EQ(reads.failed, 0U);

    // One writer alone, for what a commit costs at this setting: a figure, not a verdict.
    const std::string timed = of_setting + "timed";
    const Clock::time_point began = Clock::now();
    for (std::int64_t version = 0; version < kTimedCommits; ++version) {
      ASSERT_EQ(store.upsert_item(make_item(timed), version), Updated{version + 1});
    }
    const double commit_ms =
        std::chrono::duration<double, std::milli>(Clock::now() - began).count() / kTimedCommits;
    std::printf(
        "synchronous_commit = %s: %llu write-then-read pairs through a standby, every read seeing "
        "its write: %llu reads served by the standby, %llu by the primary as the standby had not "
        "replayed the write or lagged, %llu by the primary after a failure on the standby; one "
        "writer's upsert took %.3f ms on average over %d\n",
        setting, static_cast<unsigned long long>(pairs.load()),
        static_cast<unsigned long long>(reads.served),
        static_cast<unsigned long long>(reads.behind),
        static_cast<unsigned long long>(reads.failed), commit_ms, kTimedCommits);

    // Once the standby has replayed every write, reads go to it.
    await_replay();
    EXPECT_TRUE(served_by_standby(store, of_setting + "t0-i0"));
  }
}

// With replay paused on the standby, a write of the store's own is read from the primary; a store
// of another object with no write of its own reads there too once the standby's lag passes the
// bound. Once replay resumes, reads go to the standby again. A store without a standby string
// reads only the primary and counts no standby reads.
TEST_F(StandbyReadsTest, AStandbyBehindSendsReadsToThePrimary) {
  PostgresRepository writer(conninfo_, with_standby());
  PostgresRepository reader(conninfo_, with_standby(std::chrono::milliseconds(0)));
  PostgresRepository primary_only(conninfo_);
  ASSERT_EQ(writer.upsert_item(make_item("before"), 0), Updated{1});
  await_replay();
  ASSERT_TRUE(served_by_standby(reader, "before"));

  cluster_->replay(standby_, "pause");
  struct Resume {
    const Cluster& cluster;
    const std::string& node;
    ~Resume() {
      try {
        cluster.replay(node, "resume");
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the next SetUp says
      }
    }
  } resume{*cluster_, standby_};
  ASSERT_EQ(writer.upsert_item(make_item("during"), 0), Updated{1});
  ASSERT_EQ(writer.upsert_item(make_item("before"), 1), Updated{2});
  const StandbyReadStats writer_before = standby_reads(writer);
  EXPECT_EQ(writer.load_item("during")->version, 1);
  EXPECT_EQ(writer.load_item("before")->version, 2);
  EXPECT_EQ(standby_reads(writer).behind, writer_before.behind + 2);
  EXPECT_EQ(primary_only.load_item("during")->version, 1);
  EXPECT_EQ(primary_only.stats().standby_reads, std::nullopt);

  // The reader wrote nothing; the bound alone sends it to the primary.
  ASSERT_TRUE(eventually([&] { return standby_lag_ms() > 0; }, "the paused standby lags"));
  const StandbyReadStats reader_before = standby_reads(reader);
  EXPECT_EQ(reader.load_item("during")->version, 1);
  EXPECT_EQ(reader.load_recipient_aggregate("nobody"), std::nullopt);
  EXPECT_EQ(standby_reads(reader).behind, reader_before.behind + 2);
  EXPECT_EQ(standby_reads(reader).served, reader_before.served);

  cluster_->replay(standby_, "resume");
  await_replay();
  EXPECT_TRUE(served_by_standby(writer, "during"));
  EXPECT_EQ(writer.load_item("during")->version, 1);
}

// A write whose commit's answer was lost is resolved before it returns, found applied or applied
// again; either way a read after it sees it, though the standby (its replay paused, its lag
// bound far off) has not replayed it.
TEST_F(StandbyReadsTest, AWriteResolvedAfterALostAnswerIsReadBack) {
  PostgresRepository store(conninfo_, with_standby(std::chrono::hours(1)));
  ASSERT_EQ(store.upsert_item(make_item("item"), 0), Updated{1});
  await_replay();
  ASSERT_TRUE(served_by_standby(store, "item"));
  cluster_->replay(standby_, "pause");
  struct Resume {
    const Cluster& cluster;
    const std::string& node;
    ~Resume() {
      try {
        cluster.replay(node, "resume");
      } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the next SetUp says
      }
    }
  } resume{*cluster_, standby_};
  struct Case {
    const char* name;
    postgres::LostAnswer lost;
  };
  std::int64_t version = 1;
  for (const Case& c : {Case{"found applied", postgres::LostAnswer::kAfterCommit},
                        Case{"applied again", postgres::LostAnswer::kBeforeCommit}}) {
    SCOPED_TRACE(c.name);
    const std::uint64_t lost = postgres::answers_lost();
    Item item = make_item("item");
    item.display_name = c.name;
    postgres::lose_next_answer(c.lost);
    ASSERT_EQ(store.upsert_item(item, version), Updated{version + 1});
    ASSERT_EQ(postgres::answers_lost(), lost + 1);
    item.version = ++version;
    EXPECT_EQ(store.load_item("item"), item);
  }
}

// A standby killed under the store, or down when it opens: every read goes on through the
// primary, the failures are counted, and once the standby is back the reads return to it. (With
// the standby synchronous, the primary's commits wait for it meanwhile, so the writes come
// before.)
TEST_F(StandbyReadsTest, AStandbyGoneFailsNoRead) {
  PostgresRepository store(conninfo_, with_standby());
  Item item = make_item("item");
  ASSERT_EQ(store.upsert_item(item, 0), Updated{1});
  ASSERT_EQ(store.upsert_item(make_item("gone"), 0), Updated{1});
  ASSERT_TRUE(store.deactivate_item("gone"));
  item.version = 1;
  await_replay();
  ASSERT_TRUE(served_by_standby(store, "item"));  // a connection to the standby, open
  cluster_->halt(standby_, "kill");
  struct Restart {
    const Cluster& cluster;
    const std::string& node;
    bool armed = true;
    ~Restart() {
      if (armed) {
        try {
          cluster.resume(node);
        } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the next SetUp says
        }
      }
    }
  } restart{*cluster_, standby_};
  PostgresRepository opened(conninfo_, with_standby());
  for (PostgresRepository* through : {&store, &opened}) {
    SCOPED_TRACE(through == &store ? "the store open before" : "a store opened without it");
    for (int round = 0; round < 3; ++round) {
      EXPECT_EQ(through->load_item("item"), item);
      EXPECT_EQ(through->load_item("gone")->is_active, false);
      EXPECT_THAT(through->load_all_active_items(), testing::ElementsAre(item));
      EXPECT_EQ(through->load_recipient_aggregate("nobody"), std::nullopt);
    }
    EXPECT_GE(standby_reads(*through).failed, 1U);
  }
  EXPECT_EQ(standby_reads(opened).served, 0U);

  restart.armed = false;
  cluster_->resume(standby_);
  // The standbys are left alone for a while after a failure; then the reads return to them.
  EXPECT_TRUE(served_by_standby(store, "item"));
  EXPECT_TRUE(served_by_standby(opened, "item"));
}

// With asynchronous replication a write the store acknowledged is on the primary alone until the
// standby has it: the standby falls behind (here it stops streaming), a write is acknowledged, the
// primary is killed and the standby promoted, and the write is gone. A write made while the
// standby still streamed is there.
TEST_F(FailoverTest, AsynchronousReplicationCanLoseAnAcknowledgedWrite) {
  const std::string primary = cluster_->primary();
  const std::string standby = Cluster::other(primary);
  {
    PostgresRepository store(conninfo_);
    ASSERT_EQ(store.upsert_item(make_item("replicated"), 0), Updated{1});
    cluster_->detach(standby);
    ASSERT_EQ(store.upsert_item(make_item("acknowledged"), 0), Updated{1});
    ASSERT_EQ(store.load_item("acknowledged")->version, 1);
  }
  cluster_->halt(primary, "kill");
  cluster_->promote(standby);
  const PostgresRepository after(conninfo_);
  const std::optional<Item> replicated = after.load_item("replicated");
  const std::optional<Item> acknowledged = after.load_item("acknowledged");
  std::printf(
      "after the failover with asynchronous replication: the write made while the "
      "standby streamed is %s, the acknowledged write made after it fell behind is %s\n",
      replicated.has_value() ? "there" : "gone", acknowledged.has_value() ? "there" : "gone");
  EXPECT_TRUE(replicated.has_value());
  EXPECT_EQ(acknowledged, std::nullopt) << "the standby had the write it was not sent";
  cluster_->rebuild(primary);
}

}  // namespace
}  // namespace service::db::failover
