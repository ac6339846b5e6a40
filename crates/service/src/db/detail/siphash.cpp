// Key drawing for the keyed table hash.
#include "db/detail/siphash.hpp"

namespace service::db {

SipKey draw_sip_key(std::random_device& source) {
  const auto word = [&source] {
    const std::uint64_t high = source();
    return (high << 32) | static_cast<std::uint32_t>(source());
  };
  SipKey key;
  key.k0 = word();
  key.k1 = word();
  return key;
}

}  // namespace service::db
