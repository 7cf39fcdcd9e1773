// A launcher built as C++17 against the event protocol's library alone: every
// public header compiles, and an event and a message go there and back.

#include "events_headers.hpp"

#include <cstdio>
#include <string>
#include <variant>

static_assert(__cplusplus == 201703L, "this check only proves something when built as C++17");

namespace {

bool reads_back(const ombrel::events::Event& written) {
  const std::string line = ombrel::events::json_line(written);
  ombrel::events::EventReader reader;
  if (reader.feed(line)) {
    return false;
  }
  const auto parsed = reader.next();
  return parsed && std::holds_alternative<ombrel::events::Event>(*parsed) &&
         std::get<ombrel::events::Event>(*parsed) == written;
}

} // namespace

int main() {
  namespace events = ombrel::events;
  const events::Event file_start = events::FileStart{"data/big.pak", "ab12", 300000};
  const events::Message message(events::TransferDone{300000, 1000});
  const auto* done = message.fact_if<events::TransferDone>();
  if (!reads_back(file_start) || !reads_back(message) || done == nullptr ||
      done->received_this_run != 1000) {
    std::fputs("an event did not read back as written\n", stderr);
    return 1;
  }
  return 0;
}
