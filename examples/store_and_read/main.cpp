// Stores a recipient, a package and two items, reads the recipient's aggregate back and prints
// it. Usage: store_and_read [FILE | CONNINFO]: a SQLite file (default: a private in-memory
// database), or a PostgreSQL server given by a libpq connection string (key=value pairs or a
// postgresql:// URI). Run twice on one database, the second run's first writes are refused: the
// database already holds version 1.
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <string_view>

#include "db/postgres_repository.hpp"
#include "db/sqlite_repository.hpp"
#include "db/store.hpp"

namespace {

using service::db::Item;
using service::db::Mapped;
using service::db::Package;
using service::db::PostgresRepository;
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

// True when `target` is a libpq connection string rather than a file name.
bool is_conninfo(std::string_view target) {
  return target.starts_with("postgresql://") || target.starts_with("postgres://") ||
         target.find('=') != std::string_view::npos;
}

// Any store of the data layer: the same calls, the same outcomes.
template <service::db::VersionedStore Store>
int store_and_read(Store& repo) {
  Recipient recipient;
  recipient.recipient_id = "uuid-recipient-1";
  recipient.discord_username = "demo_user";
  recipient.unresolved_fields = {"shopify_customer_id", "discord_user_id"};  // not known yet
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
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string target = argc > 1 ? argv[1] : ":memory:";
    if (is_conninfo(target)) {
      PostgresRepository repo(target);
      return store_and_read(repo);
    }
    SqliteRepository repo(target);
    return store_and_read(repo);
  } catch (const std::exception& error) {
    std::cerr << "store_and_read: " << error.what() << "\n";
    return EXIT_FAILURE;
  }
}
