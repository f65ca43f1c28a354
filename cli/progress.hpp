// A one-line progress bar on stderr (count, rate, time left), drawn only
// when stderr is a terminal and at most ten times a second. One thread.
#pragma once

#include <chrono>
#include <cstddef>

namespace vantrel::cli {

class Progress {
 public:
  explicit Progress(std::size_t total);
  ~Progress();
  Progress(const Progress&) = delete;
  Progress& operator=(const Progress&) = delete;

  // Whether it draws at all (stderr is a terminal).
  bool shown() const noexcept { return shown_; }
  void update(std::size_t done);
  // Clears the line.
  void finish();

 private:
  std::size_t total_;
  bool shown_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
};

}  // namespace vantrel::cli
