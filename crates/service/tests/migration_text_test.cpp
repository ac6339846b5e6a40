// The shape of the first migration's text: what tools that checksum applied migrations rely on.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "db/repository.hpp"

namespace service::db {
namespace {

TEST(Migration0001, HasItsExactShape) {
  EXPECT_EQ(MIGRATION_0001.size(), 928U);
  EXPECT_EQ(std::ranges::count(MIGRATION_0001, '\n'), 31);
  EXPECT_EQ(std::ranges::count(MIGRATION_0001, '\r'), 31);
  for (std::size_t at = MIGRATION_0001.find('\n'); at != std::string_view::npos;
       at = MIGRATION_0001.find('\n', at + 1)) {
    ASSERT_GT(at, 0U);
    EXPECT_EQ(MIGRATION_0001[at - 1], '\r') << "bare LF at byte " << at;
  }
  EXPECT_TRUE(MIGRATION_0001.ends_with(";\r\n\r\n"));
  EXPECT_TRUE(MIGRATION_0001.starts_with("CREATE TABLE IF NOT EXISTS recipients (\r\n"));
}

}  // namespace
}  // namespace service::db
