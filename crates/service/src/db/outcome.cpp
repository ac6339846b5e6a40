// How the outcomes print, so that a failed comparison in a test shows both values.
#include "db/outcome.hpp"

namespace service::db {

std::ostream& operator<<(std::ostream& out, const Updated& updated) {
  return out << "Updated { new_version: " << updated.new_version << " }";
}

std::ostream& operator<<(std::ostream& out, const Conflict& conflict) {
  return out << "Conflict { expected: " << conflict.expected << ", actual: " << conflict.actual
             << " }";
}

std::ostream& operator<<(std::ostream& out, const UpsertOutcome& outcome) {
  std::visit([&out](const auto& variant) { out << variant; }, outcome);
  return out;
}

}  // namespace service::db
