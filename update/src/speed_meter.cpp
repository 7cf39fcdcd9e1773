/*
 * Measures download speed over a sliding window. add() records timestamped byte counts and drops
 * those older than k_window. bytes_per_second divides the bytes inside the window by the time
 * since start, capped at k_window, and gives nothing before k_shortest has passed.
 */
#include <ombrel/update/speed_meter.hpp>

#include <algorithm>

namespace ombrel::update {

SpeedMeter::SpeedMeter(Clock::time_point start) : m_start(start) {}

void SpeedMeter::add(Clock::time_point now, std::uint64_t bytes) {
  m_samples.push_back({now, bytes});
  while (!m_samples.empty() && m_samples.front().at <= now - k_window) {
    m_samples.pop_front();
  }
}

std::optional<double> SpeedMeter::bytes_per_second(Clock::time_point now) const {
  const auto span = std::min<Clock::duration>(now - m_start, k_window);
  if (span < k_shortest) {
    return std::nullopt;
  }
  std::uint64_t bytes = 0;
  for (const Sample& sample : m_samples) {
    if (sample.at > now - k_window) {
      bytes += sample.bytes;
    }
  }
  return static_cast<double>(bytes) / std::chrono::duration<double>(span).count();
}

} // namespace ombrel::update
