// The obvious implementation of the store, for comparison: the plain store on one
// std::unordered_map per table with std::hash. Lookups by std::string_view build no temporary
// string, so it is not handicapped by allocations the real store avoids.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "model/plain_store.hpp"

namespace service::bench {

using db::Conflict;
using db::Item;
using db::Package;
using db::Recipient;
using db::RecipientAggregate;
using db::Updated;
using db::UpsertOutcome;

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view text) const noexcept {
    return std::hash<std::string_view>{}(text);
  }
};

template <typename Record>
using HashTable = std::unordered_map<std::string, Record, StringHash, std::equal_to<>>;

using NaiveStore = db::model::PlainStore<HashTable>;

}  // namespace service::bench
