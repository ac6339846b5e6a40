// The restore layer (db/restore.hpp) on a PostgreSQL database.
#pragma once

#include <memory>
#include <string>

#include "db/utilities/restore.hpp"

namespace service::db {

// Connects with the libpq connection string `conninfo` for `purpose`; for writing, it is first
// opened as a PostgresRepository, which applies the migrations the database lacks; for reading,
// as a read-only PostgresRepository, whose checks and refusals apply, and its session reads only.
// Beyond Restorer's promises: a dump reads in one REPEATABLE READ transaction through a cursor per
// table, FETCHed in chunks of 10,000 rows; a load is one transaction of one COPY FROM STDIN per run
// of records of one kind, so a record the database already holds is found when that COPY ends
// (AlreadyStored carries the server's detail, and the position when the server tells the line);
// inspect() finds the links that point nowhere. Texts holding U+0000 are refused by
// check_texts(). Throws StorageError naming the database, never the password.
std::unique_ptr<Restorer> open_postgres_restorer(const std::string& conninfo, OpenFor purpose);

}  // namespace service::db
