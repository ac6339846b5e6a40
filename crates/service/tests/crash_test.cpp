// Process crashes: a child process writes to a store on a file (first writes, replacements,
// conflicts, deactivations and batches of them over a few hundred ids) and reports each
// acknowledged outcome through a pipe; the parent kills it with SIGKILL at a random moment, reopens
// the file and checks it against the acknowledged writes: a batch in flight is found whole or not
// at all. CRASH_TEST_KILLS (default 50) sets how many kills;
// CRASH_TEST_SEED (default 1) is the first seed, so CRASH_TEST_SEED=n CRASH_TEST_KILLS=1 replays
// one. A second test does the same with several writer threads sharing one store object, so that
// the kill lands among group commits; CRASH_TEST_THREAD_KILLS (default 20) sets its kills.
// After each kill the change feed must agree with the items: every kept write has its change, and
// every change its write. A third kills a consumer of the feed instead, again and again while a
// writer goes on, and checks that across its restarts it missed nothing
// (CRASH_TEST_CONSUMER_KILLS, default 12).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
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
#include "test_threads.hpp"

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

// ---- a consumer of the feed, killed ---------------------------------------------------------

// What a consumer handles of a change, one line: "revision id version deactivated".
std::string change_line(const Change& change) {
  return std::to_string(change.revision) + " " + change.id + " " + std::to_string(change.version) +
         " " + (change.deactivated ? "1" : "0") + "\n";
}

// Writes `bytes` whole to `fd`, or ends the process with status `status`.
void write_or_exit(int fd, const std::string& bytes, int status) {
  if (::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
    _exit(status);
  }
}

// Runs in a child: one writer on items of its own until `stop` reads end of file (the parent
// closed its end), appending to `acknowledged` a change_line (without its revision, as "- id
// version deactivated") for each accepted write, batch entries in order; refused writes get none.
// Last, "end R" with the feed's revision. Exit status 0 when every outcome was the expected one.
[[noreturn]] void write_until_stopped(const std::filesystem::path& file, std::uint64_t seed,
                                      int stop, const std::filesystem::path& acknowledged) {
  const int out = open(acknowledged.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  if (out < 0) {
    _exit(10);
  }
  try {
    SqliteRepository repo(file, kFeedKept);
    std::mt19937_64 random(seed);
    std::map<std::string, std::int64_t> versions;
    const auto accepted = [&](const std::string& id, bool deactivated) {
      write_or_exit(
          out, "- " + id + " " + std::to_string(versions[id]) + (deactivated ? " 1\n" : " 0\n"),
          11);
    };
    const auto item = [](const std::string& id, std::size_t n) {
      Item written;
      written.item_id = id;
      written.package_id = "package";
      written.display_name = "write " + std::to_string(n);
      return written;
    };
    for (std::size_t n = 0;; ++n) {
      pollfd ended{.fd = stop, .events = POLLIN, .revents = 0};
      if (poll(&ended, 1, 0) != 0) {
        break;
      }
      const std::string id = "consumed-" + std::to_string(random() % 50);
      const auto pick = random() % 10;
      if (pick < 2 && versions[id] > 0) {
        if (!repo.deactivate_item(id)) {
          _exit(12);
        }
        accepted(id, true);
      } else if (pick < 3 && versions[id] > 0) {
        if (repo.upsert_item(item(id, n), versions[id] - 1) !=
            UpsertOutcome(Conflict{versions[id] - 1, versions[id]})) {
          _exit(13);
        }
      } else if (pick < 5) {
        Batch batch;
        std::vector<std::string> ids;
        for (const std::size_t k : {0, 17, 33}) {
          ids.push_back("consumed-" + std::to_string((random() % 16) + k));
          batch.upsert_item(item(ids.back(), n), versions[ids.back()]);
        }
        if (!std::holds_alternative<BatchApplied>(repo.apply_batch(std::move(batch)))) {
          _exit(14);
        }
        for (const std::string& entry : ids) {
          ++versions[entry];
          accepted(entry, false);
        }
      } else {
        if (repo.upsert_item(item(id, n), versions[id]) !=
            UpsertOutcome(Updated{versions[id] + 1})) {
          _exit(15);
        }
        ++versions[id];
        accepted(id, false);
      }
    }
    write_or_exit(out, "end " + std::to_string(repo.current_revision()) + "\n", 16);
  } catch (const std::exception& error) {
    std::cerr << "the writer: " << error.what() << "\n";
    _exit(17);
  }
  _exit(0);
}

// Runs in a child: the consumer. It reads the last revision it recorded from `position` (0 when
// there is none), writes "from P" to `handled` and then each change after it as it handles it (a
// change_line), and records its position after handling the changes it read, by writing a new
// file and renaming it over `position`, so that a kill leaves the old revision or the new one.
// So a kill after handling and before recording hands those changes over again, and nothing is
// skipped. It follows the feed until killed, or, given `until`, until it has recorded it; given
// `die_after`, it kills itself (SIGKILL) right after handling that many changes, before recording
// them: the moment a kill from outside rarely meets.
[[noreturn]] void consume(const std::filesystem::path& file, const std::filesystem::path& position,
                          const std::filesystem::path& handled, std::optional<std::int64_t> until,
                          std::optional<std::uint64_t> die_after = std::nullopt) {
  try {
    std::int64_t revision = 0;
    if (std::ifstream recorded(position); recorded) {
      recorded >> revision;
    }
    const int out = open(handled.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (out < 0) {
      _exit(20);
    }
    write_or_exit(out, "from " + std::to_string(revision) + "\n", 21);
    const SqliteRepository repo(file, SqliteOptions{.max_connections = 1, .read_only = true});
    const std::string written = position.string() + ".new";
    while (!until.has_value() || revision < *until) {
      const std::vector<Change> changes = repo.changes_since(revision, 50);
      if (changes.empty()) {
        repo.wait_for_changes(revision, std::chrono::seconds(1));
        continue;
      }
      for (const Change& change : changes) {
        write_or_exit(out, change_line(change), 22);  // handling it
        if (die_after.has_value() && --*die_after == 0) {
          raise(SIGKILL);
        }
      }
      revision = changes.back().revision;
      const int next = open(written.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (next < 0) {
        _exit(23);
      }
      write_or_exit(next, std::to_string(revision) + "\n", 24);
      if (close(next) != 0 || rename(written.c_str(), position.c_str()) != 0) {
        _exit(25);
      }
    }
  } catch (const std::exception& error) {
    std::cerr << "the consumer: " << error.what() << "\n";
    _exit(26);
  }
  _exit(0);
}

std::vector<std::string> lines_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  std::vector<std::string> lines;
  std::istringstream split(text.substr(0, text.rfind('\n') + 1));  // complete lines only
  for (std::string line; std::getline(split, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The exit of `child` within the deadline, as waitpid's status; the test fails, named, past it.
std::optional<int> wait_ended(pid_t child, const std::string& what) {
  int status = 0;
  const bool ended =
      test_support::eventually([&] { return waitpid(child, &status, WNOHANG) == child; }, what);
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
    return std::nullopt;
  }
  return status;
}

// A consumer that records its revision after handling is killed at random moments while a writer
// goes on; each restart resumes from the revision it last recorded. The guarantee: every accepted
// write is handled at least once across the restarts; a change handled after the consumer's last
// record and before its kill is handled again by the next run (never skipped), and dropping, of
// each run, what it handled after the revision the next run started from leaves every accepted
// write exactly once, in the writer's order.
TEST(ConsumerCrash, AConsumerKilledAtRandomResumesFromItsRecordedRevisionMissingNothing) {
  const std::uint64_t seed = setting("CRASH_TEST_SEED", 1);
  const std::uint64_t kills = setting("CRASH_TEST_CONSUMER_KILLS", 12);
  SCOPED_TRACE("CRASH_TEST_SEED=" + std::to_string(seed));
  const TempDir dir;
  const std::filesystem::path file = dir / "feed.db";
  const std::filesystem::path acknowledged = dir / "acknowledged";
  const std::filesystem::path position = dir / "position";
  const auto handled = [&dir](std::uint64_t run) { return dir / ("run-" + std::to_string(run)); };

  int stop[2];
  ASSERT_EQ(pipe(stop), 0);
  const pid_t writer = fork();
  ASSERT_GE(writer, 0);
  if (writer == 0) {
    close(stop[1]);
    write_until_stopped(file, seed, stop[0], acknowledged);
  }
  close(stop[0]);
  ASSERT_TRUE(test_support::eventually([&] { return !lines_in(acknowledged).empty(); },
                                       "the writer's first write"));

  // Every other run is killed from outside at a random moment; the others kill themselves
  // between handling a change and recording it, after a random number of changes.
  std::mt19937_64 random(seed);
  for (std::uint64_t run = 0; run < kills; ++run) {
    const std::string name = "consumer run " + std::to_string(run);
    const bool from_outside = run % 2 == 0;
    const std::uint64_t die_after = 1 + random() % 60;
    const auto moment = std::chrono::milliseconds(random() % 40);
    const pid_t consumer = fork();
    ASSERT_GE(consumer, 0);
    if (consumer == 0) {
      close(stop[1]);
      consume(file, position, handled(run), std::nullopt,
              from_outside ? std::nullopt : std::optional(die_after));
    }
    std::optional<int> status;
    if (from_outside) {
      test_support::eventually([&] { return !lines_in(handled(run)).empty(); }, name + " starts");
      std::this_thread::sleep_for(moment);
      ASSERT_EQ(kill(consumer, SIGKILL), 0);
    }
    status = wait_ended(consumer, name + " is killed");
    ASSERT_TRUE(status.has_value() && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL)
        << name << " ended otherwise, status " << status.value_or(-1);
  }
  close(stop[1]);
  const std::optional<int> wrote = wait_ended(writer, "the writer ends once told");
  ASSERT_TRUE(wrote.has_value() && WIFEXITED(*wrote) && WEXITSTATUS(*wrote) == 0)
      << "the writer failed: status " << wrote.value_or(-1);
  std::vector<std::string> writes = lines_in(acknowledged);
  ASSERT_FALSE(writes.empty());
  ASSERT_TRUE(writes.back().starts_with("end ")) << writes.back();
  const std::int64_t last = std::stoll(writes.back().substr(4));
  writes.pop_back();

  const pid_t final_run = fork();
  ASSERT_GE(final_run, 0);
  if (final_run == 0) {
    consume(file, position, handled(kills), last);
  }
  const std::optional<int> finished = wait_ended(final_run, "the last consumer run catches up");
  ASSERT_TRUE(finished.has_value() && WIFEXITED(*finished) && WEXITSTATUS(*finished) == 0)
      << "the last consumer run failed: status " << finished.value_or(-1);

  // Each run starts where the one before recorded, handles the changes after it in revision
  // order without a gap, and handled at least up to where the next run starts.
  std::vector<std::string> once;
  std::size_t again = 0;
  for (std::uint64_t run = 0; run <= kills; ++run) {
    SCOPED_TRACE("consumer run " + std::to_string(run));
    const std::vector<std::string> lines = lines_in(handled(run));
    ASSERT_FALSE(lines.empty());
    const std::int64_t from = std::stoll(lines.front().substr(5));
    const std::int64_t next =
        run == kills ? last : std::stoll(lines_in(handled(run + 1)).front().substr(5));
    ASSERT_GE(next, from) << "the recorded revision went back";
    std::int64_t revision = from;
    for (std::size_t k = 1; k < lines.size(); ++k) {
      const std::string& line = lines[k];
      ASSERT_EQ(std::stoll(line), revision + 1) << "a gap or a repeat within a run: " << line;
      revision += 1;
      if (revision <= next) {
        once.push_back("- " + line.substr(line.find(' ') + 1));
      } else {
        ++again;
      }
    }
    ASSERT_GE(revision, next) << "a revision was recorded before its change was handled";
  }
  EXPECT_EQ(once, writes) << "the changes handled once are not the accepted writes";
  std::cout << "CRASH_TEST_SEED=" << seed << ": " << kills << " kills of the consumer, "
            << writes.size() << " accepted writes, each "
            << "handled once after dropping " << again << " handled again after a kill\n";
}

}  // namespace
}  // namespace service::db
