// The libpq layer: connecting, running prepared statements and pipelines, and turning every
// failure into a StorageError.
#include "db/postgres_connection.hpp"

#include <charconv>
#include <string>

namespace service::db::pg {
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

}  // namespace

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
  std::from_chars(count.data(), count.data() + count.size(), changed);
  return changed;
}

std::string Result::Row::text(int column) const {
  return {PQgetvalue(result_, row_, column),
          static_cast<std::size_t>(PQgetlength(result_, row_, column))};
}

std::optional<std::string> Result::Row::optional_text(int column) const {
  if (PQgetisnull(result_, row_, column) != 0) {
    return std::nullopt;
  }
  return text(column);
}

std::int64_t Result::Row::integer(int column) const {
  const char* value = PQgetvalue(result_, row_, column);
  const char* end = value + PQgetlength(result_, row_, column);
  std::int64_t integer = 0;
  const auto [stop, error] = std::from_chars(value, end, integer);
  if (error != std::errc() || stop != end) {
    throw StorageError("column " + std::string(PQfname(result_, column)) + " holds \"" +
                       std::string(value, end).substr(0, 40) + "\", not a 64-bit integer");
  }
  return integer;
}

Connection::Connection(const std::string& conninfo) {
  // The caller's string is expanded in the place of dbname; the settings after it override its
  // own, so the connection speaks UTF-8 whatever the string or the environment says.
  const char* const keywords[] = {"dbname", "client_encoding", "fallback_application_name",
                                  nullptr};
  const char* const values[] = {conninfo.c_str(), "UTF8", "service_db", nullptr};
  connection_.reset(PQconnectdbParams(keywords, values, /*expand_dbname=*/1));
  if (connection_ == nullptr) {
    throw StorageError("cannot connect to PostgreSQL: out of memory");
  }
  if (PQstatus(connection_.get()) != CONNECTION_OK) {
    throw StorageError("cannot connect to PostgreSQL: " +
                       one_line(PQerrorMessage(connection_.get())));
  }
  // The server's notices ("relation already exists, skipping") are not the caller's business; a
  // library does not print them on its caller's stderr.
  PQsetNoticeProcessor(
      connection_.get(), [](void* /*context*/, const char* /*notice*/) {}, nullptr);
  const char* encoding = PQparameterStatus(connection_.get(), "server_encoding");
  if (encoding == nullptr || std::string_view(encoding) != "UTF8") {
    throw StorageError(name() + " keeps its texts in the encoding " +
                       (encoding == nullptr ? std::string("(unknown)") : std::string(encoding)) +
                       "; the store needs a database created with ENCODING 'UTF8'");
  }
}

bool Connection::lost() const { return PQstatus(connection_.get()) == CONNECTION_BAD; }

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
         PQpipelineStatus(connection) == PQ_PIPELINE_OFF;
}

void Connection::reset() {
  PQreset(connection_.get());
  if (lost()) {
    fail("reconnecting");
  }
}

void Connection::execute(std::string_view sql) const {
  checked(PQexec(connection_.get(), std::string(sql).c_str()), "running a statement");
}

void Connection::prepare(const char* statement, const std::string& sql) const {
  checked(PQprepare(connection_.get(), statement, sql.c_str(), 0, nullptr),
          std::string("preparing ") + statement);
}

Result Connection::run(const char* statement, const Parameters& parameters) const {
  return checked(PQexecPrepared(connection_.get(), statement, parameters.count(),
                                parameters.values(), nullptr, nullptr, /*resultFormat=*/0),
                 statement);
}

Result Connection::run_text(const std::string& sql, const Parameters& parameters) const {
  return checked(PQexecParams(connection_.get(), sql.c_str(), parameters.count(), nullptr,
                              parameters.values(), nullptr, nullptr, /*resultFormat=*/0),
                 "running a statement");
}

std::vector<Result> Connection::pipeline(std::span<const Call> calls) const {
  PGconn* connection = connection_.get();
  if (PQenterPipelineMode(connection) != 1) {
    fail("starting a pipeline");
  }
  for (const Call& call : calls) {
    if (PQsendQueryPrepared(connection, call.statement, call.parameters->count(),
                            call.parameters->values(), nullptr, nullptr, 0) != 1) {
      fail(call.statement);
    }
  }
  if (PQpipelineSync(connection) != 1) {
    fail("sending a pipeline");
  }

  std::vector<Result> results;
  results.reserve(calls.size());
  std::string failure;  // the first statement's failure, with the statement's name
  for (const Call& call : calls) {
    Result result(PQgetResult(connection));
    if (result.get() == nullptr) {
      fail(call.statement);  // the connection is gone: nothing more will come
    }
    if (PQresultStatus(result.get()) == PGRES_FATAL_ERROR && failure.empty()) {
      failure = std::string(call.statement) + ": " + one_line(PQresultErrorMessage(result.get()));
    }
    results.push_back(std::move(result));
    // Each statement's results end with a null result.
    while (PGresult* extra = PQgetResult(connection)) {
      PQclear(extra);
    }
  }
  const Result sync(PQgetResult(connection));
  if (PQresultStatus(sync.get()) != PGRES_PIPELINE_SYNC) {
    fail("ending a pipeline");
  }
  if (PQexitPipelineMode(connection) != 1) {
    fail("ending a pipeline");
  }
  if (!failure.empty()) {
    rollback_if_open();
    throw StorageError(failure + " (" + name() + ")");
  }
  return results;
}

std::string Connection::name() const {
  const char* database = PQdb(connection_.get());
  const char* host = PQhost(connection_.get());
  const char* port = PQport(connection_.get());
  return std::string("database ") + (database != nullptr ? database : "?") + " on " +
         (host != nullptr ? host : "?") + ":" + (port != nullptr ? port : "?");
}

void Connection::fail(std::string_view what, std::string_view message) const {
  const std::string text =
      message.empty() ? one_line(PQerrorMessage(connection_.get())) : std::string(message);
  throw StorageError(std::string(what) + ": " + text + " (" + name() + ")");
}

Result Connection::checked(PGresult* result_of, std::string_view what) const {
  Result result(result_of);
  switch (PQresultStatus(result_of)) {
    case PGRES_COMMAND_OK:
    case PGRES_TUPLES_OK:
      return result;
    default:
      break;
  }
  const std::string message =
      result_of == nullptr ? std::string() : one_line(PQresultErrorMessage(result_of));
  rollback_if_open();
  fail(what, message);
}

void Connection::rollback_if_open() const noexcept {
  const PGTransactionStatusType status = PQtransactionStatus(connection_.get());
  if (status == PQTRANS_INTRANS || status == PQTRANS_INERROR) {
    PQclear(PQexec(connection_.get(), "ROLLBACK"));
  }
}

}  // namespace service::db::pg
