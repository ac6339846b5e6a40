// The one SQL store: the operations, batches and reads of the store contract (db/store.hpp),
// written once over the engine seam (engine.hpp). Every write, a single one included, is a
// sequence of entries decided in order by one flow, as a one-entry batch; the engines differ only
// in how they run the flow's calls and schedule its writes.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "db/batch.hpp"
#include "db/change.hpp"
#include "db/outcome.hpp"
#include "db/records.hpp"
#include "db/sql/activity.hpp"
#include "db/sql/batch_decoder.hpp"
#include "db/sql/connection_pool.hpp"
#include "db/sql/engine.hpp"
#include "db/sql/feed.hpp"
#include "db/sql/row_mapping.hpp"
#include "db/sql/write_token.hpp"
#include "db/stats/recorder.hpp"
#include "db/storage_error.hpp"
#include "db/store_stats.hpp"

namespace service::db::sql {

// The router of reads of an engine that has none: every read on the store's own pool.
struct PrimaryReads {
  template <typename Calls>
  static bool read(Calls /*calls*/) {
    return false;
  }
  template <typename Session>
  static void written(const Session& /*session*/) {}
  template <typename Session>
  static void found_written(Session& /*session*/) noexcept {}
};

// Engine::Reads where the engine has one (an engine that reads elsewhere than where it writes),
// else PrimaryReads. It has: read(calls), which runs the calls elsewhere and returns true, or
// returns false having given no row to a sink; written(session), once a write's entries were
// applied through the session (committed, unless a scheduler's transaction holds them);
// found_written(session), for a write found applied when its outcome was
// resolved; optionally add_to(stats).
template <typename Engine>
struct ReadsOf {
  using type = PrimaryReads;
};
template <typename Engine>
requires requires { typename Engine::Reads; }
struct ReadsOf<Engine> {
  using type = typename Engine::Reads;
};

template <SqlEngine Engine>
class Store {
 public:
  using Session = typename Engine::Session;
  using Pool = ConnectionPool<Session>;
  using Parameters = typename Engine::Parameters;
  using Row = typename Engine::Row;

  // `first` is the session that opened the database (and brought its schema up to date); the pool
  // opens the others with `open`, up to `max_connections`. `read_only_name`, when given, names the
  // database in the refusal of every write. `rule` is the texts the engine keeps.
  template <typename... WritesArguments>
  Store(std::unique_ptr<Session>&& first, std::string name, std::size_t max_connections,
        std::chrono::milliseconds connection_wait, typename Pool::Open open, TextRule rule,
        std::optional<std::string> read_only_name, WritesArguments&&... writes)
      : pool_(name, max_connections, connection_wait, open),
        open_watch_(std::move(open)),
        writes_(std::forward<WritesArguments>(writes)...),
        name_(std::move(name)),
        read_only_name_(std::move(read_only_name)),
        rule_(rule),
        connection_wait_(connection_wait) {
    pool_.adopt(std::move(first));
  }

  template <typename Record>
  UpsertOutcome upsert(const Record& record, std::int64_t expected_version) {
    return recorder_.measure(operation_of<Record>(), [&]() -> UpsertOutcome {
      require_writable();
      const std::string token = write_token();
      Entry entry;
      Preparer{.store = *this, .entry = entry, .token = token}.upsert(record, expected_version);
      EntryResult result;
      const std::optional<Refused> refused = write({&entry, 1}, {&result, 1}, entry.doing, token);
      if (refused.has_value()) {
        return refused->conflict;
      }
      return std::get<Updated>(result);
    });
  }

  bool deactivate(std::string_view item_id) {
    return recorder_.measure(Operation::kDeactivateItem, [&]() -> bool {
      require_writable();
      const std::string token = write_token();
      Entry entry;
      Preparer{.store = *this, .entry = entry, .token = token}.deactivate(item_id);
      if (!entry.sent) {
        return false;
      }
      EntryResult result;
      write({&entry, 1}, {&result, 1}, entry.doing, token);
      return std::get<Deactivated>(result).found;
    });
  }

  BatchOutcome apply(const Batch& batch) {
    return recorder_.measure(Operation::kApplyBatch, [&]() -> BatchOutcome {
      if (batch.empty()) {
        return BatchApplied{};
      }
      require_writable();
      const std::string token = write_token();
      std::vector<Entry> entries(batch.size());
      for (std::size_t at = 0; at < batch.size(); ++at) {
        decode(batch, at,
               Preparer{.store = *this, .entry = entries[at], .token = token, .position = at});
      }
      std::vector<EntryResult> results(batch.size());
      const std::optional<Refused> refused =
          write(entries, results, Doing::batch(batch.size()), token);
      if (refused.has_value()) {
        return BatchConflict{.entry = refused->entry, .conflict = refused->conflict};
      }
      return BatchApplied{.results = std::move(results)};
    });
  }

  std::optional<Item> load_item(std::string_view item_id) {
    return recorder_.measure(Operation::kLoadItem, [&]() -> std::optional<Item> {
      if (!can_hold(item_id, rule_)) {
        return std::nullopt;
      }
      const Activity reading(doing::kReadingItem, item_id);
      const Parameters id = key(item_id);
      std::optional<Item> item;
      auto read = [&item](const Row& row) { item = sql::read<Item>(row); };
      std::array calls{
          Call<Engine>{.statement = &statements().items.select, .parameters = &id, .sink = read}};
      run_read(std::span(calls));
      return item;
    });
  }

  std::vector<Item> load_all_active_items() {
    return recorder_.measure(Operation::kLoadAllActiveItems, [&]() -> std::vector<Item> {
      const Activity reading(doing::kReadingActiveItems);
      const Parameters none;
      std::vector<Item> items;
      auto read = [&items](const Row& row) { items.push_back(sql::read<Item>(row)); };
      std::array calls{
          Call<Engine>{.statement = &statements().active_items, .parameters = &none, .sink = read}};
      run_read(std::span(calls));
      return items;
    });
  }

  // The three reads in one snapshot.
  std::optional<RecipientAggregate> load_recipient_aggregate(std::string_view recipient_id) {
    return recorder_.measure(
        Operation::kLoadRecipientAggregate, [&]() -> std::optional<RecipientAggregate> {
          if (!can_hold(recipient_id, rule_)) {
            return std::nullopt;
          }
          const Activity reading(doing::kReadingAggregate, recipient_id);
          const Parameters none;
          const Parameters id = key(recipient_id);
          std::optional<Recipient> recipient;
          RecipientAggregate aggregate;
          auto read_recipient = [&recipient](const Row& row) {
            recipient = sql::read<Recipient>(row);
          };
          auto read_package = [&aggregate](const Row& row) {
            aggregate.packages.push_back(sql::read<Package>(row));
          };
          auto read_item = [&aggregate](const Row& row) {
            aggregate.items.push_back(sql::read<Item>(row));
          };
          const TransactionStatements& transaction = Engine::transactions();
          std::array calls{
              Call<Engine>{.statement = &transaction.begin_read, .parameters = &none},
              Call<Engine>{.statement = &statements().recipients.select,
                           .parameters = &id,
                           .sink = read_recipient},
              Call<Engine>{.statement = &statements().packages_of_recipient,
                           .parameters = &id,
                           .sink = read_package},
              Call<Engine>{.statement = &statements().active_items_of_recipient,
                           .parameters = &id,
                           .sink = read_item},
              Call<Engine>{.statement = &transaction.commit, .parameters = &none},
          };
          run_read(std::span(calls));
          if (!recipient.has_value()) {
            return std::nullopt;
          }
          aggregate.recipient = std::move(*recipient);
          return aggregate;
        });
  }

  // The store's figures as of now.
  StoreStats stats() const {
    StoreStats now;
    recorder_.add_to(now);
    now.pool = pool_.stats();
    if constexpr (requires { writes_.stats(); }) {
      now.group_commit = writes_.stats();
    }
    if constexpr (requires { reads_.add_to(now); }) {
      reads_.add_to(now);
    }
    return now;
  }

  // The change feed (db/store.hpp). The log, its counter and its bound are the database's,
  // written by the migration's triggers in each write's transaction.
  std::int64_t current_revision() {
    const Activity reading(doing::kReadingFeed);
    return feed_state().revision;
  }

  // The state of the log and the changes after `after`, in one snapshot.
  std::vector<Change> changes_since(std::int64_t after, std::size_t limit) {
    const Activity reading(doing::kReadingFeed);
    const Parameters none;
    Parameters range;
    range.integer(after);
    range.integer(static_cast<std::int64_t>(
        std::min<std::size_t>(limit, std::numeric_limits<std::int64_t>::max())));
    FeedState state;
    auto read_state = [&state](const Row& row) { state = feed_state_of(row); };
    std::vector<Change> changes;
    auto read_change = [&changes](const Row& row) {
      changes.push_back({.revision = row.integer(0),
                         .kind = kind_named(row.text(1)),
                         .id = row.text(2),
                         .version = row.integer(3),
                         .deactivated = row.integer(4) != 0});
    };
    const TransactionStatements& transaction = Engine::transactions();
    std::array calls{
        Call<Engine>{.statement = &transaction.begin_read, .parameters = &none},
        Call<Engine>{
            .statement = &statements().feed_state, .parameters = &none, .sink = read_state},
        Call<Engine>{
            .statement = &statements().changes_after, .parameters = &range, .sink = read_change},
        Call<Engine>{.statement = &transaction.commit, .parameters = &none},
    };
    run_on_pool(std::span(calls));
    check_read_after(after, state.revision, oldest_kept(state.revision, state.oldest, state.kept));
    return changes;
  }

  // Wakes on this object's own writes at once, and on other connections' commits through the
  // engine's signal, looked at every kSignalPace on a connection of its own; the log is read only
  // when one of them says something committed.
  bool wait_for_changes(std::int64_t after, std::chrono::milliseconds timeout) {
    const auto deadline = deadline_after(timeout);
    std::unique_lock feed(feed_mutex_);
    std::uint64_t seen = writes_done_;
    feed.unlock();
    std::optional<std::int64_t> signal = watch_signal();
    while (true) {
      if (current_revision() > after) {
        return true;
      }
      while (true) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) {
          return false;
        }
        feed.lock();
        const bool woken = feed_changed_.wait_until(feed, std::min(deadline, now + kSignalPace),
                                                    [&] { return writes_done_ != seen; });
        seen = writes_done_;
        feed.unlock();
        const std::optional<std::int64_t> now_signal = watch_signal();
        if (woken || now_signal != signal) {
          signal = now_signal;
          break;
        }
      }
    }
  }

  // Sets the database's bound of kept changes to `kept` unless it is that already; the next
  // write trims the log to it. From a bound to 0 switches the feed off: the log keeps only its
  // latest change, which holds the revision. From 0 to a bound switches it on: where the revision
  // is past 0, it moves one past it, so that a read from before the switch is trimmed (the writes
  // made while the feed was off have no change). In one write transaction, which the engine's
  // writers commit wholly before or wholly after.
  void keep_changes(std::size_t kept) {
    const std::int64_t bound = static_cast<std::int64_t>(
        std::min<std::size_t>(kept, std::numeric_limits<std::int64_t>::max()));
    if (feed_state().kept == bound) {
      return;
    }
    const Activity setting(doing::kSettingFeedBound);
    const Parameters none;
    Parameters parameters;
    parameters.integer(bound);
    const TransactionStatements& transaction = Engine::transactions();
    std::vector<Call<Engine>> calls{{.statement = &transaction.begin_write, .parameters = &none}};
    if (statements().hold_writers.name != nullptr) {
      calls.push_back({.statement = &statements().hold_writers, .parameters = &none});
    }
    for (const NamedStatement* step :
         {&statements().mark_feed_resumed, &statements().keep_latest_change,
          &statements().set_feed_bound}) {
      calls.push_back({.statement = step, .parameters = &parameters});
    }
    calls.push_back({.statement = &transaction.commit, .parameters = &none});
    run_on_pool(std::span(calls));
  }

  const std::string& name() const { return name_; }
  Pool& pool() { return pool_; }
  typename Engine::Writes& writes() { return writes_; }
  // The texts the engine keeps; a test may narrow them.
  TextRule& text_rule() { return rule_; }
  // Where the engine can send reads elsewhere (PostgreSQL's standbys), their router, off until
  // it is opened.
  auto& reads() { return reads_; }

  // Where the engine has set-based upserts: a batch with a run of at least `entries` consecutive
  // upserts of one table sends each such run as one statement (write_runs). Never, by default.
  void set_based_from(std::size_t entries) { set_based_from_ = std::max<std::size_t>(entries, 1); }

 private:
  static const Statements& statements() { return Engine::statements(); }

  // A new token for a write where the engine keeps outcomes, else none.
  static std::string write_token() {
    if constexpr (Engine::kKeepsWriteOutcomes) {
      return new_write_token();
    } else {
      return {};
    }
  }

  struct FeedState {
    std::int64_t revision = 0;
    std::int64_t oldest = 1;  // the oldest change still in the log
    std::int64_t kept = 0;
  };
  static FeedState feed_state_of(const Row& row) {
    return {.revision = row.integer(0), .oldest = row.integer(1), .kept = row.integer(2)};
  }
  FeedState feed_state() {
    const Parameters none;
    FeedState state;
    auto read = [&state](const Row& row) { state = feed_state_of(row); };
    std::array calls{
        Call<Engine>{.statement = &statements().feed_state, .parameters = &none, .sink = read}};
    pool_.take()->run(std::span(calls), false);
    return state;
  }

  // The engine's signal of commits by other connections, on the watch's own connection (opened
  // at the first wait); absent when it cannot be read, and the waits then rely on this object's
  // own writes and their deadline.
  std::optional<std::int64_t> watch_signal() {
    const std::scoped_lock watching(watch_mutex_);
    try {
      if (watch_ == nullptr || !watch_->healthy()) {
        watch_ = open_watch_();
      }
      return watch_->commit_signal();
    } catch (const StorageError&) {
      watch_.reset();
      return std::nullopt;
    }
  }

  template <typename Record>
  static constexpr Operation operation_of() {
    if constexpr (std::is_same_v<Record, Recipient>) {
      return Operation::kUpsertRecipient;
    } else if constexpr (std::is_same_v<Record, Package>) {
      return Operation::kUpsertPackage;
    } else {
      return Operation::kUpsertItem;
    }
  }

  // Runs a read's calls where the engine's router of reads takes it (a standby that has caught
  // up), else on a connection of the pool. REQUIRES: the calls end any transaction they begin.
  void run_read(std::span<Call<Engine>> calls) {
    if (!reads_.read(calls)) {
      run_on_pool(calls);
    }
  }

  // Runs calls that end any transaction they begin on a connection of the pool, rolling back
  // what a failure left open before the connection goes back.
  void run_on_pool(std::span<Call<Engine>> calls) {
    const typename Pool::Lease session = pool_.take();
    try {
      session->run(calls, false);
    } catch (...) {
      session->rollback();
      throw;
    }
  }

  static Parameters key(std::string_view id) {
    Parameters parameters;
    parameters.reserve(1);
    parameters.text(id);
    return parameters;
  }

  // One entry of a write, checked and with its parameters made before a connection is taken, so
  // that a refused record never reaches one.
  struct Entry {
    const Statements::PerTable* table = nullptr;  // the upsert's table; null: a deactivation
    // The upsert's written columns, then its expected version; the deactivated item's id. Then,
    // where the engine keeps outcomes, the write's token and the entry's position.
    Parameters row;
    Parameters id;  // the record's id, for reading its stored version
    std::int64_t expected_version = 0;
    bool sent = true;  // false for the deactivation of an id no record can hold: it finds nothing
    Doing doing{};
  };

  // The one decoder of what an entry does, for a batch's entries and a single write alike.
  struct Preparer {
    const Store& store;
    Entry& entry;
    std::string_view token;  // the write's; empty where the engine keeps no outcomes
    std::size_t position = 0;

    // The parameters add_token() adds.
    static constexpr std::size_t kTokenParameters = Engine::kKeepsWriteOutcomes ? 2 : 0;
    void add_token() const {
      if constexpr (Engine::kKeepsWriteOutcomes) {
        entry.row.text(token);
        entry.row.integer(static_cast<std::int64_t>(position));
      }
    }

    template <typename Record>
    void upsert(const Record& record, std::int64_t expected_version) const {
      require_valid_texts(record, store.rule_.nul_allowed);
      const Statements::PerTable& table = statements().template of<Record>();
      entry.table = &table;
      entry.row.reserve(table.columns->written.size() + 1 + kTokenParameters);
      sql::write(entry.row, record);
      Engine::check_row(entry.row, *table.columns, store.rule_);
      entry.row.integer(expected_version);
      add_token();
      entry.id.reserve(1);
      entry.id.text(id_of(record));
      entry.expected_version = expected_version;
      entry.doing = {.what = doing::storing<Record>(), .id = id_of(record)};
    }
    void deactivate(std::string_view item_id) const {
      entry.sent = can_hold(item_id, store.rule_);
      if (entry.sent) {
        entry.row.reserve(1 + kTokenParameters);
        entry.row.text(item_id);
        add_token();
      }
      entry.doing = {.what = doing::kDeactivating, .id = item_id};
    }
  };

  struct Refused {
    std::size_t entry = 0;
    Conflict conflict;
  };

  // What an upsert's two calls returned: the new version, and the version stored when it wrote
  // nothing.
  struct Answer {
    std::optional<std::int64_t> written;
    std::optional<std::int64_t> stored;
  };
  static void read_version(std::optional<std::int64_t>& version, const Row& row) {
    version = row.integer(0);
  }

  void require_writable() const {
    if (read_only_name_.has_value()) {
      throw StorageError(StorageErrorKind::kPermission,
                         *read_only_name_ + " is open read-only; nothing was written");
    }
  }

  // Runs the write of `entries` through the engine's scheduler; fills `results` unless an entry
  // was refused, which is returned and leaves nothing written. Where the engine keeps outcomes, a
  // write whose answer was lost is resolved under `token` before this returns.
  std::optional<Refused> write(std::span<const Entry> entries, std::span<EntryResult> results,
                               const Doing& doing, std::string_view token) {
    std::optional<Refused> refused;
    try {
      writes_.write(pool_, doing, [&](Session& session, bool in_transaction) {
        refused = write_entries(session, entries, results, in_transaction, token);
        if (refused.has_value()) {
          return false;
        }
        reads_.written(session);
        for (std::size_t at = 0; at < entries.size(); ++at) {
          const auto* deactivated = std::get_if<Deactivated>(&results[at]);
          if (deactivated == nullptr || deactivated->found) {
            return true;
          }
        }
        return false;  // deactivations that found nothing
      });
    } catch (const StorageError& error) {
      bool resolved = false;
      if constexpr (Engine::kKeepsWriteOutcomes) {
        if (error.kind() == StorageErrorKind::kOutcomeUnknown) {
          const Activity writing(doing);
          refused = resolve(entries, results, token, error);
          resolved = true;
        }
      }
      if (!resolved) {
        throw;
      }
    }
    if (!refused.has_value()) {
      const std::scoped_lock feed(feed_mutex_);
      ++writes_done_;
      feed_changed_.notify_all();
    }
    return refused;
  }

  // The write of `entries` under `token`, whose commit was sent and whose answer was lost (`lost`),
  // resolved on a connection of the moment (the pool replaces the lost one; with a multi-host
  // connection string, libpq finds the primary of the moment): if the token's rows are there, the
  // write was applied and its results are read from them; if not, it was not, and it is applied
  // again under the same token, which the version checks make safe. A refusal of that second
  // write is read once more, since the first may have committed while the second waited for its
  // row locks (its rows' keys, also the token's, are taken by the first until it ends). Failures
  // that pass with time are tried again until the connection wait has passed since the loss;
  // then, or at any other failure, the outcome stays unknown.
  std::optional<Refused> resolve(std::span<const Entry> entries, std::span<EntryResult> results,
                                 std::string_view token, const StorageError& lost) {
    const auto deadline = std::chrono::steady_clock::now() + connection_wait_;
    std::string last_failure;
    for (int attempt = 1;; ++attempt) {
      try {
        const typename Pool::Lease session = pool_.take();
        if (read_outcomes(*session, entries, results, token)) {
          ++resolved_writes().found_applied;
          reads_.found_written(*session);
          return std::nullopt;
        }
        std::optional<Refused> refused = write_entries(*session, entries, results, false, token);
        if (refused.has_value() && read_outcomes(*session, entries, results, token)) {
          ++resolved_writes().found_applied;
          reads_.found_written(*session);
          return std::nullopt;
        }
        ++resolved_writes().applied_again;
        if (!refused.has_value()) {
          reads_.written(*session);
        }
        return refused;
      } catch (const StorageError& error) {
        last_failure = error.what();
        if (!passes_with_time(error)) {
          break;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(attempt, 10) * 10));
    }
    throw StorageError(StorageErrorKind::kOutcomeUnknown,
                       std::string(lost.what()) + "; finding out whether it was: " + last_failure);
  }

  // A failure of resolving that a later try may not meet: a connection lost or not had, a lock or
  // a key the lost write still held (unique_violation: its token's rows, committed meanwhile).
  static bool passes_with_time(const StorageError& error) {
    switch (error.kind()) {
      case StorageErrorKind::kConnectionLost:
      case StorageErrorKind::kNoConnection:
      case StorageErrorKind::kOutcomeUnknown:
      case StorageErrorKind::kLockTimeout:
        return true;
      default:
        return error.sqlstate() == "23505";
    }
  }

  // Whether the write under `token` was committed: if so, fills `results` from its rows (an upsert
  // gets the version it gave; a deactivation found its item exactly when it left a row) and
  // returns true. A write that changed nothing left no row, and reads as not applied: applying it
  // again changes nothing either.
  bool read_outcomes(Session& session, std::span<const Entry> entries,
                     std::span<EntryResult> results, std::string_view token) {
    const Parameters by_token = key(token);
    std::vector<std::optional<std::int64_t>> versions(entries.size());
    bool found = false;
    auto read = [&versions, &found](const Row& row) {
      const std::int64_t entry = row.integer(0);
      if (entry >= 0 && static_cast<std::size_t>(entry) < versions.size()) {
        versions[static_cast<std::size_t>(entry)] = row.integer(1);
        found = true;
      }
    };
    std::vector<Call<Engine>> calls{
        {.statement = &statements().outcomes_of, .parameters = &by_token, .sink = read}};
    const Parameters kept = key(session.kept_outcome());
    if (!session.kept_outcome().empty()) {
      calls.push_back({.statement = &statements().forget_outcomes, .parameters = &kept});
    }
    session.run(std::span(calls), false);
    session.kept_outcome().clear();
    if (!found) {
      return false;
    }
    for (std::size_t at = 0; at < entries.size(); ++at) {
      if (entries[at].table == nullptr) {
        results[at] = Deactivated{.found = versions[at].has_value()};
      } else if (versions[at].has_value()) {
        results[at] = Updated{.new_version = *versions[at]};
      } else {
        throw StorageError(StorageErrorKind::kNotThisStore,
                           session.name() + " keeps the outcome of a write in part: entry " +
                               std::to_string(at) + " of its token has no row");
      }
    }
    session.kept_outcome() = token;
    return true;
  }

  // For each entry, whether an upsert after it in `entries` writes the same record.
  static std::pmr::vector<bool> written_later(std::span<const Entry> entries,
                                              std::pmr::memory_resource& arena) {
    std::pmr::vector<bool> again(entries.size(), false, &arena);
    if (entries.size() == 1) {
      return again;
    }
    std::pmr::unordered_set<std::pair<const void*, std::string_view>, KeyHash> seen(&arena);
    seen.reserve(entries.size());
    for (std::size_t at = entries.size(); at-- > 0;) {
      const Entry& entry = entries[at];
      if (entry.table != nullptr) {
        again[at] = !seen.emplace(entry.table, entry.doing.id).second;
      }
    }
    return again;
  }
  struct KeyHash {
    std::size_t operator()(const std::pair<const void*, std::string_view>& key) const noexcept {
      return std::hash<std::string_view>()(key.second) ^ std::hash<const void*>()(key.first);
    }
  };

  // The engine upserts many records of a table in one statement (Statements::PerTable::upsert_set)
  // over the arrays Engine::gather makes, each row naming its entry's position (which an entry's
  // parameters hold only where the engine keeps outcomes).
  static constexpr bool kSetBased =
      Engine::kKeepsWriteOutcomes &&
      requires(std::span<const Parameters* const> rows, std::span<const std::size_t> columns,
               Parameters& arrays) {
    { Engine::gather(rows, columns, std::size_t{}, arrays) } -> std::same_as<bool>;
  };

  // Where entries[at] starts a run of upserts into one table, the run's end; else `at`.
  static std::size_t run_end(std::span<const Entry> entries, std::size_t at) {
    std::size_t end = at;
    while (end < entries.size() && entries[end].table != nullptr &&
           entries[end].table == entries[at].table) {
      ++end;
    }
    return end;
  }

  // Whether `entries` go by runs: a run is long enough, and no record is named twice (by an
  // upsert or a deactivation), which a set-based statement could not judge in order.
  bool takes_runs(std::span<const Entry> entries, std::pmr::memory_resource& arena) const {
    bool long_run = false;
    for (std::size_t at = 0; at < entries.size() && !long_run;) {
      const std::size_t end = run_end(entries, at);
      long_run = end - at >= set_based_from_;
      at = std::max(end, at + 1);
    }
    if (!long_run) {
      return false;
    }
    std::pmr::unordered_set<std::pair<const void*, std::string_view>, KeyHash> seen(&arena);
    seen.reserve(entries.size());
    for (const Entry& entry : entries) {
      if (entry.table == nullptr && !entry.sent) {
        continue;
      }
      const void* table = entry.table != nullptr ? entry.table : &statements().items;
      if (!seen.emplace(table, entry.doing.id).second) {
        return false;
      }
    }
    return true;
  }

  static void read_entry_version(std::pmr::vector<Answer>& answers, const Row& row) {
    const std::int64_t entry = row.integer(0);
    if (entry < 0 || static_cast<std::size_t>(entry) >= answers.size()) {
      throw StorageError(StorageErrorKind::kNotThisStore,
                         "an upsert of many records answered for entry " + std::to_string(entry) +
                             ", which its write does not have");
    }
    answers[static_cast<std::size_t>(entry)].written = row.integer(1);
  }

  // Every way out of an open transaction of the flow's own but its commit rolls it back.
  struct Rollback {
    Session& session;
    bool armed;
    ~Rollback() {
      if (armed) {
        session.rollback();
      }
    }
  };

  // write_entries for a batch that takes_runs: each long enough run of upserts into one table is
  // one set-based statement, every other entry its own call, all in one round trip and in the
  // entries' order (so that the row triggers record the changes in that order). The stored
  // version of the first entry that wrote nothing is read afterwards, in the same transaction,
  // whose row lock on it the refusal keeps: a second round trip that only a refusal costs.
  std::optional<Refused> write_runs(Session& session, std::span<const Entry> entries,
                                    std::span<EntryResult> results, bool in_transaction,
                                    std::string_view token, std::pmr::memory_resource& arena) {
    const TransactionStatements& transaction = Engine::transactions();
    const Parameters none;
    std::pmr::vector<Answer> answers(entries.size(), &arena);
    std::pmr::vector<std::size_t> call_of(entries.size(), 0, &arena);  // a deactivation's call
    std::pmr::vector<Call<Engine>> calls(&arena);
    calls.reserve(entries.size() + 2);
    // One per set-based run, reserved for the most there can be: the calls point into it.
    std::vector<Parameters> arrays;
    arrays.reserve(entries.size() / set_based_from_ + 1);
    std::pmr::vector<const Parameters*> rows(&arena);
    std::pmr::vector<std::size_t> columns(&arena);
    if (!in_transaction) {
      calls.push_back({.statement = &transaction.begin_write, .parameters = &none});
    }
    for (std::size_t at = 0; at < entries.size();) {
      const std::size_t end = run_end(entries, at);
      if (end - at >= set_based_from_) {
        const Statements::PerTable& table = *entries[at].table;
        // An upsert's row is its written columns, its expected version, the token and its
        // position; the arrays are of all but the token, which the statement takes once.
        const std::size_t written = table.columns->written.size();
        columns.clear();
        for (std::size_t column = 0; column <= written; ++column) {
          columns.push_back(column);
        }
        columns.push_back(written + 2);
        rows.clear();
        for (std::size_t entry = at; entry < end; ++entry) {
          rows.push_back(&entries[entry].row);
        }
        Parameters& gathered = arrays.emplace_back();
        if (Engine::gather(rows, columns, rule_.max_bytes, gathered)) {
          gathered.text(token);
          calls.push_back({.statement = &table.upsert_set,
                           .parameters = &gathered,
                           .sink = RowSink<Row>::template to<&read_entry_version>(answers)});
          at = end;
          continue;
        }
        arrays.pop_back();
      }
      for (const std::size_t stop = std::max(end, at + 1); at < stop; ++at) {
        const Entry& entry = entries[at];
        if (entry.table != nullptr) {
          calls.push_back({.statement = &entry.table->upsert,
                           .parameters = &entry.row,
                           .sink = RowSink<Row>::template to<&read_version>(answers[at].written),
                           .columns = entry.table->columns,
                           .doing = &entry.doing});
        } else if (entry.sent) {
          call_of[at] = calls.size();
          calls.push_back({.statement = &statements().deactivate_item,
                           .parameters = &entry.row,
                           .doing = &entry.doing});
        }
      }
    }
    std::optional<Parameters> kept;
    if (!session.kept_outcome().empty()) {
      kept.emplace(key(session.kept_outcome()));
      calls.push_back({.statement = &statements().forget_outcomes, .parameters = &*kept});
    }
    Rollback rollback{session, !in_transaction};
    session.run(std::span(calls), false);
    for (std::size_t at = 0; at < entries.size(); ++at) {
      const Entry& entry = entries[at];
      if (entry.table == nullptr) {
        results[at] = Deactivated{.found = entry.sent && calls[call_of[at]].changed > 0};
        continue;
      }
      Answer& answer = answers[at];
      if (!answer.written.has_value()) {
        std::array stored{
            Call<Engine>{.statement = &entry.table->version_of,
                         .parameters = &entry.id,
                         .sink = RowSink<Row>::template to<&read_version>(answer.stored),
                         .doing = &entry.doing}};
        session.run(std::span(stored), false);
      }
      const UpsertOutcome outcome =
          upsert_outcome(answer.written, answer.stored, entry.expected_version, session.name());
      if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
        return Refused{.entry = at, .conflict = *conflict};
      }
      results[at] = std::get<Updated>(outcome);
    }
    if (!in_transaction) {
      rollback.armed = false;
      session.commit();
    }
    session.kept_outcome() = token;
    return std::nullopt;
  }

  // Decides and applies `entries` in order, each against the state the ones before it left. In
  // a transaction of the scheduler's the entries' changes are left for it to commit (or, when one
  // is refused, to roll back); otherwise the flow commits them itself, in a transaction of its
  // own unless the engine runs one write's calls atomically.
  // Where the engine keeps outcomes, the write records them under `token`, and removes those of
  // the session's last acknowledged write.
  std::optional<Refused> write_entries(Session& session, std::span<const Entry> entries,
                                       std::span<EntryResult> results, bool in_transaction,
                                       std::string_view token) {
    const bool single = entries.size() == 1;
    const bool own_transaction = !in_transaction && !(Engine::kRunIsOneTransaction && single);
    const TransactionStatements& transaction = Engine::transactions();
    const Parameters none;
    // The flow's own lists live on the stack unless the batch is large.
    std::array<std::byte, 4096> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
    std::pmr::monotonic_buffer_resource arena(buffer.data(), buffer.size());
    if constexpr (kSetBased) {
      if (!single && takes_runs(entries, arena)) {
        try {
          return write_runs(session, entries, results, in_transaction, token, arena);
        } catch (const StorageError& error) {
          // A value too large for an index (program_limit_exceeded), rolled back: the entries
          // sent one by one refuse it naming its field.
          if (error.sqlstate() != "54000") {
            throw;
          }
        }
      }
    }
    std::pmr::vector<Answer> answers(entries.size(), &arena);
    const std::pmr::vector<bool> written_again = written_later(entries, arena);
    std::pmr::vector<Call<Engine>> calls(&arena);
    calls.reserve(2 * entries.size() + 2);
    if (own_transaction) {
      calls.push_back({.statement = &transaction.begin_write, .parameters = &none});
    }
    for (std::size_t at = 0; at < entries.size(); ++at) {
      const Entry& entry = entries[at];
      const Doing* doing = single ? nullptr : &entry.doing;
      if (entry.table != nullptr) {
        calls.push_back({.statement = &entry.table->upsert,
                         .parameters = &entry.row,
                         .sink = RowSink<Row>::template to<&read_version>(answers[at].written),
                         .columns = entry.table->columns,
                         .doing = doing});
        calls.push_back({.statement = &entry.table->version_of,
                         .parameters = &entry.id,
                         .sink = RowSink<Row>::template to<&read_version>(answers[at].stored),
                         .only_after_no_rows = true,
                         .may_run_last = !written_again[at],
                         .doing = doing});
      } else if (entry.sent) {
        calls.push_back(
            {.statement = &statements().deactivate_item, .parameters = &entry.row, .doing = doing});
      }
    }
    // After the entries, so that their positions among the calls stay as counted below.
    std::optional<Parameters> kept;
    if constexpr (Engine::kKeepsWriteOutcomes) {
      if (!session.kept_outcome().empty()) {
        kept.emplace(key(session.kept_outcome()));
        calls.push_back({.statement = &statements().forget_outcomes, .parameters = &*kept});
      }
    }
    Rollback rollback{session, own_transaction};

    session.run(std::span(calls), !in_transaction && !own_transaction);
    std::size_t next = own_transaction ? 1 : 0;
    for (std::size_t at = 0; at < entries.size(); ++at) {
      const Entry& entry = entries[at];
      if (entry.table == nullptr) {
        results[at] = Deactivated{.found = entry.sent && calls[next++].changed > 0};
        continue;
      }
      next += 2;
      const UpsertOutcome outcome = upsert_outcome(answers[at].written, answers[at].stored,
                                                   entry.expected_version, session.name());
      if (const auto* conflict = std::get_if<Conflict>(&outcome)) {
        return Refused{.entry = at, .conflict = *conflict};
      }
      results[at] = std::get<Updated>(outcome);
    }
    if (own_transaction) {
      rollback.armed = false;
      session.commit();
    }
    if constexpr (Engine::kKeepsWriteOutcomes) {
      session.kept_outcome() = token;
    }
    return std::nullopt;
  }

  stats::OperationRecorder recorder_;  // first: its shards are aligned to cache lines
  Pool pool_;
  typename Pool::Open open_watch_;
  std::mutex watch_mutex_;
  std::unique_ptr<Session> watch_;  // the connection the waits read the engine's signal on
  std::mutex feed_mutex_;
  std::condition_variable feed_changed_;
  std::uint64_t writes_done_ = 0;  // this object's writes that were not refused
  typename Engine::Writes writes_;
  typename ReadsOf<Engine>::type reads_;
  std::string name_;
  std::optional<std::string> read_only_name_;
  TextRule rule_;
  std::chrono::milliseconds connection_wait_;
  std::size_t set_based_from_ = std::numeric_limits<std::size_t>::max();
};

// The scheduler of an engine that needs none: each write takes a connection and runs outside any
// transaction of a scheduler's.
struct DirectWrites {
  template <typename Pool, typename Apply>
  void write(Pool& pool, const Doing& doing, Apply&& apply) {
    const Activity writing(doing);
    const typename Pool::Lease session = pool.take();
    apply(*session, false);
  }
};

}  // namespace service::db::sql
