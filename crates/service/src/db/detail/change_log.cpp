// The in-memory change log's ring, its reads, and the change's printing and trim error.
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

Change& PendingChanges::add(RecordKind kind, std::string_view id, std::int64_t version,
                            bool deactivated) {
  if (!keeps_) {
    ++used_;
    return scratch_;
  }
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

void ChangeLog::keep(Change& change) noexcept {
  if (head_ == 0 && slots_.size() < kept_) {
    try {
      // While the ring grows its changes move in; its growth is the only allocation, which may
      // fail.
      if (slots_.size() == slots_.capacity()) {
        slots_.reserve(std::min(kept_, std::max<std::size_t>(16, slots_.size() * 2)));
      }
      slots_.push_back(std::move(change));
      return;
    } catch (...) {  // NOLINT(bugprone-empty-catch): kept in the slot of the oldest below
    }
  }
  if (slots_.empty()) {
    return;  // no memory for even one: counted, and read as trimmed
  }
  Change& slot = slots_[head_];
  std::swap(slot.id, change.id);
  slot.revision = change.revision;
  slot.kind = change.kind;
  slot.version = change.version;
  slot.deactivated = change.deactivated;
  head_ = head_ + 1 == slots_.size() ? 0 : head_ + 1;
}

void ChangeLog::append(PendingChanges& pending) noexcept {
  if (!pending.keeps_ || kept_ == 0) {
    revision_ += static_cast<std::int64_t>(pending.used_);
    return;
  }
  for (std::size_t change = 0; change < pending.used_; ++change) {
    pending.slots_[change].revision = ++revision_;
    keep(pending.slots_[change]);
  }
}

std::vector<Change> ChangeLog::since(std::int64_t revision, std::size_t limit) const {
  if (revision < 0 || revision > revision_) {
    throw std::invalid_argument("revision " + std::to_string(revision) +
                                " is not one of this feed's: it stands at " +
                                std::to_string(revision_));
  }
  const std::int64_t oldest_kept = revision_ - static_cast<std::int64_t>(slots_.size()) + 1;
  if (revision + 1 < oldest_kept) {
    throw ChangesTrimmed(revision, oldest_kept);
  }
  const std::size_t count = std::min(limit, static_cast<std::size_t>(revision_ - revision));
  std::vector<Change> changes;
  changes.reserve(count);
  std::size_t slot = (head_ + static_cast<std::size_t>(revision + 1 - oldest_kept)) %
                     std::max<std::size_t>(slots_.size(), 1);
  for (std::size_t taken = 0; taken < count; ++taken) {
    changes.push_back(slots_[slot]);
    slot = slot + 1 == slots_.size() ? 0 : slot + 1;
  }
  return changes;
}

}  // namespace detail
}  // namespace service::db
