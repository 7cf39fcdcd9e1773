/*
 * Turns failures into the exit status k_abnormal_end: run_guarded catches whatever a body throws
 * and reports it, while end_abnormally writes a diagnostic and exits.
 */
#include <ombrel/tool/abnormal_end.hpp>
#include <ombrel/tool/output.hpp>

#include <cstdlib>
#include <exception>

namespace ombrel::tool {
namespace {

// Written in pieces: memory may be what ran out.
void report_internal_error(std::string_view what) {
  for (const std::string_view piece :
       {std::string_view("internal error: "), what, std::string_view("\n")}) {
    write_stderr(piece);
  }
}

} // namespace

void end_abnormally(std::string_view diagnostic) {
  write_stderr(diagnostic);
  write_stderr("\n");
  // std::_Exit runs no atexit handlers and flushes no streams, so nothing else runs after the
  // diagnostic.
  std::_Exit(k_abnormal_end);
}

int run_guarded(const std::function<int()>& body) {
  try {
    return body();
  } catch (const std::exception& error) {
    report_internal_error(error.what());
  } catch (...) {
    report_internal_error("unknown exception");
  }
  return k_abnormal_end;
}

} // namespace ombrel::tool
