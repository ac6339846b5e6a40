// The input of an import, read twice: once to check every line, in parallel, before anything is
// written; then line by line to write it. A regular file is read again from its start; anything
// else (standard input, a pipe) is first copied to a temporary file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "db/internal/restore.hpp"

namespace service::tool {

// A refusal or failure already put in words: printed after "service-db: ", exit status 1.
class Refused : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ImportInput {
 public:
  // Opens `path`; "-" or empty is standard input. Throws Refused when it cannot be read.
  explicit ImportInput(const std::string& path);
  ImportInput(const ImportInput&) = delete;
  ImportInput& operator=(const ImportInput&) = delete;
  ~ImportInput();

  // The input in messages: its path, or "-".
  const std::string& name() const { return name_; }

  // Checks every line: JSON, fields and types (record_json.hpp), texts `target` can keep, and the
  // export's order, which makes a duplicate id two equal neighbours. Prints the first 20 faults
  // on standard error as "NAME:LINE: what", and throws Refused when there is any; otherwise
  // returns the number of records. Memory does not grow with the input. `target_name` names the
  // target in messages.
  std::int64_t check(const db::Restorer& target, const std::string& target_name) const;

  // Calls `each` with the record of every line, in order. REQUIRES: check() passed. The lines
  // are parsed by a pool of threads, a window of blocks of lines ahead of `each`, so memory does
  // not grow with the input. What `each` throws is thrown, once the pool has stopped.
  void each_record(const std::function<void(const db::AnyRecord&)>& each);

 private:
  std::string name_;
  FILE* file_ = nullptr;  // the file read: the input itself, or its copy
  bool owned_ = false;
  std::int64_t size_ = 0;
};

}  // namespace service::tool
