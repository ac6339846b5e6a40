// The in-memory change log's blocks, its reads, and the change's printing and trim error.
#include "db/detail/change_log.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

namespace service::db {

std::ostream& operator<<(std::ostream& out, const Change& change) {
  out << "Change { revision: " << change.revision << ", " << name_of(change.kind) << " \""
      << change.id << "\", version: " << change.version;
  if (change.deactivated) {
    out << ", deactivated";
  }
  return out << " }";
}

ChangesTrimmed::ChangesTrimmed(std::int64_t asked_after, std::int64_t oldest_kept)
    : StorageError(StorageErrorKind::kTrimmed,
                   "the changes after revision " + std::to_string(asked_after) +
                       " are no longer kept; the oldest kept is revision " +
                       std::to_string(oldest_kept)),
      oldest_kept_(oldest_kept) {}

namespace detail {

// Slots past used_ are reused, so an id is assigned into a string that may already have room for
// it. The revision is left alone here: it follows from the position the change later takes in the
// log.
Change& PendingChanges::add_kept(RecordKind kind, std::string_view id, std::int64_t version,
                                 bool deactivated) {
  if (used_ == slots_.size()) {
    slots_.emplace_back();
  }
  Change& change = slots_[used_];
  change.id.assign(id);
  change.kind = kind;
  change.version = version;
  change.deactivated = deactivated;
  ++used_;
  return change;
}

// Blocks form a ring that begins at front_. When every block is in use, they move to a larger ring
// in logical order, oldest first, which is why front_ returns to 0; otherwise the next block is
// taken with whatever buffers it kept.
void ChangeLog::add_block() {
  if (used_ == blocks_.size()) {
    std::vector<Block> grown;
    grown.reserve(std::max<std::size_t>(4, blocks_.size() * 2));
    // From here on nothing can fail: the moves of vectors and strings cannot.
    for (std::size_t index = 0; index < blocks_.size(); ++index) {
      grown.push_back(std::move(block(index)));
    }
    grown.resize(grown.capacity());
    blocks_ = std::move(grown);
    front_ = 0;
  }
  ++used_;
}

void ChangeLog::stage(RecordKind kind, std::string_view id, std::int64_t version,
                      bool deactivated) {
  if (kept_ == 0) {
    ++staged_;
    return;
  }
  // Staged changes sit directly behind the committed ones. With first_held_ 1, revision_ 5 and
  // staged_ 2, the position is 7, which becomes revision 8 on commit.
  const std::size_t position = static_cast<std::size_t>(revision_ - first_held_ + 1) + staged_;
  const std::size_t index = position / kBlockChanges;
  if (index == used_) {
    add_block();
  }
  Block& target = block(index);
  // Reserving first means push_back below cannot allocate, so a failure here or in the id's append
  // leaves entries and staged_ as they were.
  if (target.entries.capacity() < kBlockChanges) {
    target.entries.reserve(kBlockChanges);
  }
  const std::size_t offset = target.ids.size();
  target.ids.append(id);
  target.entries.push_back({.version = version,
                            .id_offset = offset,
                            .id_size = id.size(),
                            .kind = kind,
                            .deactivated = deactivated});
  ++staged_;
}

void ChangeLog::stage(const PendingChanges& pending) {
  if (!pending.keeps_ || kept_ == 0) {
    staged_ += pending.used_;
    return;
  }
  try {
    for (std::size_t change = 0; change < pending.used_; ++change) {
      const Change& staged = pending.slots_[change];
      stage(staged.kind, staged.id, staged.version, staged.deactivated);
    }
  } catch (...) {
    // Drops everything staged so far, including changes staged before this call.
    discard();
    throw;
  }
}

// Needs at least one staged change; with none, the position would point at a committed change or
// wrap below zero.
void ChangeLog::set_last_version(std::int64_t version) noexcept {
  if (kept_ != 0) {
    const std::size_t position =
        static_cast<std::size_t>(revision_ - first_held_ + 1) + staged_ - 1;
    block(position / kBlockChanges).entries.back().version = version;
  }
}

void ChangeLog::discard() noexcept {
  if (kept_ != 0) {
    const auto held = static_cast<std::size_t>(revision_ - first_held_ + 1);
    // Works from the newest back, because an entry's id_offset is the length its block's ids had
    // before it was staged. Shrinking allocates nothing, and emptied blocks stay in use for the
    // next stage().
    for (std::size_t last = held + staged_; last > held; --last) {
      Block& target = block((last - 1) / kBlockChanges);
      target.ids.resize(target.entries.back().id_offset);
      target.entries.pop_back();
    }
  }
  staged_ = 0;
}

std::int64_t ChangeLog::oldest_kept() const noexcept {
  if (kept_ == 0) {
    // One past the latest revision, so a read from revision_ gives nothing and any earlier one
    // throws.
    return revision_ + 1;
  }
  std::int64_t oldest = std::max(first_held_, skipped_through_ + 1);
  // With revision_ 1000 and kept_ 100, the oldest is 901. Comparing unsigned first ensures that
  // kept_ fits the signed cast.
  if (static_cast<std::uint64_t>(revision_) >= kept_) {
    oldest = std::max(oldest, revision_ - static_cast<std::int64_t>(kept_) + 1);
  }
  return oldest;
}

void ChangeLog::commit() noexcept {
  if (kept_ != 0) {  // a log that keeps none stands still
    revision_ += static_cast<std::int64_t>(staged_);
  }
  staged_ = 0;
  // Trims whole blocks that hold nothing a read may still have; each keeps its buffers for reuse.
  if (used_ <= 1) {
    return;
  }
  const std::int64_t oldest = oldest_kept();
  // The front block goes only once its last revision is below the oldest kept, so it may still
  // hold older changes, which since() refuses. The last block always stays.
  while (used_ > 1 && first_held_ + static_cast<std::int64_t>(kBlockChanges) <= oldest) {
    Block& trimmed = block(0);
    trimmed.entries.clear();
    trimmed.ids.clear();
    // The mask wraps correctly only while the ring's size is a power of two.
    front_ = (front_ + 1) & (blocks_.size() - 1);
    --used_;
    first_held_ += static_cast<std::int64_t>(kBlockChanges);
  }
}

// Call it with nothing staged: the entries are cleared but staged_ is not. From revision 10,
// skip(3) gives 13, after which since(10) throws and since(13) is empty.
void ChangeLog::skip(std::size_t changes) noexcept {
  if (kept_ == 0) {
    return;
  }
  revision_ += static_cast<std::int64_t>(changes);
  skipped_through_ = revision_;
  for (std::size_t index = 0; index < used_; ++index) {
    block(index).entries.clear();
    block(index).ids.clear();
  }
  used_ = 0;
  first_held_ = revision_ + 1;
}

std::vector<Change> ChangeLog::since(std::int64_t revision, std::size_t limit) const {
  if (revision < 0 || revision > revision_) {
    throw std::invalid_argument("revision " + std::to_string(revision) +
                                " is not one of this feed's: it stands at " +
                                std::to_string(revision_));
  }
  const std::int64_t oldest = oldest_kept();
  // The first change wanted is revision + 1: with 901 the oldest, 900 is accepted and 899 throws.
  if (revision + 1 < oldest) {
    throw ChangesTrimmed(revision, oldest);
  }
  const std::size_t count = std::min(limit, static_cast<std::size_t>(revision_ - revision));
  std::vector<Change> changes;
  changes.reserve(count);
  for (std::int64_t next = revision + 1; changes.size() < count; ++next) {
    const auto position = static_cast<std::size_t>(next - first_held_);
    const Block& holder = block(position / kBlockChanges);
    const Entry& entry = holder.entries[position % kBlockChanges];
    changes.push_back({.revision = next,
                       .kind = entry.kind,
                       .id = holder.ids.substr(entry.id_offset, entry.id_size),
                       .version = entry.version,
                       .deactivated = entry.deactivated});
  }
  return changes;
}

}  // namespace detail
}  // namespace service::db
