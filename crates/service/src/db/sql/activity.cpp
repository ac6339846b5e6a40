// The thread's stack of activities that names a failed statement.
#include "db/sql/activity.hpp"

namespace service::db::sql {

namespace {
// Head of a linked list of the thread's live activities, each pointing through outer_ to the one
// around it. Construction pushes and destruction pops, so activities must end in reverse order of
// their start, on the thread that began them.
thread_local const Activity* innermost = nullptr;

std::string counted(std::size_t count, std::string_view one, std::string_view many) {
  return std::to_string(count) + " " + std::string(count == 1 ? one : many);
}
}  // namespace

std::string Doing::text() const {
  switch (counts) {
    case Count::kBatchEntries:
      return "applying a batch of " + counted(count, "entry", "entries");
    case Count::kGroupWrites:
      return "committing a group of " + counted(count, "write", "writes");
    case Count::kNone:
      break;
  }
  return id.empty() ? std::string(what) : std::string(what) + " " + std::string(id);
}

// outer_ takes the old head in the initializer list, before the body replaces it.
Activity::Activity(const Doing& doing) noexcept : doing_(doing), outer_(innermost) {
  innermost = this;
}

Activity::~Activity() { innermost = outer_; }

std::string Activity::describe(std::string_view fallback) {
  if (innermost == nullptr) {
    return std::string(fallback);
  }
  std::string described = innermost->doing_.text();
  for (const Activity* outer = innermost->outer_; outer != nullptr; outer = outer->outer_) {
    described += " while " + outer->doing_.text();
  }
  return described;
}

std::string Activity::describe_step(std::string_view step) {
  // The empty fallback is never used, because this branch runs only when innermost is set.
  return innermost == nullptr ? std::string(step) : std::string(step) + " while " + describe({});
}

}  // namespace service::db::sql
