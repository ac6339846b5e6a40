// What a store's operation is doing, in plain words, for the messages of the statements it runs:
// a failed statement is named by its operation ("storing the item X"), never by its SQL text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <type_traits>

#include "db/records.hpp"

namespace service::db::sql {

// One operation's words: `what` and, when not empty, `id` after it ("storing the item" and
// "uuid-item-1"), or a count of writes ("applying a batch of 3 entries"). The viewed texts must
// outlive it.
struct Doing {
  enum class Count { kNone, kBatchEntries, kGroupWrites };

  std::string_view what;
  std::string_view id;
  Count counts = Count::kNone;
  std::size_t count = 0;

  static Doing batch(std::size_t entries) {
    return {.what = {}, .id = {}, .counts = Count::kBatchEntries, .count = entries};
  }
  static Doing group(std::size_t writes) {
    return {.what = {}, .id = {}, .counts = Count::kGroupWrites, .count = writes};
  }
  std::string text() const;
};

// Marks what the current thread is doing for as long as it lives; the innermost one names the
// failures of the statements run meanwhile, followed by the ones around it ("storing the item X
// while applying a batch of 3 entries"). Costs nothing until a message is written.
class Activity {
 public:
  explicit Activity(const Doing& doing) noexcept;
  explicit Activity(std::string_view what, std::string_view id = {}) noexcept
      : Activity(Doing{.what = what, .id = id}) {}
  Activity(const Activity&) = delete;
  Activity& operator=(const Activity&) = delete;
  ~Activity();

  // The current thread's activities, innermost first; `fallback` when there is none.
  static std::string describe(std::string_view fallback);
  // `step`, followed by " while " and the current thread's activities when there are any
  // ("binding display_name while storing the item X").
  static std::string describe_step(std::string_view step);

 private:
  Doing doing_;
  const Activity* outer_;
};

// The operations' words, shared by every engine.
namespace doing {
// "storing the item", "storing the recipient", "storing the package".
template <typename Record>
constexpr std::string_view storing() {
  if constexpr (std::is_same_v<Record, Recipient>) {
    return "storing the recipient";
  } else if constexpr (std::is_same_v<Record, Package>) {
    return "storing the package";
  } else {
    static_assert(std::is_same_v<Record, Item>);
    return "storing the item";
  }
}
inline constexpr std::string_view kDeactivating = "deactivating the item";
inline constexpr std::string_view kReadingItem = "reading the item";
inline constexpr std::string_view kReadingActiveItems = "reading the active items";
inline constexpr std::string_view kReadingAggregate = "reading the recipient aggregate of";
inline constexpr std::string_view kReadingFeed = "reading the change feed";
inline constexpr std::string_view kSettingFeedBound = "setting the change feed's bound";
}  // namespace doing

}  // namespace service::db::sql
