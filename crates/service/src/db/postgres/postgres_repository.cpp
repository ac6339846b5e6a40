// The store on PostgreSQL: the one SQL store over PostgreSQL's engine, each operation one round
// trip.
#include "db/postgres_repository.hpp"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "db/postgres/postgres_engine.hpp"
#include "db/sql/sql_store.hpp"

namespace service::db {

using Store = sql::Store<postgres::PostgresEngine>;
using Session = postgres::PostgresEngine::Session;

namespace {

// Writes read their commit's WAL position only where reads may go to a standby.
Session::Use primary_use(const PostgresOptions& options) {
  // Tracking makes commits also read the WAL position, and StandbyReads compares that position
  // with a standby's replay. With an empty standby string nothing would use it, so the flag stays
  // false and commits send no extra statement.
  return {.track_commit_positions = !options.standby_conninfo.empty()};
}

}  // namespace

struct PostgresRepository::State {
  State(const std::string& conninfo, const PostgresOptions& options, std::unique_ptr<Session> first)
      : store(
            std::move(first), postgres::named_database(conninfo, first->connection()),
            std::max<std::size_t>(1, options.max_connections), options.connection_wait,
            [conninfo, read_only = options.read_only, use = primary_use(options)] {
              // Sessions opened here later skip the schema work, because the first session has
              // already migrated or checked it. The connection string, the read-only flag and the
              // use are captured by value, since this function is called after the constructor's
              // arguments are gone.
              return std::make_unique<Session>(conninfo, /*migrate_schema=*/false, read_only, use);
            },
            postgres::PostgresEngine::text_rule(kMaxTextBytes),
            options.read_only
                ? std::optional(postgres::named_database(conninfo, first->connection()))
                : std::nullopt) {
    store.set_based_from(options.set_based_batch_from);
    if (!options.read_only && options.kept_changes.has_value()) {
      store.keep_changes(*options.kept_changes);
    }
    // With an empty string open() is not called, so StandbyReads has no pool and its read()
    // returns false, which sends the caller to the primary. The standby pool is separate from the
    // primary's but has the same bound: max_connections of 8 allows up to 8 more connections, and
    // 0 is raised to 1.
    if (!options.standby_conninfo.empty()) {
      // No standby is connected yet: one that is down must not keep the store from opening.
      store.reads().open(
          "the standbys of " + store.name(), std::max<std::size_t>(1, options.max_connections),
          options.connection_wait,
          [standby = options.standby_conninfo] {
            return std::make_unique<Session>(standby, /*migrate_schema=*/false, /*read_only=*/true,
                                             Session::Use{.standby = true});
          },
          options.standby_max_lag);
    }
  }

  Store store;
};

// PostgresEngine::check_row holds each field, and then their sum, to the max_bytes it is given.
// With 10, two fields of 6 and 5 bytes pass singly but are refused together, 11 being over 10.
void detail::lower_text_limit_for_testing(PostgresRepository& store, std::size_t bytes) {
  store.state_->store.text_rule().max_bytes = bytes;
}

// The first session connects and settles the schema before State exists, so a failure there throws
// out of the constructor and leaves no half-open store. A read-only store only checks the schema
// and changes nothing.
PostgresRepository::PostgresRepository(const std::string& conninfo, const PostgresOptions& options)
    : state_(std::make_unique<State>(
          conninfo, options,
          std::make_unique<Session>(conninfo, /*migrate_schema=*/true, options.read_only,
                                    primary_use(options)))) {}

// These are defaulted here, below the definition of State, because unique_ptr needs the complete
// type to delete it. A move hands over only the pointer, so the Store keeps its address; the
// moved-from repository holds null and may only be assigned to or destroyed.
PostgresRepository::PostgresRepository(PostgresRepository&&) noexcept = default;
PostgresRepository& PostgresRepository::operator=(PostgresRepository&&) noexcept = default;
PostgresRepository::~PostgresRepository() = default;

// The records are taken by value, as every store takes them; this one only reads them.
// NOLINTBEGIN(performance-unnecessary-value-param)
UpsertOutcome PostgresRepository::upsert_recipient(Recipient record,
                                                   std::int64_t expected_version) {
  return state_->store.upsert(record, expected_version);
}

UpsertOutcome PostgresRepository::upsert_package(Package record, std::int64_t expected_version) {
  return state_->store.upsert(record, expected_version);
}

UpsertOutcome PostgresRepository::upsert_item(Item record, std::int64_t expected_version) {
  return state_->store.upsert(record, expected_version);
}
// NOLINTEND(performance-unnecessary-value-param)

// The batch is taken by value, as every store takes it; this one only reads it.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
BatchOutcome PostgresRepository::apply_batch(Batch batch) { return state_->store.apply(batch); }

bool PostgresRepository::deactivate_item(std::string_view item_id) {
  return state_->store.deactivate(item_id);
}

std::optional<Item> PostgresRepository::load_item(std::string_view item_id) const {
  // The const of these read methods stops at state_: unique_ptr does not pass it on, so the Store
  // they call is not const.
  return state_->store.load_item(item_id);
}

std::vector<Item> PostgresRepository::load_all_active_items() const {
  return state_->store.load_all_active_items();
}

std::optional<RecipientAggregate> PostgresRepository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  return state_->store.load_recipient_aggregate(recipient_id);
}

std::vector<Change> PostgresRepository::changes_since(std::int64_t revision,
                                                      std::size_t limit) const {
  return state_->store.changes_since(revision, limit);
}

std::int64_t PostgresRepository::current_revision() const {
  return state_->store.current_revision();
}

bool PostgresRepository::wait_for_changes(std::int64_t after,
                                          std::chrono::milliseconds timeout) const {
  return state_->store.wait_for_changes(after, timeout);
}

// Breaks the build here, not at some distant use, when a changed signature stops this class from
// meeting ChangeFeed.
static_assert(ChangeFeed<PostgresRepository>);
StoreStats PostgresRepository::stats() const { return state_->store.stats(); }

}  // namespace service::db
