// The store's operations: the versioned upserts, deactivation, and the copying reads.
#include "db/repository.hpp"

#include <algorithm>
#include <bit>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace service::db {

Repository::Repository() : Repository(std::random_device{}) {}

Repository::Repository(std::random_device&& key_source)
    : recipients_(draw_sip_key(key_source)),
      packages_(draw_sip_key(key_source)),
      items_(draw_sip_key(key_source)),
      side_entries_(0, KeyedHash(draw_sip_key(key_source))) {}

UpsertOutcome Repository::upsert_recipient(Recipient record, std::int64_t expected_version) {
  return recipients_.upsert(std::move(record), expected_version);
}

UpsertOutcome Repository::upsert_package(Package record, std::int64_t expected_version) {
  return packages_.upsert(std::move(record), expected_version, [this](const Package& package) {
    return recipients_.hash(package.recipient_id);
  });
}

UpsertOutcome Repository::upsert_item(Item record, std::int64_t expected_version) {
  return items_.upsert(std::move(record), expected_version,
                       [this](const Item& item) { return packages_.hash(item.package_id); });
}

bool Repository::deactivate_item(std::string_view item_id) {
  const std::size_t position = items_.find(item_id);
  if (position == items_.size()) {
    return false;
  }
  items_.set_flag(position, false);
  return true;
}

namespace {

// The ids a batch has written so far, with where each record stands and its version after the
// entries before: what a later entry of the same batch is judged against. One open-addressing
// array sized for the whole batch, probed by the tables' own keyed hashes.
class PendingIds {
 public:
  struct Pending {
    std::size_t position = 0;
    std::int64_t version = 0;
  };

  explicit PendingIds(std::size_t entries)
      : slots_(std::bit_ceil(std::max<std::size_t>(8, 2 * entries))) {}

  // The record of `id` in table `table` that the batch has written, or nullptr.
  Pending* find(int table, std::string_view id, std::uint64_t id_hash) noexcept {
    Slot& slot = probe(table, id, id_hash);
    return slot.used ? &slot.pending : nullptr;
  }

  // Records `pending` for `id`. REQUIRES: find() found none; `id` lives as long as this.
  void add(int table, std::string_view id, std::uint64_t id_hash, Pending pending) noexcept {
    Slot& slot = probe(table, id, id_hash);
    slot = Slot{.used = true, .table = table, .id_hash = id_hash, .id = id, .pending = pending};
  }

 private:
  struct Slot {
    bool used = false;
    int table = 0;
    std::uint64_t id_hash = 0;
    std::string_view id;
    Pending pending;
  };

  Slot& probe(int table, std::string_view id, std::uint64_t id_hash) noexcept {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t index = id_hash & mask;; index = (index + 1) & mask) {
      Slot& slot = slots_[index];
      if (!slot.used || (slot.id_hash == id_hash && slot.table == table && slot.id == id)) {
        return slot;
      }
    }
  }

  std::vector<Slot> slots_;
};

// What applying one entry does, decided before anything changes.
struct Step {
  std::size_t position = 0;  // where the record goes, or the item deactivated
  std::uint64_t id_hash = 0;
  std::int64_t version = 0;  // the upsert's new version; 0 for a deactivation
  bool appends = false;      // the upsert stores a new id
  bool found = false;        // the deactivation found its item
};

}  // namespace

BatchOutcome Repository::apply_batch(Batch batch) {
  std::vector<Batch::Entry>& entries = batch.entries();
  std::vector<Step> steps;
  steps.reserve(entries.size());
  std::vector<EntryResult> results;
  results.reserve(entries.size());
  PendingIds pending(entries.size());
  std::size_t appended[3] = {0, 0, 0};

  // Decides one upsert of `table` (the `index`-th of the three) against the store and the
  // entries before it; the conflict when it has one.
  const auto decide = [&](auto& table, int index, std::string_view id,
                          std::int64_t expected_version) -> std::optional<Conflict> {
    Step step{.id_hash = table.hash(id)};
    std::int64_t stored = 0;
    if (PendingIds::Pending* earlier = pending.find(index, id, step.id_hash)) {
      step.position = earlier->position;
      stored = earlier->version;
    } else {
      step.position = table.find(id, step.id_hash);
      if (step.position == table.size()) {
        step.position = table.size() + appended[index]++;
        step.appends = true;
        step.version = 1;
        pending.add(index, id, step.id_hash, {.position = step.position, .version = 1});
        steps.push_back(step);
        results.emplace_back(Updated{.new_version = 1});
        return std::nullopt;
      }
      stored = table.at(step.position).version;
    }
    if (stored != expected_version) {
      return Conflict{.expected = expected_version, .actual = stored};
    }
    step.version = detail::next_version(stored);
    if (PendingIds::Pending* earlier = pending.find(index, id, step.id_hash)) {
      earlier->version = step.version;
    } else {
      pending.add(index, id, step.id_hash, {.position = step.position, .version = step.version});
    }
    steps.push_back(step);
    results.emplace_back(Updated{.new_version = step.version});
    return std::nullopt;
  };

  for (std::size_t entry = 0; entry < entries.size(); ++entry) {
    const std::optional<Conflict> conflict = std::visit(
        [&](const auto& write) -> std::optional<Conflict> {
          using Write = std::remove_cvref_t<decltype(write)>;
          if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
            return decide(recipients_, 0, write.record.recipient_id, write.expected_version);
          } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
            return decide(packages_, 1, write.record.package_id, write.expected_version);
          } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
            return decide(items_, 2, write.record.item_id, write.expected_version);
          } else {
            Step step{.id_hash = items_.hash(write.item_id)};
            if (const PendingIds::Pending* earlier = pending.find(2, write.item_id, step.id_hash)) {
              step.position = earlier->position;
              step.found = true;
            } else {
              step.position = items_.find(write.item_id, step.id_hash);
              step.found = step.position != items_.size();
            }
            steps.push_back(step);
            results.emplace_back(Deactivated{.found = step.found});
            return std::nullopt;
          }
        },
        entries[entry]);
    if (conflict.has_value()) {
      return BatchConflict{.entry = entry, .conflict = *conflict};
    }
  }
  recipients_.reserve(appended[0]);
  packages_.reserve(appended[1]);
  items_.reserve(appended[2]);

  // From here on nothing can fail: every allocation has been made.
  const auto link_of_package = [this](const Package& package) {
    return recipients_.hash(package.recipient_id);
  };
  const auto link_of_item = [this](const Item& item) { return packages_.hash(item.package_id); };
  // Moves `record`, the batch's, into `table`.
  const auto apply = [](auto& table, auto& record, const Step& step, auto& link_of) noexcept {
    if (step.appends) {
      table.append(std::move(record), step.id_hash, link_of);
    } else {
      table.replace(step.position, std::move(record), step.version, link_of);
    }
  };
  const auto no_link = [](const Recipient& /*recipient*/) { return std::uint64_t{0}; };
  for (std::size_t entry = 0; entry < entries.size(); ++entry) {
    const Step& step = steps[entry];
    std::visit(
        [&](auto& write) noexcept {
          using Write = std::remove_cvref_t<decltype(write)>;
          if constexpr (std::is_same_v<Write, Batch::UpsertRecipient>) {
            apply(recipients_, write.record, step, no_link);
          } else if constexpr (std::is_same_v<Write, Batch::UpsertPackage>) {
            apply(packages_, write.record, step, link_of_package);
          } else if constexpr (std::is_same_v<Write, Batch::UpsertItem>) {
            apply(items_, write.record, step, link_of_item);
          } else if (step.found) {
            items_.set_flag(step.position, false);
          }
        },
        entries[entry]);
  }
  return BatchApplied{.results = std::move(results)};
}

std::optional<Item> Repository::load_item(std::string_view item_id) const {
  const std::size_t position = items_.find(item_id);
  if (position == items_.size()) {
    return std::nullopt;
  }
  return items_.at(position);
}

std::vector<Item> Repository::load_all_active_items() const {
  // The dense flag column decides, a byte per item; only the items copied are touched. Counting
  // first saves every reallocation of the result.
  const std::vector<std::uint8_t>& active_flags = items_.flags();
  std::size_t active_count = 0;
  for (const std::uint8_t flag : active_flags) {
    active_count += flag;
  }
  std::vector<Item> active;
  active.reserve(active_count);
  for (std::size_t position = 0; position < active_flags.size(); ++position) {
    if (active_flags[position] != 0) {
      active.push_back(items_.at(position));
    }
  }
  return active;
}

std::optional<RecipientAggregate> Repository::load_recipient_aggregate(
    std::string_view recipient_id) const {
  const std::uint64_t recipient_hash = recipients_.hash(recipient_id);
  const std::size_t recipient_position = recipients_.find(recipient_id, recipient_hash);
  if (recipient_position == recipients_.size()) {
    return std::nullopt;
  }
  RecipientAggregate aggregate{
      .recipient = recipients_.at(recipient_position), .packages = {}, .items = {}};

  // Both scans read the 2-byte link tags; a tag that matches is settled by the bytes (about one
  // item in 6,500 matches a recipient's ten package tags by chance).
  const std::uint16_t recipient_tag[] = {detail::link_tag(recipient_hash)};
  std::vector<std::uint32_t> selected;
  detail::find_tag_matches(packages_.link_tags(), recipient_tag, selected);
  for (const std::uint32_t position : selected) {
    if (packages_.at(position).recipient_id == recipient_id) {
      aggregate.packages.push_back(packages_.at(position));
    }
  }

  std::vector<std::uint16_t> package_tags;
  package_tags.reserve(aggregate.packages.size());
  for (const Package& package : aggregate.packages) {
    package_tags.push_back(detail::link_tag(packages_.hash(package.package_id)));
  }

  const std::vector<std::uint8_t>& active_flags = items_.flags();
  selected.clear();
  detail::find_tag_matches(items_.link_tags(), package_tags, selected);
  for (const std::uint32_t position : selected) {
    if (active_flags[position] == 0) {
      continue;
    }
    const Item& item = items_.at(position);
    const bool in_packages = std::ranges::any_of(
        aggregate.packages,
        [&item](const Package& package) { return package.package_id == item.package_id; });
    if (in_packages) {
      aggregate.items.push_back(item);
    }
  }
  return aggregate;
}

}  // namespace service::db
