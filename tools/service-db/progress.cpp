// The progress bar: one line rewritten in place with a carriage return.
#include "progress.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>

namespace service::tool {

// Keeps one status line on standard error, with a bar, the average rate since construction and the
// time left; the terminal check made once here decides whether advance() counts and finish()
// draws.
Progress::Progress(std::int64_t total, bool quiet)
    : total_(total),
      shown_(!quiet && isatty(STDERR_FILENO) == 1),
      began_(std::chrono::steady_clock::now()),
      drawn_(began_) {}

void Progress::finish() {
  if (shown_) {
    draw(true);
    std::fputc('\n', stderr);
  }
}

void Progress::draw(bool final) {
  const auto now = std::chrono::steady_clock::now();
  // drawn_ starts at construction, so a run shorter than 100 ms shows only the final state.
  if (!final && now - drawn_ < std::chrono::milliseconds(100)) {
    return;
  }
  drawn_ = now;
  constexpr int kWidth = 30;
  // The cap keeps filled within kWidth; a negative difference would become a huge string length
  // below.
  const std::int64_t done = final ? total_ : std::min(done_, total_);
  const double fraction = total_ > 0 ? static_cast<double>(done) / static_cast<double>(total_) : 1;
  const double seconds = std::chrono::duration<double>(now - began_).count();
  const double rate = seconds > 0 ? static_cast<double>(done) / seconds : 0;
  // With 2048 of 10000 done in 2 s, the rate is 1024/s and the remaining 7952 give 7 s, shown as
  // 0:07.
  const auto left =
      rate > 0 ? static_cast<long long>(static_cast<double>(total_ - done) / rate) : 0;
  const int filled = static_cast<int>(fraction * kWidth);
  const std::string bar = std::string(static_cast<std::size_t>(filled), '#') +
                          std::string(static_cast<std::size_t>(kWidth - filled), '.');
  std::fprintf(stderr, "\r[%s] %lld/%lld records  %.0f/s  %lld:%02lld left ", bar.c_str(),
               static_cast<long long>(done), static_cast<long long>(total_), rate, left / 60,
               left % 60);
  std::fflush(stderr);
}

}  // namespace service::tool
