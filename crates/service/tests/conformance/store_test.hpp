// The stores that the conformance suite runs every test against, and the fixture that opens
// them: what any store must do is written once, as a typed test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "db/repository.hpp"
#include "db/sqlite_repository.hpp"
#include "temp_dir.hpp"

namespace service::db {

struct InMemory {
  using Store = Repository;
  static Store open(const TempDir& /*dir*/, int /*serial*/) { return {}; }
};

struct SqliteInMemory {
  using Store = SqliteRepository;
  static Store open(const TempDir& /*dir*/, int /*serial*/) { return SqliteRepository(":memory:"); }
};

// A new file per store. Synchronous::kNormal: what a machine crash does is not this suite's.
struct SqliteFile {
  using Store = SqliteRepository;
  static Store open(const TempDir& dir, int serial) {
    return SqliteRepository(dir / ("store-" + std::to_string(serial) + ".db"),
                            {.synchronous = Synchronous::kNormal});
  }
};

using AllStores = testing::Types<InMemory, SqliteInMemory, SqliteFile>;

struct StoreNames {
  template <typename Kind>
  static std::string GetName(int /*index*/) {
    if constexpr (std::is_same_v<Kind, InMemory>) {
      return "InMemory";
    } else if constexpr (std::is_same_v<Kind, SqliteInMemory>) {
      return "SqliteInMemory";
    } else {
      return "SqliteFile";
    }
  }
};

template <typename Kind>
class StoreTest : public testing::Test {
 protected:
  // An empty store of this kind; every call gives a new one.
  typename Kind::Store open() { return Kind::open(dir_, ++opened_); }

 private:
  TempDir dir_;
  int opened_ = 0;
};

}  // namespace service::db
