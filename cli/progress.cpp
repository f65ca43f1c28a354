/*
 * Draws a progress line with rate and time left on standard error, only when that is a terminal.
 * Each update redraws it in place, at most every 100 ms except for the first draw and once the
 * total is reached. finish, which the destructor also calls, erases the line and clears drawn_, so
 * a repeated call does nothing.
 */
#include "progress.hpp"

#include <unistd.h>

#include <cstdio>
#include <string>

namespace vantrel::cli {

Progress::Progress(std::size_t total)
    : total_(total), shown_(::isatty(STDERR_FILENO) == 1), start_(std::chrono::steady_clock::now()) {}

Progress::~Progress() { finish(); }

void Progress::update(std::size_t done) {
  if (!shown_) return;
  const auto now = std::chrono::steady_clock::now();
  if (drawn_ && done < total_ && now - last_draw_ < std::chrono::milliseconds(100)) return;
  last_draw_ = now;
  drawn_ = true;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  const double rate = elapsed > 0 ? static_cast<double>(done) / elapsed : 0;
  constexpr int kWidth = 30;
  // Multiplying first keeps the fraction: 50 of 200 gives 30 * 50 / 200 = 7 marks. A total of 0
  // shows a full bar.
  const int filled = total_ ? static_cast<int>(kWidth * done / total_) : kWidth;
  std::string bar(static_cast<std::size_t>(filled), '#');
  bar.resize(kWidth, '-');
  std::string left = "--";
  if (rate > 0) {
    const auto seconds = static_cast<long>(static_cast<double>(total_ - done) / rate);
    left = seconds >= 60 ? std::to_string(seconds / 60) + "m" + std::to_string(seconds % 60) + "s"
                         : std::to_string(seconds) + "s";
  }
  std::fprintf(stderr, "\r\033[K[%s] %zu/%zu  %.0f vectors/s  %s left", bar.c_str(), done, total_, rate, left.c_str());
  std::fflush(stderr);
}

void Progress::finish() {
  if (drawn_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    drawn_ = false;
  }
}

}  // namespace vantrel::cli
