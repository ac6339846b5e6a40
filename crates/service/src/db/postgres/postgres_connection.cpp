// The libpq layer: connecting, running prepared statements and pipelines, and turning every
// failure into a StorageError.
#include "db/postgres/postgres_connection.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <string>

#include "db/sql/activity.hpp"

namespace service::db::postgres {
namespace {

// libpq's messages end in a newline and may span lines; a message is one line.
std::string one_line(std::string_view message) {
  std::string line;
  for (const char c : message) {
    if (c == '\n') {
      line += ' ';
    } else {
      line += c;
    }
  }
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// libpq's reason for refusing a connection string, with everything from its first quotation
// mark to its last replaced by "...": libpq quotes the fragments of the string it could not
// read (`invalid percent-encoded token: "hun%ZZter2"`), and a fragment may itself hold a
// quotation mark, so nothing between the outermost two is kept.
std::string without_fragments(std::string_view reason) {
  const std::size_t first = reason.find('"');
  if (first == std::string_view::npos) {
    return one_line(reason);
  }
  const std::size_t last = reason.rfind('"');
  std::string kept(reason.substr(0, first));
  kept += "\"...\"";
  if (last > first) {
    kept += reason.substr(last + 1);
  }
  return one_line(kept);
}

// libpq's reason for refusing a connection string, with the fragments it quotes removed, except
// a key it does not know, which it quotes alone in these two forms: key names are never secret,
// and the user needs to see which one is wrong.
std::string refusal_of(std::string_view reason) {
  for (const std::string_view form : {std::string_view("invalid connection option \""),
                                      std::string_view("invalid URI query parameter: \"")}) {
    if (!reason.starts_with(form)) {
      continue;
    }
    const std::string_view rest = reason.substr(form.size());
    const std::size_t end = rest.find('"');
    if (end != std::string_view::npos && end > 0 && one_line(rest.substr(end + 1)).empty()) {
      return std::string(form) + std::string(rest.substr(0, end)) +
             "\" (a key libpq does not know)";
    }
  }
  return without_fragments(reason);
}

// `message` with every occurrence of `secret` replaced by "...".
std::string without(std::string message, std::string_view secret) {
  if (secret.empty()) {
    return message;
  }
  for (std::size_t at = message.find(secret); at != std::string::npos;
       at = message.find(secret, at + 3)) {
    message.replace(at, secret.size(), "...");
  }
  return message;
}

// The value the parsed string gives `keyword`, else the one the environment variable
// `variable` gives (none when `variable` is null); empty when neither sets it.
std::string_view setting(const PQconninfoOption* options, std::string_view keyword,
                         const char* variable) {
  for (const PQconninfoOption* option = options; option->keyword != nullptr; ++option) {
    if (std::string_view(option->keyword) == keyword && option->val != nullptr &&
        *option->val != '\0') {
      return option->val;
    }
  }
  const char* environment =
      variable != nullptr ? std::getenv(variable) : nullptr;  // NOLINT(concurrency-mt-unsafe)
  return environment != nullptr ? environment : "";
}

// The items of a comma-separated list, as libpq reads its lists of hosts and ports.
std::vector<std::string_view> split_at_commas(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    const std::size_t comma = std::min(list.find(','), list.size());
    items.push_back(list.substr(0, comma));
    list.remove_prefix(std::min(comma + 1, list.size()));
  }
  return items;
}

// The hosts the string (or PGHOST, PGHOSTADDR) names, in order: libpq tries them so.
std::vector<std::string_view> hosts_of(const PQconninfoOption* options) {
  std::string_view hosts = setting(options, "host", "PGHOST");
  if (hosts.empty()) {
    hosts = setting(options, "hostaddr", "PGHOSTADDR");
  }
  return split_at_commas(hosts);
}

// "host:port", or the socket folder of a Unix socket, as the messages show a server.
std::string server_of(std::string_view host, std::string_view port) {
  // libpq names a Unix socket by its folder (an absolute path, or "@" and an abstract name).
  if (host.starts_with('/') || host.starts_with('@')) {
    return "the Unix socket in " + std::string(host) + " (port " + std::string(port) + ")";
  }
  return std::string(host) + ":" + std::string(port);
}

std::atomic<LostAnswer> next_lost_answer{LostAnswer::kNone};
std::atomic<std::uint64_t> lost_answers{0};

// The answer to lose for a call that `commits`: the test's choice, once.
LostAnswer lost_answer_for(Commits commits) noexcept {
  if (commits != Commits::kMayCommit ||
      next_lost_answer.load(std::memory_order_relaxed) == LostAnswer::kNone) {
    return LostAnswer::kNone;
  }
  return next_lost_answer.exchange(LostAnswer::kNone);
}

struct FreeOptions {
  void operator()(PQconninfoOption* options) const { PQconninfoFree(options); }
};

}  // namespace

void lose_next_answer(LostAnswer how) noexcept { next_lost_answer.store(how); }

std::uint64_t answers_lost() noexcept { return lost_answers.load(); }

StorageErrorKind kind_of_sqlstate(std::string_view sqlstate) {
  const std::string_view category = sqlstate.substr(0, 2);
  if (category == "08" || sqlstate == "57P01" || sqlstate == "57P02" || sqlstate == "57P03") {
    return StorageErrorKind::kConnectionLost;  // connection_exception, the server shutting down
  }
  if (sqlstate == "55P03" || sqlstate == "40P01") {  // lock_not_available, deadlock_detected
    return StorageErrorKind::kLockTimeout;
  }
  if (sqlstate == "42501" || category == "28") {  // insufficient_privilege, authorization
    return StorageErrorKind::kPermission;
  }
  if (sqlstate == "53100") {  // disk_full
    return StorageErrorKind::kDiskFull;
  }
  if (sqlstate == "53300") {  // too_many_connections
    return StorageErrorKind::kNoConnection;
  }
  if (category == "58" || sqlstate == "53200") {  // system_error, io_error, out_of_memory
    return StorageErrorKind::kIo;
  }
  if (category == "XX" && sqlstate != "XX000") {  // data_corrupted, index_corrupted
    return StorageErrorKind::kNotThisStore;
  }
  return StorageErrorKind::kRefused;
}

void Parameters::owned_text(std::string text) {
  texts_.push_back(std::move(text));
  null_.push_back(false);
}

void Parameters::optional_text(const std::optional<std::string>& text) {
  texts_.emplace_back(text.value_or(std::string()));
  null_.push_back(!text.has_value());
}

void Parameters::integer(std::int64_t value) { owned_text(std::to_string(value)); }

const char* const* Parameters::values() const {
  pointers_.clear();
  for (std::size_t i = 0; i < texts_.size(); ++i) {
    pointers_.push_back(null_[i] ? nullptr : texts_[i].c_str());
  }
  return pointers_.data();
}

std::int64_t Result::changed() const {
  const std::string_view count = PQcmdTuples(result_.get());
  std::int64_t changed = 0;
  const auto [stop, error] = std::from_chars(count.data(), count.data() + count.size(), changed);
  if (count.empty() || error != std::errc() || stop != count.data() + count.size()) {
    throw StorageError(
        StorageErrorKind::kNotThisStore,
        "the server's count of changed rows is \"" + std::string(count) + "\", not a number");
  }
  return changed;
}

const char* Result::Row::value(int column) const {
  if (row_ < 0 || row_ >= PQntuples(result_) || column < 0 || column >= PQnfields(result_)) {
    throw StorageError(StorageErrorKind::kNotThisStore, "reading a result: it has no row " +
                                                            std::to_string(row_) + " column " +
                                                            std::to_string(column));
  }
  return PQgetvalue(result_, row_, column);
}

std::string Result::Row::text(int column) const {
  const char* start = value(column);
  return {start, static_cast<std::size_t>(PQgetlength(result_, row_, column))};
}

std::optional<std::string> Result::Row::optional_text(int column) const {
  value(column);  // throws when there is no such field
  if (PQgetisnull(result_, row_, column) != 0) {
    return std::nullopt;
  }
  return text(column);
}

std::int64_t Result::Row::integer(int column) const {
  const char* start = value(column);
  const char* end = start + PQgetlength(result_, row_, column);
  std::int64_t integer = 0;
  const auto [stop, error] = std::from_chars(start, end, integer);
  if (error != std::errc() || stop != end) {
    throw StorageError(StorageErrorKind::kNotThisStore,
                       "column " + std::string(PQfname(result_, column)) + " holds \"" +
                           std::string(start, end).substr(0, 40) + "\", not a 64-bit integer");
  }
  return integer;
}

Connection::Connection(const std::string& conninfo, const char* several_hosts_target) {
  // Parsed first, so that libpq's own message for a string it cannot read (which quotes the
  // string) is never what the caller sees.
  char* reason = nullptr;
  const std::unique_ptr<PQconninfoOption, FreeOptions> options(
      PQconninfoParse(conninfo.c_str(), &reason));
  if (options == nullptr) {
    const std::string why = reason == nullptr ? "out of memory" : refusal_of(reason);
    PQfreemem(reason);
    throw StorageError(StorageErrorKind::kRefused, "the connection string is not valid: " + why);
  }
  // The caller's string is expanded in the place of dbname; the settings after it override its
  // own, so the connection speaks UTF-8 whatever the string or the environment says. The
  // settings before it are defaults for what neither the string nor the environment sets: a
  // connect_timeout bounds the wait for a server that does not answer, keepalives and
  // tcp_user_timeout find a server gone silent, and a string of several hosts (a primary and its
  // standbys) reaches the one that takes writes.
  struct Default {
    const char* keyword;
    const char* variable;  // the environment's setting of it, if libpq reads one
    const char* value;
  };
  const std::array defaults{
      Default{
          .keyword = "connect_timeout", .variable = "PGCONNECT_TIMEOUT", .value = kConnectTimeout},
      Default{.keyword = "keepalives_idle", .variable = nullptr, .value = kKeepalivesIdle},
      Default{.keyword = "keepalives_interval", .variable = nullptr, .value = kKeepalivesInterval},
      Default{.keyword = "keepalives_count", .variable = nullptr, .value = kKeepalivesCount},
      Default{.keyword = "tcp_user_timeout", .variable = nullptr, .value = kTcpUserTimeout},
      Default{.keyword = "target_session_attrs",
              .variable = "PGTARGETSESSIONATTRS",
              .value = hosts_of(options.get()).size() > 1 ? several_hosts_target : nullptr},
  };
  std::vector<const char*> keywords;
  std::vector<const char*> values;
  for (const Default& fallback : defaults) {
    if (fallback.value != nullptr &&
        setting(options.get(), fallback.keyword, fallback.variable).empty()) {
      keywords.push_back(fallback.keyword);
      values.push_back(fallback.value);
    }
  }
  for (const auto& [keyword, value] :
       {std::pair{"dbname", conninfo.c_str()}, std::pair{"client_encoding", "UTF8"},
        std::pair{"fallback_application_name", "service_db"}}) {
    keywords.push_back(keyword);
    values.push_back(value);
  }
  keywords.push_back(nullptr);
  values.push_back(nullptr);
  connection_.reset(PQconnectdbParams(keywords.data(), values.data(), /*expand_dbname=*/1));
  if (connection_ == nullptr) {
    throw StorageError(StorageErrorKind::kIo, "cannot connect to PostgreSQL: out of memory");
  }
  if (PQstatus(connection_.get()) != CONNECTION_OK) {
    throw StorageError(StorageErrorKind::kNoConnection,
                       "cannot connect to PostgreSQL: " + error_message());
  }
  // The server's notices ("relation already exists, skipping") are not the caller's business; a
  // library does not print them on its caller's stderr. It returns the processor it replaces and
  // fails only for a null connection, which this one is not.
  PQsetNoticeProcessor(
      connection_.get(), [](void* /*context*/, const char* /*notice*/) {}, nullptr);
  const char* encoding = PQparameterStatus(connection_.get(), "server_encoding");
  if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
    throw StorageError(
        StorageErrorKind::kNotThisStore,
        name() + " keeps its texts in the encoding " +
            (encoding == nullptr ? std::string("(unknown)") : std::string(encoding)) +
            "; the store needs a database created with ENCODING 'UTF8'");
  }
}

bool Connection::lost() const { return lost_ || PQstatus(connection_.get()) != CONNECTION_OK; }

bool Connection::usable() const {
  PGconn* connection = connection_.get();
  // PQconsumeInput reads only what has arrived, and marks the connection bad when it meets the end
  // of the stream. A server that ends a session first sends why (a FATAL message, which one read
  // returns and which is passed to the notice processor), then closes: the second read meets the
  // close.
  for (int read = 0; read < 2; ++read) {
    if (PQconsumeInput(connection) != 1) {
      return false;
    }
  }
  return PQstatus(connection) == CONNECTION_OK && PQtransactionStatus(connection) == PQTRANS_IDLE &&
         PQpipelineStatus(connection) == PQ_PIPELINE_OFF;  // statuses: none of these can fail
}

void Connection::reset() {
  PQreset(connection_.get());
  lost_ = false;
  if (PQstatus(connection_.get()) != CONNECTION_OK) {
    fail(sql::Activity::describe_step("reconnecting"), {}, StorageErrorKind::kNoConnection);
  }
}

void Connection::execute(std::string_view sql) const {
  checked(PQexec(connection_.get(), std::string(sql).c_str()),
          sql::Activity::describe("running a statement"), Commits::kNo);
}

void Connection::prepare(const char* statement, const std::string& sql) const {
  checked(PQprepare(connection_.get(), statement, sql.c_str(), 0, nullptr),
          sql::Activity::describe_step("preparing the store's statements"), Commits::kNo);
}

Result Connection::run(const char* statement, const Parameters& parameters, Commits commits) const {
  const LostAnswer lose = lost_answer_for(commits);
  if (lose == LostAnswer::kBeforeCommit) {
    lose_answer(sql::Activity::describe("running a statement"));
  }
  Result result = checked(PQexecPrepared(connection_.get(), statement, parameters.count(),
                                         parameters.values(), nullptr, nullptr, /*resultFormat=*/0),
                          sql::Activity::describe("running a statement"), commits);
  if (lose == LostAnswer::kAfterCommit) {
    lose_answer(sql::Activity::describe("running a statement"));
  }
  return result;
}

void Connection::lose_answer(std::string_view what) const {
  ++lost_answers;
  if (shutdown(PQsocket(connection_.get()), SHUT_RDWR) != 0) {
    const int error = errno;
    throw StorageError(StorageErrorKind::kIo, std::string(what) + ": cannot shut the socket (" +
                                                  std::strerror(error) + ")");  // NOLINT
  }
  try {
    fail(what, "the connection was shut before the commit's answer was read");
  } catch (const StorageError& error) {
    rethrow_after_sending(error, Commits::kMayCommit);
  }
}

Result Connection::run_text(const std::string& sql, const Parameters& parameters) const {
  return checked(PQexecParams(connection_.get(), sql.c_str(), parameters.count(), nullptr,
                              parameters.values(), nullptr, nullptr, /*resultFormat=*/0),
                 sql::Activity::describe("running a statement"), Commits::kNo);
}

std::vector<Result> Connection::pipeline(std::span<const Call> calls, Commits commits) const {
  PGconn* connection = connection_.get();
  if (PQenterPipelineMode(connection) != 1) {
    fail(sql::Activity::describe_step("starting a pipeline"));
  }
  std::vector<Result> results;
  std::optional<ServerError> refused;  // the first statement's failure
  bool sent = false;                   // the Sync went out: an implicit transaction may commit
  try {
    const LostAnswer lose = lost_answer_for(commits);
    for (const Call& call : calls) {
      if (PQsendQueryPrepared(connection, call.statement, call.parameters->count(),
                              call.parameters->values(), nullptr, nullptr, 0) != 1) {
        fail(sql::Activity::describe("sending a pipeline"));
      }
      if (call.sync_after && &call != &calls.back()) {
        if (lose == LostAnswer::kBeforeCommit) {  // the first Sync would commit
          sent = true;
          lose_answer(sql::Activity::describe("running a pipeline"));
        }
        if (PQpipelineSync(connection) != 1) {
          fail(sql::Activity::describe_step("sending a pipeline"));
        }
      }
    }
    if (lose == LostAnswer::kBeforeCommit) {
      sent = true;
      lose_answer(sql::Activity::describe("running a pipeline"));
    }
    if (PQpipelineSync(connection) != 1) {
      fail(sql::Activity::describe_step("sending a pipeline"));
    }
    sent = true;
    results.reserve(calls.size());
    for (std::size_t call = 0; call < calls.size(); ++call) {
      const std::size_t index = results.size();
      Result result(PQgetResult(connection));
      const ExecStatusType status = PQresultStatus(result.get());
      if (result.get() == nullptr || status == PGRES_PIPELINE_SYNC) {
        fail(sql::Activity::describe("running a pipeline"));  // the connection is gone
      }
      if (status == PGRES_FATAL_ERROR && !refused.has_value()) {
        refused = refusal(result.get(), sql::Activity::describe("running a pipeline"));
        refused->set_call(index);
      } else if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK &&
                 status != PGRES_FATAL_ERROR && status != PGRES_PIPELINE_ABORTED) {
        fail(sql::Activity::describe("running a pipeline"),
             std::string("unexpected result ") + PQresStatus(status));
      }
      results.push_back(std::move(result));
      // Each statement's results end with a null result.
      while (PGresult* extra = PQgetResult(connection)) {
        PQclear(extra);
      }
      if (calls[call].sync_after && call + 1 < calls.size()) {
        const Result between(PQgetResult(connection));
        if (PQresultStatus(between.get()) != PGRES_PIPELINE_SYNC) {
          fail(sql::Activity::describe_step("ending a pipeline"));
        }
      }
    }
    const Result sync(PQgetResult(connection));
    if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
      fail(sql::Activity::describe_step("ending a pipeline"));
    }
    if (PQexitPipelineMode(connection) != 1) {
      fail(sql::Activity::describe_step("ending a pipeline"));
    }
    if (lose == LostAnswer::kAfterCommit) {
      lose_answer(sql::Activity::describe("running a pipeline"));
    }
  } catch (const StorageError& error) {
    leave_pipeline();
    rollback_if_open();
    if (refused.has_value() && !refused->sqlstate().empty()) {
      // The server failed a call before the Sync: the implicit transaction cannot have committed.
      rethrow_after_sending(*refused, Commits::kNo);
    }
    rethrow_after_sending(error, sent ? commits : Commits::kNo);
  } catch (...) {
    leave_pipeline();
    rollback_if_open();
    throw;
  }
  if (refused.has_value()) {
    note_failure();
    rollback_if_open();
    rethrow_after_sending(*refused, commits);
  }
  return results;
}

std::string Connection::name() const {
  const char* database = PQdb(connection_.get());
  const char* host = PQhost(connection_.get());
  const char* port = PQport(connection_.get());
  return std::string("database ") + (database != nullptr ? database : "?") + " on " +
         server_of(host != nullptr ? host : "?", port != nullptr ? port : "?");
}

std::optional<std::string> several_hosts_name(const std::string& conninfo,
                                              std::string_view database,
                                              std::string_view default_port) {
  const std::unique_ptr<PQconninfoOption, FreeOptions> options(
      PQconninfoParse(conninfo.c_str(), nullptr));
  if (options == nullptr) {
    return std::nullopt;
  }
  const std::vector<std::string_view> hosts = hosts_of(options.get());
  if (hosts.size() < 2) {
    return std::nullopt;
  }
  // libpq takes one port for every host, or one port per host.
  std::string_view listed = setting(options.get(), "port", "PGPORT");
  if (listed.empty()) {
    listed = default_port;
  }
  const std::vector<std::string_view> ports = split_at_commas(listed);
  std::string name = "database " + std::string(database) + " on ";
  for (std::size_t at = 0; at < hosts.size(); ++at) {
    const std::string_view port = ports.size() == hosts.size() ? ports[at]
                                  : ports.size() == 1          ? ports.front()
                                                               : std::string_view();
    name += at == 0 ? "" : ", ";
    name += server_of(hosts[at], port.empty() ? default_port : port);  // empty: libpq's default
  }
  return name;
}

std::string named_database(const std::string& conninfo, const Connection& reached) {
  const char* database = PQdb(reached.get());
  const char* port = PQport(reached.get());
  return several_hosts_name(conninfo, database != nullptr ? database : "?",
                            port != nullptr ? port : "?")
      .value_or(reached.name());
}

void Connection::fail(std::string_view what, std::string_view message,
                      std::optional<StorageErrorKind> kind) const {
  const std::string text = message.empty() ? error_message() : std::string(message);
  note_failure();
  const StorageErrorKind failed =
      kind.value_or(lost_ ? StorageErrorKind::kConnectionLost : StorageErrorKind::kIo);
  throw StorageError(failed, std::string(what) + ": " + text + " (" + name() + ")");
}

void Connection::rethrow_after_sending(const StorageError& error, Commits commits) {
  if (commits == Commits::kMayCommit && error.kind() == StorageErrorKind::kConnectionLost &&
      error.sqlstate().empty()) {
    throw StorageError(
        StorageErrorKind::kOutcomeUnknown,
        std::string(error.what()) + "; the write was sent, and may or may not have been committed");
  }
  if (const auto* refused = dynamic_cast<const ServerError*>(&error)) {
    throw ServerError(*refused);
  }
  throw StorageError(error);
}

std::string Connection::error_message() const {
  const char* password = PQpass(connection_.get());
  return without(one_line(PQerrorMessage(connection_.get())), password != nullptr ? password : "");
}

ServerError Connection::refusal(const PGresult* result, std::string_view what) const {
  const auto field = [result](int code) {
    const char* value = PQresultErrorField(result, code);
    return value != nullptr ? std::string(value) : std::string();
  };
  const std::string message = one_line(PQresultErrorMessage(result));
  const std::string sqlstate = field(PG_DIAG_SQLSTATE);
  // libpq makes a result without a SQLSTATE of its own when it finds the connection closed.
  note_failure();
  const StorageErrorKind kind = !sqlstate.empty() ? kind_of_sqlstate(sqlstate)
                                : lost_           ? StorageErrorKind::kConnectionLost
                                                  : StorageErrorKind::kRefused;
  return {kind,
          std::string(what) + ": " + (message.empty() ? error_message() : message) + " (" + name() +
              ")",
          sqlstate, field(PG_DIAG_CONSTRAINT_NAME), field(PG_DIAG_MESSAGE_PRIMARY)};
}

Result Connection::checked(PGresult* result_of, std::string_view what, Commits commits) const {
  Result result(result_of);
  switch (PQresultStatus(result_of)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      return result;
    default:
      break;
  }
  if (result_of == nullptr) {
    try {
      fail(what);
    } catch (const StorageError& error) {
      rethrow_after_sending(error, commits);
    }
  }
  const ServerError refused = refusal(result_of, what);
  rollback_if_open();
  rethrow_after_sending(refused, commits);
}

void Connection::note_failure() const noexcept {
  PGconn* connection = connection_.get();
  // A server that ended the session sends its reason and then closes; libpq learns of the close
  // only by reading, and until then its status still says CONNECTION_OK.
  if (PQconsumeInput(connection) != 1 || PQstatus(connection) != CONNECTION_OK ||
      PQtransactionStatus(connection) == PQTRANS_UNKNOWN) {
    lost_ = true;
  }
}

void Connection::leave_pipeline() const noexcept {
  PGconn* connection = connection_.get();
  if (PQpipelineStatus(connection) != PQ_PIPELINE_OFF && PQexitPipelineMode(connection) != 1) {
    lost_ = true;
  }
}

void Connection::rollback_if_open() const noexcept {
  PGconn* connection = connection_.get();
  const PGTransactionStatusType status = PQtransactionStatus(connection);
  if (status != PQTRANS_INTRANS && status != PQTRANS_INERROR) {
    return;
  }
  const Result result(PQexec(connection, "ROLLBACK"));
  if (PQresultStatus(result.get()) != PGRES_COMMAND_OK ||
      PQtransactionStatus(connection) != PQTRANS_IDLE) {
    lost_ = true;
  }
}

std::vector<sql::AppliedMigration> recorded_migrations(const Connection& connection) {
  std::vector<sql::AppliedMigration> applied;
  try {
    const Result exists =
        connection.run_text("SELECT to_regclass('schema_migrations') IS NOT NULL", Parameters());
    if (exists.row(0).text(0) != "t") {
      return applied;
    }
    const Result select = connection.run_text(std::string(sql::MIGRATIONS_SELECT), Parameters());
    for (int row = 0; row < select.rows(); ++row) {
      applied.push_back({.number = select.row(row).integer(0), .sql = select.row(row).text(1)});
    }
  } catch (const ServerError& error) {
    if (error.sqlstate() != "42501") {  // insufficient_privilege
      throw;
    }
    throw StorageError(StorageErrorKind::kPermission,
                       connection.name() +
                           ": this role may not read the schema's record of migrations (" +
                           error.primary() +
                           "); the store needs USAGE on the schema and SELECT on schema_migrations",
                       error.sqlstate());
  }
  return applied;
}

}  // namespace service::db::postgres
