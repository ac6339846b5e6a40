// How batch outcomes print, so that a failed comparison in a test shows both values.
#include "db/batch.hpp"

namespace service::db {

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
