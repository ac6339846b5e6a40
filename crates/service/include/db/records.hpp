// The records the store keeps and hands back. Plain values with public fields: copying one copies
// every field deeply, and a copy shares nothing with its source.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace service::db {

// A text that carries a flag of its own. The default is flag false, text absent.
struct FlaggedText {
  bool flag = false;
  std::optional<std::string> text;

  friend bool operator==(const FlaggedText&, const FlaggedText&) = default;
};

// An optional text kept as a type of its own. The default is text absent.
struct WrappedText {
  std::optional<std::string> text;

  friend bool operator==(const WrappedText&, const WrappedText&) = default;
};

// The Shopify product an item is mapped to, in Shopify's global-id form
// ("gid://shopify/Product/55"). An empty id is still Mapped, and differs from Unmapped.
struct Mapped {
  std::string product_id;

  friend bool operator==(const Mapped&, const Mapped&) = default;
};

// The item has no Shopify product.
struct Unmapped {
  friend bool operator==(const Unmapped&, const Unmapped&) = default;
};

// A default-constructed ProductMapping is Mapped with an empty id, not Unmapped: say which.
using ProductMapping = std::variant<Mapped, Unmapped>;

// A person who receives packages, with references to that person's entries on outside services.
struct Recipient {
  std::string recipient_id;
  std::optional<std::string> github_item_id;
  std::optional<std::string> shopify_customer_id;
  std::optional<std::string> extra_text_1;
  std::optional<std::string> discord_username;
  std::optional<std::string> discord_user_id;
  // Names of this recipient's fields whose values are still unresolved; the store never reads it.
  std::vector<std::string> unresolved_fields;
  FlaggedText extra_flagged_text;
  WrappedText extra_text_2;
  // Set by the store; callers build records with 0.
  std::int64_t version = 0;
  std::optional<std::string> extra_text_3;
  std::optional<std::string> extra_text_4;
  std::optional<std::string> extra_text_5;
  std::vector<std::string> extra_list_1;
  std::vector<std::string> extra_list_2;

  friend bool operator==(const Recipient&, const Recipient&) = default;
};

// One shipment addressed to one recipient. The store does not check that the recipient exists.
struct Package {
  std::string package_id;
  std::string recipient_id;
  std::optional<std::string> shipment_status;
  std::optional<std::string> latest_note;
  std::vector<std::string> unresolved_fields;
  std::int64_t version = 0;

  friend bool operator==(const Package&, const Package&) = default;
};

// One thing in a package. The store does not check that the package exists.
struct Item {
  std::string item_id;
  std::string package_id;
  std::string display_name;
  ProductMapping shopify_product_id = Unmapped{};
  // Stored and returned unchanged, typically an https URL of a picture of the item.
  std::optional<std::string> image_hint;
  // Inactive items stay stored but are left out of the active-only reads.
  bool is_active = true;
  std::int64_t version = 0;

  friend bool operator==(const Item&, const Item&) = default;
};

// Everything about one recipient: the recipient, its packages and their active items.
struct RecipientAggregate {
  Recipient recipient;
  std::vector<Package> packages;
  std::vector<Item> items;

  friend bool operator==(const RecipientAggregate&, const RecipientAggregate&) = default;
};

}  // namespace service::db
