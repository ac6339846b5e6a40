// libFuzzer target: reads its input as a sequence of store operations and batches whose ids are
// arbitrary byte strings (empty, with NUL bytes, invalid UTF-8, long), and checks every result
// against the reference model. A disagreement aborts with the operation and what differed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "model/checker.hpp"

namespace {

using namespace service::db;
using namespace service::db::model;
using service::db::model::Operation;  // not db/store_stats.hpp's

// Consumes the fuzzer's bytes; reads past the end give zeros.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool empty() const { return position_ == size_; }

  std::uint8_t byte() { return empty() ? 0 : data_[position_++]; }

  std::string bytes(std::size_t count) {
    count = std::min(count, size_ - position_);
    std::string text(reinterpret_cast<const char*>(data_ + position_), count);
    position_ += count;
    return text;
  }

  std::int64_t word() {
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value = (value << 8) | byte();
    }
    std::int64_t result = 0;
    std::memcpy(&result, &value, sizeof result);
    return result;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t position_ = 0;
};

class Decoder {
 public:
  explicit Decoder(Input& input) : input_(input) {}

  // Kinds 0 to 6 are the single operations; 7 is a batch of 1 to 16 upserts and deactivations,
  // each drawn against what the entries before it leave.
  Operation next(const ReferenceStore& model) {
    const int kind = input_.byte() % 8;
    if (kind != 7) {
      return single(kind, model);
    }
    ApplyBatch batch;
    ReferenceStore after = model;
    for (int entries = 1 + input_.byte() % 16; entries > 0; --entries) {
      add_entry(batch.batch, single(input_.byte() % 4, after), after);
    }
    return batch;
  }

 private:
  Operation single(int kind, const ReferenceStore& model) {
    switch (kind) {
      case 0: {
        Recipient record;
        record.recipient_id = id();
        const std::uint8_t flags = input_.byte();
        if ((flags & 1) != 0) {
          record.discord_username = id();
        }
        if ((flags & 2) != 0) {
          record.unresolved_fields.push_back(id());
        }
        record.extra_flagged_text.flag = (flags & 4) != 0;
        record.version = input_.byte();
        const std::int64_t stored = model.recipient_version(record.recipient_id);
        return UpsertRecipient{.record = std::move(record), .expected_version = version(stored)};
      }
      case 1: {
        Package record;
        record.package_id = id();
        record.recipient_id = id();
        if ((input_.byte() & 1) != 0) {
          record.shipment_status = "Not Shipped";
        }
        const std::int64_t stored = model.package_version(record.package_id);
        return UpsertPackage{.record = std::move(record), .expected_version = version(stored)};
      }
      case 2: {
        Item record;
        record.item_id = id();
        record.package_id = id();
        const std::uint8_t flags = input_.byte();
        record.is_active = (flags & 1) != 0;
        if ((flags & 2) != 0) {
          record.image_hint = id();
        }
        if ((flags & 4) != 0) {
          record.shopify_product_id = Mapped{.product_id = id()};
        }
        record.version = input_.byte();
        const std::int64_t stored = model.item_version(record.item_id);
        return UpsertItem{.record = std::move(record), .expected_version = version(stored)};
      }
      case 3:
        return DeactivateItem{.item_id = id()};
      case 4:
        return LoadItem{.item_id = id()};
      case 5:
        return LoadAllActiveItems{};
      default:
        return LoadRecipientAggregate{.recipient_id = id()};
    }
  }

  // An id used before (high bit set), or fresh bytes: up to 63, or up to 1008 with bit 6 set.
  std::string id() {
    const std::uint8_t head = input_.byte();
    if ((head & 0x80) != 0 && !ids_.empty()) {
      return ids_[(head & 0x7f) % ids_.size()];
    }
    const std::size_t length = (head & 0x40) != 0 ? (head & 0x3f) * 16U : head & 0x3fU;
    ids_.push_back(input_.bytes(length));
    return ids_.back();
  }

  // The stored version, one off, zero, minus one, or any 64-bit value.
  std::int64_t version(std::int64_t stored) {
    switch (input_.byte() % 6) {
      case 0:
        return stored;
      case 1:
        return stored + 1;
      case 2:
        return stored - 1;
      case 3:
        return 0;
      case 4:
        return -1;
      default:
        return input_.word();
    }
  }

  Input& input_;
  std::vector<std::string> ids_;
};

[[noreturn]] void report(const std::string& where, const std::string& failure) {
  std::fprintf(stderr, "store and model disagree at %s: %s\n", where.c_str(), failure.c_str());
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr int kMostSteps = 512;
  Input input(data, size);
  Decoder decoder(input);
  Checker checker;
  for (int step = 0; step < kMostSteps && !input.empty(); ++step) {
    const model::Operation operation = decoder.next(checker.model());
    if (std::string failure = checker.step(operation); !failure.empty()) {
      report("step " + std::to_string(step) + ", " + describe(operation), failure);
    }
  }
  if (std::string failure = checker.check_everything(); !failure.empty()) {
    report("the end", failure);
  }
  return 0;
}
