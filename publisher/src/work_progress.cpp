#include <ombrel/publisher/work_progress.hpp>

namespace ombrel::publish {
namespace {

struct Words {
  std::string_view label;
  std::string_view verb;
  std::string_view noun;
};

Words words(Work work) {
  switch (work) {
  case Work::hashing_files:
    return {"hashing", "hashed", "files"};
  case Work::checking_blobs:
    return {"checking", "checked", "blobs"};
  case Work::removing_files:
    return {"removing", "removed", "files"};
  case Work::uploading_files:
    return {"uploading", "uploaded", "files"};
  }
  return {};
}

} // namespace

std::string_view work_label(Work work) { return words(work).label; }

std::string_view work_noun(Work work) { return words(work).noun; }

std::string progress_text(const WorkProgress& progress) {
  const Words shown = words(progress.work);
  std::string text = std::string(shown.verb) + " " + std::to_string(progress.items_done) + "/" +
                     std::to_string(progress.items_total) + " " + std::string(shown.noun);
  if (progress.bytes_total != 0) {
    text += ", " + std::to_string(progress.bytes_done) + "/" +
            std::to_string(progress.bytes_total) + " bytes";
  }
  return text;
}

bool PlainProgressPace::due(const WorkProgress& progress) {
  if (progress.work != m_work || progress.items_total != m_items_total ||
      progress.items_done < m_items_shown) {
    // Another piece of work begins.
    m_work = progress.work;
    m_items_total = progress.items_total;
    m_items_shown = 0;
    m_bytes_shown = 0;
  }
  const bool large =
      progress.items_total >= k_items_per_line || progress.bytes_total >= k_bytes_per_line;
  const bool finished = progress.items_done == progress.items_total;
  const bool due = progress.items_done - m_items_shown >= k_items_per_line ||
                   progress.bytes_done - m_bytes_shown >= k_bytes_per_line ||
                   (finished && large && progress.items_done != m_items_shown);
  if (due) {
    m_items_shown = progress.items_done;
    m_bytes_shown = progress.bytes_done;
  }
  return due;
}

} // namespace ombrel::publish
