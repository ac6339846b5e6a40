// Stores a recipient, a package and two items in a SQLite file, reads the recipient's aggregate
// back and prints it. Usage: store_and_read [FILE] (default: a private in-memory database). Run
// twice on one file, the second run's first writes are refused: the file already holds version 1.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>

#include "db/sqlite_repository.hpp"

namespace {

using service::db::Item;
using service::db::Mapped;
using service::db::Package;
using service::db::Recipient;
using service::db::SqliteRepository;

std::string shown(const std::optional<std::string>& text) { return text.value_or("(none)"); }

void print(const service::db::RecipientAggregate& aggregate) {
  const Recipient& recipient = aggregate.recipient;
  std::cout << "recipient " << recipient.recipient_id << " (version " << recipient.version
            << "): discord " << shown(recipient.discord_username) << "\n";
  for (const Package& package : aggregate.packages) {
    std::cout << "  package " << package.package_id << " (version " << package.version
              << "): " << shown(package.shipment_status) << "\n";
  }
  for (const Item& item : aggregate.items) {
    const auto* mapped = std::get_if<Mapped>(&item.shopify_product_id);
    std::cout << "    item " << item.item_id << " in " << item.package_id << ": "
              << item.display_name << ", " << (mapped != nullptr ? mapped->product_id : "unmapped")
              << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  try {
    SqliteRepository repo(argc > 1 ? argv[1] : ":memory:");

    Recipient recipient;
    recipient.recipient_id = "uuid-recipient-1";
    recipient.discord_username = "demo_user";
    std::cout << "upsert_recipient: " << repo.upsert_recipient(recipient, 0) << "\n";

    Package package;
    package.package_id = "uuid-package-1";
    package.recipient_id = recipient.recipient_id;
    package.shipment_status = "Not Shipped";
    std::cout << "upsert_package: " << repo.upsert_package(package, 0) << "\n";

    Item headset;
    headset.item_id = "uuid-item-1";
    headset.package_id = package.package_id;
    headset.display_name = "Prototype Headset";
    std::cout << "upsert_item: " << repo.upsert_item(headset, 0) << "\n";

    Item cable = headset;
    cable.item_id = "uuid-item-2";
    cable.display_name = "Charging Cable";
    cable.shopify_product_id = Mapped{.product_id = "gid://shopify/Product/55"};
    std::cout << "upsert_item: " << repo.upsert_item(cable, 0) << "\n";

    const auto aggregate = repo.load_recipient_aggregate(recipient.recipient_id);
    if (!aggregate.has_value()) {
      std::cerr << "the recipient was not stored\n";
      return EXIT_FAILURE;
    }
    print(*aggregate);
    return EXIT_SUCCESS;
  } catch (const std::exception& error) {
    std::cerr << "store_and_read: " << error.what() << "\n";
    return EXIT_FAILURE;
  }
}
