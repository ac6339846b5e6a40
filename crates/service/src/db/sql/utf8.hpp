// UTF-8 validation for the texts that the durable stores refuse unless they are valid.
#pragma once

#include <string_view>

namespace service::db::sql {

// True when `text` is well-formed UTF-8 (RFC 3629): no overlong forms, no surrogates, nothing
// above U+10FFFF, no truncated sequence. U+0000 is well-formed.
bool is_valid_utf8(std::string_view text) noexcept;

}  // namespace service::db::sql
