#pragma once

// Writing events as the patcher prints them with --json-progress.

#include <ombrel/events/event.hpp>

#include <string>

namespace ombrel::events {

// One compact JSON object, no blank outside its strings, members in the byte
// order of their keys, then "\n". An Unknown event has its `type` alone.
[[nodiscard]] std::string json_line(const Event& event);

} // namespace ombrel::events
