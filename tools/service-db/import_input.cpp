// The two readings of an import's input. The first splits the file into as many ranges as there
// are cores (each begins after a newline) and checks them at once: parsing JSON is most of an
// import's work on the client (measured at 10^5 records: 0.52 s of 1.35 s into PostgreSQL).
#include "import_input.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <variant>
#include <vector>

#include "record_json.hpp"

namespace service::tool {
namespace {

// Caps both what each range keeps and what check() prints. The first 20 faults of the whole input
// are always among the first 20 of each range plus those found at the boundaries, so nothing that
// should be printed is lost.
constexpr std::size_t kShownFaults = 20;
constexpr std::size_t kBlock = std::size_t{1} << 20;

std::string error_text() { return std::strerror(errno); }

struct Fault {
  std::int64_t line = 0;  // in the range, from 1; in the input after the ranges are joined
  std::string what;
};

// A record's place in the export's order.
struct Key {
  // The record's variant index. It serves both as sort key and as index into kKinds, so the
  // alternatives of db::AnyRecord must keep the order recipient, package, item.
  std::size_t kind = 0;
  std::string id;
  std::int64_t line = 0;
};

std::string describe(const db::AnyRecord& record) {
  return std::string(db::kind_name(record)) + " " + db::json_quoted(db::id_of(record));
}

std::string describe(const Key& key) {
  static constexpr const char* kKinds[] = {"recipient", "package", "item"};
  return std::string(kKinds[key.kind]) + " " + db::json_quoted(key.id);
}

// The fault of `next` coming after `previous`, if any.
std::optional<std::string> order_fault(const Key& previous, const Key& next) {
  // Looking only at neighbours is enough: if every record is strictly greater than the one before
  // it, no id of a kind can occur twice, and any repeated id leaves at least one pair equal or
  // descending.
  if (previous.kind == next.kind && previous.id == next.id) {
    return "duplicate " + describe(next) + " (also on line " + std::to_string(previous.line) + ")";
  }
  // The kind decides first, then the id. std::string compares bytes as unsigned values, so "B"
  // (0x42) comes before "a" (0x61) whatever the locale.
  if (next.kind < previous.kind || (next.kind == previous.kind && next.id < previous.id)) {
    return describe(next) +
           " is out of order: records come as export writes them (recipients, then packages, "
           "then items, each by the bytes of its id)";
  }
  return std::nullopt;
}

// What one range of the input holds.
struct RangeCheck {
  std::int64_t lines = 0;
  std::uint64_t checksum = 0;  // of its lines, export_format.hpp's
  std::int64_t faults = 0;
  std::vector<Fault> shown;  // its first kShownFaults
  std::optional<Key> first;
  std::optional<Key> last;
  // Kept as text because an exception leaving a worker thread would end the process; check()
  // throws it once the workers are joined.
  std::string failure;  // a read that failed

  void fault(std::int64_t line, std::string what) {
    // Faults past the cap are still counted, so the total is exact while the memory for messages
    // stays bounded.
    if (++faults <= static_cast<std::int64_t>(kShownFaults)) {
      shown.push_back({line, std::move(what)});
    }
  }

  void check_line(std::int64_t offset, std::string_view line, bool ended,
                  const db::Restorer& target) {
    ++lines;
    // Summed before any early return: the trailer's checksum covers faulty lines too, and skipping
    // one would make a complete file look altered. The sum wraps modulo 2^64.
    checksum += line_checksum(offset, line);
    if (!ended) {
      fault(lines, "truncated: the input ends inside this line (it has no newline)");
      return;
    }
    std::variant<db::AnyRecord, LineFault> parsed = parse_line(line);
    if (const auto* wrong = std::get_if<LineFault>(&parsed)) {
      // A line that does not parse has no key, so `last` stays at the record before it and the
      // next record is compared with that one.
      fault(lines, wrong->what);
      return;
    }
    const db::AnyRecord& record = std::get<db::AnyRecord>(parsed);
    try {
      target.check_texts(record);
    } catch (const std::invalid_argument& error) {
      // No return here: the record did parse, so its place in the order is still checked, and one
      // line can have two faults.
      fault(lines, describe(record) + ": " + error.what());
    }
    Key key{.kind = record.index(), .id = std::string(db::id_of(record)), .line = lines};
    if (last.has_value()) {
      if (std::optional<std::string> wrong = order_fault(*last, key)) {
        fault(lines, std::move(*wrong));
      }
    }
    if (!first.has_value()) {
      first = key;
    }
    // Replaced even after an order fault, so one misplaced record does not blame all that follow:
    // for the ids a, c, b, d only b is reported.
    last = std::move(key);
  }
};

// Checks the lines of [begin, end) of `fd`; `begin` is 0 or follows a newline.
void check_range(int fd, std::int64_t begin, std::int64_t end, const db::Restorer& target,
                 RangeCheck& out) {
  // Reads with pread, which takes its own offset and leaves the file's position alone, so several
  // workers can share `fd`. Memory is one block plus the longest line that crosses blocks.
  std::vector<char> block(kBlock);
  std::string carried;  // the start of a line that runs on into the next block
  std::int64_t line_begin = begin;
  const auto check = [&](std::string_view line, bool ended) {
    out.check_line(line_begin, line, ended, target);
    // The size excludes the newline, hence the 1. This keeps `line_begin` the line's absolute
    // offset in the file, which the checksum is keyed with; a line of 10 bytes at offset 50 puts
    // the next at 61.
    line_begin += static_cast<std::int64_t>(line.size()) + 1;
  };
  for (std::int64_t at = begin; at < end;) {
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(kBlock, end - at));
    const ssize_t got = pread(fd, block.data(), want, at);
    if (got <= 0) {
      // `end` came from the size taken when the input was opened, so reading nothing before it
      // means that the file has shrunk since.
      out.failure = got == 0 ? std::string("the input got shorter") : error_text();
      return;
    }
    at += got;
    std::string_view rest(block.data(), static_cast<std::size_t>(got));
    for (std::size_t newline = rest.find('\n'); newline != std::string_view::npos;
         newline = rest.find('\n')) {
      // A line lying wholly in the block is checked in place, without a copy; only one begun in an
      // earlier block goes through `carried`.
      if (carried.empty()) {
        check(rest.substr(0, newline), true);
      } else {
        carried.append(rest.substr(0, newline));
        check(carried, true);
        carried.clear();
      }
      rest.remove_prefix(newline + 1);
    }
    carried.append(rest);
  }
  if (!carried.empty()) {
    // Only the input's last line can get here, and only in format version 1: every other range
    // ends just after a newline.
    check(carried, false);
  }
}

// The start of the range that begins at or after `at`: the byte after the next newline.
std::int64_t line_start(int fd, std::int64_t at, std::int64_t size) {
  char buffer[4096];
  // Starts one byte early so that an `at` already on a line's first byte is returned unchanged:
  // with a newline at byte 99 and `at` 100, the search finds byte 99 and returns 100. Otherwise
  // that whole line would move to the range before.
  for (std::int64_t from = at - 1; from < size;) {
    const ssize_t got = pread(fd, buffer, sizeof buffer, from);
    if (got <= 0) {
      // A failed read leaves the rest to the range before, whose own read of those bytes then
      // reports a lasting failure.
      return size;
    }
    if (const void* newline = std::memchr(buffer, '\n', static_cast<std::size_t>(got))) {
      return from + (static_cast<const char*>(newline) - buffer) + 1;
    }
    from += got;
  }
  return size;
}

}  // namespace

ImportInput::ImportInput(const std::string& path)
    : name_(path.empty() || path == "-" ? "-" : path) {
  FILE* input = stdin;
  if (name_ != "-") {
    input = std::fopen(path.c_str(), "rb");
    if (input == nullptr) {
      throw Refused("cannot read " + path + ": " + error_text());
    }
  }
  struct stat status {};
  if (fstat(fileno(input), &status) != 0) {
    throw Refused("cannot read " + name_ + ": " + error_text());
  }
  if (S_ISREG(status.st_mode)) {
    file_ = input;
    // Standard input redirected from a file is read in place and not closed by the destructor,
    // since the process owns it.
    owned_ = input != stdin;
  } else {
    file_ = std::tmpfile();
    owned_ = true;
    if (file_ == nullptr) {
      throw Refused("cannot make a temporary file: " + error_text());
    }
    std::vector<char> block(kBlock);
    for (;;) {
      const std::size_t got = std::fread(block.data(), 1, block.size(), input);
      if (got > 0 && std::fwrite(block.data(), 1, got, file_) != got) {
        throw Refused("cannot write a temporary file: " + error_text());
      }
      // A short fread means either the end or an error; ferror below tells them apart, so a failed
      // read is not taken for a complete input.
      if (got < block.size()) {
        break;
      }
    }
    if (std::ferror(input) != 0) {
      throw Refused("cannot read " + name_ + ": " + error_text());
    }
    if (input != stdin) {
      std::fclose(input);
    }
    // The flush must come before fstat and any pread: both see the descriptor, not what stdio
    // still buffers. `status` now describes the copy, which gives `size_` its value.
    if (std::fflush(file_) != 0 || fstat(fileno(file_), &status) != 0) {
      throw Refused("cannot write a temporary file: " + error_text());
    }
  }
  size_ = status.st_size;
  if (std::fseek(file_, 0, SEEK_SET) != 0) {
    throw Refused("cannot read " + name_ + ": " + error_text());
  }
  read_frame();
}

// Finds where the record lines begin and end, and keeps the header's checksum and the trailer for
// check(). Needs `file_` and `size_` set. Without a header, the whole input counts as records and
// there is no trailer to compare with.
void ImportInput::read_frame() {
  const int fd = fileno(file_);
  const auto read_at = [&](std::int64_t at, std::int64_t length) {
    std::string bytes(static_cast<std::size_t>(length), '\0');
    if (pread(fd, bytes.data(), bytes.size(), at) != static_cast<ssize_t>(bytes.size())) {
      throw Refused("cannot read " + name_ + ": " + error_text());
    }
    return bytes;
  };
  records_end_ = size_;
  // A first line with no newline within 4096 bytes is not taken for a header, so a long record of
  // version 1 need not be read whole.
  const std::string first = read_at(0, std::min<std::int64_t>(size_, 4096));
  const std::size_t first_end = first.find('\n');
  const std::optional<Header> header =
      first_end == std::string::npos ? std::nullopt : parse_header(first.substr(0, first_end));
  const std::optional<std::int64_t> version =
      header.transform([](const Header& h) { return h.version; });
  if (!version.has_value()) {
    std::fprintf(stderr,
                 "service-db: warning: %s has no header line (an export of an earlier "
                 "service-db): that it is complete cannot be proven\n",
                 name_.c_str());
    return;
  }
  // The frame exists from version 2 on, so a header that claims version 1 is refused as well.
  if (*version < 2 || *version > kFormatVersion) {
    throw Refused(name_ + " is an export of format version " + std::to_string(*version) +
                  ", which this service-db does not read (it reads 1 to " +
                  std::to_string(kFormatVersion) + "); nothing written");
  }
  header_checksum_ = line_checksum(0, std::string_view(first).substr(0, first_end));
  records_begin_ = static_cast<std::int64_t>(first_end) + 1;
  lines_before_ = 1;
  // The trailer: the last line, short, ended by the input's last byte, a newline.
  const std::int64_t tail_begin = std::max(records_begin_, size_ - 4096);
  const std::string tail = read_at(tail_begin, size_ - tail_begin);
  // Starts the search before the final newline, to find the one that ends the line before. For the
  // tail "ab\ncd\n" (6 bytes) it starts at index 4 and finds 2; the last line then starts at 3 and
  // is 6 - 1 - 3 = 2 bytes long, "cd".
  const std::size_t last_start =
      tail.empty() ? std::string::npos : tail.rfind('\n', tail.size() - 2);
  // With no earlier newline, the tail is a whole line only if it begins right after the header, as
  // in an export of no records. Elsewhere it is the end of a line too long to be a trailer.
  if (!tail.empty() && tail.back() == '\n' &&
      (last_start != std::string::npos || tail_begin == records_begin_)) {
    const std::size_t start = last_start == std::string::npos ? 0 : last_start + 1;
    trailer_ = parse_trailer(std::string_view(tail).substr(start, tail.size() - 1 - start));
    records_end_ = tail_begin + static_cast<std::int64_t>(start);
  }
  if (!trailer_.has_value()) {
    throw Refused(name_ +
                  " is incomplete: its last line is not the export's trailer (the export was "
                  "cut short); nothing written");
  }
}

ImportInput::~ImportInput() {
  if (owned_) {
    std::fclose(file_);
  }
}

std::int64_t ImportInput::check(const db::Restorer& target, const std::string& target_name) const {
  const int fd = fileno(file_);
  // A range per core, none smaller than 4 MiB.
  const auto cores = static_cast<std::int64_t>(std::max(1U, std::thread::hardware_concurrency()));
  const std::int64_t length = records_end_ - records_begin_;
  // The shift divides by 4 MiB: 10 MiB on 8 cores gives 2 ranges of about 5 MiB, and anything
  // under 8 MiB gives one.
  const std::int64_t count =
      std::clamp<std::int64_t>(length >> 22, 1, std::min<std::int64_t>(cores, 16));
  std::vector<std::int64_t> starts{records_begin_};
  for (std::int64_t k = 1; k <= count; ++k) {
    // A line longer than a range can make two starts equal; the range between them is then empty
    // and has neither `first` nor `last`.
    starts.push_back(k == count
                         ? records_end_
                         : line_start(fd, records_begin_ + length * k / count, records_end_));
  }
  std::vector<RangeCheck> ranges(static_cast<std::size_t>(count));
  {
    // Each worker writes only its own element of `ranges`, so no lock is needed. The end of this
    // scope joins them all before the results are read.
    std::vector<std::jthread> workers;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      workers.emplace_back(
          [&, k] { check_range(fd, starts[k], starts[k + 1], target, ranges[k]); });
    }
  }
  // The ranges joined: line numbers of the whole input, and the order across each boundary.
  std::vector<Fault> shown;
  std::int64_t faults = 0;
  std::int64_t lines = 0;
  std::uint64_t checksum = header_checksum_;
  std::optional<Key> last;
  for (RangeCheck& range : ranges) {
    // Must come before the trailer's comparison: a range that stopped early has too few lines and
    // would be reported as an altered file.
    if (!range.failure.empty()) {
      throw Refused("cannot read " + name_ + ": " + range.failure);
    }
    checksum += range.checksum;
    for (Fault& fault : range.shown) {
      fault.line += lines_before_ + lines;
      shown.push_back(std::move(fault));
    }
    faults += range.faults;
    if (range.first.has_value()) {
      range.first->line += lines_before_ + lines;
      range.last->line += lines_before_ + lines;
      if (last.has_value()) {
        if (std::optional<std::string> wrong = order_fault(*last, *range.first)) {
          shown.push_back({range.first->line, std::move(*wrong)});
          ++faults;
        }
      }
      last = std::move(range.last);
    }
    lines += range.lines;
  }
  if (trailer_.has_value()) {
    const Trailer found{.records = lines, .checksum = checksum};
    // Compared before any fault is printed, so damage to a framed file is reported as such and not
    // as a list of odd lines. The header is part of the checksum but not of the record count.
    if (found != *trailer_) {
      throw Refused(name_ + " is incomplete or altered: its last line promises " +
                    describe(*trailer_) + ", its lines hold " + describe(found) +
                    "; nothing written");
    }
  }
  // A boundary's fault is appended after its range's own faults although it concerns the range's
  // first record. The stable sort puts it in place and keeps the order of faults on one line.
  std::ranges::stable_sort(shown, {}, &Fault::line);
  for (std::size_t k = 0; k < std::min(shown.size(), kShownFaults); ++k) {
    std::fprintf(stderr, "%s:%lld: %s\n", name_.c_str(), static_cast<long long>(shown[k].line),
                 shown[k].what.c_str());
  }
  if (faults > static_cast<std::int64_t>(kShownFaults)) {
    std::fprintf(stderr, "%s: %lld more faults\n", name_.c_str(),
                 static_cast<long long>(faults - static_cast<std::int64_t>(kShownFaults)));
  }
  if (faults > 0) {
    throw Refused("import into " + target_name + ": " + std::to_string(faults) +
                  (faults == 1 ? " fault" : " faults") + " in " + name_ + "; nothing written");
  }
  return lines;
}

void ImportInput::each_record(const std::function<void(const db::AnyRecord&)>& each) {
  // The main thread reads and calls `each`; the pool only parses. A block goes from read to
  // claimed to parsed, and is taken from the front of `blocks`, which keeps the input's order
  // whichever thread finishes first. `mutex` guards the deque, both flags and `ended`.
  if (fseeko(file_, records_begin_, SEEK_SET) != 0) {
    throw Refused("cannot read " + name_ + " again: " + error_text());
  }
  // Lines are parsed a block at a time, by a pool of threads; `each` takes the blocks in order.
  struct Block {
    std::string text;  // whole lines, each ended by a newline (the input's last perhaps not)
    std::vector<db::AnyRecord> records;
    bool claimed = false;
    bool parsed = false;
  };
  constexpr std::size_t kBytesPerBlock = std::size_t{1} << 16;
  // Leaves a core to the main thread and runs from 1 to 8 workers: 4 cores give 3 workers and a
  // window of 6 blocks.
  const std::size_t workers =
      std::clamp<std::size_t>(std::thread::hardware_concurrency(), 2, 9) - 1;
  const std::size_t window = 2 * workers;

  std::mutex mutex;
  std::condition_variable changed;
  std::deque<std::unique_ptr<Block>> blocks;  // read and not yet taken, in order
  bool ended = false;
  // Call with `mutex` held. The pointer stays valid after unlocking, because the deque holds the
  // blocks by unique_ptr and take_first() removes only parsed ones.
  const auto unclaimed = [&blocks]() -> Block* {
    for (const std::unique_ptr<Block>& block : blocks) {
      if (!block->claimed) {
        return block.get();
      }
    }
    return nullptr;
  };
  const auto parse = [&] {
    std::unique_lock lock(mutex);
    for (;;) {
      changed.wait(lock, [&] { return ended || unclaimed() != nullptr; });
      Block* block = unclaimed();
      // Reached only once `ended` is set and no block is left to claim, so blocks queued before
      // the end are still parsed.
      if (block == nullptr) {
        return;
      }
      block->claimed = true;
      lock.unlock();
      std::string_view rest = block->text;
      while (!rest.empty()) {
        const std::size_t newline = std::min(rest.find('\n'), rest.size());
        // Relies on check() having accepted the line: std::get throws on a LineFault, and an
        // exception leaving this thread would end the process.
        block->records.push_back(std::get<db::AnyRecord>(parse_line(rest.substr(0, newline))));
        rest.remove_prefix(std::min(newline + 1, rest.size()));
      }
      lock.lock();
      block->parsed = true;
      changed.notify_all();
    }
  };
  // Waits for the first block and hands its records to `each`, outside the lock.
  const auto take_first = [&](std::unique_lock<std::mutex>& lock) {
    changed.wait(lock, [&] { return blocks.front()->parsed; });
    const std::unique_ptr<Block> block = std::move(blocks.front());
    blocks.pop_front();
    // The block is already out of the deque, so the pool can go on parsing while `each` runs, and
    // nothing is locked if `each` throws.
    lock.unlock();
    for (const db::AnyRecord& record : block->records) {
      each(record);
    }
    lock.lock();
  };

  std::vector<std::jthread> pool;
  try {
    for (std::size_t k = 0; k < workers; ++k) {
      pool.emplace_back(parse);
    }
    // The main thread only reads: blocks of whole lines, cut at the last newline of each read.
    // Reading line by line here starved the server of rows (measured at 10^6 records: 1.7 s of
    // the 6.8 s of writing into PostgreSQL, during which nothing was sent).
    std::string carried;
    // Stops the reading before the trailer, which is not a record.
    auto left = static_cast<std::size_t>(records_end_ - records_begin_);
    for (bool more = true; more;) {
      auto block = std::make_unique<Block>();
      block->text = std::move(carried);
      carried.clear();
      const std::size_t kept = block->text.size();
      const std::size_t want = std::min(kBytesPerBlock, left);
      block->text.resize(kept + want);
      const std::size_t got = std::fread(block->text.data() + kept, 1, want, file_);
      block->text.resize(kept + got);
      left -= got;
      if (got < want && std::ferror(file_) != 0) {
        throw Refused("cannot read " + name_ + ": " + error_text());
      }
      if (got < want || left == 0) {
        more = false;
      } else {
        // Only the bytes just read can hold the last newline: `kept` has none.
        const std::size_t found = std::string_view(block->text).substr(kept).rfind('\n');
        const std::size_t last = found == std::string::npos ? found : kept + found;
        // No newline yet: the line is longer than what was read, so all of it is carried and the
        // next pass appends to it. A block therefore grows past 64 KiB for such a line.
        if (last == std::string::npos) {
          carried = std::move(block->text);
          continue;
        }
        carried = block->text.substr(last + 1);
        block->text.resize(last + 1);
      }
      if (block->text.empty()) {
        break;
      }
      std::unique_lock lock(mutex);
      // This bounds memory: when the window is full, the main thread stops reading and hands over
      // the oldest block first.
      while (blocks.size() >= window) {
        take_first(lock);
      }
      blocks.push_back(std::move(block));
      changed.notify_all();
    }
    std::unique_lock lock(mutex);
    ended = true;
    changed.notify_all();
    while (!blocks.empty()) {
      take_first(lock);
    }
  } catch (...) {
    {
      const std::lock_guard lock(mutex);
      ended = true;
      for (const std::unique_ptr<Block>& block : blocks) {
        // Marks the blocks left as claimed so that the workers find none and return, rather than
        // parsing records nobody will take. The lock's scope must close before the join below, or
        // a worker waiting for `mutex` would never end.
        block->claimed = true;
      }
      changed.notify_all();
    }
    pool.clear();  // joins: no thread touches `blocks` after this
    throw;
  }
}

}  // namespace service::tool
