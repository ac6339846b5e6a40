// The input of an import, read twice: once to check every line and the export's frame
// (export_format.hpp), in parallel, before anything is written; then line by line to write it. A
// regular file is read again from its start; anything else (standard input, a pipe) is first
// copied to a temporary file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/utilities/restore.hpp"
#include "export_format.hpp"

namespace service::tool {

// A refusal or failure already put in words: printed after "service-db: ", exit status 1.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ImportInput {
 public:
  // Opens `path`; "-" or empty is standard input, and reads its frame. Throws Refused, naming the
  // input, when it cannot be read, when its header names a format version this build does not
  // read, and when it has a header but its last line is not a trailer ("is incomplete"). Input
  // without a header (format version 1) is taken with a warning on standard error.
  explicit ImportInput(const std::string& path);
  ImportInput(const ImportInput&) = delete;
  ImportInput& operator=(const ImportInput&) = delete;
  ~ImportInput();

  // The input in messages: its path, or "-".
  const std::string& name() const { return name_; }

  // Checks every line: JSON, fields and types (record_json.hpp), texts `target` can keep, and the
  // export's order, which makes a duplicate id two equal neighbours; and that the records and
  // their checksum are what the trailer says (else throws Refused: "is incomplete"). Prints the
  // first 20 faults on standard error as "NAME:LINE: what", and throws Refused when there is any;
  // otherwise
  // returns the number of records. Memory does not grow with the input. `target_name` names the
  // target in messages.
  std::int64_t check(const db::Restorer& target, const std::string& target_name) const;

  // Calls `each` with the record of every line, in order. REQUIRES: check() passed. The lines
  // are parsed by a pool of threads, a window of blocks of lines ahead of `each`, so memory does
  // not grow with the input. What `each` throws is thrown, once the pool has stopped.
  void each_record(const std::function<void(const db::AnyRecord&)>& each);

 private:
  void read_frame();

  std::string name_;
  FILE* file_ = nullptr;  // the file read: the input itself, or its copy
  bool owned_ = false;
  std::int64_t size_ = 0;
  // The record lines: all of the input in format version 1; between the header and the trailer
  // in later ones.
  std::int64_t records_begin_ = 0;
  std::int64_t records_end_ = 0;
  std::int64_t lines_before_ = 0;  // the header's line, if any
  std::uint64_t header_checksum_ = 0;
  std::optional<Trailer> trailer_;
};

}  // namespace service::tool
