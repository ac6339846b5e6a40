// I/O errors and power cuts, through a VFS that fails the Nth read, write or sync, or cuts the
// power and then cuts every file back to what it last synced. A failed operation throws
// StorageError and changes nothing, before and after reopening; a power cut loses no write that
// returned under synchronous FULL. POWER_CUT_TRIALS (default 40) sets the power cuts per mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "fault_vfs.hpp"
#include "model/plain_store.hpp"
#include "store_reads.hpp"
#include "temp_dir.hpp"

namespace service::db {
namespace {

using model::ReferenceStore;
using testing::Fault;
using testing::FaultVfs;

constexpr int kIds = 24;

Item make_item(int k, int package, bool active = true) {
  Item item;
  item.item_id = id(k);
  item.package_id = id(package);
  item.display_name = "item " + std::to_string(k);
  item.image_hint = "https://cdn.example/" + std::to_string(k) + ".png";
  item.is_active = active;
  return item;
}

// Two recipients with two packages each and a dozen items, every version 1.
template <typename Store>
void fill(Store& store) {
  for (int r = 0; r < 2; ++r) {
    Recipient recipient;
    recipient.recipient_id = id(r);
    recipient.unresolved_fields = {"shopify_customer_id"};
    store.upsert_recipient(recipient, 0);
  }
  for (int p = 2; p < 6; ++p) {
    Package package;
    package.package_id = id(p);
    package.recipient_id = id(p % 2);
    store.upsert_package(package, 0);
  }
  for (int i = 6; i < 18; ++i) {
    store.upsert_item(make_item(i, 2 + i % 4, i % 3 != 0), 0);
  }
}

struct Operation {
  const char* name;
  std::function<void(SqliteRepository&)> on_store;
  std::function<void(ReferenceStore&)> on_model;
};

#define ON_BOTH(body) [](SqliteRepository& store) { body; }, [](ReferenceStore& store) { body; }

// A batch of every kind of entry, one record twice; with `last_expected` other than 2 its last
// entry meets a conflict.
Batch mixed_batch(std::int64_t last_expected) {
  Recipient recipient;
  recipient.recipient_id = id(20);
  Package package;
  package.package_id = id(21);
  package.recipient_id = id(0);
  return Batch()
      .upsert_recipient(recipient, 0)
      .upsert_package(package, 0)
      .upsert_item(make_item(22, 21), 0)
      .upsert_item(make_item(7, 5, false), 1)
      .deactivate_item(id(8))
      .deactivate_item(id(23))
      .upsert_item(make_item(7, 2), last_expected);
}

const std::vector<Operation>& operations() {
  static const std::vector<Operation> all = {
      {"upsert_recipient, a first write", ON_BOTH({
         Recipient recipient;
         recipient.recipient_id = id(20);
         store.upsert_recipient(recipient, 0);
       })},
      {"upsert_package, a replacement", ON_BOTH({
         Package package;
         package.package_id = id(2);
         package.recipient_id = id(1);
         store.upsert_package(package, 1);
       })},
      {"upsert_item, a first write", ON_BOTH(store.upsert_item(make_item(21, 3), 0))},
      {"upsert_item, a replacement", ON_BOTH(store.upsert_item(make_item(7, 5, false), 1))},
      {"upsert_item, a conflict", ON_BOTH(store.upsert_item(make_item(7, 5), 4))},
      {"deactivate_item", ON_BOTH(store.deactivate_item(id(8)))},
      {"load_item", ON_BOTH(static_cast<void>(store.load_item(id(8))))},
      {"load_all_active_items", ON_BOTH(static_cast<void>(store.load_all_active_items()))},
      {"load_recipient_aggregate",
       ON_BOTH(static_cast<void>(store.load_recipient_aggregate(id(0))))},
      {"apply_batch of every kind of entry", ON_BOTH(store.apply_batch(mixed_batch(2)))},
      {"apply_batch, a conflict at the last entry", ON_BOTH(store.apply_batch(mixed_batch(5)))},
  };
  return all;
}

const struct {
  Fault fault;
  const char* name;
} kFaults[] = {
    {Fault::kRead, "read"},
    {Fault::kWrite, "write"},
    {Fault::kFullWrite, "write, disk full"},
    {Fault::kSync, "sync"},
};

SqliteOptions through_faults(Synchronous synchronous = Synchronous::kFull) {
  return {.synchronous = synchronous, .vfs = FaultVfs::kName};
}

TEST(IoFaults, AnOperationThatMeetsAnIoErrorThrowsAndChangesNothing) {
  FaultVfs& faults = FaultVfs::instance();
  for (const Operation& operation : operations()) {
    for (const auto& fault : kFaults) {
      SCOPED_TRACE(std::string(operation.name) + ", failing " + fault.name);
      const TempDir dir;
      const std::filesystem::path file = dir / "faults.db";
      ReferenceStore model;
      fill(model);
      {
        SqliteRepository store(file);
        fill(store);
      }
      const Reads before = reads_of<kIds>(model);
      std::optional<SqliteRepository> store;
      std::int64_t failed = 0;
      for (std::int64_t n = 1;; ++n) {
        // A store just opened has none of the file's pages cached: the operation reads them.
        store.reset();
        store.emplace(file, through_faults());
        faults.fail(fault.fault, n);
        bool threw = false;
        try {
          operation.on_store(*store);
        } catch (const StorageError&) {
          threw = true;
        }
        const bool fired = faults.clear();
        if (!threw) {
          break;  // done, with or without the fault: it struck where SQLite could do without
        }
        ASSERT_TRUE(fired) << "a StorageError without a fault";
        ++failed;
        ASSERT_EQ(reads_of<kIds>(*store), before) << "after failing " << fault.name << " " << n;
        store.reset();
        store.emplace(file, through_faults());
        ASSERT_EQ(reads_of<kIds>(*store), before)
            << "reopened after failing " << fault.name << " " << n;
      }
      operation.on_model(model);
      EXPECT_EQ(reads_of<kIds>(*store), reads_of<kIds>(model)) << "the operation, once I/O worked";
      store.reset();
      EXPECT_EQ(reads_of<kIds>(SqliteRepository(file)), reads_of<kIds>(model))
          << "and after reopening";
      std::cout << operation.name << ", failing " << fault.name << ": " << failed
                << " fault points threw\n";
    }
  }
}

// Each way SQLite fails an operation gives the kind a caller switches on. A fault is armed at the
// Nth call, N = 1, 2, … until the operation gets through, and every failure must say the kind.
TEST(StorageErrorKinds, EachInducedSqliteFailureSaysItsKind) {
  const TempDir dir;
  const std::filesystem::path file = dir / "kinds.db";
  {
    SqliteRepository store(file);
    fill(store);
  }
  int written = 0;  // each write stores a new item, so that each has pages to write
  const auto upsert = [&written](SqliteRepository& store) {
    store.upsert_item(make_item(100 + written, 3), 0);
    ++written;
  };
  const struct {
    const char* name;
    std::function<void()> fail;  // throws StorageError at least once
    StorageErrorKind want;
  } cases[] = {
      {"another connection holds the write lock",
       [&] {
         const sqlite::Connection other(file, SQLITE_OPEN_READWRITE);
         other.execute("BEGIN IMMEDIATE");
         SqliteRepository store(file, {.busy_timeout = std::chrono::milliseconds(20)});
         upsert(store);
       },
       StorageErrorKind::kLockTimeout},
      {"a file that is not a database",
       [&] {
         const std::filesystem::path other = dir / "not-a-database.db";
         std::ofstream(other, std::ios::binary) << std::string(4096, 'x');
         const SqliteRepository store(other);
       },
       StorageErrorKind::kNotThisStore},
      {"a file holding a table of another program",
       [&] {
         const std::filesystem::path other = dir / "foreign.db";
         sqlite::Connection(other, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
             .execute("CREATE TABLE invoices (id TEXT)");
         const SqliteRepository store(other);
       },
       StorageErrorKind::kNotThisStore},
      {"a folder that does not exist",
       [&] { const SqliteRepository store(dir / "missing" / "kinds.db"); }, StorageErrorKind::kIo},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      c.fail();
      ADD_FAILURE() << "no StorageError";
    } catch (const StorageError& error) {
      EXPECT_EQ(name_of(error.kind()), name_of(c.want)) << error.what();
      EXPECT_EQ(error.sqlstate(), "");
    }
  }

  const struct {
    Fault fault;
    StorageErrorKind want;
  } faults[] = {
      {Fault::kRead, StorageErrorKind::kIo},
      {Fault::kWrite, StorageErrorKind::kIo},
      {Fault::kFullWrite, StorageErrorKind::kDiskFull},
      {Fault::kSync, StorageErrorKind::kIo},
  };
  FaultVfs& vfs = FaultVfs::instance();
  for (const auto& fault : faults) {
    SCOPED_TRACE(name_of(fault.want));
    int failures = 0;
    for (std::int64_t n = 1;; ++n) {
      SqliteRepository store(file, through_faults());
      vfs.fail(fault.fault, n);
      try {
        upsert(store);
        vfs.clear();
        break;
      } catch (const StorageError& error) {
        vfs.clear();
        ++failures;
        EXPECT_EQ(name_of(error.kind()), name_of(fault.want)) << "at " << n << ": " << error.what();
      }
    }
    EXPECT_GT(failures, 0) << "the fault never failed the write";
  }
}

// Writes in turn, cuts the power after a random number of I/O calls, cuts the files back to
// what they last synced, reopens, and returns how many writes that returned were lost.
std::size_t writes_lost_to_a_power_cut(Synchronous synchronous, std::uint64_t seed) {
  FaultVfs& faults = FaultVfs::instance();
  const TempDir dir;
  const std::filesystem::path file = dir / "power.db";
  std::mt19937_64 random(seed);
  std::vector<Item> writes;
  writes.reserve(60);
  for (int w = 0; w < 60; ++w) {
    writes.push_back(make_item(static_cast<int>(random() % kIds), w % 4));
  }
  faults.cut_power_after(static_cast<std::int64_t>(20 + random() % 400));
  std::size_t acknowledged = 0;
  {
    ReferenceStore versions;
    try {
      SqliteRepository store(file, through_faults(synchronous));
      for (const Item& write : writes) {
        const auto stored = versions.load_item(write.item_id);
        const std::int64_t expected = stored.has_value() ? stored->version : 0;
        store.upsert_item(write, expected);
        versions.upsert_item(write, expected);
        ++acknowledged;
      }
    } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): the power went
    }
  }
  faults.restore_synced();

  {
    const sqlite::Connection raw(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    sqlite::Statement check(raw.get(), "PRAGMA integrity_check");
    EXPECT_TRUE(check.step());
    EXPECT_EQ(check.text(0), "ok");
  }
  const Reads stored = reads_of<kIds>(SqliteRepository(file));
  // The file must hold exactly the first `kept` writes, for some `kept`.
  ReferenceStore model;
  for (std::size_t kept = 0;; ++kept) {
    if (reads_of<kIds>(model) == stored) {
      EXPECT_LE(kept, acknowledged + 1) << "only the write in flight may be kept unacknowledged";
      return acknowledged > kept ? acknowledged - kept : 0;
    }
    if (kept == writes.size()) {
      ADD_FAILURE() << "the file holds no prefix of the writes";
      return acknowledged;
    }
    const auto previous = model.load_item(writes[kept].item_id);
    model.upsert_item(writes[kept], previous.has_value() ? previous->version : 0);
  }
}

std::uint64_t setting(const char* name, std::uint64_t fallback) {
  const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before threads
  return value == nullptr ? fallback : std::stoull(value);
}

std::uint64_t trials() { return setting("POWER_CUT_TRIALS", 40); }

// The seeds of the power cuts: POWER_CUT_FIRST_SEED (default 1) and the trials after it, so that
// POWER_CUT_FIRST_SEED=n POWER_CUT_TRIALS=1 replays one.
std::uint64_t first_seed() { return setting("POWER_CUT_FIRST_SEED", 1); }

TEST(PowerCut, SynchronousFullLosesNoWriteThatReturned) {
  std::size_t lost = 0;
  for (std::uint64_t seed = first_seed(); seed < first_seed() + trials(); ++seed) {
    SCOPED_TRACE("POWER_CUT_FIRST_SEED=" + std::to_string(seed));
    lost += writes_lost_to_a_power_cut(Synchronous::kFull, seed);
  }
  EXPECT_EQ(lost, 0U);
}

TEST(PowerCut, SynchronousNormalKeepsAPrefixOfTheWrites) {
  std::size_t lost = 0;
  std::size_t cuts_that_lost = 0;
  for (std::uint64_t seed = first_seed(); seed < first_seed() + trials(); ++seed) {
    SCOPED_TRACE("POWER_CUT_FIRST_SEED=" + std::to_string(seed));
    const std::size_t this_cut = writes_lost_to_a_power_cut(Synchronous::kNormal, seed);
    lost += this_cut;
    cuts_that_lost += this_cut > 0 ? 1 : 0;
  }
  std::cout << "synchronous NORMAL: " << trials() << " power cuts lost " << lost
            << " writes that had returned, in " << cuts_that_lost << " of them\n";
}

}  // namespace
}  // namespace service::db
