// The command-line tool service-db, run as a subprocess: exports that survive every engine byte
// for byte, imports that write all or nothing, the progress bar, check's findings and the usage.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "conformance/awkward_texts.hpp"
#include "db/migrations.hpp"
#include "db/postgres_repository.hpp"
#include "db/sqlite/sqlite_statement.hpp"
#include "db/sqlite_repository.hpp"
#include "export_format.hpp"
#include "postgres_scratch.hpp"
#include "sample_records.hpp"
#include "temp_dir.hpp"
#include "test_threads.hpp"

namespace service::db {
namespace {

using namespace std::string_literals;

// Runs the program at SERVICE_DB_TOOL as a user would and judges it by exit status, output and
// what the stores hold afterwards. Tool::run puts the input in a file, start() forks and executes
// the program with its streams redirected into the test's folder, wait_for() turns its end into a
// number, and the outputs are read back. Stores are filled and reread in process through the
// repository classes, and templates put SQLite and PostgreSQL through the same expectations.
// Without a server the PostgreSQL parts are skipped or replaced by SQLite. Runs that share a
// folder overwrite each other's stream files, so they must follow one another.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

struct Outcome {
  int status = -1;  // the exit status, or -signal
  std::string out;
  std::string err;
};

// The environment of a tool run under `file_size_limit`: an instrumented build's coverage profile,
// written as the tool ends, would be cut short by the same limit and spoil the report's merge, so
// it goes to /dev/null, which no file size limit applies to.
std::vector<std::string> environment_for(std::optional<rlim_t> file_size_limit) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view variable(*entry);
    // Under a limit the inherited entry is left out here and its replacement added after the loop.
    // Copying it as well would give the child two entries of one name, with no certainty which of
    // them it reads. Without a limit the environment passes through unchanged.
    if (!(file_size_limit.has_value() && variable.starts_with("LLVM_PROFILE_FILE="))) {
      environment.emplace_back(variable);
    }
  }
  if (file_size_limit.has_value() && std::getenv("LLVM_PROFILE_FILE") != nullptr) {
    environment.emplace_back("LLVM_PROFILE_FILE=/dev/null");
  }
  return environment;
}

// Starts the tool with `arguments`, standard input from `input`, output to files in `dir`. A
// `file_size_limit` makes every write past that size of a file fail as a full disk would.
pid_t start(const std::vector<std::string>& arguments, const std::filesystem::path& input,
            const std::filesystem::path& dir, std::optional<rlim_t> file_size_limit = {}) {
  // Built before the fork and kept in a named local because envp holds pointers into these
  // strings, which must live until the child's execve. The parent may return at once: fork gave
  // the child its own copy of the memory.
  const std::vector<std::string> environment = environment_for(file_size_limit);
  std::vector<char*> envp;
  envp.reserve(environment.size() + 1);
  for (const std::string& variable : environment) {
    envp.push_back(const_cast<char*>(variable.c_str()));
  }
  // execve finds the end of the list by this null pointer, which is why one slot more than the
  // number of variables was reserved.
  envp.push_back(nullptr);
  const pid_t child = fork();
  if (child == 0) {
    if (file_size_limit.has_value()) {
      const rlimit limit{.rlim_cur = *file_size_limit, .rlim_max = *file_size_limit};
      // By default SIGXFSZ kills a process that writes past RLIMIT_FSIZE. Once it is ignored, the
      // write fails with EFBIG and the tool meets an ordinary write error. Both the ignored signal
      // and the limit survive execve, so setting them here is enough. The limit also covers the
      // file that standard output is redirected to.
      if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        _exit(127);
      }
    }
    const int in = open(input.c_str(), O_RDONLY);
    // Truncation matters because runs share the folder: without it, an output shorter than the
    // previous one would still end in the tail of that older text.
    const int out = open((dir / "stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open((dir / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (in < 0 || out < 0 || err < 0 || dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) {
      _exit(127);
    }
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(SERVICE_DB_TOOL));
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execve(SERVICE_DB_TOOL, argv.data(), envp.data());
    // Reached when execve fails, since on success it does not return. _exit leaves out the exit
    // handlers and stream flushing that belong to the test process the child was forked from, and
    // 127 keeps a failed set-up apart from the statuses 0, 1 and 2 that the tests expect of the
    // tool.
    _exit(127);
  }
  return child;
}

// Blocks until the child ends and folds its end into one number: the exit code as it is, or the
// signal's number negated, so a SIGKILL reads as -9 and cannot pass for an exit status. -1000 lies
// outside both ranges and means that waitpid did not return this child, for instance because it
// had been collected already.
int wait_for(pid_t child) {
  int status = 0;
  if (waitpid(child, &status, 0) != child) {
    return -1000;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

// Owns the folder in which a test keeps its stores, with the tool's three stream files beside
// them. run() is const yet rewrites those files on each call, so an Outcome carries copies of the
// texts and stays valid after the next run. Tests that need the tool to keep running call start()
// with this folder and read the stream files themselves.
class Tool {
 public:
  Outcome run(const std::vector<std::string>& arguments, const std::string& input = {},
              std::optional<rlim_t> file_size_limit = {}) const {
    // Input goes through a file and not a pipe, so the parent has nothing to feed while the child
    // writes, and neither can block the other, however large the input is.
    write_file(dir_ / "stdin", input);
    Outcome result;
    result.status = wait_for(start(arguments, dir_ / "stdin", dir_.path(), file_size_limit));
    result.out = read_file(dir_ / "stdout");
    result.err = read_file(dir_ / "stderr");
    return result;
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
};

// A store holding records of every field shape, some rewritten to later versions, and links that
// point nowhere; texts holding U+0000 only when `with_nul`.
template <typename Store>
void fill(Store& store, bool with_nul) {
  // Decides which texts may be stored: PostgreSQL text cannot hold U+0000. A text that fails is
  // skipped together with its recipient, its package and its three items.
  const auto kept = [with_nul](const std::string& text) {
    return with_nul || text.find('\0') == std::string::npos;
  };
  // Counts the texts used, not the skipped ones. Its remainders choose the field shapes: row 0 has
  // no shopify_customer_id, a true flag and no flagged text, while row 1 has an empty id, a false
  // flag and a flagged text.
  std::size_t row = 0;
  for (const std::string& text : kAwkwardTexts) {
    if (!kept(text)) {
      continue;
    }
    const std::vector<std::string>& list = kAwkwardLists[row % kAwkwardLists.size()];
    // Lists are taken in rotation, as the two tables need not be equally long. One element with a
    // U+0000 rules out the whole list, and the fields then get ["x"] or an empty list instead.
    const bool list_kept = std::ranges::all_of(list, kept);
    Recipient recipient{
        .recipient_id = "r-" + text,
        .github_item_id = text,
        .shopify_customer_id = row % 2 == 0 ? std::nullopt : std::optional<std::string>(""),
        .extra_text_1 = text + "1",
        .discord_username = std::nullopt,
        .discord_user_id = text,
        .unresolved_fields = list_kept ? list : std::vector<std::string>{"x"},
        .extra_flagged_text = {.flag = row % 2 == 0,
                               .text = row % 3 == 0 ? std::nullopt : std::optional(text)},
        .extra_text_2 = {.text = row % 2 == 0 ? std::optional(text) : std::nullopt},
        .version = 0,
        .extra_text_3 = "",
        .extra_text_4 = std::nullopt,
        .extra_text_5 = text,
        .extra_list_1 = list_kept ? list : std::vector<std::string>{},
        .extra_list_2 = {text, ""},
    };
    ASSERT_EQ(store.upsert_recipient(recipient, 0), UpsertOutcome(Updated{1}));
    // The second argument of an upsert is the version the writer expects to find: 0 creates the
    // record, 1 turns version 1 into 2. Rewriting the even rows leaves recipients at both
    // versions, so a copy that reset versions to 1 would be noticed.
    if (row % 2 == 0) {
      ASSERT_EQ(store.upsert_recipient(recipient, 1), UpsertOutcome(Updated{2}));
    }
    Package package = make_package("p-" + text, "r-" + text);
    package.latest_note = row % 2 == 0 ? std::optional<std::string>("") : std::nullopt;
    package.unresolved_fields = recipient.unresolved_fields;
    ASSERT_EQ(store.upsert_package(package, 0), UpsertOutcome(Updated{1}));
    // One item for each shape of the mapping: none, mapped to the empty id, and mapped to the
    // awkward text. The first two must stay distinct through every engine, as they are null and ""
    // in an export.
    const ProductMapping mappings[] = {Unmapped{}, Mapped{.product_id = ""}, Mapped{text}};
    for (int k = 0; k < 3; ++k) {
      Item item = make_item("i-" + std::to_string(k) + text, "p-" + text, (row + k) % 2 == 0);
      item.display_name = text;
      item.shopify_product_id = mappings[k];
      item.image_hint = k == 0 ? std::nullopt : std::optional(text);
      ASSERT_EQ(store.upsert_item(item, 0), UpsertOutcome(Updated{1}));
      // Item k is rewritten k times and ends at version k + 1. Item 0 stays at 1; item 2 is
      // written with expected versions 1 and 2 and goes from 1 to 2 to 3.
      for (std::int64_t v = 1; v <= k; ++v) {
        ASSERT_EQ(store.upsert_item(item, v), UpsertOutcome(Updated{v + 1}));
      }
    }
    ++row;
  }
  ASSERT_EQ(store.upsert_item(make_item("orphan", "no-such-package"), 0),
            UpsertOutcome(Updated{1}));
}

// What the store's reads show of a store filled by fill(): every item, every aggregate
// and the active listing, in id order.
struct Reads {
  std::vector<std::optional<Item>> items;
  std::vector<std::optional<RecipientAggregate>> aggregates;
  std::vector<Item> active;
  friend bool operator==(const Reads&, const Reads&) = default;
};

template <typename Store>
Reads reads_of(const Store& store) {
  Reads reads;
  // Goes through the whole table, including the texts that fill() left out. A record that is not
  // there becomes an empty optional, so comparing two stores also catches a record that one of
  // them should not have.
  for (const std::string& text : kAwkwardTexts) {
    for (int k = 0; k < 3; ++k) {
      reads.items.push_back(store.load_item("i-" + std::to_string(k) + text));
    }
    std::optional<RecipientAggregate> aggregate = store.load_recipient_aggregate("r-" + text);
    if (aggregate.has_value()) {
      // Sorted here by the bytes of the id, so that the comparison does not depend on the order in
      // which a store happens to return its items.
      std::ranges::sort(aggregate->items, {}, &Item::item_id);
    }
    reads.aggregates.push_back(std::move(aggregate));
  }
  reads.items.push_back(store.load_item("orphan"));
  reads.active = store.load_all_active_items();
  std::ranges::sort(reads.active, {}, &Item::item_id);
  return reads;
}

bool postgres_available() { return postgres_test_conninfo().has_value(); }

// An export's record lines, without its header and trailer: what two exports of stores holding
// the same records at different revisions share.
std::string record_lines(const std::string& exported) {
  // For "H\nA\nT\n" the records begin at 2, after the first newline. The backward search starts at
  // index 4, which passes over the final newline and finds the one at 3, so the end is 4 and the
  // result "A\n".
  const std::size_t begin = exported.find('\n') + 1;
  const std::size_t end = exported.rfind('\n', exported.size() - 2) + 1;
  // With a single line there is no earlier newline: rfind gives npos, adding 1 wraps it to 0, and
  // the end falls before the beginning. That case, like an empty text, yields an empty string
  // instead of a wrapped length.
  return begin <= end ? exported.substr(begin, end - begin) : std::string();
}

TEST(ServiceDbExport, SurvivesASqliteFileByteForByteWithEveryFieldShape) {
  Tool tool;
  const std::string first = (tool.dir() / "first.db").string();
  const std::string second = (tool.dir() / "second.db").string();
  {
    // The braces close the store before the tool opens the same file, so the tool meets it with no
    // other connection.
    SqliteRepository store(first);
    fill(store, /*with_nul=*/true);
  }
  const Outcome exported = tool.run({"export", first});
  ASSERT_EQ(exported.status, 0) << exported.err;
  // These three make sure that the export really holds the difficult shapes. Without them, the
  // round trip below would still pass if fill() stopped producing a U+0000, an unmapped item or an
  // item mapped to the empty id.
  EXPECT_NE(exported.out.find(R"(\u0000)"), std::string::npos);
  EXPECT_NE(exported.out.find(R"("shopify_product_id":null)"), std::string::npos);
  EXPECT_NE(exported.out.find(R"("shopify_product_id":"")"), std::string::npos);

  const Outcome imported = tool.run({"import", second}, exported.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const Outcome again = tool.run({"export", second});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(record_lines(again.out), record_lines(exported.out));
  // The stores are also read through the library, because a field that export dropped in the same
  // way on both sides would leave the two texts equal.
  EXPECT_EQ(reads_of(SqliteRepository(second)), reads_of(SqliteRepository(first)));
}

TEST(ServiceDbExport, SurvivesPostgresAndTheWayBackByteForByte) {
  if (!postgres_available()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  Tool tool;
  PostgresScratch scratch;
  const std::string file = (tool.dir() / "file.db").string();
  const std::string back = (tool.dir() / "back.db").string();
  const std::string server = scratch.new_store_conninfo();
  {
    SqliteRepository store(file);
    fill(store, /*with_nul=*/false);
  }
  const Outcome exported = tool.run({"export", file});
  ASSERT_EQ(exported.status, 0) << exported.err;

  // The "-" names standard input explicitly; the SQLite test leaves the argument out and gets the
  // same effect.
  const Outcome imported = tool.run({"import", server, "-"}, exported.out);
  ASSERT_EQ(imported.status, 0) << imported.err;
  const Outcome from_server = tool.run({"export", server});
  ASSERT_EQ(from_server.status, 0) << from_server.err;
  EXPECT_EQ(record_lines(from_server.out), record_lines(exported.out));

  // A copy keeps the revision too: its export is the source's, header and trailer included.
  const Outcome copied = tool.run({"copy", server, back});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(tool.run({"export", back}).out, from_server.out);

  const Reads file_reads = reads_of(SqliteRepository(file));
  EXPECT_EQ(reads_of(PostgresRepository(server)), file_reads);
  EXPECT_EQ(reads_of(SqliteRepository(back)), file_reads);
}

TEST(ServiceDbImport, RefusesTextsPostgresCannotKeepWritingNothing) {
  if (!postgres_available()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  Tool tool;
  PostgresScratch scratch;
  const std::string file = (tool.dir() / "file.db").string();
  const std::string server = scratch.new_store_conninfo();
  {
    SqliteRepository store(file);
    fill(store, /*with_nul=*/true);
  }
  const Outcome refused = tool.run({"copy", "--quiet", file, server});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("holds U+0000, which this store cannot keep; nothing written"),
            std::string::npos)
      << refused.err;
  const Outcome imported = tool.run({"import", server}, tool.run({"export", file}).out);
  EXPECT_EQ(imported.status, 1);
  EXPECT_NE(imported.err.find("holds U+0000"), std::string::npos) << imported.err;
  // Expects no output at all, not merely no records: a successful export starts with a header
  // line.
  EXPECT_EQ(tool.run({"export", server}).out, "");
}

// ---- bad inputs -------------------------------------------------------------------------------

const std::string kRecipient =
    R"({"kind":"recipient","version":2,"recipient_id":"r1","github_item_id":null,)"
    R"("shopify_customer_id":null,"extra_text_1":null,"discord_username":"u","discord_user_id":null,)"
    R"("unresolved_fields":[],"extra_flagged_text":{"flag":false,"text":null},"extra_text_2":null,)"
    R"("extra_text_3":null,"extra_text_4":null,"extra_text_5":null,"extra_list_1":[],)"
    R"("extra_list_2":[]})";
const std::string kPackage =
    R"({"kind":"package","version":1,"package_id":"p1","recipient_id":"r1",)"
    R"("shipment_status":null,"latest_note":"","unresolved_fields":["a"]})";
// Both parameters are pasted in as raw text with no escaping or checking. That lets the bad inputs
// carry a version such as 1.5 or one too large for 64 bits, and an id with a byte that is not
// UTF-8.
std::string item_line(const std::string& id, const std::string& version = "3") {
  return R"({"kind":"item","version":)" + version + R"(,"item_id":")" + id +
         R"(","package_id":"p1","display_name":"Thing","shopify_product_id":null,)"
         R"("image_hint":null,"is_active":true})";
}
// Replaces the first occurrence only. The text must contain `from`: otherwise find returns npos
// and replace throws std::out_of_range, so a case whose pattern no longer matches the constants
// fails instead of testing an unchanged input.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

struct BadInput {
  std::string name;
  std::string input;
  std::string message;  // what stderr holds
};

std::vector<BadInput> bad_inputs() {
  const std::string good = kRecipient + "\n" + kPackage + "\n";
  // Several cases rest on the order an input must keep: recipients come before packages, and ids
  // rise within a kind, so i2 followed by i1 is refused. The largest version accepted is
  // 9223372036854775807, the top of a signed 64-bit integer, and the case for it is one above.
  return {
      {"not JSON", good + "{\"kind\":\n", ":3: not JSON: parse error at line 1, column 9"},
      {"not an object", good + "[1]\n", ":3: not a JSON object but an array"},
      {"missing field", replaced(good, R"("latest_note":"",)", ""),
       ":2: missing field \"latest_note\""},
      {"unknown field", replaced(good, R"("latest_note":"",)", R"("latest_note":"","colour":1,)"),
       ":2: unknown field \"colour\" for a package"},
      {"wrong type", replaced(good, R"("unresolved_fields":["a"])", R"("unresolved_fields":"a")"),
       ":2: field \"unresolved_fields\" is a string, not an array of strings"},
      {"wrong type in a list", replaced(good, R"(["a"])", "[1]"),
       ":2: field \"unresolved_fields\" is an array, but not an array of strings"},
      {"flag not a boolean", good + replaced(item_line("i1"), "true", "1") + "\n",
       ":3: field \"is_active\" is a number, not true or false"},
      {"unknown kind", good + replaced(item_line("i1"), R"("item")", R"("parcel")") + "\n",
       ":3: unknown kind \"parcel\""},
      {"missing kind", good + replaced(item_line("i1"), R"("kind":"item",)", "") + "\n",
       ":3: missing field \"kind\""},
      {"version zero", good + item_line("i1", "0") + "\n", ":3: version 0 is below 1"},
      {"version negative", good + item_line("i1", "-4") + "\n", ":3: version -4 is below 1"},
      {"version fractional", good + item_line("i1", "1.5") + "\n",
       ":3: field \"version\" is a number, not an integer"},
      {"version too large", good + item_line("i1", "9223372036854775808") + "\n",
       ":3: version 9223372036854775808 is above 9223372036854775807"},
      {"not UTF-8", good + item_line("i\xff") + "\n", ":3: not valid UTF-8"},
      {"duplicate id", good + item_line("i1") + "\n" + item_line("i1") + "\n",
       ":4: duplicate item \"i1\" (also on line 3)"},
      {"out of order", good + item_line("i2") + "\n" + item_line("i1") + "\n",
       ":4: item \"i1\" is out of order"},
      {"kinds out of order", kPackage + "\n" + kRecipient + "\n",
       ":2: recipient \"r1\" is out of order"},
      {"truncated last line", good + item_line("i1").substr(0, 40),
       ":3: truncated: the input ends inside this line"},
      {"last line without newline", good + item_line("i1"), ":3: truncated"},
      {"empty line", good + "\n", ":3: not JSON"},
      {"repeated key",
       good +
           replaced(item_line("i1"), R"("image_hint":null,)",
                    R"("image_hint":null,"image_hint":"x",)") +
           "\n",
       ":3: the key \"image_hint\" is repeated"},
      {"repeated key inside a field",
       replaced(good, R"({"flag":false,"text":null})", R"({"flag":false,"text":null,"flag":true})"),
       ":1: the key \"flag\" is repeated"},
      {"unknown field of an item",
       good +
           replaced(item_line("i1"), R"("image_hint":null,)", R"("image_hint":null,"colour":1,)") +
           "\n",
       ":3: unknown field \"colour\" for an item"},
  };
}

// Each bad input is refused with its line and fault, and the store keeps what it held.
template <typename Snapshot>
void expect_every_bad_input_refused(const Tool& tool, const std::string& store,
                                    const Snapshot& snapshot) {
  // The state is obtained through a function, so one caller can compare a file's bytes and another
  // a database's rows. A single snapshot serves all the cases because none may change the store.
  // The caller must already have stored the item k-held, on which the last check depends.
  const auto before = snapshot();
  for (const BadInput& bad : bad_inputs()) {
    SCOPED_TRACE(bad.name);
    const Outcome run = tool.run({"import", store}, bad.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(bad.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; nothing written"), std::string::npos) << run.err;
    EXPECT_EQ(snapshot(), before);
  }
  // A record the store already holds is named; the rest of the input is not written either.
  const std::string holding =
      kRecipient + "\n" + kPackage + "\n" + item_line("i0") + "\n" + item_line("k-held") + "\n";
  const Outcome run = tool.run({"import", store}, holding);
  EXPECT_EQ(run.status, 1);
  EXPECT_NE(run.err.find("line 4: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("k-held"), std::string::npos) << run.err;
  EXPECT_EQ(snapshot(), before);
}

TEST(ServiceDbImport, RefusesEveryBadInputLeavingTheFileAsItWas) {
  Tool tool;
  const std::string file = (tool.dir() / "store.db").string();
  {
    SqliteRepository store(file);
    ASSERT_EQ(store.upsert_item(make_item("k-held"), 0), UpsertOutcome(Updated{1}));
  }
  expect_every_bad_input_refused(tool, file, [&] {
    // In write-ahead mode a committed change can sit in the -wal file while the main file keeps
    // its bytes, so the presence of that file is part of the state compared.
    return read_file(file) + "|wal:" + (std::filesystem::exists(file + "-wal") ? "yes" : "no");
  });
}

TEST(ServiceDbImport, RefusesEveryBadInputLeavingTheDatabaseAsItWas) {
  if (!postgres_available()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  Tool tool;
  PostgresScratch scratch;
  const std::string schema = scratch.new_schema();
  const std::string server = PostgresScratch::conninfo_of(schema);
  PostgresRepository(server).upsert_item(make_item("k-held"), 0);
  postgres::Connection admin(server);
  expect_every_bad_input_refused(tool, server, [&] {
    std::string rows;
    for (const char* table : {"recipients", "packages", "items"}) {
      // Casting the row to text covers all columns at once, and ordering inside the aggregate
      // makes the text independent of where the rows lie. string_agg over no rows is null, which
      // coalesce turns into an empty text so that an empty table compares like any other.
      const postgres::Result result = admin.run_text(
          std::string("SELECT count(*), coalesce(string_agg(t::text, '|' ORDER BY t::text), '') "
                      "FROM ") +
              table + " t",
          postgres::Parameters());
      rows += result.row(0).text(0) + ":" + result.row(0).text(1) + "\n";
    }
    return rows;
  });
}

// ---- a killed import --------------------------------------------------------------------------

std::string many_items(int count) {
  std::string input = kRecipient + "\n" + kPackage + "\n";
  char id[32];
  for (int k = 0; k < count; ++k) {
    // The padding to nine digits keeps the ids rising as text: i000000009 comes before i000000010,
    // whereas i9 would sort after i10 and the import would refuse the input as out of order. With
    // the recipient and the package, the input holds count + 2 records.
    std::snprintf(id, sizeof id, "i%09d", k);
    input += item_line(id) + "\n";
  }
  return input;
}

// Starts an import of a large input and kills it with SIGKILL once `writing` says the write has
// begun; true when the kill came before the import ended.
template <typename Writing>
bool kill_import_midway(const Tool& tool, const std::string& store, Writing writing) {
  // The number of items makes the import last long enough to be caught in the middle of its write.
  write_file(tool.dir() / "large.jsonl", many_items(300000));
  const pid_t child = start({"import", store, (tool.dir() / "large.jsonl").string()}, "/dev/null",
                            tool.dir().path());
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!writing() && std::chrono::steady_clock::now() < deadline) {
    // Asks without blocking whether the import has ended by itself. If it has, this call has also
    // collected the child, so the function returns at once and does not wait for the same process
    // again.
    if (waitpid(child, nullptr, WNOHANG) == child) {
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  kill(child, SIGKILL);
  // The import may still end between the last poll and the kill. It then reports its own exit
  // status, which is not -SIGKILL, and the caller learns that nothing was interrupted.
  return wait_for(child) == -SIGKILL;
}

TEST(ServiceDbImport, KilledMidwayLeavesTheFileAsItWas) {
  Tool tool;
  const std::string file = (tool.dir() / "store.db").string();
  {
    SqliteRepository store(file);
    ASSERT_EQ(store.upsert_item(make_item("k-held"), 0), UpsertOutcome(Updated{1}));
  }
  const std::string before = tool.run({"export", file}).out;
  ASSERT_TRUE(kill_import_midway(tool, file, [&] {
    std::error_code ignored;
    return std::filesystem::file_size(file + "-wal", ignored) > (std::uintmax_t{4} << 20);
  }));
  // Compares exports and not file bytes, because a killed writer may leave frames in the -wal
  // file. They have no commit record, so SQLite passes over them when the file is next opened.
  EXPECT_EQ(tool.run({"export", file}).out, before);
  const Outcome checked = tool.run({"check", file});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  // The one note is about k-held itself: make_item() puts it in package "p", which this test does
  // not store. A note leaves the exit status at 0 unless --strict is given.
  EXPECT_NE(checked.out.find("is sound: 0 recipients, 0 packages, 1 item; 1 note above\n"),
            std::string::npos)
      << checked.out;
}

TEST(ServiceDbImport, KilledMidwayLeavesTheDatabaseAsItWas) {
  if (!postgres_available()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  Tool tool;
  PostgresScratch scratch;
  const std::string schema = scratch.new_schema();
  const std::string server = PostgresScratch::conninfo_of(schema);
  PostgresRepository(server).upsert_item(make_item("k-held"), 0);
  const std::string before = tool.run({"export", server}).out;
  postgres::Parameters name;
  name.text(schema);
  ASSERT_TRUE(kill_import_midway(tool, server, [&] {
    // A second connection watches the server's list of sessions for one that bears the schema's
    // name as its application_name and is running the COPY into items. The kill therefore comes
    // when the load is under way, not while the tool is still reading its input.
    return scratch.admin()
               .run_text(
                   "SELECT 1 FROM pg_stat_activity WHERE application_name = $1 AND "
                   "query LIKE 'COPY items%'",
                   name)
               .rows() > 0;
  }));
  // The server ends the killed session's transaction as it notices the connection is gone.
  scratch.end_sessions_of(schema);
  EXPECT_EQ(tool.run({"export", server}).out, before);
}

// ---- the progress bar -------------------------------------------------------------------------

// Runs the tool with a pseudo-terminal as its standard input, output and error; all it wrote.
std::pair<int, std::string> run_in_terminal(const std::vector<std::string>& arguments) {
  int terminal = -1;
  // forkpty makes the new terminal the child's standard input, output and error, so the tool finds
  // a terminal where run() would give it plain files. The parent keeps the other end and reads
  // from it what a user would see on the screen.
  const pid_t child = forkpty(&terminal, nullptr, nullptr, nullptr);
  if (child == 0) {
    std::vector<char*> argv{const_cast<char*>(SERVICE_DB_TOOL)};
    for (const std::string& argument : arguments) {
      argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    execv(SERVICE_DB_TOOL, argv.data());
    _exit(127);
  }
  std::string seen;
  char buffer[4096];
  // The output is drained before the child is waited for. A terminal buffers little, so a child
  // with much to draw would block on its write while the parent sat in waitpid.
  for (;;) {
    const ssize_t got = read(terminal, buffer, sizeof buffer);
    if (got <= 0) {
      break;  // EIO once the child has closed its side
    }
    seen.append(buffer, static_cast<std::size_t>(got));
  }
  close(terminal);
  return {wait_for(child), seen};
}

TEST(ServiceDbCopy, DrawsProgressOnATerminalOnly) {
  Tool tool;
  const std::string source = (tool.dir() / "source.db").string();
  ASSERT_EQ(tool.run({"import", source}, many_items(5000)).status, 0);
  // 5000 items plus the recipient and the package that many_items() puts in front of them.
  const std::string total = "5002/5002 records";

  const auto [status, terminal] =
      run_in_terminal({"copy", source, (tool.dir() / "shown.db").string()});
  EXPECT_EQ(status, 0) << terminal;
  // The carriage return takes the cursor back to the start of the line, so the bar is redrawn in
  // place. A pseudo-terminal passes it on unchanged.
  EXPECT_NE(terminal.find("\r["), std::string::npos) << terminal;
  EXPECT_NE(terminal.find(total), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("/s"), std::string::npos) << terminal;
  EXPECT_NE(terminal.find("left"), std::string::npos) << terminal;

  const auto [quiet_status, quiet] =
      run_in_terminal({"copy", "--quiet", source, (tool.dir() / "quiet.db").string()});
  EXPECT_EQ(quiet_status, 0) << quiet;
  // The two spaces after the word matter: the closing summary also says "records" and is printed
  // even when quiet, so the search must match the bar's text and not the summary.
  EXPECT_EQ(quiet.find("records  "), std::string::npos) << quiet;

  // Run without --quiet, but with its streams in files: the bar must stay away by itself, leaving
  // standard error empty, while the summary still goes to standard output.
  const Outcome piped = tool.run({"copy", source, (tool.dir() / "piped.db").string()});
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.err, "");
  EXPECT_NE(piped.out.find("copied 5002 records"), std::string::npos) << piped.out;
}

// ---- check ------------------------------------------------------------------------------------

struct Fault {
  std::string name;
  std::string sql;      // run on a sound store
  std::string finding;  // a line check prints
  bool counted = true;  // exit status 1; else a note, counted only with --strict
  // False for statements that PostgreSQL would not take as written, such as the cast of a blob
  // literal to text or a trigger with its body inline.
  bool on_postgres = true;
};

// The statements name records that fill_sound() makes: recipient r1, package p1 and items i0 to
// i399. A statement must run on both engines unless its last field says otherwise. The findings
// are parts of what check prints, so a longer line still matches.
std::vector<Fault> planted_faults() {
  return {
      {"a package whose recipient is missing",
       "INSERT INTO packages (package_id, recipient_id, unresolved_fields) VALUES ('p9', 'gone', "
       "'[]')",
       R"(note: package "p9": its recipient "gone" is not stored)", false},
      {"an item whose package is missing",
       "UPDATE items SET package_id = 'nowhere' WHERE item_id = 'i1'",
       R"(note: item "i1": its package "nowhere" is not stored)", false},
      {"a corrupt list column",
       "UPDATE recipients SET extra_list_1 = '{oops' WHERE recipient_id = 'r1'",
       "recipients row \"r1\": recipients.extra_list_1 holds {oops, which is not a JSON array"},
      {"version 0", "UPDATE items SET version = 0 WHERE item_id = 'i1'",
       R"(items row "i1": version holds "0")"},
      {"version -5", "UPDATE packages SET version = -5",
       R"(packages row "p1": version holds "-5")"},
      {"is_active 2", "UPDATE items SET is_active = 2 WHERE item_id = 'i7'",
       R"(items row "i7": is_active holds "2")"},
      {"another ownership_mode", "UPDATE items SET ownership_mode = 'shared' WHERE item_id = 'i3'",
       R"(items row "i3": ownership_mode holds "shared")"},
      {"text not UTF-8", "UPDATE items SET display_name = CAST(X'C3' AS TEXT) WHERE item_id = 'i2'",
       R"(item "i2": )", true, false},
      {"an edited migration text", "UPDATE schema_migrations SET sql = sql || ' ' WHERE number = 2",
       "the text of migration 2 recorded in the database differs"},
      {"a missing migration record", "DELETE FROM schema_migrations WHERE number = 2", "migration"},
      {"a foreign table", "CREATE TABLE extra (x TEXT)",
       "holds tables that are not this store's: extra"},
      {"a dropped index", "DROP INDEX idx_items_package_id",
       "lacks part of this store's schema: idx_items_package_id (index)"},
      {"an added column", "ALTER TABLE items ADD COLUMN colour TEXT",
       "it has column colour, which this store's lacks"},
      {"a trigger", "CREATE TRIGGER t AFTER INSERT ON items BEGIN SELECT 1; END",
       "not this store's: t (trigger on items)", true, false},
      {"a view", "CREATE VIEW v AS SELECT 1 AS x", "not this store's: v (view)"},
  };
}

// Takes a temporary as well as a named store: callers pass SqliteRepository(path), which is
// destroyed at the end of the statement, before the tool opens the file. The 402 records have no
// loose links, so check reports no notes. Their export comes to roughly 58,000 bytes, about 145
// for an item, which the tests with a file size limit of 40,000 rely on.
template <typename Store>
void fill_sound(Store&& store) {
  store.upsert_recipient(make_recipient("r1"), 0);
  store.upsert_package(make_package("p1", "r1"), 0);
  for (int k = 0; k < 400; ++k) {
    store.upsert_item(make_item("i" + std::to_string(k), "p1"), 0);
  }
}

// ---- files the tool writes ------------------------------------------------------------------

// Every file of a folder with its mode, size and a hash of its bytes, the tool's own standard
// streams left out.
std::map<std::string, std::string> folder_files(const std::filesystem::path& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name == "stdin" || name == "stdout" || name == "stderr") {
      continue;
    }
    struct stat status {};
    // lstat describes a symbolic link itself and not the file it leads to, so replacing a link
    // with a regular file shows up as a changed mode. Only regular files are read; for the others
    // the size and hash are those of an empty text.
    lstat(entry.path().c_str(), &status);
    const std::string bytes = S_ISREG(status.st_mode) ? read_file(entry.path()) : std::string();
    files[name] = std::to_string(status.st_mode) + ":" + std::to_string(bytes.size()) + ":" +
                  std::to_string(std::hash<std::string>{}(bytes));
  }
  return files;
}

TEST(ServiceDbExport, RefusesOrFailsLeavingTheTargetAndTheFolderAsTheyWere) {
  Tool tool;
  const std::filesystem::path store = tool.dir() / "store.db";
  fill_sound(SqliteRepository(store));
  write_file(tool.dir() / "older.jsonl", "yesterday's export\n");
  // The target is relative and is resolved against the link's own folder, so the link leads to the
  // store beside it.
  std::filesystem::create_symlink("store.db", tool.dir() / "link.db");
  std::filesystem::create_directory(tool.dir() / "folder");
  struct Case {
    std::string name;
    std::string output;
    std::string message;
    std::optional<rlim_t> file_size_limit;
  };
  const std::string dir = tool.dir().path().string();
  // Four of the targets reach the store's own files: by its path, by a roundabout spelling,
  // through a link, and by the name of its log, which SQLite would take for its own if an export
  // were written there. Comparing path texts would catch the first alone. The last case runs out
  // of room partway, as its limit is below the size of the export.
  const std::vector<Case> cases = {
      {"the store itself", store.string(), "a file of the store read; nothing written", {}},
      {"the store by another spelling",
       dir + "/folder/../store.db",
       "a file of the store read",
       {}},
      {"a link to the store", dir + "/link.db", "a file of the store read", {}},
      {"the store's log, not there yet", store.string() + "-wal", "a file of the store read", {}},
      {"a folder", dir + "/folder", "exists and is not a regular file; nothing written", {}},
      {"a device", "/dev/null", "exists and is not a regular file; nothing written", {}},
      {"an older export, over a full disk", dir + "/older.jsonl", "older.jsonl is as it was",
       rlim_t{40000}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = folder_files(tool.dir().path());
    // folder_files() does not reach /dev/null, so the target's mode and inode are compared
    // separately. Where the target does not exist, stat fails both times and the two zeroed
    // structures are equal.
    struct stat device_before {};
    const int there_before = stat(c.output.c_str(), &device_before);
    const Outcome run = tool.run({"export", store.string(), "-o", c.output}, {}, c.file_size_limit);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(folder_files(tool.dir().path()), before);
    struct stat device_after {};
    EXPECT_EQ(stat(c.output.c_str(), &device_after), there_before);
    EXPECT_EQ(device_after.st_mode, device_before.st_mode);
    EXPECT_EQ(device_after.st_ino, device_before.st_ino);
  }
  // The same target without the limit: now the older file is replaced, which shows that the
  // refusal before came from the lack of room and not from the file being there.
  const Outcome replaced = tool.run({"export", store.string(), "-o", dir + "/older.jsonl"});
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_EQ(read_file(tool.dir() / "older.jsonl"), tool.run({"export", store.string()}).out);
  struct stat status {};
  ASSERT_EQ(stat((tool.dir() / "older.jsonl").c_str(), &status), 0);
  // write_file() created the older file with the process's default mode; after the export it must
  // be open to its owner alone.
  EXPECT_EQ(status.st_mode & 0777, 0600U);
}

TEST(ServiceDbOutput, AFailedWriteToStandardOutputIsExitStatus1) {
  Tool tool;
  const std::string store = (tool.dir() / "store.db").string();
  fill_sound(SqliteRepository(store));
  for (const std::vector<std::string>& arguments :
       std::vector<std::vector<std::string>>{{"get", store, "active-items"}, {"export", store}}) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // run() sends standard output to a file, so the limit strikes the printed records themselves.
    // Both commands print about 58,000 bytes and are cut off at 40,000, while the error message
    // goes to another file and is short enough to fit.
    const Outcome run = tool.run(arguments, {}, rlim_t{40000});
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("cannot write standard output"), std::string::npos) << run.err;
  }
}

TEST(ServiceDbImport, ARefusedLoadLeavesNoNewFile) {
  Tool tool;
  const std::string source = (tool.dir() / "source.db").string();
  {
    SqliteRepository store(source);
    ASSERT_EQ(store.upsert_item(make_item("k-held"), 0), UpsertOutcome(Updated{1}));
  }
  const std::string held = (tool.dir() / "held.db").string();
  ASSERT_EQ(tool.run({"copy", source, held}).status, 0);
  const std::string fresh = (tool.dir() / "fresh.db").string();
  struct Case {
    std::string name;
    std::vector<std::string> arguments;
    std::string input;
  };
  // In both cases the target does not exist beforehand. The import has a sound first line and
  // fails on the second; the copy has a usable target but no source. Comparing the whole folder
  // would also reveal a journal or temporary file left beside the target.
  const std::vector<Case> cases = {
      {"an import of a bad input", {"import", fresh}, kRecipient + "\n[1]\n"},
      {"a copy from a store that is not there", {"copy", held + ".absent", fresh}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = folder_files(tool.dir().path());
    const Outcome run = tool.run(c.arguments, c.input);
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(folder_files(tool.dir().path()), before);
  }
  // The same path must still be usable after the refusals. Whole exports can be compared here,
  // header included, because a copy keeps the source's revision.
  const Outcome copied = tool.run({"copy", source, fresh});
  ASSERT_EQ(copied.status, 0) << copied.err;
  EXPECT_EQ(tool.run({"export", fresh}).out, tool.run({"export", source}).out);
}

TEST(ServiceDbImport, ARefusedLoadLeavesNoTablesInAnEmptySchema) {
  if (!postgres_available()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  Tool tool;
  PostgresScratch scratch;
  const std::string schema = scratch.new_schema();
  const std::string server = PostgresScratch::conninfo_of(schema);
  // Asks the server's catalogue afresh at each call, through the scratch's own connection, so
  // tables count even when they are empty.
  const auto tables = [&] {
    postgres::Parameters name;
    name.text(schema);
    return scratch.admin()
        .run_text("SELECT count(*) FROM pg_tables WHERE schemaname = $1", name)
        .row(0)
        .text(0);
  };
  const Outcome refused = tool.run({"import", server}, kRecipient + "\n[1]\n");
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(tables(), "0");
  const Outcome imported = tool.run({"import", server}, kRecipient + "\n");
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(tables(), "7")
      << "the records' three, the change feed's two, the writes' outcomes and schema_migrations";
}

TEST(ServiceDbRead, ReadingCommandsWriteNothingAndRefuseAStoreTheyCannotRead) {
  Tool tool;
  const std::filesystem::path behind = tool.dir() / "behind.db";
  // Holds the tables of the first migration and nothing later, as a store would that was made
  // before the other migrations existed.
  sqlite::Connection(behind, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE)
      .execute(std::string(MIGRATION_0001));
  // SQLite itself opens a file of no bytes as an empty database, so the tool has to recognise this
  // case and report that there is no store, instead of reading nothing with success.
  write_file(tool.dir() / "empty.db", "");
  const std::filesystem::path sound = tool.dir() / "sound.db";
  fill_sound(SqliteRepository(sound));
  const std::string copy_target = (tool.dir() / "copy.db").string();
  struct Case {
    std::string name;
    std::string store;
    std::string message;  // empty: the command succeeds
  };
  const std::vector<Case> stores = {
      {"behind this build", behind.string(), "needs migrating (service-db migrate applies"},
      {"missing", (tool.dir() / "missing.db").string(), "no such store: "},
      {"empty", (tool.dir() / "empty.db").string(), "no such store: "},
      {"sound", sound.string(), ""},
  };
  for (const Case& c : stores) {
    for (const std::vector<std::string>& arguments :
         std::vector<std::vector<std::string>>{{"get", c.store, "item", "i1"},
                                               {"get", c.store, "active-items"},
                                               {"export", c.store},
                                               {"check", c.store},
                                               {"copy", c.store, copy_target}}) {
      SCOPED_TRACE(c.name + ": " + testing::PrintToString(arguments));
      // The target of the copy is the one file that may appear. Removing it before both snapshots
      // leaves the rest of the folder to compare, including the -wal and -shm files that opening a
      // store can create.
      std::filesystem::remove(copy_target);
      const auto before = folder_files(tool.dir().path());
      const Outcome run = tool.run(arguments);
      std::filesystem::remove(copy_target);
      EXPECT_EQ(folder_files(tool.dir().path()), before);
      EXPECT_EQ(run.status, c.message.empty() ? 0 : 1) << run.err;
      // For the sound store the message is empty, and searching for an empty text succeeds at
      // position 0, so this line then checks nothing and the exit status decides.
      EXPECT_NE((run.err + run.out).find(c.message), std::string::npos) << run.out << run.err;
    }
  }
}

TEST(ServiceDbImport, WaitsForALockUpToTheBusyTimeout) {
  Tool tool;
  const std::string store = (tool.dir() / "store.db").string();
  fill_sound(SqliteRepository(store));
  const std::string input = replaced(kRecipient, R"("r1")", R"("r-new")") + "\n";
  sqlite::Connection holder(store, SQLITE_OPEN_READWRITE);
  // Takes the write lock at once instead of at the first write, so the tool's import finds the
  // database busy although this connection has changed nothing.
  holder.execute("BEGIN IMMEDIATE");
  // Held throughout: refused once the timeout has passed, having written nothing.
  const Outcome refused = tool.run({"import", "--busy-timeout", "200", store}, input);
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("locked"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("nothing written"), std::string::npos) << refused.err;
  // Released while the tool waits (or before it asks: either way the import must succeed).
  write_file(tool.dir() / "input.jsonl", input);
  // Started without waiting, since this test has to release the lock while the tool runs. The
  // input is given as a file's path because standard input is /dev/null here.
  const pid_t child =
      start({"import", "--busy-timeout", "120000", store, (tool.dir() / "input.jsonl").string()},
            "/dev/null", tool.dir().path());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  holder.execute("COMMIT");
  EXPECT_EQ(wait_for(child), 0) << read_file(tool.dir() / "stderr");
  // The new recipient has no packages, so its aggregate is a single line, and that line equals the
  // input byte for byte, version 2 included.
  EXPECT_EQ(tool.run({"get", store, "aggregate", "r-new"}).out, input);
}

TEST(ServiceDbImport, RefusesAnExportThatIsNotWholeWritingNothing) {
  Tool tool;
  const std::string store = (tool.dir() / "store.db").string();
  fill_sound(SqliteRepository(store));
  const std::string whole = tool.run({"export", store}).out;
  // Offsets into a whole export: where the first record starts, where the trailer starts (found as
  // in record_lines()), and the start of a line past the middle. The last lets a case cut between
  // two records, so that what remains is well formed and only the lost trailer gives it away.
  const std::size_t second_line = whole.find('\n') + 1;
  const std::size_t trailer = whole.rfind('\n', whole.size() - 2) + 1;
  const std::size_t middle_line = whole.find('\n', whole.size() / 2) + 1;
  struct Case {
    std::string name;
    std::string input;
    std::string message;
  };
  // Dropping one record leaves 401 against the 402 promised. Renaming i1 to j1 keeps the count, so
  // the count alone could not reveal it. The later format changes the header, as replaced() alters
  // the first match and the header is the first line.
  const std::vector<Case> cases = {
      {"cut inside its last line", whole.substr(0, whole.size() - 5), "is incomplete"},
      {"cut at the newline before its trailer", whole.substr(0, trailer), "is incomplete"},
      {"cut at a newline in the middle", whole.substr(0, middle_line), "is incomplete"},
      {"cut after its header", whole.substr(0, second_line), "is incomplete"},
      {"a record line dropped",
       whole.substr(0, second_line) + whole.substr(whole.find('\n', second_line) + 1),
       "is incomplete or altered: its last line promises 402 records"},
      {"a record altered", replaced(whole, "\"i1\"", "\"j1\""), "is incomplete or altered"},
      {"a later format", replaced(whole, "\"version\":3,", "\"version\":4,"),
       "format version 4, which this service-db does not read (it reads 1 to 3)"},
  };
  const std::string target = (tool.dir() / "target.db").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = folder_files(tool.dir().path());
    const Outcome run = tool.run({"import", target}, c.input);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("; nothing written"), std::string::npos) << run.err;
    EXPECT_EQ(folder_files(tool.dir().path()), before);
  }
  // The formats before: record lines alone, taken with a warning; and the frame without the
  // revision, taken as it is.
  const std::string records = whole.substr(second_line, trailer - second_line);
  const Outcome old = tool.run({"import", target}, records);
  ASSERT_EQ(old.status, 0) << old.err;
  EXPECT_NE(old.err.find("has no header line"), std::string::npos) << old.err;
  EXPECT_EQ(record_lines(tool.run({"export", target}).out), records);

  std::string framed = R"({"format":"service-db export","version":2})";
  // Starts with the header's own share, taken at offset 0 and before the newline is added: the sum
  // covers the text of the lines without their line ends.
  service::tool::Trailer sum{.records = 0, .checksum = service::tool::line_checksum(0, framed)};
  framed += '\n';
  for (std::size_t line = 0; line < records.size();) {
    const std::size_t end = records.find('\n', line);
    // The first argument is the offset at which this line will start, so the sum must be updated
    // before the line is appended. The header is 42 bytes and its newline makes 43, which is the
    // offset of the first record.
    sum.checksum +=
        service::tool::line_checksum(static_cast<std::int64_t>(framed.size()),
                                     std::string_view(records).substr(line, end - line));
    ++sum.records;
    framed += records.substr(line, end + 1 - line);
    line = end + 1;
  }
  framed += service::tool::trailer_line(sum) + "\n";
  const std::string second_target = (tool.dir() / "second.db").string();
  const Outcome framed_run = tool.run({"import", second_target}, framed);
  ASSERT_EQ(framed_run.status, 0) << framed_run.err;
  // Unlike the bare lines, a framed input without a revision passes without a warning.
  EXPECT_EQ(framed_run.err, "");
  EXPECT_EQ(record_lines(tool.run({"export", second_target}).out), records);
}

// Runs check on a sound store, plants each fault, and runs check and check --strict again.
template <typename Store, typename Plant>
void expect_every_planted_fault_found(const Tool& tool, const std::function<std::string()>& fresh,
                                      const Plant& plant, bool postgres) {
  for (const Fault& fault : planted_faults()) {
    if (postgres && !fault.on_postgres) {
      continue;
    }
    SCOPED_TRACE(fault.name);
    // A new store for each fault, so that faults do not pile up and a finding cannot come from an
    // earlier one. The check before planting proves the store sound, which ties whatever is
    // reported afterwards to the statement just run.
    const std::string store = fresh();
    fill_sound(Store(store));
    const Outcome sound = tool.run({"check", store});
    EXPECT_EQ(sound.status, 0) << sound.out << sound.err;
    // The newline right after the items matters: with notes, the summary would go on with their
    // number, so this also rules out notes on a sound store.
    EXPECT_NE(sound.out.find(" is sound: 1 recipient, 1 package, 400 items\n"), std::string::npos)
        << sound.out;
    plant(store, fault.sql);
    const Outcome found = tool.run({"check", store});
    EXPECT_EQ(found.status, fault.counted ? 1 : 0);
    EXPECT_NE(found.out.find(fault.finding), std::string::npos) << found.out << found.err;
    // With --strict a mere note counts as well, so the status is 1 for both kinds of fault,
    // whereas without it a note leaves the status at 0.
    EXPECT_EQ(tool.run({"check", "--strict", store}).status, 1);
  }
}

TEST(ServiceDbCheck, FindsEachPlantedFaultInAFile) {
  Tool tool;
  // Numbers the file names, so each call of the function below names a store that does not exist
  // yet.
  int made = 0;
  expect_every_planted_fault_found<SqliteRepository>(
      tool, [&] { return (tool.dir() / ("store" + std::to_string(++made) + ".db")).string(); },
      [](const std::string& file, const std::string& sql) {
        sqlite::Connection(file, SQLITE_OPEN_READWRITE).execute(sql);
      },
      false);
}

TEST(ServiceDbCheck, FindsADamagedPage) {
  Tool tool;
  const std::string file = (tool.dir() / "store.db").string();
  fill_sound(SqliteRepository(file));
  std::string bytes = read_file(file);
  // SQLite's default page size. Requiring more than six pages keeps the damage well away from the
  // first one, which holds the file header and the schema; a broken first page would stop the file
  // from opening as a database at all.
  const std::size_t page = 4096;
  ASSERT_GT(bytes.size(), 6 * page);
  // The last page belongs to a table or an index: its b-tree header becomes nonsense.
  std::fill_n(bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() - page), 64, '\xee');
  write_file(file, bytes);
  const Outcome found = tool.run({"check", file});
  EXPECT_EQ(found.status, 1);
  EXPECT_NE(found.out.find("integrity_check: "), std::string::npos) << found.out << found.err;
}

TEST(ServiceDbCheck, FindsEachPlantedFaultInPostgres) {
  if (!postgres_available()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  Tool tool;
  PostgresScratch scratch;
  expect_every_planted_fault_found<PostgresRepository>(
      tool, [&] { return scratch.new_store_conninfo(); },
      [](const std::string& server, const std::string& sql) {
        postgres::Connection(server).execute(sql);
      },
      true);
}

// ---- migrate, get, arguments ------------------------------------------------------------------

TEST(ServiceDbMigrate, PrintsWhatItWouldApplyThenAppliesIt) {
  Tool tool;
  const std::string file = (tool.dir() / "new.db").string();
  const Outcome dry = tool.run({"migrate", "--dry-run", file});
  EXPECT_EQ(dry.status, 0) << dry.err;
  std::string would_apply;
  // The expectation is built from the library's own table, so it covers a newly added migration by
  // itself. It is compared for equality: one line for each migration, in order, and nothing else.
  for (const db::Migration& migration : db::SQLITE_MIGRATIONS) {
    would_apply +=
        "would apply migration " + std::to_string(migration.number) + " to " + file + "\n";
  }
  EXPECT_EQ(dry.out, would_apply);
  EXPECT_FALSE(std::filesystem::exists(file));
  const Outcome applied = tool.run({"migrate", file});
  EXPECT_EQ(applied.status, 0) << applied.err;
  for (const db::Migration& migration : db::SQLITE_MIGRATIONS) {
    EXPECT_NE(applied.out.find("applied migration " + std::to_string(migration.number) + " to "),
              std::string::npos)
        << applied.out;
  }
  EXPECT_NE(tool.run({"migrate", "--dry-run", file}).out.find("is up to date"), std::string::npos);
  // A deleted record of migrations: the dry run says that migrate would refuse, and why.
  sqlite::Connection(file, SQLITE_OPEN_READWRITE)
      .execute("DELETE FROM schema_migrations WHERE number = 2");
  // Taken after the record has been deleted and compared after both runs, so it covers the refused
  // migration as well as the dry run.
  const auto before = folder_files(tool.dir().path());
  const Outcome deleted = tool.run({"migrate", "--dry-run", file});
  EXPECT_EQ(deleted.status, 1);
  EXPECT_NE(deleted.err.find("migrate would refuse: " + file), std::string::npos) << deleted.err;
  EXPECT_EQ(tool.run({"migrate", file}).status, 1);
  EXPECT_EQ(folder_files(tool.dir().path()), before);
}

TEST(ServiceDbGet, PrintsRecordsInTheExportEncoding) {
  Tool tool;
  const std::string file = (tool.dir() / "store.db").string();
  const std::string input = kRecipient + "\n" + kPackage + "\n" + item_line("i1") + "\n" +
                            replaced(item_line("i2"), "true", "false") + "\n";
  ASSERT_EQ(tool.run({"import", file}, input).status, 0);
  EXPECT_EQ(tool.run({"get", file, "item", "i2"}).out,
            replaced(item_line("i2"), "true", "false") + "\n");
  // The item i2 is inactive: get finds it by its id, but the aggregate and the active listing
  // leave it out. The aggregate prints the recipient, then its packages, then their items, in the
  // order of an import.
  EXPECT_EQ(tool.run({"get", file, "aggregate", "r1"}).out,
            kRecipient + "\n" + kPackage + "\n" + item_line("i1") + "\n");
  EXPECT_EQ(tool.run({"get", file, "active-items"}).out, item_line("i1") + "\n");
  const Outcome missing = tool.run({"get", file, "item", "nope"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.err, "service-db: no item \"nope\" in " + file + "\n");
}

// watch prints the changes after --from, then each change another process commits, until it is
// interrupted.
TEST(ServiceDbWatch, PrintsTheChangesAfterTheRevisionAndThenEachOneAsItCommits) {
  Tool tool;
  const std::string file = (tool.dir() / "store.db").string();
  // The feed must be on for watch to have something to print. The two upserts become revisions 1
  // and 2, so starting from 1 shows the second alone, and the deactivation later becomes revision
  // 3.
  SqliteRepository store(file, {.kept_changes = 100});
  ASSERT_EQ(store.upsert_item(make_item("first"), 0), UpsertOutcome(Updated{1}));
  ASSERT_EQ(store.upsert_item(make_item("second"), 0), UpsertOutcome(Updated{1}));
  write_file(tool.dir() / "stdin", "");
  const pid_t child =
      start({"watch", file, "--from", "1"}, tool.dir() / "stdin", tool.dir().path());
  // Gives a condition to poll: whether the output file holds at least that many newlines. Counting
  // newlines means that a half-written line does not count.
  const auto printed = [&tool](std::ptrdiff_t lines) {
    return [&tool, lines] {
      return std::ranges::count(read_file(tool.dir() / "stdout"), '\n') >= lines;
    };
  };
  if (test_support::eventually(printed(1), "watch prints the change after revision 1")) {
    // Made after the first line has been seen, when watch is known to be running, so the second
    // line must come from following the store and not from the changes it found at the start.
    EXPECT_TRUE(store.deactivate_item("first"));
    test_support::eventually(printed(2), "watch prints the deactivation as it commits");
  }
  ASSERT_EQ(kill(child, SIGINT), 0);
  // watch has no end of its own. The negative value says that it died of the signal and did not
  // turn it into an exit status.
  EXPECT_EQ(wait_for(child), -SIGINT);
  EXPECT_EQ(read_file(tool.dir() / "stdout"),
            "{\"revision\":2,\"kind\":\"item\",\"id\":\"second\",\"version\":1,"
            "\"deactivated\":false}\n"
            "{\"revision\":3,\"kind\":\"item\",\"id\":\"first\",\"version\":1,"
            "\"deactivated\":true}\n");
}

TEST(ServiceDbWatch, RefusesARevisionTheFeedDoesNotKeepOrHasNotReached) {
  Tool tool;
  const std::string file = (tool.dir() / "store.db").string();
  {
    SqliteRepository store(file, {.kept_changes = 1});
    for (const char* id : {"a", "b", "c"}) {
      ASSERT_EQ(store.upsert_item(make_item(id), 0), UpsertOutcome(Updated{1}));
    }
  }
  // Three writes stand at revisions 1 to 3 with room for one, so 1 and 2 are gone and a reader
  // starting after 0 would miss them. Revision 4 in the next run lies beyond the last one. Both
  // must be refused instead of printing part of the feed or waiting.
  const Outcome trimmed = tool.run({"watch", file, "--from", "0"});
  EXPECT_EQ(trimmed.status, 1);
  EXPECT_NE(trimmed.err.find("the oldest kept is revision 3"), std::string::npos) << trimmed.err;
  const Outcome ahead = tool.run({"watch", file, "--from", "4"});
  EXPECT_EQ(ahead.status, 1);
  EXPECT_NE(ahead.err.find("it stands at 3"), std::string::npos) << ahead.err;
  EXPECT_EQ(trimmed.out + ahead.out, "");
}

// The integer after `"name":` in a line of JSON, and the string after `"name":"`.
std::int64_t integer_member(std::string_view line, std::string_view name) {
  const std::string key = "\"" + std::string(name) + "\":";
  const std::size_t at = line.find(key);
  // stoll stops at the first character that is not a digit, so the rest of the line may follow:
  // "version":3,"item_id" gives 3. The -1 for a missing name cannot be mistaken for a revision or
  // a version, as neither is negative.
  return at == std::string_view::npos ? -1 : std::stoll(std::string(line.substr(at + key.size())));
}
std::string text_member(std::string_view line, std::string_view name) {
  // The opening quote is part of the key, so a null value counts as missing and gives an empty
  // text. The value runs to the next quote without undoing escapes, which suffices for ids such as
  // w0-3.
  const std::string key = "\"" + std::string(name) + "\":\"";
  const std::size_t at = line.find(key);
  if (at == std::string_view::npos) {
    return {};
  }
  const std::size_t begin = at + key.size();
  return std::string(line.substr(begin, line.find('"', begin) - begin));
}
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

// Writers go on while an export runs, and `watch --from` the revision its header names then
// prints exactly the writes the export lacks: each accepted write is in the export (its item there
// at that version or a later one) or printed by watch, never both and never neither. Two writer
// threads, each on its own items, with a batch now and then; each makes some writes before the
// export starts and some after it ended, so both sides hold writes whatever the timing.
template <typename Store>
void expect_export_and_watch_split_the_writes(const Tool& tool, const std::string& name,
                                              Store& store) {
  constexpr int kWriters = 2;
  constexpr int kItems = 20;
  struct Accepted {
    std::string id;
    std::int64_t version = 0;
  };
  // Each list belongs to one writer thread until the threads are joined, and is read only
  // afterwards, so it needs no lock. The counters are polled while the writers run and are
  // therefore atomic.
  std::array<std::vector<Accepted>, kWriters> accepted;
  std::array<std::atomic<int>, kWriters> written{};
  std::atomic<bool> stop = false;
  std::vector<std::unique_ptr<test_support::TestThread>> writers;
  writers.reserve(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.push_back(
        std::make_unique<test_support::TestThread>("writer " + std::to_string(w), [&, w] {
          // Looking up an id for the first time yields 0, which is the expected version that
          // creates a record. No other thread writes these items, so the version remembered here
          // is the one the store holds.
          std::map<std::string, std::int64_t> versions;
          for (int n = 0; !stop; ++n) {
            const std::string id = "w" + std::to_string(w) + "-" + std::to_string(n % kItems);
            // Seven places further round the 20 items, so it differs from the first id and a batch
            // does not write one item twice. Step 4 is the first batch and takes items 4 and 11.
            const std::string other =
                "w" + std::to_string(w) + "-" + std::to_string((n + 7) % kItems);
            if (n % 5 == 4) {
              Batch batch;
              batch.upsert_item(make_item(id), versions[id])
                  .upsert_item(make_item(other), versions[other]);
              if (!std::holds_alternative<BatchApplied>(store.apply_batch(std::move(batch)))) {
                throw std::runtime_error("a batch of the writer's own items was refused");
              }
              for (const std::string& changed : {id, other}) {
                accepted[w].push_back({changed, ++versions[changed]});
              }
            } else {
              if (store.upsert_item(make_item(id), versions[id]) !=
                  UpsertOutcome(Updated{versions[id] + 1})) {
                throw std::runtime_error("an upsert of the writer's own item was refused");
              }
              accepted[w].push_back({id, ++versions[id]});
            }
            // Counts steps, not writes: a batch makes two writes but adds one. It is raised after
            // the store has accepted the step, so a count of 20 means at least 20 committed
            // writes.
            ++written[w];
          }
        }));
  }
  const auto each_wrote = [&](int at_least) {
    return [&written, at_least] {
      return std::ranges::all_of(written, [at_least](const auto& n) { return n >= at_least; });
    };
  };
  ASSERT_TRUE(test_support::eventually(each_wrote(20), "each writer writes before the export"));
  const Outcome exported = tool.run({"export", name});
  int after_export = 0;
  // Takes the highest count reached once the export has ended. Waiting until both writers are 20
  // beyond it gives each at least 20 steps after the export: with counts of 130 and 95, both must
  // reach 150.
  for (const std::atomic<int>& n : written) {
    after_export = std::max(after_export, n.load());
  }
  test_support::eventually(each_wrote(after_export + 20), "each writer writes after the export");
  // Must be set before the threads are joined, or their loops would not end. After the join the
  // lists can be read and the store's revision no longer moves.
  stop = true;
  writers.clear();  // joins them
  ASSERT_EQ(exported.status, 0) << exported.err;

  const std::vector<std::string> export_lines = lines_of(exported.out);
  ASSERT_GE(export_lines.size(), 2U);
  const std::int64_t revision = integer_member(export_lines.front(), "revision");
  ASSERT_GE(revision, 1) << export_lines.front();
  std::map<std::string, std::int64_t> in_export;
  for (const std::string& line : export_lines) {
    if (text_member(line, "kind") == "item") {
      in_export[text_member(line, "item_id")] = integer_member(line, "version");
    }
  }

  // Read after the writers have ended, so it is the final revision, and watch has exactly the
  // changes between the header's revision and this one to print.
  const std::int64_t last = store.current_revision();
  write_file(tool.dir() / "stdin", "");
  const pid_t watch = start({"watch", name, "--from", std::to_string(revision)},
                            tool.dir() / "stdin", tool.dir().path());
  test_support::eventually(
      [&] { return std::ranges::count(read_file(tool.dir() / "stdout"), '\n') >= last - revision; },
      "watch prints every change after the export's revision");
  ASSERT_EQ(kill(watch, SIGINT), 0);
  EXPECT_EQ(wait_for(watch), -SIGINT);
  std::set<std::pair<std::string, std::int64_t>> printed;
  std::int64_t previous = revision;
  for (const std::string& line : lines_of(read_file(tool.dir() / "stdout"))) {
    // The numbers must follow one another without a gap, starting right after the export's
    // revision; a change that watch skipped or printed twice would show here.
    EXPECT_EQ(integer_member(line, "revision"), previous + 1) << line;
    previous = integer_member(line, "revision");
    printed.emplace(text_member(line, "id"), integer_member(line, "version"));
  }
  EXPECT_EQ(previous, last);

  std::size_t both_sides = 0;
  std::size_t after = 0;
  for (const auto& of_writer : accepted) {
    for (const Accepted& write : of_writer) {
      const auto found = in_export.find(write.id);
      // The export holds an item's latest version only, so that version stands for all earlier
      // ones: an item exported at version 5 accounts for its writes 1 to 5.
      const bool exported_it = found != in_export.end() && found->second >= write.version;
      // Taking the change out of the set does two things: it tells whether this write was printed,
      // and it leaves at the end only changes that no writer made.
      const bool printed_it = printed.erase({write.id, write.version}) == 1;
      both_sides += exported_it && printed_it ? 1 : 0;
      after += printed_it ? 1 : 0;
      EXPECT_TRUE(exported_it || printed_it)
          << write.id << " version " << write.version << ": neither exported nor printed";
    }
  }
  EXPECT_EQ(both_sides, 0U) << "writes both exported and printed";
  EXPECT_TRUE(printed.empty()) << printed.size() << " printed changes no writer made";
  // Guards against an empty success: had watch printed nothing, the comparison would have shown
  // only that the export held everything.
  EXPECT_GT(after, 0U);
}

TEST(ServiceDbExport, WatchFromTheExportsRevisionPrintsExactlyTheWritesItLacks) {
  {
    SCOPED_TRACE("SQLite");
    Tool tool;
    const std::string file = (tool.dir() / "store.db").string();
    // The bound lies far above what the writers are expected to reach, so the changes after the
    // export are still kept when watch asks for them. Normal synchronisation saves a disk sync at
    // most commits, which lets the writers go faster.
    SqliteRepository store(file, {.synchronous = Synchronous::kNormal, .kept_changes = 100'000});
    expect_export_and_watch_split_the_writes(tool, file, store);
  }
  if (!postgres_available()) {
    GTEST_SKIP() << kNoPostgresServer;
  }
  SCOPED_TRACE("PostgreSQL");
  Tool tool;
  PostgresScratch scratch;
  const std::string server = scratch.new_store_conninfo();
  PostgresRepository store(server, {.kept_changes = 100'000});
  expect_export_and_watch_split_the_writes(tool, server, store);
}

// Writes of every kind that the feed records, and a refused one that it does not.
template <typename Store>
void write_a_history(Store& store) {
  // With the feed on, the revision ends at 6: a, b and a again are 1 to 3, the refused write takes
  // no number, the batch adds c and the deactivation of b as 4 and 5, and the last write of b is
  // 6.
  ASSERT_EQ(store.upsert_item(make_item("a"), 0), UpsertOutcome(Updated{1}));
  ASSERT_EQ(store.upsert_item(make_item("b"), 0), UpsertOutcome(Updated{1}));
  ASSERT_EQ(store.upsert_item(make_item("a"), 1), UpsertOutcome(Updated{2}));
  ASSERT_FALSE(std::holds_alternative<Updated>(store.upsert_item(make_item("a"), 1)));
  Batch batch;
  batch.upsert_item(make_item("c"), 0).deactivate_item("b");
  ASSERT_TRUE(std::holds_alternative<BatchApplied>(store.apply_batch(std::move(batch))));
  // Expects version 1 although b has been deactivated since: a deactivation does not raise the
  // version.
  ASSERT_EQ(store.upsert_item(make_item("b"), 1), UpsertOutcome(Updated{2}));
}

// The target's feed reads as the source's: the same revision, the same changes where the source
// keeps them, and the same refusal where it keeps none.
template <typename Source, typename Target>
void expect_same_feed(const Source& source, const Target& target) {
  const std::int64_t revision = source.current_revision();
  EXPECT_EQ(target.current_revision(), revision);
  // Turns a refusal into a value, the oldest revision kept, so that two feeds can be compared by
  // == whether they answer with changes or refuse. The limit of 1000 is far above the length of
  // the history.
  const auto read = [](const auto& store,
                       std::int64_t after) -> std::variant<std::vector<Change>, std::int64_t> {
    try {
      return store.changes_since(after, 1000);
    } catch (const ChangesTrimmed& trimmed) {
      return trimmed.oldest_kept();
    }
  };
  for (std::int64_t after = 0; after <= revision; ++after) {
    SCOPED_TRACE("after " + std::to_string(after));
    EXPECT_EQ(read(target, after), read(source, after));
  }
}

// copy carries the change feed over, SQLite to PostgreSQL and back (to SQLite twice without a
// server): its changes, its revision and its bound, so that a consumer of the source goes on
// following the copy, and the copy's next write follows the source's last revision. A target
// whose feed has recorded changes keeps its own, and the copied records' changes follow it.
TEST(ServiceDbCopy, KeepsTheChangeFeedSqliteToPostgresAndBack) {
  struct Case {
    const char* name;
    std::optional<std::size_t> kept;
    bool switched_off_and_on;  // the log then holds the mark of its switch-on
  };
  const std::vector<Case> cases = {{"the feed kept whole", 1000, false},
                                   {"the feed keeping nothing", 0, false},
                                   {"the feed switched off and on again", 1000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tool tool;
    const std::string file = (tool.dir() / "source.db").string();
    const std::string back = (tool.dir() / "back.db").string();
    // Declared outside the condition because the schema has to last until the comparisons at the
    // end of the loop. It stays empty without a server, and the middle store is then a SQLite
    // file.
    std::optional<PostgresScratch> scratch;
    std::string middle = (tool.dir() / "middle.db").string();
    if (postgres_available()) {
      scratch.emplace();
      middle = scratch->new_store_conninfo();
    }
    SqliteRepository source(file, {.kept_changes = c.kept});
    write_a_history(source);
    if (c.switched_off_and_on) {
      // Opening for writing with a bound sets the database's: off, then on again.
      { const SqliteRepository off(file, {.kept_changes = 0}); }
      { const SqliteRepository on(file, {.kept_changes = c.kept}); }
    }
    const std::string revision = std::to_string(source.current_revision());
    const Outcome there = tool.run({"copy", "-q", file, middle});
    ASSERT_EQ(there.status, 0) << there.err;
    EXPECT_NE(there.out.find(" at revision " + revision + ", its change feed with it"),
              std::string::npos)
        << there.out;
    const Outcome again = tool.run({"copy", "-q", middle, back});
    ASSERT_EQ(again.status, 0) << again.err;
    if (scratch.has_value()) {
      expect_same_feed(source, PostgresRepository(middle));
    } else {
      expect_same_feed(source, SqliteRepository(middle));
    }
    // Opened without a bound of its own, so whether the next write is recorded depends on the
    // bound that the copy brought along.
    SqliteRepository copied(back);
    expect_same_feed(source, copied);
    ASSERT_EQ(copied.upsert_item(make_item("d"), 0), UpsertOutcome(Updated{1}));
    // A feed that keeps nothing is off: the copy's write leaves the revision where it stood.
    EXPECT_EQ(copied.current_revision(), source.current_revision() + (c.kept != 0 ? 1 : 0));
    if (c.kept != 0) {
      EXPECT_EQ(copied.changes_since(source.current_revision(), 10),
                std::vector<Change>({{.revision = source.current_revision() + 1,
                                      .kind = RecordKind::kItem,
                                      .id = "d",
                                      .version = 1,
                                      .deactivated = false}}));
    }
  }

  Tool tool;
  const std::string file = (tool.dir() / "source.db").string();
  const std::string target = (tool.dir() / "target.db").string();
  SqliteRepository source(file, {.kept_changes = 1000});
  write_a_history(source);
  SqliteRepository written(target, {.kept_changes = 1000});
  ASSERT_EQ(written.upsert_item(make_item("own"), 0), UpsertOutcome(Updated{1}));
  const Outcome onto = tool.run({"copy", "-q", file, target});
  ASSERT_EQ(onto.status, 0) << onto.err;
  EXPECT_NE(onto.out.find("stood at revision 1, so the copied records' changes follow it"),
            std::string::npos)
      << onto.out;
  // The source's six changes shrink to one for each copied record, at its final version. The
  // target keeps revision 1 for its own item, and a, b and c follow as 2, 3 and 4.
  std::vector<std::pair<std::string, std::int64_t>> followed;
  for (const Change& change : written.changes_since(1, 1000)) {
    followed.emplace_back(change.id, change.version);
  }
  EXPECT_EQ(followed,
            (std::vector<std::pair<std::string, std::int64_t>>{{"a", 2}, {"b", 2}, {"c", 1}}));
  EXPECT_EQ(written.current_revision(), 4);
}

TEST(ServiceDbArguments, WrongArgumentsExitWithStatus2AndAUsageLine) {
  Tool tool;
  const std::vector<std::vector<std::string>> wrong = {
      {},
      {"frobnicate"},
      {"export"},
      {"export", "a.db", "--colour"},
      {"get", "a.db"},
      {"get", "a.db", "item"},
      {"copy", "a.db"},
      {"migrate", "a.db", "extra"},
  };
  for (const auto& arguments : wrong) {
    SCOPED_TRACE(testing::PrintToString(arguments));
    // Status 2 stands for a wrong command line, as against 1 for a command that ran and failed.
    // The usage comes after a newline, so a line naming the mistake precedes it.
    const Outcome run = tool.run(arguments);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find("\nusage: service-db"), std::string::npos) << run.err;
  }
  for (const auto& command : std::vector<std::vector<std::string>>{{},
                                                                   {"get"},
                                                                   {"get", "s", "item"},
                                                                   {"get", "s", "aggregate"},
                                                                   {"get", "s", "active-items"},
                                                                   {"check"},
                                                                   {"migrate"},
                                                                   {"export"},
                                                                   {"import"},
                                                                   {"copy"}}) {
    std::vector<std::string> arguments = command;
    // Added even where required arguments are missing, so help has to win over the complaint about
    // them. It is an answer and not an error: it goes to standard output with status 0.
    arguments.emplace_back("--help");
    SCOPED_TRACE(testing::PrintToString(arguments));
    const Outcome run = tool.run(arguments);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("Usage: service-db"), std::string::npos) << run.out;
  }
}

TEST(ServiceDbArguments, APathHoldingAnEqualsSignIsNamedWithItsPrefix) {
  Tool tool;
  std::filesystem::create_directory(tool.dir() / "a=b");
  // An equals sign in a store's name makes the tool read it as a PostgreSQL connection string of
  // the form key=value. The prefix settles that it is a file.
  const std::string file = (tool.dir() / "a=b" / "store.db").string();
  const std::string input = kRecipient + "\n";
  const Outcome imported = tool.run({"import", "sqlite:" + file}, input);
  ASSERT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(tool.run({"get", "sqlite:" + file, "aggregate", "r1"}).out, input);
  EXPECT_EQ(tool.run({"get", file, "aggregate", "r1"}).status, 1);  // a connection string
  EXPECT_NE(tool.run({"--help"}).out.find("sqlite:"), std::string::npos);
}

TEST(ServiceDbArguments, ErrorsNameTheStoreButNeverItsPassword) {
  Tool tool;
  const Outcome missing = tool.run({"export", (tool.dir() / "absent.db").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.err.find("no such store: "), std::string::npos) << missing.err;

  // A host that begins with a slash is taken by libpq as the folder of a local socket. There is
  // none in this one, so the connection fails at once and without the network.
  const Outcome refused = tool.run(
      {"export", "host=" + (tool.dir() / "no-server").string() + " password=hunter2 dbname=x"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("cannot connect to PostgreSQL"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.err.find("hunter2"), std::string::npos) << refused.err;
  // The URI form carries the password between the user and the @, not as a named setting, so it
  // has to be kept out of the message in its own way.
  const Outcome uri =
      tool.run({"check", "postgresql://me:hunter2@/x?host=" + (tool.dir() / "no-server").string()});
  EXPECT_EQ(uri.status, 1);
  EXPECT_EQ(uri.err.find("hunter2"), std::string::npos) << uri.err;
}

}  // namespace
}  // namespace service::db
