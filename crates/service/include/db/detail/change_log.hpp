// The change feed of the in-memory stores: the revision counter and a ring of the latest
// changes. It does no locking; its owner's locks guard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "db/change.hpp"

namespace service::db::detail {

// Changes being decided, before they are applied: the slots keep their ids' buffers from one write
// to the next (appending to a ChangeLog swaps them with the ring's), so that in a steady state
// recording a change allocates nothing. For a log that keeps no changes it only counts them.
class PendingChanges {
 public:
  explicit PendingChanges(bool keeps = true) noexcept : keeps_(keeps) {}

  void clear() noexcept { used_ = 0; }
  // Adds a change of revision 0 and returns it (a scratch change when it only counts). Throws
  // std::bad_alloc, having added nothing.
  Change& add(RecordKind kind, std::string_view id, std::int64_t version, bool deactivated);

 private:
  friend class ChangeLog;

  std::vector<Change> slots_;
  Change scratch_;
  std::size_t used_ = 0;
  bool keeps_;
};

class ChangeLog {
 public:
  // A log at revision 0 that keeps the latest `kept` changes; 0 keeps none, and counts them.
  explicit ChangeLog(std::size_t kept) noexcept : kept_(kept) {}

  bool keeps_changes() const noexcept { return kept_ != 0; }
  std::int64_t revision() const noexcept { return revision_; }

  // Gives the changes of `pending`, in order, the next revisions and keeps them, dropping the
  // oldest beyond the bound; `pending` keeps id buffers to reuse, and should be cleared. Never
  // fails: when the ring cannot grow (no memory), it keeps fewer changes than its bound, and the
  // reads of the ones it dropped throw ChangesTrimmed, as for any change past the bound.
  void append(PendingChanges& pending) noexcept;

  // Copies of the changes after `revision`, in order, at most `limit`. Throws ChangesTrimmed when
  // a change after `revision` is no longer kept, std::invalid_argument when `revision` is negative
  // or past revision(), std::bad_alloc.
  std::vector<Change> since(std::int64_t revision, std::size_t limit) const;

 private:
  void keep(Change& change) noexcept;

  // The ring: slots_.size() changes, the oldest at head_, in order from there. It grows by
  // appending until it holds kept_ (head_ stays 0 until then), and from then on each change takes
  // the oldest one's slot, keeping its buffer.
  std::vector<Change> slots_;
  std::size_t head_ = 0;
  std::size_t kept_;
  std::int64_t revision_ = 0;
};

}  // namespace service::db::detail
