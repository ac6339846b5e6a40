// The store's operations: the versioned upserts, deactivation, batches decided before they are
// applied, the copying reads and the change feed.
#include "db/repository.hpp"

#include <algorithm>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace service::db {

Repository::Repository() : Repository(RepositoryOptions{}) {}

// The temporary random_device outlives the whole delegated construction, so the private
// constructor can draw from the one source for each key in turn.
Repository::Repository(RepositoryOptions options) : Repository(std::random_device{}, options) {}

// Each table gets a key of its own, so a hash taken from one table means nothing in another. A
// link must therefore be hashed by the table it points to, which is why the upserts of packages
// call recipients_.hash and those of items call packages_.hash.
Repository::Repository(std::random_device&& key_source, RepositoryOptions options)
    : recipients_(draw_sip_key(key_source)),
      packages_(draw_sip_key(key_source)),
      items_(draw_sip_key(key_source)),
      side_entries_(0, KeyedHash(draw_sip_key(key_source))),
      changes_(options.kept_changes),
      pending_(options.kept_changes != 0) {}

// The change is staged before the write, so that a failure to copy the id leaves the store as it
// was, and committed, which cannot fail, once the write is applied.
template <typename Upsert>
UpsertOutcome Repository::recorded(RecordKind kind, std::string_view id, Upsert upsert) {
  // The version is not known until the upsert has decided, so 0 stands in for it and
  // set_last_version overwrites it before the commit.
  changes_.stage(kind, id, 0, false);
  try {
    UpsertOutcome outcome = upsert();
    if (const auto* updated = std::get_if<Updated>(&outcome)) {
      changes_.set_last_version(updated->new_version);
      changes_.commit();
    } else {
      changes_.discard();
    }
    return outcome;
  } catch (...) {
    // An upsert that throws, as at the largest version, has stored nothing; the staged change is
    // dropped so that a later commit cannot publish it.
    changes_.discard();
    throw;
  }
}

// The id is a view into the record, which the lambda moves away. That holds only because recorded
// reads the id for staging before it calls the upsert and not afterwards; the package and item
// upserts depend on the same order.
UpsertOutcome Repository::upsert_recipient(Recipient record, std::int64_t expected_version) {
  const std::string_view id = record.recipient_id;
  return recorded(RecordKind::kRecipient, id,
                  [&] { return recipients_.upsert(std::move(record), expected_version); });
}

UpsertOutcome Repository::upsert_package(Package record, std::int64_t expected_version) {
  const std::string_view id = record.package_id;
  return recorded(RecordKind::kPackage, id, [&] {
    // Gives the table the hash of the record's link, made with the key of the recipients table.
    // append_packages_of hashes its recipient id the same way, so the two tags agree.
    return packages_.upsert(std::move(record), expected_version, [this](const Package& package) {
      return recipients_.hash(package.recipient_id);
    });
  });
}

UpsertOutcome Repository::upsert_item(Item record, std::int64_t expected_version) {
  const std::string_view id = record.item_id;
  return recorded(RecordKind::kItem, id, [&] {
    return items_.upsert(std::move(record), expected_version,
                         [this](const Item& item) { return packages_.hash(item.package_id); });
  });
}

// Returns the item's unchanged version, or nothing when the id is not stored. It records no change
// in the feed; deactivate_item does its own lookup and staging for that.
std::optional<std::int64_t> Repository::mark_inactive(std::string_view item_id) noexcept {
  const std::size_t position = items_.find(item_id);
  if (position == items_.size()) {
    return std::nullopt;
  }
  items_.set_flag(position, false);
  return items_.at(position).version;
}

bool Repository::deactivate_item(std::string_view item_id) {
  const std::size_t position = items_.find(item_id);
  if (position == items_.size()) {
    return false;
  }
  // Staging comes before the flag is cleared because it may fail, and a failure must leave the
  // item active. The version goes in as it stands, since deactivation does not raise it. An item
  // that is already inactive still produces a change.
  changes_.stage(RecordKind::kItem, item_id, items_.at(position).version, true);
  items_.set_flag(position, false);
  changes_.commit();
  return true;
}

std::vector<Change> Repository::changes_since(std::int64_t revision, std::size_t limit) const {
  return changes_.since(revision, limit);
}

std::int64_t Repository::current_revision() const noexcept { return changes_.revision(); }

// Compares revisions and returns at once; the timeout has no effect here.
bool Repository::wait_for_changes(std::int64_t after,
                                  std::chrono::milliseconds /*timeout*/) const noexcept {
  return changes_.revision() > after;
}

namespace {

// Which of the three tables an entry writes, as PendingIds numbers them.
constexpr int kRecipients = 0;
constexpr int kPackages = 1;
constexpr int kItems = 2;
// Indexed by the table numbers above, as is appended_, so the order here must follow kRecipients,
// kPackages, kItems.
constexpr RecordKind kKindOfTable[] = {RecordKind::kRecipient, RecordKind::kPackage,
                                       RecordKind::kItem};

}  // namespace

// The step list and the id set belong to the store and are reused from batch to batch, so only one
// decision may be in progress on a store. Clearing them at the start also drops whatever a refused
// or failed batch left behind.
Repository::BatchDecision::BatchDecision(Repository& store, std::size_t entries) : store_(&store) {
  store.batch_steps_.clear();
  store.batch_steps_.reserve(entries);
  store.batch_ids_.start(entries);
}

// Decides one upsert without touching the table. With 5 stored recipients, a batch that writes a
// new id twice, the second time expecting version 1, gives first an append at position 5 with
// version 1, then a replacement at position 5 with version 2.
template <typename Table>
std::optional<Conflict> Repository::BatchDecision::decide_upsert(
    Table& table, int index, EntryWrite write, std::string_view id, std::int64_t expected_version,
    std::vector<EntryResult>& results, detail::PendingChanges& changes) {
  BatchStep step{.write = write, .id_hash = table.hash(id)};
  bool written = false;
  // Filled below before the next entry is decided; a refused batch leaves it as it is, unread.
  detail::PendingIds::Pending& pending =
      store_->batch_ids_.find_or_add(index, id, step.id_hash, written);
  if (written) {
    step.position = pending.position;
  } else {
    step.position = table.find(id, step.id_hash);
    step.appends = step.position == table.size();
  }
  if (step.appends) {
    // The position the record will have once apply has run: the present size plus the appends
    // already decided for this table. It comes true only if apply performs the steps in this same
    // order.
    step.position = table.size() + appended_[index]++;
    step.version = 1;
  } else {
    // A record written earlier in the batch is not in the table yet, or is there in its old
    // version, so the pending version takes precedence. A first write never gets here, and its
    // expected version is ignored.
    const std::int64_t stored = written ? pending.version : table.at(step.position).version;
    if (stored != expected_version) {
      return Conflict{.expected = expected_version, .actual = stored};
    }
    step.version = detail::next_version(stored);
  }
  // Later entries of the batch that name this id are now checked against this write.
  pending = {.position = step.position, .version = step.version};
  store_->batch_steps_.push_back(step);
  results.emplace_back(Updated{.new_version = step.version});
  changes.add(kKindOfTable[index], id, step.version, false);
  return std::nullopt;
}

// Steps keep pointers to the batch's entries, so the batch must stay alive and in place until
// apply has finished. A returned Conflict means the entry was refused and added no step, result or
// change.
std::optional<Conflict> Repository::BatchDecision::decide(Batch& batch, std::size_t position,
                                                          std::vector<EntryResult>& results,
                                                          detail::PendingChanges& changes) {
  Repository& store = *store_;
  return batch.visit(position, [&](auto& write) -> std::optional<Conflict> {
    using Write = std::remove_cvref_t<decltype(write)>;
    if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
      return decide_upsert(store.recipients_, kRecipients, &write, write.record.recipient_id,
                           write.expected_version, results, changes);
    } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
      return decide_upsert(store.packages_, kPackages, &write, write.record.package_id,
                           write.expected_version, results, changes);
    } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
      return decide_upsert(store.items_, kItems, &write, write.record.item_id,
                           write.expected_version, results, changes);
    } else {
      BatchStep step{.write = &write, .id_hash = store.items_.hash(write.item_id)};
      std::int64_t version = 0;
      // An item upserted earlier in this batch counts as found even if the table does not hold it
      // yet. Deactivations add nothing to batch_ids_, because they alter neither the position nor
      // the version that later entries need.
      if (const auto* earlier = store_->batch_ids_.find(kItems, write.item_id, step.id_hash)) {
        step.position = earlier->position;
        step.found = true;
        version = earlier->version;
      } else {
        step.position = store.items_.find(write.item_id, step.id_hash);
        step.found = step.position != store.items_.size();
        if (step.found) {
          version = store.items_.at(step.position).version;
        }
      }
      store_->batch_steps_.push_back(step);
      results.emplace_back(Deactivated{.found = step.found});
      // Deactivating an unknown id still yields a step and a result, to keep one per entry, but no
      // change for the feed.
      if (step.found) {
        changes.add(RecordKind::kItem, write.item_id, version, true);
      }
      return std::nullopt;
    }
  });
}

// Makes room for every append that was decided, so that apply can run without allocating. It must
// come after the last decide, when the counts are final.
void Repository::BatchDecision::reserve() {
  store_->recipients_.reserve(appended_[kRecipients]);
  store_->packages_.reserve(appended_[kPackages]);
  store_->items_.reserve(appended_[kItems]);
}

// Carries out the decided steps. The tables must not have changed since decide, as the steps hold
// positions worked out from their sizes then.
void Repository::BatchDecision::apply() {
  Repository& store = *store_;
  const auto link_of_package = [&store](const Package& package) {
    return store.recipients_.hash(package.recipient_id);
  };
  const auto link_of_item = [&store](const Item& item) {
    return store.packages_.hash(item.package_id);
  };
  // Recipients link to nothing; the constant lets them share apply_upsert with the two linked
  // tables.
  const auto no_link = [](const Recipient& /*recipient*/) { return std::uint64_t{0}; };
  // Moves `record`, the batch's, into `table`.
  const auto apply_upsert = [](auto& table, auto& record, const BatchStep& step,
                               auto& link_of) noexcept {
    if (step.appends) {
      table.append(std::move(record), step.id_hash, link_of);
    } else {
      table.replace(step.position, std::move(record), step.version, link_of);
    }
  };
  // Batch order matters: a replacement or deactivation may refer to a position that an earlier
  // step appends.
  for (const BatchStep& step : store.batch_steps_) {
    std::visit(
        [&](auto* write) noexcept {
          using Write = std::remove_cvref_t<decltype(*write)>;
          if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
            apply_upsert(store.recipients_, write->record, step, no_link);
          } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
            apply_upsert(store.packages_, write->record, step, link_of_package);
          } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
            apply_upsert(store.items_, write->record, step, link_of_item);
          } else if (step.found) {
            store.items_.set_flag(step.position, false);
          }
        },
        step.write);
  }
}

// Runs in three phases: decide every entry, make every allocation, then write. An exception in the
// first two leaves the tables and the feed unchanged, since only scratch data has been filled.
BatchOutcome Repository::apply_batch(Batch batch) {
  BatchDecision decision(*this, batch.size());
  std::vector<EntryResult> results = detail::take_spare_results(batch.size());
  pending_.clear();
  for (std::size_t entry = 0; entry < batch.size(); ++entry) {
    // The first refused entry ends the batch and is reported by its position; the entries after it
    // are not examined.
    if (const std::optional<Conflict> conflict = decision.decide(batch, entry, results, pending_)) {
      detail::keep_spare_results(results);
      return BatchConflict{.entry = entry, .conflict = *conflict};
    }
  }
  decision.reserve();
  changes_.stage(pending_);
  // From here on nothing can fail: every allocation has been made.
  decision.apply();
  changes_.commit();
  return BatchApplied{.results = std::move(results)};
}

std::optional<Item> Repository::load_item(std::string_view item_id) const {
  const std::size_t position = items_.find(item_id);
  if (position == items_.size()) {
    return std::nullopt;
  }
  return items_.at(position);
}

std::optional<Recipient> Repository::load_recipient(std::string_view recipient_id) const {
  const std::size_t position = recipients_.find(recipient_id);
  if (position == recipients_.size()) {
    return std::nullopt;
  }
  return recipients_.at(position);
}

std::size_t Repository::active_item_count() const noexcept {
  std::size_t active_count = 0;
  // Summing gives a count because each flag is 0 or 1.
  for (const std::uint8_t flag : items_.flags()) {
    active_count += flag;
  }
  return active_count;
}

void Repository::append_active_items(std::vector<Item>& out) const {
  // The dense flag column decides, a byte per item; only the items copied are touched.
  const std::vector<std::uint8_t>& active_flags = items_.flags();
  for (std::size_t position = 0; position < active_flags.size(); ++position) {
    if (active_flags[position] != 0) {
      out.push_back(items_.at(position));
    }
  }
}

std::vector<Item> Repository::load_all_active_items() const {
  // Counting first saves every reallocation of the result.
  std::vector<Item> active;
  active.reserve(active_item_count());
  append_active_items(active);
  return active;
}

// Both scans read the 2-byte link tags; a tag that matches is settled by the bytes (about one item
// in 6,500 matches a recipient's ten package tags by chance).
void Repository::append_packages_of(std::string_view recipient_id,
                                    std::vector<Package>& out) const {
  // find_tag_matches takes a list of tags, hence an array of one.
  const std::uint16_t recipient_tag[] = {detail::link_tag(recipients_.hash(recipient_id))};
  std::vector<std::uint32_t> selected;
  detail::find_tag_matches(packages_.link_tags(), recipient_tag, selected);
  for (const std::uint32_t position : selected) {
    if (packages_.at(position).recipient_id == recipient_id) {
      out.push_back(packages_.at(position));
    }
  }
}

void Repository::append_active_items_of(std::span<const Package> packages,
                                        std::vector<Item>& out) const {
  // Without packages no item can match, so the scan of the item tags is skipped.
  if (packages.empty()) {
    return;
  }
  std::vector<std::uint16_t> package_tags;
  package_tags.reserve(packages.size());
  for (const Package& package : packages) {
    package_tags.push_back(detail::link_tag(packages_.hash(package.package_id)));
  }
  const std::vector<std::uint8_t>& active_flags = items_.flags();
  std::vector<std::uint32_t> selected;
  // The ten tags of the example above cover at most 10 of 65,536 values, hence about one chance
  // match in 6,554 items.
  detail::find_tag_matches(items_.link_tags(), package_tags, selected);
  for (const std::uint32_t position : selected) {
    // Checked before the item is read, so that inactive items cost only a byte lookup.
    if (active_flags[position] == 0) {
      continue;
    }
    const Item& item = items_.at(position);
    // Compares the full ids, as different ids can share a tag. The linear search runs only for
    // active items whose tag matched.
    const bool in_packages = std::ranges::any_of(packages, [&item](const Package& package) {
      return package.package_id == item.package_id;
    });
    if (in_packages) {
      out.push_back(item);
    }
  }
}

std::optional<RecipientAggregate> Repository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  std::optional<Recipient> recipient = load_recipient(recipient_id);
  if (!recipient.has_value()) {
    return std::nullopt;
  }
  RecipientAggregate aggregate{.recipient = std::move(*recipient), .packages = {}, .items = {}};
  append_packages_of(recipient_id, aggregate.packages);
  // Needs the packages gathered just before. Items are limited to active ones, while packages are
  // taken without such a filter.
  append_active_items_of(aggregate.packages, aggregate.items);
  return aggregate;
}

}  // namespace service::db
