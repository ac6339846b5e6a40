// The side-by-side checker of the store against its reference model.
#include "model/checker.hpp"

#include <algorithm>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>
#include <type_traits>
#include <utility>

namespace service::db::model {
namespace {

// Applies operations to a store and to a reference model, and reports the first disagreement as
// text, the empty text meaning none. A step collects the ids the operation names, snapshots the
// store's reads of them, runs the operation on both sides, then compares results, change feed,
// versions and reads in that order. Snapshots are brought into id order first, so that equality
// does not depend on the order a store lists records in. The ids seen and the feed revision
// reached carry over from step to step, so each step builds on the ones before it.
std::string quoted(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text = "\"";
  for (const char byte : bytes) {
    // Plain char may be signed: byte 0xc3 would then be -61, and shifting it would index before
    // the start of kHex. As unsigned it is 195, giving digits 12 and 3, so the text gets \xc3.
    const auto code = static_cast<unsigned char>(byte);
    // The quote and the backslash are escaped too, so a backslash in the output can only begin an
    // escape and a bare quote can only end the text.
    if (code >= 0x20 && code < 0x7f && byte != '"' && byte != '\\') {
      text += byte;
    } else {
      text += "\\x";
      text += kHex[code >> 4];
      text += kHex[code & 15];
    }
  }
  return text + "\"";
}

std::string describe(const Item& item) {
  std::ostringstream out;
  out << "Item{" << quoted(item.item_id) << " in " << quoted(item.package_id) << ", version "
      << item.version << (item.is_active ? ", active" : ", inactive") << "}";
  return out.str();
}

// The dereferenced call picks the overload for Item, declared above, as an exact match, rather
// than this one by conversion.
std::string describe(const std::optional<Item>& item) {
  return item.has_value() ? describe(*item) : "absent";
}

std::string describe(const std::vector<Item>& items) {
  std::string text = "[";
  for (const Item& item : items) {
    text += describe(item) + " ";
  }
  return text + "]";
}

// The recipient and its packages appear by id and version only, the items in full. Equality is
// decided on the values themselves, not on these texts.
std::string describe(const std::optional<RecipientAggregate>& aggregate) {
  if (!aggregate.has_value()) {
    return "absent";
  }
  std::ostringstream out;
  out << "Aggregate{" << quoted(aggregate->recipient.recipient_id) << " version "
      << aggregate->recipient.version << ", packages [";
  for (const Package& package : aggregate->packages) {
    out << quoted(package.package_id) << "@" << package.version << " ";
  }
  out << "], items " << describe(aggregate->items) << "}";
  return out.str();
}

// The compare lambda in step() calls describe on both results, so each type passed to it needs an
// overload like this one.
std::string describe(const UpsertOutcome& outcome) {
  std::ostringstream out;
  out << outcome;
  return out.str();
}

std::string describe(const BatchOutcome& outcome) {
  std::ostringstream out;
  out << outcome;
  return out.str();
}

// The same records in id order, so that lists of unspecified order compare as multisets.
void canonicalise(std::vector<Item>& items) { std::ranges::sort(items, {}, &Item::item_id); }

// An absent aggregate stays absent. The sort is not stable, so a fixed order rests on ids being
// distinct within each list.
void canonicalise(std::optional<RecipientAggregate>& aggregate) {
  if (aggregate.has_value()) {
    std::ranges::sort(aggregate->packages, {}, &Package::package_id);
    canonicalise(aggregate->items);
  }
}

// What `store` shows of the items `item_ids`, of the aggregates of `recipient_ids` and, when
// `with_listing`, of its active listing.
template <typename Store>
Snapshot observe(const Store& store, const Watched& watched, bool with_listing) {
  Snapshot snapshot;
  snapshot.items.reserve(watched.item_ids.size());
  // Absent records are kept as empty entries, so items[i] is the answer for item_ids[i].
  // compare_snapshots relies on these positions, here and for the aggregates below.
  for (const std::string& id : watched.item_ids) {
    snapshot.items.push_back(store.load_item(id));
  }
  snapshot.aggregates.reserve(watched.recipient_ids.size());
  for (const std::string& id : watched.recipient_ids) {
    snapshot.aggregates.push_back(store.load_recipient_aggregate(id));
    canonicalise(snapshot.aggregates.back());
  }
  // Without the listing, active stays empty. Two snapshots to be compared must therefore be taken
  // with the same flag.
  if (with_listing) {
    snapshot.active = store.load_all_active_items();
    canonicalise(snapshot.active);
  }
  return snapshot;
}

// The versions a snapshot shows, by kind of record and id.
enum class Kind { kRecipient, kPackage, kItem };
using Versions = std::map<std::tuple<Kind, std::string>, std::int64_t>;

// Item versions come from the load_item results alone, not from the items inside aggregates or the
// listing; package versions come from the aggregates. An absent record leaves no entry. The kind
// in the key keeps a recipient and an item with the same id apart.
Versions versions_of(const Snapshot& snapshot) {
  Versions versions;
  for (const auto& item : snapshot.items) {
    if (item.has_value()) {
      versions[{Kind::kItem, item->item_id}] = item->version;
    }
  }
  for (const auto& aggregate : snapshot.aggregates) {
    if (aggregate.has_value()) {
      versions[{Kind::kRecipient, aggregate->recipient.recipient_id}] =
          aggregate->recipient.version;
      for (const Package& package : aggregate->packages) {
        versions[{Kind::kPackage, package.package_id}] = package.version;
      }
    }
  }
  return versions;
}

// The record an upsert names, if `entry` is an upsert.
template <typename Upsert>
std::optional<std::tuple<Kind, std::string>> key_of(const Upsert& entry) {
  using Record = std::remove_cvref_t<decltype(entry.record)>;
  // The last branch takes any other record type for an item, so a record without item_id fails to
  // compile here.
  if constexpr (std::is_same_v<Record, Recipient>) {
    return std::tuple{Kind::kRecipient, entry.record.recipient_id};
  } else if constexpr (std::is_same_v<Record, Package>) {
    return std::tuple{Kind::kPackage, entry.record.package_id};
  } else {
    return std::tuple{Kind::kItem, entry.record.item_id};
  }
}

// What accepted upserts wrote: for each record, how many replacements or first writes, and the
// version the last of them gave it.
struct Written {
  // Goes above 1 only when one batch writes the same record several times.
  int writes = 0;
  std::int64_t last_version = 0;
};
using WrittenRecords = std::map<std::tuple<Kind, std::string>, Written>;

void add_written(WrittenRecords& written, const std::optional<std::tuple<Kind, std::string>>& key,
                 std::int64_t new_version) {
  if (key.has_value()) {
    // A record's first write finds a fresh entry with writes at 0. Calls come in batch order, so
    // last_version ends as that of the final write.
    Written& record = written[*key];
    ++record.writes;
    record.last_version = new_version;
  }
}

// The records `operation` wrote, as its outcome says.
WrittenRecords written_by(const Operation& operation, const std::optional<UpsertOutcome>& outcome,
                          const std::optional<BatchOutcome>& batch_outcome) {
  WrittenRecords written;
  // A conflict, or an operation that is not a single upsert, adds nothing here.
  if (outcome.has_value() && std::holds_alternative<Updated>(*outcome)) {
    std::visit(
        [&](const auto& op) {
          // The visitor is compiled for every alternative of Operation, and those without a record
          // must compile to nothing.
          if constexpr (requires { op.record; }) {
            add_written(written, key_of(op), std::get<Updated>(*outcome).new_version);
          }
        },
        operation);
  }
  // Both pointers are set only for a batch that was applied; a BatchConflict leaves the result
  // empty.
  const auto* batch = std::get_if<ApplyBatch>(&operation);
  const auto* applied =
      batch_outcome.has_value() ? std::get_if<BatchApplied>(&*batch_outcome) : nullptr;
  if (batch != nullptr && applied != nullptr) {
    const Batch& entries = batch->batch;
    for (std::size_t entry = 0; entry < entries.size() && entry < applied->results.size();
         ++entry) {
      // Null for an entry whose result is not Updated, such as the Deactivated of a deactivation,
      // which therefore counts as no write.
      const auto* updated = std::get_if<Updated>(&applied->results[entry]);
      entries.visit(entry, [&](const auto& write) {
        if constexpr (requires { write.record; }) {
          if (updated != nullptr) {
            add_written(written, key_of(write), updated->new_version);
          }
        }
      });
    }
  }
  return written;
}

// Checks the version rules between two snapshots of the store around one operation, which wrote
// `written`: each written record stands at the version its last write gave it, one above where
// it stood per write; every other version is as it was.
std::string check_versions(const Snapshot& before, const Snapshot& after,
                           const WrittenRecords& written) {
  const Versions old_versions = versions_of(before);
  // Only records readable afterwards are visited. One that has vanished is left to
  // compare_snapshots, which sees it as absent in the store and present in the model.
  for (const auto& [key, version] : versions_of(after)) {
    const auto old = old_versions.find(key);
    const auto wrote = written.find(key);
    // This also covers a first write, for which there is no old version to count up from.
    if (wrote != written.end() && version != wrote->second.last_version) {
      return "stored version " + std::to_string(version) + " of " + quoted(std::get<1>(key)) +
             " differs from the outcome's";
    }
    if (old == old_versions.end()) {
      continue;  // not seen before: new, or a package whose recipient was not readable
    }
    // An item at version 3 that a batch upserts twice must end at 3 + 2 = 5. One that was not
    // written must still be at 3, and that includes a deactivated item, since written_by does not
    // count deactivations.
    const std::int64_t want = old->second + (wrote == written.end() ? 0 : wrote->second.writes);
    if (version != want) {
      return "version of " + quoted(std::get<1>(key)) + " went from " +
             std::to_string(old->second) + " to " + std::to_string(version);
    }
  }
  return {};
}

// Where a snapshot of the store differs from one of the model, or the empty text.
std::string compare_snapshots(const Watched& watched, const Snapshot& store,
                              const Snapshot& model) {
  // Both snapshots must come from observe with this same `watched`, because ids and results are
  // matched by position. The first difference found is the one reported.
  for (std::size_t i = 0; i < watched.item_ids.size(); ++i) {
    if (store.items[i] != model.items[i]) {
      return "load_item(" + quoted(watched.item_ids[i]) + "): store " + describe(store.items[i]) +
             ", model " + describe(model.items[i]);
    }
  }
  for (std::size_t i = 0; i < watched.recipient_ids.size(); ++i) {
    if (store.aggregates[i] != model.aggregates[i]) {
      return "load_recipient_aggregate(" + quoted(watched.recipient_ids[i]) + "): store " +
             describe(store.aggregates[i]) + ", model " + describe(model.aggregates[i]);
    }
  }
  if (store.active != model.active) {
    return "load_all_active_items(): store " + describe(store.active) + ", model " +
           describe(model.active);
  }
  return {};
}

// The kind and id of the record an upsert writes.
template <typename Upsert>
std::pair<RecordKind, std::string> change_key(const Upsert& write) {
  using Record = std::remove_cvref_t<decltype(write.record)>;
  // Chooses as key_of does, but gives the feed's RecordKind, in the pair that `add` in changes_of
  // takes.
  if constexpr (std::is_same_v<Record, Recipient>) {
    return {RecordKind::kRecipient, write.record.recipient_id};
  } else if constexpr (std::is_same_v<Record, Package>) {
    return {RecordKind::kPackage, write.record.package_id};
  } else {
    return {RecordKind::kItem, write.record.item_id};
  }
}

// The changes, of revision 0, that `operation` records by the feed's rules, given its outcome
// (the model's, which the store's matched) and `model`, the model after it.
std::vector<Change> changes_of(const Operation& operation,
                               const std::optional<UpsertOutcome>& outcome,
                               std::optional<bool> deactivated,
                               const std::optional<BatchOutcome>& batch_outcome,
                               const ReferenceStore& model) {
  std::vector<Change> changes;
  const auto add = [&changes](std::pair<RecordKind, std::string> key, std::int64_t version,
                              bool deactivation) {
    // The revision is left out here; check_feed numbers the changes once it knows where the feed
    // stood.
    changes.push_back({.kind = key.first,
                       .id = std::move(key.second),
                       .version = version,
                       .deactivated = deactivation});
  };
  if (outcome.has_value()) {
    if (const auto* updated = std::get_if<Updated>(&*outcome)) {
      std::visit(
          [&](const auto& op) {
            if constexpr (requires { op.record; }) {
              add(change_key(op), updated->new_version, false);
            }
          },
          operation);
    }
  }
  // Set only when the operation was a DeactivateItem, and true only when the call returned true,
  // so the std::get below cannot throw. The model is read after the operation, which works because
  // a deactivation does not raise the version.
  if (deactivated.value_or(false)) {
    const std::string& id = std::get<DeactivateItem>(operation).item_id;
    add({RecordKind::kItem, id}, model.item_version(id), true);
  }
  const auto* batch = std::get_if<ApplyBatch>(&operation);
  const auto* applied =
      batch_outcome.has_value() ? std::get_if<BatchApplied>(&*batch_outcome) : nullptr;
  // A batch that met a conflict records no change at all, not even for the entries before the
  // conflict.
  if (batch == nullptr || applied == nullptr) {
    return changes;
  }
  const Batch& entries = batch->batch;
  // An item's version as an entry finds it: the last upsert of it before the entry in the batch,
  // else the version before the batch, one below its first upsert in the batch or, when the batch
  // writes it nowhere, the model's.
  const auto version_at = [&](std::size_t position, const std::string& id) {
    std::optional<std::int64_t> earlier;
    std::optional<std::int64_t> first;
    for (std::size_t entry = 0; entry < entries.size(); ++entry) {
      // The return type is spelled out because the two branches would otherwise deduce different
      // types. The pointer is used after the visit ends, so visit must pass the stored entry
      // itself and not a temporary copy.
      const auto* upsert = entries.visit(entry, [](const auto& write) -> const Batch::UpsertItem* {
        if constexpr (std::is_same_v<std::remove_cvref_t<decltype(write)>, Batch::UpsertItem>) {
          return &write;
        } else {
          return nullptr;
        }
      });
      if (upsert == nullptr || upsert->record.item_id != id) {
        continue;
      }
      // Relies on an applied batch having one result per entry and an Updated for each upsert;
      // std::get throws otherwise. step() gets here only after the store's outcome has matched the
      // model's.
      const std::int64_t version = std::get<Updated>(applied->results[entry]).new_version;
      if (!first.has_value()) {
        first = version - 1;
      }
      if (entry < position) {
        earlier = version;
      }
    }
    // Take an item at version 4 and a batch that deactivates it, upserts it to 5 and deactivates
    // it again. For entry 0 nothing comes earlier, so `first` gives 5 - 1 = 4; for entry 2
    // `earlier` gives 5. The model, already past the batch, would say 5 for both.
    return earlier.value_or(first.value_or(model.item_version(id)));
  };
  // Changes are added in entry order, the order in which check_feed numbers them. A deactivation
  // whose result says found is false adds none.
  for (std::size_t entry = 0; entry < entries.size(); ++entry) {
    entries.visit(entry, [&](const auto& write) {
      if constexpr (requires { write.record; }) {
        add(change_key(write), std::get<Updated>(applied->results[entry]).new_version, false);
      } else if (std::get<Deactivated>(applied->results[entry]).found) {
        add({RecordKind::kItem, write.item_id}, version_at(entry, write.item_id), true);
      }
    });
  }
  return changes;
}

std::string describe(const std::vector<Change>& changes) {
  std::ostringstream out;
  out << "[";
  for (const Change& change : changes) {
    out << " " << change;
  }
  out << " ]";
  return out.str();
}

// Keeps the ids unique and in the order first seen, by a linear search. Each id is then read once
// per snapshot.
void add_once(std::vector<std::string>& ids, const std::string& id) {
  if (std::ranges::find(ids, id) == ids.end()) {
    ids.push_back(id);
  }
}

}  // namespace

std::string describe(const Operation& operation) {
  struct Describer {
    std::string operator()(const UpsertRecipient& op) const {
      return "upsert_recipient(" + quoted(op.record.recipient_id) + ", " +
             std::to_string(op.expected_version) + ")";
    }
    std::string operator()(const UpsertPackage& op) const {
      return "upsert_package(" + quoted(op.record.package_id) + " of " +
             quoted(op.record.recipient_id) + ", " + std::to_string(op.expected_version) + ")";
    }
    std::string operator()(const UpsertItem& op) const {
      return "upsert_item(" + describe(op.record) + ", " + std::to_string(op.expected_version) +
             ")";
    }
    std::string operator()(const DeactivateItem& op) const {
      return "deactivate_item(" + quoted(op.item_id) + ")";
    }
    std::string operator()(const LoadItem& op) const {
      return "load_item(" + quoted(op.item_id) + ")";
    }
    std::string operator()(const LoadAllActiveItems& /*op*/) const {
      return "load_all_active_items()";
    }
    std::string operator()(const LoadRecipientAggregate& op) const {
      return "load_recipient_aggregate(" + quoted(op.recipient_id) + ")";
    }
    std::string operator()(const ApplyBatch& op) const {
      std::string text = "apply_batch(";
      // Empty for the first entry only, so that "; " stands between entries and not before them.
      const char* separator = "";
      for (std::size_t entry = 0; entry < op.batch.size(); ++entry) {
        text += separator;
        // Each entry is rebuilt as the operation of its kind and so prints as it would alone, for
        // example apply_batch(deactivate_item("a"); deactivate_item("b")).
        text += op.batch.visit(entry, [this](const auto& write) -> std::string {
          using Write = std::remove_cvref_t<decltype(write)>;
          if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
            return (*this)(UpsertRecipient{write.record, write.expected_version});
          } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
            return (*this)(UpsertPackage{write.record, write.expected_version});
          } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
            return (*this)(UpsertItem{write.record, write.expected_version});
          } else {
            return (*this)(DeactivateItem{write.item_id});
          }
        });
        separator = "; ";
      }
      return text + ")";
    }
  };
  return std::visit(Describer{}, operation);
}

// `model` changes with each entry, so it must not be the one the finished batch is later checked
// against, which would then already hold the writes. The model's outcome is dropped: an upsert
// that conflicts there still becomes an entry.
void add_entry(Batch& batch, const Operation& write, ReferenceStore& model) {
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, UpsertRecipient>) {
          batch.upsert_recipient(op.record, op.expected_version);
          model.upsert_recipient(op.record, op.expected_version);
        } else if constexpr (std::is_same_v<Op, UpsertPackage>) {
          batch.upsert_package(op.record, op.expected_version);
          model.upsert_package(op.record, op.expected_version);
        } else if constexpr (std::is_same_v<Op, UpsertItem>) {
          batch.upsert_item(op.record, op.expected_version);
          model.upsert_item(op.record, op.expected_version);
        } else if constexpr (std::is_same_v<Op, DeactivateItem>) {
          batch.deactivate_item(op.item_id);
          model.deactivate_item(op.item_id);
        } else {
          // Thrown for a load or a nested batch, before either the batch or the model has been
          // touched.
          throw std::invalid_argument("only upserts and deactivations are entries of a batch");
        }
      },
      write);
}

// The store is opened through the member open_, as the parameter has been moved from by then. This
// needs open_ to stay declared before store_ in the class, since members are initialised in that
// order.
Checker::Checker(Opener open, Refuses refuses)
    : open_(std::move(open)), refuses_(std::move(refuses)), store_(open_()) {}

void Checker::reopen() {
  // Destroys the old store before the opener runs. Assignment alone would open the second while
  // the first was still alive. The model, the ids seen and feed_checked_ are kept, so the reopened
  // store is held to all that went before.
  store_.reset();
  store_ = open_();
}

// The step's own snapshots read the id only as an item. The full check reads it as a recipient id
// as well, which would show a record turning up under the wrong kind.
void Checker::watch_item(const std::string& id) {
  add_once(touched_.item_ids, id);
  add_once(seen_.item_ids, id);
  add_once(seen_.recipient_ids, id);
}

void Checker::watch_recipient(const std::string& id) {
  add_once(touched_.recipient_ids, id);
  add_once(seen_.item_ids, id);
  add_once(seen_.recipient_ids, id);
}

// Returns at the first problem found. By then the operation may already have been applied to both
// sides, so the same step cannot simply be repeated. Steps that end early, refused ones included,
// do not count towards the periodic full check.
std::string Checker::step(const Operation& operation) {
  touched_ = Watched{};
  std::visit(
      [this](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, UpsertRecipient>) {
          watch_recipient(op.record.recipient_id);
        } else if constexpr (std::is_same_v<Op, UpsertPackage>) {
          // A package has no read of its own here and shows only inside its recipient's aggregate,
          // so it is the recipient that is watched. The package's id joins seen_ as a recipient
          // id, where the full check compares what both sides answer for it.
          watch_recipient(op.record.recipient_id);
          add_once(seen_.recipient_ids, op.record.package_id);
        } else if constexpr (std::is_same_v<Op, UpsertItem>) {
          watch_item(op.record.item_id);
          add_once(seen_.item_ids, op.record.package_id);
        } else if constexpr (std::is_same_v<Op, DeactivateItem> || std::is_same_v<Op, LoadItem>) {
          watch_item(op.item_id);
        } else if constexpr (std::is_same_v<Op, LoadRecipientAggregate>) {
          watch_recipient(op.recipient_id);
        } else if constexpr (std::is_same_v<Op, ApplyBatch>) {
          // The entries are watched by the same rules as single operations, all into one touched_,
          // so the snapshots span every record the batch names.
          for (std::size_t entry = 0; entry < op.batch.size(); ++entry) {
            op.batch.visit(entry, [this](const auto& write) {
              using Write = std::remove_cvref_t<decltype(write)>;
              if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
                watch_recipient(write.record.recipient_id);
              } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
                watch_recipient(write.record.recipient_id);
                add_once(seen_.recipient_ids, write.record.package_id);
              } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
                watch_item(write.record.item_id);
                add_once(seen_.item_ids, write.record.package_id);
              } else {
                watch_item(write.item_id);
              }
            });
          }
        }
      },
      operation);
  const bool is_listing = std::holds_alternative<LoadAllActiveItems>(operation);
  // A listing names no id, so all ids seen so far are read around it.
  if (is_listing) {
    touched_ = seen_;
  }
  // Has to be taken before the store runs the operation: the refusal check, the no-change check
  // and the version check all measure against it.
  const Snapshot before = observe(*store_, touched_, is_listing);

  // The model is left alone on this path, so both sides should stand as before. An exception other
  // than std::invalid_argument leaves step() uncaught.
  if (refuses_(operation)) {
    try {
      std::visit(
          [this](const auto& op) {
            using Op = std::decay_t<decltype(op)>;
            // Only upserts and batches are sent to the store. For another kind nothing would be
            // called and nothing thrown, and the step would report an accepted record, so refuses_
            // must hold for these kinds alone.
            if constexpr (std::is_same_v<Op, UpsertRecipient>) {
              store_->upsert_recipient(op.record, op.expected_version);
            } else if constexpr (std::is_same_v<Op, UpsertPackage>) {
              store_->upsert_package(op.record, op.expected_version);
            } else if constexpr (std::is_same_v<Op, UpsertItem>) {
              store_->upsert_item(op.record, op.expected_version);
            } else if constexpr (std::is_same_v<Op, ApplyBatch>) {
              store_->apply_batch(op.batch);
            }
          },
          operation);
      return "the store accepted a record it cannot hold";
    } catch (const std::invalid_argument&) {  // NOLINT(bugprone-empty-catch): the refusal wanted
    }
    // The throw by itself is not enough: the reads must also equal those from before, and the
    // empty list given to check_feed demands that no change was recorded.
    if (observe(*store_, touched_, is_listing) != before) {
      return "a refused upsert changed the store";
    }
    return check_feed({});
  }

  // At most one of these three is set, according to the kind of operation, and none for a load.
  // changes_of and written_by tell from them what was written.
  std::optional<UpsertOutcome> outcome;
  std::optional<BatchOutcome> batch_outcome;
  std::optional<bool> deactivated;
  std::string mismatch;
  // Leaves `mismatch` empty when the two are equal, which is how the code after the visit
  // recognises success.
  const auto compare = [&mismatch](const auto& from_store, const auto& from_model) {
    if (!(from_store == from_model)) {
      mismatch = "store gave " + describe(from_store) + ", model " + describe(from_model);
    }
  };
  std::visit(
      [&](const auto& op) {
        using Op = std::decay_t<decltype(op)>;
        if constexpr (std::is_same_v<Op, UpsertRecipient>) {
          outcome = store_->upsert_recipient(op.record, op.expected_version);
          compare(*outcome, model_.upsert_recipient(op.record, op.expected_version));
        } else if constexpr (std::is_same_v<Op, UpsertPackage>) {
          outcome = store_->upsert_package(op.record, op.expected_version);
          compare(*outcome, model_.upsert_package(op.record, op.expected_version));
        } else if constexpr (std::is_same_v<Op, UpsertItem>) {
          outcome = store_->upsert_item(op.record, op.expected_version);
          compare(*outcome, model_.upsert_item(op.record, op.expected_version));
        } else if constexpr (std::is_same_v<Op, DeactivateItem>) {
          // Kept for changes_of, which runs only once the model has returned the same value.
          const bool from_store = store_->deactivate_item(op.item_id);
          deactivated = from_store;
          if (from_store != model_.deactivate_item(op.item_id)) {
            mismatch = std::string("store returned ") + (from_store ? "true" : "false");
          }
        } else if constexpr (std::is_same_v<Op, LoadItem>) {
          compare(store_->load_item(op.item_id), model_.load_item(op.item_id));
        } else if constexpr (std::is_same_v<Op, LoadAllActiveItems>) {
          std::vector<Item> from_store = store_->load_all_active_items();
          // Only the store's list is sorted. The model's is compared as it comes, so the model
          // must already give its items in id order; the same goes for the aggregate below.
          canonicalise(from_store);
          compare(from_store, model_.load_all_active_items());
        } else if constexpr (std::is_same_v<Op, ApplyBatch>) {
          batch_outcome = store_->apply_batch(op.batch);
          compare(*batch_outcome, model_.apply_batch(op.batch));
        } else {
          std::optional<RecipientAggregate> from_store =
              store_->load_recipient_aggregate(op.recipient_id);
          canonicalise(from_store);
          compare(from_store, model_.load_recipient_aggregate(op.recipient_id));
        }
      },
      operation);
  // Must come before changes_of, which reads the store's outcome together with the model's state
  // and so needs the two to agree.
  if (!mismatch.empty()) {
    return mismatch;
  }
  if (std::string wrong =
          check_feed(changes_of(operation, outcome, deactivated, batch_outcome, model_));
      !wrong.empty()) {
    return wrong;
  }

  const Snapshot after = observe(*store_, touched_, is_listing);
  // A deactivation that returned false is not among these; the version check and the comparison
  // with the model cover it.
  const bool changes_nothing =
      (outcome.has_value() && std::holds_alternative<Conflict>(*outcome)) ||
      (batch_outcome.has_value() && std::holds_alternative<BatchConflict>(*batch_outcome)) ||
      is_listing || std::holds_alternative<LoadItem>(operation) ||
      std::holds_alternative<LoadRecipientAggregate>(operation);
  if (changes_nothing && after != before) {
    return "the store changed although the operation changes nothing";
  }
  // Compares the store with its own earlier state and its own outcome, without the model's reads.
  if (std::string broken =
          check_versions(before, after, written_by(operation, outcome, batch_outcome));
      !broken.empty()) {
    return broken;
  }
  if (std::string differs =
          compare_snapshots(touched_, after, observe(model_, touched_, is_listing));
      !differs.empty()) {
    return differs;
  }
  // The count goes up before the test, so the full check runs on the 16th counted step, the 32nd
  // and so on, not on the first.
  if (++steps_ % kFullCheckEvery == 0) {
    return check_everything();
  }
  return {};
}

std::string Checker::check_feed(std::vector<Change> expected) {
  // No revision means the store has no feed, and there is nothing to check.
  const std::optional<std::int64_t> revision = store_->feed_revision();
  if (!revision.has_value()) {
    return {};
  }
  for (std::size_t change = 0; change < expected.size(); ++change) {
    // With feed_checked_ at 7 and two changes expected, they get revisions 8 and 9: the feed must
    // number its changes without gaps.
    expected[change].revision = feed_checked_ + static_cast<std::int64_t>(change) + 1;
  }
  // One more than expected, so that a change too many shows.
  const std::vector<Change> shown = *store_->feed_since(feed_checked_, expected.size() + 1);
  if (shown != expected) {
    return "the feed after revision " + std::to_string(feed_checked_) + " shows " +
           describe(shown) + ", the model " + describe(expected);
  }
  // Moves on only after the changes have matched. In the example above it becomes 9, which the
  // revision read at the start must equal; with nothing expected it stays at 7.
  feed_checked_ += static_cast<std::int64_t>(expected.size());
  if (*revision != feed_checked_) {
    return "current_revision() is " + std::to_string(*revision) + ", the model's " +
           std::to_string(feed_checked_);
  }
  return {};
}

// Reads both sides afresh with the listing always on, and changes neither the counters nor the
// watched ids, so it can be called between steps.
std::string Checker::check_everything() const {
  return compare_snapshots(seen_, observe(*store_, seen_, true), observe(model_, seen_, true));
}

}  // namespace service::db::model
