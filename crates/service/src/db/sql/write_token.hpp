// The token that names one write among all writes to a database, for finding out after a lost
// answer whether that write was committed.
#pragma once

#include <string>

namespace service::db::sql {

// 128 random bits from the system's source of randomness, as 32 lowercase hex digits (a UUID's
// text as PostgreSQL reads it). Never the same twice in practice: two writes share a token with
// a chance of about n^2 / 2^129 among n writes. Throws std::runtime_error (from
// std::random_device) when the system gives no randomness.
std::string new_write_token();

}  // namespace service::db::sql
