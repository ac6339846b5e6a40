// Runs operations against the store and the reference model side by side, and checks after
// every step that the two agree and that the store kept its invariants. Shared by the randomised
// test and the fuzzer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "db/batch.hpp"
#include "db/repository.hpp"
#include "model/any_store.hpp"
#include "model/plain_store.hpp"

namespace service::db::model {

struct UpsertRecipient {
  Recipient record;
  std::int64_t expected_version = 0;
};
struct UpsertPackage {
  Package record;
  std::int64_t expected_version = 0;
};
struct UpsertItem {
  Item record;
  std::int64_t expected_version = 0;
};
struct DeactivateItem {
  std::string item_id;
};
struct LoadItem {
  std::string item_id;
};
struct LoadAllActiveItems {};
struct LoadRecipientAggregate {
  std::string recipient_id;
};

struct ApplyBatch {
  Batch batch;
};

using Operation = std::variant<UpsertRecipient, UpsertPackage, UpsertItem, DeactivateItem, LoadItem,
                               LoadAllActiveItems, LoadRecipientAggregate, ApplyBatch>;

// One line naming the operation and its ids, with unprintable bytes escaped.
std::string describe(const Operation& operation);

// Appends `write`, an upsert or a deactivation, to `batch` as its next entry, and applies it to
// `model` on its own, so that the entries drawn after it see the versions it leaves.
void add_entry(Batch& batch, const Operation& write, ReferenceStore& model);

// What the reads show of a store, with every list in id order.
struct Snapshot {
  std::vector<std::optional<Item>> items;
  std::vector<std::optional<RecipientAggregate>> aggregates;
  std::vector<Item> active;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The ids whose reads a snapshot holds: load_item of each item id, load_recipient_aggregate of
// each recipient id.
struct Watched {
  std::vector<std::string> item_ids;
  std::vector<std::string> recipient_ids;
};

class Checker {
 public:
  using Opener = std::function<std::unique_ptr<AnyStore>()>;
  // True for an upsert whose record the store cannot hold, or a batch with such an upsert, which
  // the store must refuse with std::invalid_argument, changing nothing (PostgreSQL's texts cannot
  // hold U+0000).
  using Refuses = std::function<bool(const Operation&)>;

  // Checks the store that `open` gives, an empty Repository by default. A durable store must
  // come back empty the first time. The model applies no upsert that `refuses`.
  explicit Checker(
      Opener open = [] { return erase(Repository(kFeedOn)); },
      Refuses refuses = [](const Operation&) { return false; });

  // Closes the store and opens it again with the same opener: for a durable store this must
  // change nothing the reads show.
  void reopen();

  // Applies `operation` to the store and to the model. Returns the empty text when the results
  // agree, the reads of the ids the operation names agree, and the store kept its invariants for
  // them: a version rises by exactly one with each accepted replacement of its record and never
  // changes otherwise, and a conflict, a refused batch or a read leaves what they show as it was.
  // A batch's outcome is compared entry by entry with the model's. Every
  // kFullCheckEvery steps it also compares the reads of every id seen so far. For a store with a
  // change feed, the feed must show exactly the changes the model's outcome records, and nothing
  // for an operation that changed nothing. Otherwise returns what went wrong.
  std::string step(const Operation& operation);

  // Compares the reads of every id seen so far, and the active listing; the empty text when the
  // store and the model agree.
  std::string check_everything() const;

  const ReferenceStore& model() const { return model_; }

  static constexpr int kFullCheckEvery = 16;
  // An in-memory store's options with its feed on, keeping more changes than any run makes.
  static constexpr RepositoryOptions kFeedOn{.kept_changes = std::size_t{1} << 30};

 private:
  void watch_item(const std::string& id);
  void watch_recipient(const std::string& id);
  // For a store with a feed: the empty text when the changes after those checked so far are
  // exactly `expected` (whose revisions it sets) and current_revision() stands after them.
  std::string check_feed(std::vector<Change> expected);

  Opener open_;
  Refuses refuses_;
  std::unique_ptr<AnyStore> store_;
  ReferenceStore model_;
  Watched seen_;     // every id any operation named, read both ways
  Watched touched_;  // what the current operation names
  int steps_ = 0;
  std::int64_t feed_checked_ = 0;  // the revision up to which the store's feed agreed
};

}  // namespace service::db::model
