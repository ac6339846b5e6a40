// Seeded random operations for the model-based tests: a small alphabet of ids shared by the three
// tables and their links, so that conflicts, replacements of deactivated items, ids shared across
// tables and links to records that are not stored all happen often.
#pragma once

#include <array>
#include <random>
#include <string>

#include "model/checker.hpp"

namespace service::db::model {

// About one operation in twenty is a batch of 1 to 20 upserts and deactivations, whose expected
// versions are drawn against what the entries before them leave, mostly the version they find
// there, so that most batches are applied and the rest meet a conflict at any entry.
class RandomOperations {
 public:
  // `nul_in_batches` false: the upserts of a batch hold U+0000 only in one batch in ten, so that
  // a store that refuses such texts (and with them the whole batch) still applies most batches.
  explicit RandomOperations(std::uint64_t seed, bool nul_in_batches = true)
      : random_(seed), nul_in_batches_(nul_in_batches) {}

  // The next operation; expected versions are drawn around what `model` holds.
  Operation next(const ReferenceStore& model) {
    if (below(20) == 0) {
      return batch(model);
    }
    return single(model, below(100));
  }

 private:
  Operation batch(const ReferenceStore& model) {
    ReferenceStore after = model;
    const bool keep_nul = nul_in_batches_ || below(10) == 0;
    in_batch_ = true;
    ApplyBatch operation;
    for (int entries = 1 + below(20); entries > 0; --entries) {
      with_nul_ = keep_nul;
      add_entry(operation.batch, single(after, below(62)), after);
    }
    in_batch_ = false;
    with_nul_ = true;
    return operation;
  }

  // The operation that `pick`, below 100, selects: below 62 an upsert or a deactivation.
  Operation single(const ReferenceStore& model, int pick) {
    if (pick < 12) {
      Recipient record;
      record.recipient_id = id();
      record.discord_username = maybe("user-" + std::to_string(below(3)));
      record.unresolved_fields.assign(static_cast<std::size_t>(below(3)), "shopify_customer_id");
      record.extra_flagged_text.flag = below(2) == 0;
      record.version = below(3);
      const std::int64_t stored = model.recipient_version(record.recipient_id);
      return UpsertRecipient{.record = std::move(record), .expected_version = around(stored)};
    }
    if (pick < 27) {
      Package record;
      record.package_id = id();
      record.recipient_id = link();
      record.shipment_status = maybe("Not Shipped");
      record.version = below(3);
      const std::int64_t stored = model.package_version(record.package_id);
      return UpsertPackage{.record = std::move(record), .expected_version = around(stored)};
    }
    if (pick < 50) {
      Item record;
      record.item_id = id();
      record.package_id = link();
      record.display_name = "name-" + std::to_string(below(3));
      const int mapping = below(3);
      if (mapping < 2) {
        record.shopify_product_id =
            Mapped{.product_id = mapping == 0 ? "" : "gid://shopify/Product/55"};
      }
      record.image_hint = maybe("https://cdn.example/img.png");
      record.is_active = below(10) < 7;
      record.version = below(3);
      const std::int64_t stored = model.item_version(record.item_id);
      return UpsertItem{.record = std::move(record), .expected_version = around(stored)};
    }
    if (pick < 62) {
      with_nul_ = true;  // a deactivation of an id no record can hold refuses nothing
      return DeactivateItem{.item_id = id()};
    }
    if (pick < 74) {
      return LoadItem{.item_id = id()};
    }
    if (pick < 80) {
      return LoadAllActiveItems{};
    }
    return LoadRecipientAggregate{.recipient_id = link()};
  }

  int below(int bound) { return std::uniform_int_distribution<int>(0, bound - 1)(random_); }

  std::string id() {
    static const std::array<std::string, 6> kIds = {
        "a", "b", "A", "a ", "", std::string("a\0", 2),
    };
    // The last id holds U+0000.
    const int choices = static_cast<int>(kIds.size()) - (with_nul_ ? 0 : 1);
    return kIds[static_cast<std::size_t>(below(choices))];
  }

  // A link names an id of the alphabet, or now and then one that is never stored.
  std::string link() { return below(8) == 0 ? "ghost" : id(); }

  std::optional<std::string> maybe(std::string text) {
    return below(2) == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
  }

  // Mostly the stored version, else one off, zero, negative or one; in a batch, the stored
  // version 19 times in 20 before that draw.
  std::int64_t around(std::int64_t stored) {
    if (in_batch_ && below(20) != 0) {
      return stored;
    }
    const int pick = below(20);
    if (pick < 9) {
      return stored;
    }
    switch (pick) {
      case 9:
      case 10:
        return stored + 1;
      case 11:
      case 12:
        return stored - 1;
      case 13:
      case 14:
      case 15:
        return 0;
      case 16:
      case 17:
        return -1;
      default:
        return 1;
    }
  }

  std::mt19937_64 random_;
  bool nul_in_batches_ = true;
  bool in_batch_ = false;
  bool with_nul_ = true;
};

}  // namespace service::db::model
