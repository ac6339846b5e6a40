// The change feed of the in-memory stores: the revision counter and the latest changes, in blocks
// that are written in sequence and reused once trimmed. It does no locking; its owner's locks
// guard it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "db/change.hpp"

namespace service::db::detail {

// Changes decided before they are applied, by a batch or by a writer that cannot reach the log
// yet (SharedRepository's, which takes the log's lock only once its writes are applied). The slots
// keep their ids' buffers from one write to the next, so that in a steady state it allocates
// nothing. For a log that keeps no changes it holds none.
class PendingChanges {
 public:
  explicit PendingChanges(bool keeps = true) noexcept : keeps_(keeps) {}

  void clear() noexcept { used_ = 0; }
  // Appends a change of revision 0 and returns it (a scratch change when it keeps none). Throws
  // std::bad_alloc, having added nothing.
  Change& add(RecordKind kind, std::string_view id, std::int64_t version, bool deactivated) {
    if (!keeps_) {
      ++used_;
      return scratch_;
    }
    return add_kept(kind, id, version, deactivated);
  }
  std::size_t size() const noexcept { return used_; }

 private:
  friend class ChangeLog;

  Change& add_kept(RecordKind kind, std::string_view id, std::int64_t version, bool deactivated);

  std::vector<Change> slots_;
  Change scratch_;
  std::size_t used_ = 0;
  bool keeps_;
};

class ChangeLog {
 public:
  // A log at revision 0 that keeps the latest `kept` changes; 0 keeps none and stays at 0: the
  // feed is off.
  explicit ChangeLog(std::size_t kept) noexcept : kept_(kept) {}

  std::int64_t revision() const noexcept { return revision_; }

  // Writes a change after the log's last, not yet part of it: commit() gives the changes staged
  // since the last commit or discard() the next revisions, discard() drops them. A log that keeps
  // none gives them no revision. Throws std::bad_alloc, having staged nothing.
  void stage(RecordKind kind, std::string_view id, std::int64_t version, bool deactivated);
  // Stages every change of `pending`, in order, or none (throwing std::bad_alloc).
  void stage(const PendingChanges& pending);
  // Sets the version of the last change staged. REQUIRES: one is staged.
  void set_last_version(std::int64_t version) noexcept;
  void commit() noexcept;
  void discard() noexcept;
  // Counts `changes` changes that could not be kept (no memory to stage them): the log moves past
  // them and drops every change it kept, so that every read from before it is trimmed; a log that
  // keeps none stays where it is. REQUIRES: nothing is staged.
  void skip(std::size_t changes) noexcept;

  // Copies of the changes after `revision`, in order, at most `limit`. Throws ChangesTrimmed when
  // a change after `revision` is no longer kept, std::invalid_argument when `revision` is negative
  // or past revision(), std::bad_alloc.
  std::vector<Change> since(std::int64_t revision, std::size_t limit) const;

 private:
  static constexpr std::size_t kBlockChanges = 256;
  // A change without its revision, which its place gives, and with its id in its block's `ids`.
  struct Entry {
    std::int64_t version = 0;
    std::size_t id_offset = 0;
    std::size_t id_size = 0;
    RecordKind kind = RecordKind::kItem;
    bool deactivated = false;
  };
  // kBlockChanges consecutive changes; only the newest block in use is partly filled.
  struct Block {
    std::vector<Entry> entries;
    std::string ids;
  };

  // The oldest revision that reads may still have, whatever the blocks still hold.
  std::int64_t oldest_kept() const noexcept;
  // blocks_.size() is a power of two, so that finding a block costs no division.
  Block& block(std::size_t index) noexcept {
    return blocks_[(front_ + index) & (blocks_.size() - 1)];
  }
  const Block& block(std::size_t index) const noexcept {
    return blocks_[(front_ + index) & (blocks_.size() - 1)];
  }
  // Makes room for one more block in use. Throws std::bad_alloc, having changed nothing.
  void add_block();

  // A ring of blocks: `used_` of them in use from `front_`, the first holding revision
  // `first_held_` at its start; the rest are trimmed blocks, whose buffers the next ones reuse.
  std::vector<Block> blocks_;
  std::size_t front_ = 0;
  std::size_t used_ = 0;
  std::int64_t first_held_ = 1;
  std::int64_t skipped_through_ = 0;  // the last revision skip() counted
  std::size_t staged_ = 0;
  std::size_t kept_;
  std::int64_t revision_ = 0;
};

}  // namespace service::db::detail
