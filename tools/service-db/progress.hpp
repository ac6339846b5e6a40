// The progress bar of a long import or copy, drawn on standard error when it is a terminal.
#pragma once

#include <chrono>
#include <cstdint>

namespace service::tool {

// Shows "records done of total, rate, time left", redrawn at most ten times a second. Draws
// nothing when standard error is not a terminal, or when `quiet`.
class Progress {
 public:
  Progress(std::int64_t total, bool quiet);
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // One more record done.
  void advance() {
    if (shown_ && (++done_ & 1023) == 0) {
      draw(false);
    }
  }
  // Draws the final state and ends its line.
  void finish();

 private:
  void draw(bool final);

  std::int64_t total_;
  std::int64_t done_ = 0;
  bool shown_;
  std::chrono::steady_clock::time_point began_;
  std::chrono::steady_clock::time_point drawn_;
};

}  // namespace service::tool
