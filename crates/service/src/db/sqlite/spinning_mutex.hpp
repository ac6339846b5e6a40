// SQLite's mutexes for a process whose threads read one file at once: glibc's adaptive mutexes,
// which spin a little before they sleep, in place of SQLite's plain pthread ones.
#pragma once

#include <sqlite3.h>

namespace service::db::sqlite {

// The methods to hand to sqlite3_config(SQLITE_CONFIG_MUTEX) before SQLite starts.
const sqlite3_mutex_methods& spinning_mutex_methods();

}  // namespace service::db::sqlite
