// Small records for tests: the fields a test does not care about hold plain sample values.
#pragma once

#include <string>
#include <utility>

#include "db/records.hpp"

namespace service::db {

inline Recipient make_recipient(std::string recipient_id) {
  Recipient recipient;
  recipient.recipient_id = std::move(recipient_id);
  recipient.discord_username = "demo_user";
  return recipient;
}

inline Package make_package(std::string package_id, std::string recipient_id) {
  Package package;
  package.package_id = std::move(package_id);
  package.recipient_id = std::move(recipient_id);
  package.shipment_status = "Not Shipped";
  return package;
}

inline Item make_item(std::string item_id, std::string package_id = "p", bool is_active = true) {
  Item item;
  item.item_id = std::move(item_id);
  item.package_id = std::move(package_id);
  item.display_name = "Thing";
  item.is_active = is_active;
  return item;
}

}  // namespace service::db
