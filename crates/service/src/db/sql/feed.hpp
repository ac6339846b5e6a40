// What the SQL engines share of the change feed beyond its statements: the record kinds as the
// log names them, the check of a read's revision against the log, and the wait's pace.
#pragma once

#include <chrono>
#include <cstdint>
#include <string_view>

#include "db/change.hpp"

namespace service::db::sql {

// The kind as the column changes.kind holds it ("recipient", "package", "item"). Throws
// StorageError (kNotThisStore) for any other text.
RecordKind kind_named(std::string_view name);
// The text changes.kind holds for `kind`: kind_named's inverse.
std::string_view name_in_log(RecordKind kind);

// The oldest change a read may return: the log drops the changes beyond the bound `kept` in
// steps, and keeps its latest change whatever the bound, so the oldest it holds, `oldest`, may be
// older than the bound allows. revision + 1 when the bound is 0.
std::int64_t oldest_kept(std::int64_t revision, std::int64_t oldest, std::int64_t kept);

// Throws std::invalid_argument for a negative `after` or one past `revision`, and ChangesTrimmed
// when a change after `after` is older than `oldest_kept`, the log's oldest change (revision + 1
// when it keeps none).
void check_read_after(std::int64_t after, std::int64_t revision, std::int64_t oldest_kept);

// How often a waiter looks at the engine's signal of commits by other connections: a signal in
// memory, never a read of the log (SQLite's data version, PostgreSQL's notifications).
inline constexpr std::chrono::milliseconds kSignalPace{10};

// The time point `timeout` after `now`, saturating at the clock's largest.
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds timeout);

}  // namespace service::db::sql
