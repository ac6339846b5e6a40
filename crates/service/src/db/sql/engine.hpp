// The seam between the one SQL store (sql_store.hpp) and an engine. The store writes the
// operations, batches and reads once; an engine supplies only its connection, its statements'
// dialect and what it does differently: how it runs a sequence of calls (PostgreSQL pipelines
// them into one round trip, SQLite steps through them in turn), its transactions, its text rule
// and, optionally, a scheduler of writes (SQLite's group commit).
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "db/sql/activity.hpp"
#include "db/sql/row_mapping.hpp"

namespace service::db::sql {

// A callable viewed, not owned, for the rows of one call: the rows arrive while the engine holds
// them (SQLite's stepped statement, PostgreSQL's result), so nothing is copied on the way.
template <typename Row>
class RowSink {
 public:
  RowSink() = default;
  template <typename Callable>
  requires(!std::is_same_v<std::remove_cvref_t<Callable>, RowSink> &&
           std::is_invocable_v<Callable&, const Row&>)
      RowSink(
          Callable& callable)  // NOLINT(google-explicit-constructor): a view, as std::function_ref
      : target_(std::addressof(callable)),
        call_([](void* target, const Row& row) { (*static_cast<Callable*>(target))(row); }) {}

  // A sink that calls Function(target, row).
  template <auto Function, typename Target>
  static RowSink to(Target& target) {
    RowSink sink;
    sink.target_ = std::addressof(target);
    sink.call_ = [](void* viewed, const Row& row) { Function(*static_cast<Target*>(viewed), row); };
    return sink;
  }

  explicit operator bool() const { return call_ != nullptr; }
  void operator()(const Row& row) const { call_(target_, row); }

 private:
  void* target_ = nullptr;
  void (*call_)(void*, const Row&) = nullptr;
};

// One statement to run, prepared under `statement`, with its parameters. The engine fills in
// `rows` (how many it returned) and `changed` (how many an INSERT or UPDATE changed), and gives
// each row to `sink` when there is one.
template <typename Engine>
struct Call {
  const NamedStatement* statement = nullptr;
  const typename Engine::Parameters* parameters = nullptr;
  RowSink<typename Engine::Row> sink{};
  // Its rows matter only when the call before it returned none (the stored version after an
  // upsert that wrote nothing): an engine that steps through the calls skips it otherwise, one
  // that sends them together may run it anyway.
  bool only_after_no_rows = false;
  // For such a call: no later call of the run writes what it reads, so that an engine may run it
  // after the others, and only when it is needed.
  bool may_run_last = false;
  // The table whose written columns `parameters` are, for messages about them and for an engine's
  // refusal of one of them; null for other calls.
  const Columns* columns = nullptr;
  // What the call does, for the messages of an engine that runs calls one at a time.
  const Doing* doing = nullptr;

  std::int64_t rows = 0;
  std::int64_t changed = 0;
};

// The transaction statements of an engine, in its dialect.
struct TransactionStatements {
  NamedStatement begin_read;   // a read that sees one snapshot throughout
  NamedStatement begin_write;  // a write transaction
  NamedStatement commit;
};

// What an engine provides:
//   Parameters: a Sink of the row mapping that keeps one call's values until it has run;
//     reserve(n) makes room for n of them.
//   Row: a Row of the row mapping, valid during a sink's call.
//   Session: one connection with every statement of statements() prepared, a PooledSession;
//     run(calls, commits) runs them in order and fills their answers; `commits` says the run
//     may commit a write by itself (a write outside any transaction), so that a connection lost
//     after it was sent leaves the outcome unknown. When a call marked only_after_no_rows runs,
//     the calls after it need not. It throws StorageError (or std::invalid_argument for a value
//     the engine cannot keep, naming its column) at the first failure, having left no
//     transaction of its own open. commit() ends the write transaction
//     it began with begin_write and throws unless it committed; rollback() ends any open one
//     and never throws. name() names the database in messages.
//   check_row(row, columns, rule): throws std::invalid_argument, before anything is sent, for a
//     row the engine cannot take (PostgreSQL's limit on a message); may do nothing.
//   kRunIsOneTransaction: a run outside a transaction is atomic as a whole, so that a single write
//     needs no BEGIN of its own (PostgreSQL's pipeline with one Sync).
//   Writes: the scheduler of writes; write(pool, doing, apply) calls apply(session, in_transaction)
//     for one write and rethrows its failure. In a transaction of the scheduler's (in_transaction
//     true), apply returns whether the write changed anything; the scheduler rolls back the
//     write's changes when it returns false.
template <typename Engine>
concept SqlEngine = requires(typename Engine::Session& session, std::span<Call<Engine>> calls,
                             const typename Engine::Parameters& row, const Columns& columns,
                             const TextRule& rule) {
  typename Engine::Parameters;
  typename Engine::Row;
  typename Engine::Writes;
  { Engine::statements() } -> std::same_as<const Statements&>;
  { Engine::transactions() } -> std::same_as<const TransactionStatements&>;
  { Engine::kRunIsOneTransaction } -> std::convertible_to<bool>;
  Engine::check_row(row, columns, rule);
  session.run(calls, true);
  session.commit();
  session.rollback();
  { session.healthy() } -> std::same_as<bool>;
  { session.name() } -> std::convertible_to<std::string>;
};

}  // namespace service::db::sql
