#pragma once

// The tool's side of progress: what a person or a log sees of long work, on
// standard error, so that standard output carries only the result a script
// reads (the summary, the report, the JSON document).

#include <ombrel/publisher/work_progress.hpp>

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

namespace ombrel::publish {

enum class Colour { off, on };

// "hashing  42% [########..........]  1.1 GiB/2.6 GiB  4000/8837 files
// 85.3 MiB/s  ETA 0:17", fitted into `width` columns: when it is too wide the
// bar goes first, then the byte counts, the item counts and the rate; the
// label, percent and ETA stay. `per_second` is bytes a second, or items for
// work without bytes; none while too little time has passed to tell.
[[nodiscard]] std::string fit_progress_line(const WorkProgress& progress,
                                            std::optional<double> per_second, std::size_t width,
                                            Colour colour);

class ProgressView {
public:
  virtual ~ProgressView() = default;
  virtual void show(const WorkProgress& progress) = 0;
  // The work is over: a status line is cleared away before the result is printed.
  virtual void finish() = 0;
  // An observer that shows what it is told here.
  [[nodiscard]] ProgressObserver observer() {
    return [this](const WorkProgress& progress) { show(progress); };
  }
};

// On a terminal, one status line redrawn in place at most ten times a second
// (in colour unless NO_COLOR or TERM=dumb says otherwise); elsewhere the
// plain lines PlainProgressPace asks for.
[[nodiscard]] std::unique_ptr<ProgressView> make_standard_error_view();

} // namespace ombrel::publish
