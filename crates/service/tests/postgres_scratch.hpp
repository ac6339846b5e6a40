// The PostgreSQL server the tests run against, named by the libpq connection string in
// POSTGRES_TEST_CONNINFO (scripts/with_postgres.sh starts a throwaway one and sets it) or else by
// the file POSTGRES_TEST_CONNINFO_FILE names (ctest's fixture postgres_server writes it), and
// scratch schemas on it: each store a test opens gets an empty schema of its own, first in its
// search_path, dropped with everything in it when the test ends.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "db/postgres/postgres_connection.hpp"

namespace service::db {

// The connection string of the test server: POSTGRES_TEST_CONNINFO's, else the first line of the
// file POSTGRES_TEST_CONNINFO_FILE names; nothing when neither gives one (the fixture writes no
// file where it started no server).
inline std::optional<std::string> postgres_test_conninfo() {
  const char* value = std::getenv("POSTGRES_TEST_CONNINFO");  // NOLINT(concurrency-mt-unsafe)
  if (value != nullptr && *value != '\0') {
    return std::string(value);
  }
  const char* file = std::getenv("POSTGRES_TEST_CONNINFO_FILE");  // NOLINT(concurrency-mt-unsafe)
  if (file == nullptr || *file == '\0') {
    return std::nullopt;
  }
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line) || line.empty()) {
    return std::nullopt;
  }
  return line;
}

// Why a test that needs the server skipped.
inline constexpr const char* kNoPostgresServer =
    "skipped: POSTGRES_TEST_CONNINFO is not set, so there is no PostgreSQL server to test "
    "against (scripts/with_postgres.sh starts one and sets it)";

// `conninfo` as key='value' pairs with the setting `key` = `value`; "options" keeps what it held
// and adds `value` after it.
inline std::string with_setting(const std::string& conninfo, const std::string& key,
                                const std::string& value) {
  char* error = nullptr;
  PQconninfoOption* options = PQconninfoParse(conninfo.c_str(), &error);
  if (options == nullptr) {
    std::string message = error != nullptr ? error : "out of memory";
    PQfreemem(error);
    throw std::invalid_argument("POSTGRES_TEST_CONNINFO: " + message);
  }
  const auto quoted = [](const std::string& text) {
    std::string out = "'";
    for (const char c : text) {
      if (c == '\'' || c == '\\') {
        out += '\\';
      }
      out += c;
    }
    return out + "'";
  };
  std::string out;
  std::string combined = value;
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (option->val == nullptr) {
      continue;
    }
    if (option->keyword == key) {
      if (key == "options") {
        combined = std::string(option->val) + " " + value;
      }
    } else {
      out += std::string(option->keyword) + "=" + quoted(option->val) + " ";
    }
  }
  PQconninfoFree(options);
  return out + key + "=" + quoted(combined);
}

class PostgresScratch {
 public:
  PostgresScratch() = default;
  PostgresScratch(const PostgresScratch&) = delete;
  PostgresScratch& operator=(const PostgresScratch&) = delete;
  ~PostgresScratch() {
    for (const std::string& schema : schemas_) {
      try {
        admin().execute("DROP SCHEMA IF EXISTS " + schema + " CASCADE");
      } catch (const StorageError&) {  // NOLINT(bugprone-empty-catch): the server is gone
      }
    }
  }

  // The name of a new, empty schema. REQUIRES: postgres_test_conninfo().
  std::string new_schema() {
    std::string schema =
        "test_" + std::to_string(getpid()) + "_" + std::to_string(schemas_.size() + 1);
    admin().execute("DROP SCHEMA IF EXISTS " + schema + " CASCADE; CREATE SCHEMA " + schema);
    schemas_.push_back(schema);
    return schema;
  }

  // The connection string of a new, empty schema.
  std::string new_store_conninfo() { return conninfo_of(new_schema()); }

  // The connection string on which `schema` comes first in the search_path; its sessions carry
  // the schema's name as their application_name, so that a test can find them.
  static std::string conninfo_of(const std::string& schema) {
    return with_setting(
        with_setting(postgres_test_conninfo().value(), "options", "-csearch_path=" + schema),
        "application_name", schema);
  }

  // Ends the server sessions of every store on `schema`, as a restart or a lost connection
  // would, and returns once their processes are gone (within 5 s) and their sockets closed.
  // The server sessions of the stores on `schema`.
  std::int64_t sessions_of(const std::string& schema) {
    postgres::Parameters name;
    name.text(schema);
    return admin()
        .run_text("SELECT count(*) FROM pg_stat_activity WHERE application_name = $1", name)
        .row(0)
        .integer(0);
  }

  void end_sessions_of(const std::string& schema) {
    postgres::Parameters name;
    name.text(schema);
    admin().run_text(
        "SELECT pg_terminate_backend(pid, 5000) FROM pg_stat_activity WHERE application_name = $1",
        name);
  }

  // A connection to the server's database, in no scratch schema.
  postgres::Connection& admin() {
    if (admin_ == nullptr) {
      admin_ = std::make_unique<postgres::Connection>(postgres_test_conninfo().value());
    }
    return *admin_;
  }

 private:
  std::unique_ptr<postgres::Connection> admin_;
  std::vector<std::string> schemas_;
};

}  // namespace service::db
