#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <optional>

namespace ombrel::update {

using Clock = std::chrono::steady_clock;

// Bytes per second over the last few seconds. Time is passed in rather than
// read, so the average is exact in tests. Asked in a stall, the rate falls
// as the window slides past the last bytes.
class SpeedMeter {
public:
  static constexpr std::chrono::milliseconds k_window{5000};
  // Less than this much history says nothing useful about the rate.
  static constexpr std::chrono::milliseconds k_shortest{500};

  explicit SpeedMeter(Clock::time_point start);

  void add(Clock::time_point now, std::uint64_t bytes);

  [[nodiscard]] std::optional<double> bytes_per_second(Clock::time_point now) const;

private:
  struct Sample {
    Clock::time_point at;
    std::uint64_t bytes;
  };

  Clock::time_point m_start;
  std::deque<Sample> m_samples;
};

} // namespace ombrel::update
