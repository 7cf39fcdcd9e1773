/*
 * Classifies a failure's message chain into a FailureKind and the path it concerns, with a lower
 * index lying further outside. classify_failure() tries each entry of k_layouts in order, and for
 * each one every link from index 0. fits() matches a link against the layout's text and captures
 * its {path} and {number}. The layout's Reading then decides the kind: fixed, by HTTP status, or
 * by operating-system error number, in which case the path comes from the nearest outer context in
 * k_path_contexts.
 */
#include <ombrel/events/failure.hpp>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstdint>

namespace ombrel::events {
namespace {

// How a link that fits a layout is read.
enum class Reading {
  fixed,       // always the layout's kind
  http_status, // by the status `{number}` holds
  os_error,    // by the operating system's error `{number}` holds
};

// One of the patcher's fixed error texts. In `text`, "{}" stands for any
// text, "{path}" for the path the failure concerns and "{number}" for
// digits.
struct FailureLayout {
  std::string_view text;
  Reading reading;
  // Used only with Reading::fixed; http_status and os_error layouts take their kind from
  // status_kind() and os_error_kind().
  FailureKind kind;
};

// The first layout that fits some link of a chain decides its kind, so the
// more particular come first: a manifest too large to download is a
// manifest failure before it is a failed download.
constexpr std::array k_layouts{
    FailureLayout{"{} (os error {number})", Reading::os_error, FailureKind::other},
    FailureLayout{"another ombrel-patcher run is already patching {path}", Reading::fixed,
                  FailureKind::locked},
    FailureLayout{"refusing to prune {}", Reading::fixed, FailureKind::refused},
    FailureLayout{"{} returned HTTP {number}", Reading::http_status, FailureKind::http},
    FailureLayout{"{}: status code {number}", Reading::http_status, FailureKind::http},
    FailureLayout{"{}: status code {number} (redirected from {})", Reading::http_status,
                  FailureKind::http},
    FailureLayout{"reached max redirects ({})", Reading::fixed, FailureKind::http},
    FailureLayout{"{}: cannot follow redirect", Reading::fixed, FailureKind::http},
    FailureLayout{"{}: the server sent a header line longer than the {} KiB the client takes",
                  Reading::fixed, FailureKind::http},
    FailureLayout{"channel '{}' is unsigned, but a trusted public key was provided", Reading::fixed,
                  FailureKind::signature},
    FailureLayout{"manifest was signed by an untrusted public key", Reading::fixed,
                  FailureKind::signature},
    FailureLayout{"manifest signature verification failed", Reading::fixed, FailureKind::signature},
    FailureLayout{"signature error: {}", Reading::fixed, FailureKind::signature},
    FailureLayout{"signed manifest is for channel '{}', but channel '{}' was requested",
                  Reading::fixed, FailureKind::signature},
    FailureLayout{"unsupported manifest signature algorithm {}", Reading::fixed,
                  FailureKind::signature},
    FailureLayout{"decode base64 trusted public key", Reading::fixed, FailureKind::signature},
    FailureLayout{"decode base64 manifest signature", Reading::fixed, FailureKind::signature},
    FailureLayout{"trusted public key must be {} bytes, got {}", Reading::fixed,
                  FailureKind::signature},
    FailureLayout{"manifest signature must be {} bytes, got {}", Reading::fixed,
                  FailureKind::signature},
    FailureLayout{"parse manifest json", Reading::fixed, FailureKind::manifest},
    FailureLayout{"parse manifest envelope", Reading::fixed, FailureKind::manifest},
    FailureLayout{"parse legacy manifest", Reading::fixed, FailureKind::manifest},
    FailureLayout{"manifest body is larger than 256 MiB", Reading::fixed, FailureKind::manifest},
    FailureLayout{"manifest app_id is empty", Reading::fixed, FailureKind::manifest},
    FailureLayout{"manifest channel is empty", Reading::fixed, FailureKind::manifest},
    FailureLayout{"unsupported manifest schema {}; expected 1", Reading::fixed,
                  FailureKind::manifest},
    FailureLayout{"file {} has invalid sha256 {}", Reading::fixed, FailureKind::manifest},
    FailureLayout{"absolute paths are not allowed: {}", Reading::fixed, FailureKind::manifest},
    FailureLayout{"unsafe path component in {}", Reading::fixed, FailureKind::manifest},
    FailureLayout{"empty relative path", Reading::fixed, FailureKind::manifest},
    FailureLayout{"downloaded blob {} but hash was {}", Reading::fixed, FailureKind::corrupt},
    FailureLayout{"downloaded {} bytes for {path}, expected {}", Reading::fixed,
                  FailureKind::corrupt},
    // Whatever else ends a request: the client's words for a refused, reset
    // or cut connection or a timeout are its library's, not the patcher's.
    FailureLayout{"download {}", Reading::fixed, FailureKind::network},
};

// The contexts that name the object an operating-system call failed on.
constexpr std::array k_path_contexts{
    std::string_view{"replace {path} with {}"},
    std::string_view{"create {path}"},
    std::string_view{"open {path}"},
    std::string_view{"read {path}"},
    std::string_view{"write {path}"},
    std::string_view{"sync {path}"},
    std::string_view{"stat {path}"},
    std::string_view{"remove {path}"},
    std::string_view{"lock {path}"},
    std::string_view{"rename {path}"},
    std::string_view{"replace {path}"},
};

// What fits() found: path only when a {path} took a non-empty piece, and number when a {number}
// parsed.
struct Captures {
  std::optional<std::string_view> path;
  std::optional<std::uint64_t> number;
};

constexpr std::string_view k_any = "{}";
constexpr std::string_view k_path = "{path}";
constexpr std::string_view k_number = "{number}";

// Whether `text` fits `layout` whole; a placeholder takes as little as lets
// the rest fit, and "{number}" one digit or more.
bool fits(std::string_view layout, std::string_view text, Captures& captures) {
  // Recursive: the literal text up to the first placeholder must match, then the shortest piece is
  // tried first. For "{} returned HTTP {number}" against "GET /m returned HTTP 503", "{}" grows
  // until " returned HTTP 503" remains; {number} tries "5" and "50", which leave text that the
  // empty rest cannot fit, and then takes "503".
  const std::size_t open = layout.find('{');
  if (open == std::string_view::npos) {
    // With no placeholder left, the layout must equal the text exactly, so an empty layout fits
    // only empty text.
    return layout == text;
  }
  if (text.substr(0, open) != layout.substr(0, open)) {
    return false;
  }
  text.remove_prefix(open);
  layout.remove_prefix(open);
  const std::string_view placeholder = layout.substr(0, layout.find('}') + 1);
  const std::string_view rest = layout.substr(placeholder.size());
  for (std::size_t taken = 0; taken <= text.size(); ++taken) {
    const std::string_view piece = text.substr(0, taken);
    if (placeholder == k_number) {
      // A non-digit ends the search, since every longer piece would contain it too.
      if (taken > 0 && !std::isdigit(static_cast<unsigned char>(piece.back()))) {
        return false;
      }
      if (taken == 0) {
        continue;
      }
    }
    // The work is done on a copy so that a failed try leaves no capture behind.
    Captures inner = captures;
    if (!fits(rest, text.substr(taken), inner)) {
      continue;
    }
    captures = inner;
    // An empty {path} piece still fits but records no path.
    if (placeholder == k_path && !piece.empty()) {
      captures.path = piece;
    } else if (placeholder == k_number) {
      std::uint64_t number = 0;
      // More digits than a std::uint64_t holds fail the whole fit rather than trying a longer
      // piece.
      const auto [end, error] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
      if (error != std::errc() || end != piece.data() + piece.size()) {
        return false;
      }
      captures.number = number;
    } else if (placeholder != k_any && placeholder != k_path) {
      return false;
    }
    return true;
  }
  return false;
}

FailureKind status_kind(std::uint64_t status) {
  constexpr std::uint64_t k_not_found = 404;
  constexpr std::uint64_t k_gone = 410;
  constexpr std::uint64_t k_request_timeout = 408;
  constexpr std::uint64_t k_too_many_requests = 429;
  constexpr std::uint64_t k_first_server_error = 500;
  constexpr std::uint64_t k_past_server_errors = 600;
  // For example, 404 and 410 give not_found, 429 and 503 give network, and 403 gives http.
  if (status == k_not_found || status == k_gone) {
    return FailureKind::not_found;
  }
  if (status == k_request_timeout || status == k_too_many_requests ||
      (status >= k_first_server_error && status < k_past_server_errors)) {
    return FailureKind::network;
  }
  return FailureKind::http;
}

// Read by number, never by the system's words, which differ between
// systems and languages.
std::optional<FailureKind> os_error_kind(std::uint64_t number) {
  // Numbers not listed return nullopt, which lets read_by_layout go on to later links and layouts.
  switch (number) {
  case ENOSPC:
#ifdef EDQUOT
  case EDQUOT:
#endif
    return FailureKind::disk_full;
  case EACCES:
  case EPERM:
  case EROFS:
    return FailureKind::permission;
  default:
    return std::nullopt;
  }
}

// The object named by the nearest context outside link `inner`.
std::optional<std::string> path_outside(const std::vector<std::string>& chain, std::size_t inner) {
  // link-- > 0 visits inner-1 down to 0, so the nearest outer link is tried first and inner 0 has
  // nothing outside it. For example, with link 0 "open /srv/a.pak", an OS error at link 1 gets
  // "/srv/a.pak" from "open {path}".
  for (std::size_t link = inner; link-- > 0;) {
    // Contexts are tried in array order, so "replace a with b" fits "replace {path} with {}" and
    // gives "a" before "replace {path}" could take "a with b" as the path.
    for (const std::string_view layout : k_path_contexts) {
      Captures captures;
      if (fits(layout, chain[link], captures) && captures.path) {
        return std::string(*captures.path);
      }
    }
  }
  return std::nullopt;
}

std::optional<Failure> read_by_layout(const FailureLayout& layout,
                                      const std::vector<std::string>& chain) {
  // The first link that fits decides, except an OS error whose number is unlisted, which falls
  // through to the next link.
  for (std::size_t link = 0; link < chain.size(); ++link) {
    Captures captures;
    if (!fits(layout.text, chain[link], captures)) {
      continue;
    }
    std::optional<std::string> path;
    if (captures.path) {
      path = std::string(*captures.path);
    }
    switch (layout.reading) {
    case Reading::fixed:
      return Failure{layout.kind, path};
    case Reading::http_status:
      // captures.number is set here, because every http_status layout contains {number}.
      return Failure{status_kind(*captures.number), path};
    case Reading::os_error:
      if (const auto kind = os_error_kind(*captures.number)) {
        // The os-error layout has no {path}, so the path is looked for in the links outside this
        // one.
        return Failure{*kind, path_outside(chain, link)};
      }
      break;
    }
  }
  return std::nullopt;
}

constexpr std::array k_kind_names{
    std::string_view{"network"}, std::string_view{"stalled"},   std::string_view{"not_found"},
    std::string_view{"http"},    std::string_view{"signature"}, std::string_view{"manifest"},
    std::string_view{"corrupt"}, std::string_view{"disk_full"}, std::string_view{"permission"},
    std::string_view{"locked"},  std::string_view{"refused"},   std::string_view{"interrupted"},
    std::string_view{"usage"},   std::string_view{"other"},
};
// Names are indexed by the enum's value; the assert checks only that there are FailureKind::other
// + 1 of them, not their order.
static_assert(k_kind_names.size() == static_cast<std::size_t>(FailureKind::other) + 1);

} // namespace

std::string_view kind_name(FailureKind kind) {
  // at() throws std::out_of_range for a value past the table.
  return k_kind_names.at(static_cast<std::size_t>(kind));
}

bool is_transient(FailureKind kind) {
  // status_kind() maps 408, 429 and 5xx to network, so those statuses count as transient too.
  return kind == FailureKind::network || kind == FailureKind::stalled;
}

Failure classify_failure(const std::vector<std::string>& chain) {
  for (const FailureLayout& layout : k_layouts) {
    if (auto failure = read_by_layout(layout, chain)) {
      return std::move(*failure);
    }
  }
  // An operating-system error of another number still names its object.
  for (std::size_t link = 0; link < chain.size(); ++link) {
    Captures captures;
    if (fits(k_layouts.front().text, chain[link], captures)) {
      return Failure{FailureKind::other, path_outside(chain, link)};
    }
  }
  // No layout fit any link, including when the chain is empty.
  return Failure{};
}

} // namespace ombrel::events
