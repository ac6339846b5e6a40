// The limits of a durable store's pool of connections, shared by SqliteOptions and
// PostgresOptions: how many connections one store object opens at most, and how long an operation
// waits for one of them to come free.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <thread>

namespace service::db {

// The machine's hardware threads, at least 2 and at most 16: one connection per thread that can
// run at once keeps every core busy, and more only queue inside the engine (for PostgreSQL each
// connection is a server process, of which the server admits 100 by default).
inline std::size_t default_max_connections() {
  return std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 16);
}

// How long an operation waits for a connection when every one is in use, by default.
inline constexpr std::chrono::milliseconds kDefaultConnectionWait{5000};

}  // namespace service::db
