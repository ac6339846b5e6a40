// The spare arrays that let a thread's batches reuse the entries and results of the one before,
// and how batch outcomes print, so that a failed comparison in a test shows both values.
#include "db/batch.hpp"

#include <algorithm>

namespace service::db {
namespace {

// The calling thread's spare array of Ts; nullptr once the thread's spares were destroyed at its
// exit, so that a batch or an outcome destroyed after them (one of static duration) frees its
// array instead.
template <typename T>
std::vector<T>* thread_spare() noexcept {
  thread_local constinit bool destroyed = false;
  struct Holder {
    std::vector<T> spare;

    Holder() = default;
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    Holder(Holder&&) = delete;
    Holder& operator=(Holder&&) = delete;
    ~Holder() { destroyed = true; }
  };
  if (destroyed) {
    return nullptr;
  }
  thread_local Holder holder;
  return &holder.spare;
}

// Empties `array` and keeps its buffer as the thread's spare when it is larger than the spare
// and at most Batch::kSpareBytes; `array` is left with the buffer to be freed, if any.
template <typename T>
void keep_spare(std::vector<T>& array) noexcept {
  array.clear();
  if (array.capacity() > Batch::kSpareBytes / sizeof(T)) {
    return;
  }
  std::vector<T>* const spare = thread_spare<T>();
  if (spare != nullptr && array.capacity() > spare->capacity()) {
    spare->swap(array);
  }
}

}  // namespace

Batch::~Batch() {
  if (slots_.capacity() != 0) {
    keep_spare(slots_);
  }
}

void Batch::adopt_spare() noexcept {
  if (std::vector<Slot>* const spare = thread_spare<Slot>(); spare != nullptr) {
    slots_.swap(*spare);
  }
}

void Batch::grow() {
  if (slots_.capacity() == 0) {
    adopt_spare();
    if (slots_.capacity() != 0) {
      return;
    }
  }
  slots_.reserve(std::max<std::size_t>(8, 2 * slots_.capacity()));
}

BatchOutcome::~BatchOutcome() {
  if (auto* const applied = std::get_if<BatchApplied>(this);
      applied != nullptr && applied->results.capacity() != 0) {
    keep_spare(applied->results);
  }
}

std::vector<EntryResult> detail::take_spare_results(std::size_t entries) {
  std::vector<EntryResult> results;
  if (std::vector<EntryResult>* const spare = thread_spare<EntryResult>(); spare != nullptr) {
    results.swap(*spare);
  }
  results.reserve(entries);
  return results;
}

void detail::keep_spare_results(std::vector<EntryResult>& results) noexcept { keep_spare(results); }

std::ostream& operator<<(std::ostream& out, const Deactivated& deactivated) {
  return out << "Deactivated { found: " << (deactivated.found ? "true" : "false") << " }";
}

std::ostream& operator<<(std::ostream& out, const EntryResult& result) {
  std::visit([&out](const auto& variant) { out << variant; }, result);
  return out;
}

std::ostream& operator<<(std::ostream& out, const BatchOutcome& outcome) {
  if (const auto* applied = std::get_if<BatchApplied>(&outcome)) {
    out << "BatchApplied { results: [";
    const char* separator = "";
    for (const EntryResult& result : applied->results) {
      out << separator << result;
      separator = ", ";
    }
    return out << "] }";
  }
  const auto& refused = std::get<BatchConflict>(outcome);
  return out << "BatchConflict { entry: " << refused.entry << ", conflict: " << refused.conflict
             << " }";
}

}  // namespace service::db
