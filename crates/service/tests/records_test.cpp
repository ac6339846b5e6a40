// Records copy deeply: a copy keeps every field, absent stays absent, and the copy shares nothing.
#include <gtest/gtest.h>

#include "db/repository.hpp"

namespace service::db {
namespace {

// Treats the records as plain values in memory, with no store behind them. One recipient, filled
// in part and left at its defaults elsewhere, is copied, compared with == and then changed through
// the copy, after which the first record is read again. Two further tests look at
// default-constructed records and at the variant that tells an unmapped item from one mapped to an
// id.
Recipient full_recipient() {
  Recipient recipient;
  recipient.recipient_id = "uuid-recipient-1";
  recipient.github_item_id = "gh-item-123";
  recipient.discord_username = "demo_user";
  recipient.discord_user_id = "123456789";
  recipient.unresolved_fields = {"shopify_customer_id"};
  recipient.extra_flagged_text = FlaggedText{.flag = true, .text = "flagged"};
  // Present but empty, the counterpart of shopify_customer_id, which stays unset: the copy test
  // needs both to tell "" from absent.
  recipient.extra_text_2 = WrappedText{.text = ""};
  recipient.version = 42;
  recipient.extra_list_2 = {"a", "b"};
  return recipient;
}

TEST(Records, CopyOfRecipientKeepsEveryFieldAndIsIndependent) {
  const Recipient original = full_recipient();
  Recipient copy = original;
  EXPECT_EQ(copy, original);
  EXPECT_FALSE(copy.shopify_customer_id.has_value()) << "absent must stay absent, not empty";
  EXPECT_EQ(copy.extra_flagged_text, (FlaggedText{.flag = true, .text = "flagged"}));
  EXPECT_EQ(copy.extra_text_2.text, std::optional<std::string>(""));
  EXPECT_EQ(copy.version, 42);

  // One text and one list change in the copy, so storage shared with the first record would show
  // in either check below.
  copy.discord_username = "changed";
  copy.unresolved_fields.clear();
  EXPECT_EQ(original.discord_username, std::optional<std::string>("demo_user"));
  EXPECT_EQ(original.unresolved_fields, std::vector<std::string>{"shopify_customer_id"});
}

TEST(Records, DefaultsAreTheDocumentedOnes) {
  EXPECT_EQ(FlaggedText{}, (FlaggedText{.flag = false, .text = std::nullopt}));
  EXPECT_FALSE(WrappedText{}.text.has_value());
  const Item item;
  EXPECT_TRUE(std::holds_alternative<Unmapped>(item.shopify_product_id));
  EXPECT_TRUE(item.is_active);
  EXPECT_EQ(item.version, 0);
  EXPECT_EQ(Package{}.version, 0);
  EXPECT_EQ(Recipient{}.version, 0);
}

TEST(Records, ProductMappingKeepsItsCaseThroughACopy) {
  const struct {
    const char* name;
    ProductMapping mapping;
  } cases[] = {
      {"unmapped", Unmapped{}},
      {"mapped", Mapped{.product_id = "gid://shopify/Product/55"}},
      {"mapped to the empty id", Mapped{.product_id = ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Item item;
    item.shopify_product_id = c.mapping;
    const Item copy = item;
    EXPECT_EQ(copy.shopify_product_id, c.mapping);
    EXPECT_EQ(copy.shopify_product_id.index(), c.mapping.index());
  }
  // If these two compared equal, the cases above could not tell a lost mapping from a kept one.
  EXPECT_NE(ProductMapping(Mapped{.product_id = ""}), ProductMapping(Unmapped{}));
}

}  // namespace
}  // namespace service::db
