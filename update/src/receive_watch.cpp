/*
 * Tells whether a process has received new TCP bytes since the last look. On Linux it collects the
 * inodes of the process's sockets from /proc/<pid>/fd. It then asks sock_diag over netlink for
 * every IPv4 and IPv6 TCP socket with its tcp_info, and keeps tcpi_bytes_received for the sockets
 * whose inode matches. look() compares these counts, inode by inode, with those from the previous
 * look.
 */
#include <ombrel/update/receive_watch.hpp>

#include <ombrel/core/dir_stream.hpp>
#include <ombrel/core/unique_fd.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstring>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#ifdef __linux__
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace ombrel::update {
namespace {

#ifdef __linux__

using Received = std::map<std::uint64_t, std::uint64_t>;

// The inodes of the sockets the process holds open, from the links in its
// descriptor folder ("socket:[12345]").
std::optional<std::set<std::uint64_t>> socket_inodes(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd";
  Result<DirStream> entries = DirStream::open(folder);
  // A folder that cannot be opened gives no answer rather than an empty set, so look() reports
  // unseen instead of none.
  if (!entries) {
    return std::nullopt;
  }
  constexpr std::string_view k_socket = "socket:[";
  std::set<std::uint64_t> inodes;
  for (;;) {
    Result<std::optional<DirEntry>> entry = entries->next();
    if (!entry) {
      return std::nullopt;
    }
    if (!*entry) {
      return inodes;
    }
    std::array<char, 64> target{};
    const std::string link = folder + "/" + (*entry)->name;
    // readlink writes no terminating NUL, so only the returned length bounds the link's text.
    const ssize_t length = ::readlink(link.c_str(), target.data(), target.size());
    if (length <= 0) {
      // Closed since the listing: nothing to count.
      continue;
    }
    const std::string_view text(target.data(), static_cast<std::size_t>(length));
    if (!text.starts_with(k_socket) || !text.ends_with("]")) {
      continue;
    }
    const std::string_view digits = text.substr(k_socket.size(), text.size() - k_socket.size() - 1);
    std::uint64_t inode = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
    if (error == std::errc() && end == digits.data() + digits.size()) {
      inodes.insert(inode);
    }
  }
}

// Netlink lays out headers, messages and attributes on four-byte bounds.
constexpr std::size_t aligned(std::size_t size) { return (size + 3) & ~std::size_t{3}; }

// A record copied out of the kernel's answer at `offset`, which the caller
// has checked holds it.
template <class T>
T read_at(std::span<const char> bytes, std::size_t offset) {
  // memcpy rather than a pointer cast, because the kernel's bytes sit in a char buffer with no
  // alignment promised for T.
  T value;
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// The received-bytes count among one socket's attributes, or nothing where
// the kernel's TCP information is too old to hold it.
std::optional<std::uint64_t> bytes_received(std::span<const char> attributes) {
  // The byte offset of the received count in tcp_info; a shorter INFO payload from the kernel does
  // not hold it.
  constexpr std::size_t k_field = offsetof(tcp_info, tcpi_bytes_received);
  std::size_t at = 0;
  while (at + sizeof(rtattr) <= attributes.size()) {
    const auto attribute = read_at<rtattr>(attributes, at);
    // A length shorter than the header or running past the end marks the attributes malformed, and
    // reading stops there.
    if (attribute.rta_len < sizeof(rtattr) || at + attribute.rta_len > attributes.size()) {
      return std::nullopt;
    }
    const std::size_t payload = attribute.rta_len - aligned(sizeof(rtattr));
    if (attribute.rta_type == INET_DIAG_INFO && payload >= k_field + sizeof(std::uint64_t)) {
      return read_at<std::uint64_t>(attributes, at + aligned(sizeof(rtattr)) + k_field);
    }
    // Attributes are padded to four bytes: an rta_len of 6 advances by 8.
    at += aligned(attribute.rta_len);
  }
  return std::nullopt;
}

// more means the buffer ended without NLMSG_DONE and another recv follows; done means the dump is
// complete; unreadable means an error reply or a malformed message.
enum class Answer { more, done, unreadable };

// Takes the sockets of one piece of the kernel's answer into `into`.
Answer take_answer(std::span<const char> answer, const std::set<std::uint64_t>& inodes,
                   Received& into) {
  constexpr std::size_t k_message = aligned(sizeof(nlmsghdr));
  std::size_t at = 0;
  while (at + sizeof(nlmsghdr) <= answer.size()) {
    const auto header = read_at<nlmsghdr>(answer, at);
    // A truncated message or an NLMSG_ERROR reply gives up on the whole query.
    if (header.nlmsg_len < sizeof(nlmsghdr) || at + header.nlmsg_len > answer.size() ||
        header.nlmsg_type == NLMSG_ERROR) {
      return Answer::unreadable;
    }
    if (header.nlmsg_type == NLMSG_DONE) {
      return Answer::done;
    }
    if (header.nlmsg_len < k_message + sizeof(inet_diag_msg)) {
      return Answer::unreadable;
    }
    const auto message = read_at<inet_diag_msg>(answer, at + k_message);
    if (inodes.contains(message.idiag_inode)) {
      // The attributes follow the aligned inet_diag_msg. min keeps that offset inside the message,
      // so the subspan's length cannot wrap.
      const std::size_t attributes =
          std::min<std::size_t>(k_message + aligned(sizeof(inet_diag_msg)), header.nlmsg_len);
      const std::optional<std::uint64_t> received =
          bytes_received(answer.subspan(at + attributes, header.nlmsg_len - attributes));
      // One of the process's sockets without a readable count makes the whole answer unknown,
      // rather than undercounted.
      if (!received) {
        return Answer::unreadable;
      }
      into[message.idiag_inode] = *received;
    }
    at += aligned(header.nlmsg_len);
  }
  return Answer::more;
}

struct DiagRequest {
  nlmsghdr header;
  inet_diag_req_v2 body;
};

// Adds the received bytes of every TCP socket of `family` whose inode is
// one of `inodes`; false where the kernel does not tell.
bool add_tcp_received(const UniqueFd& diag, std::uint8_t family,
                      const std::set<std::uint64_t>& inodes, Received& into) {
  DiagRequest request{};
  request.header.nlmsg_len = sizeof request;
  request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  // NLM_F_DUMP asks for every matching socket; the answer comes as several messages ending in
  // NLMSG_DONE.
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.body.sdiag_family = family;
  request.body.sdiag_protocol = IPPROTO_TCP;
  request.body.idiag_states = ~0U;
  // Extension bits are 1 << (attribute - 1); this one asks for the INET_DIAG_INFO attribute, which
  // carries tcp_info.
  request.body.idiag_ext = 1U << (INET_DIAG_INFO - 1);
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(diag.get(), &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel),
               sizeof kernel) != static_cast<ssize_t>(sizeof request)) {
    return false;
  }
  // The dump may need several recv calls; each buffer is parsed on its own until one holds
  // NLMSG_DONE.
  std::array<char, 32768> buffer{};
  for (;;) {
    const ssize_t got = ::recv(diag.get(), buffer.data(), buffer.size(), 0);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return false;
    }
    switch (take_answer(std::span<const char>(buffer.data(), static_cast<std::size_t>(got)), inodes,
                        into)) {
    case Answer::more:
      continue;
    case Answer::done:
      return true;
    case Answer::unreadable:
      return false;
    }
  }
}

std::optional<Received> tcp_received(pid_t pid) {
  const std::optional<std::set<std::uint64_t>> inodes = socket_inodes(pid);
  if (!inodes) {
    return std::nullopt;
  }
  Received received;
  // A process with no sockets needs no kernel query; the empty map makes look() report none.
  if (inodes->empty()) {
    return received;
  }
  const UniqueFd diag(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!diag) {
    return std::nullopt;
  }
  // The two families are dumped one after the other. A failure in either drops the whole result,
  // so a partial map never looks like no traffic.
  for (const std::uint8_t family : {AF_INET, AF_INET6}) {
    if (!add_tcp_received(diag, family, *inodes, received)) {
      return std::nullopt;
    }
  }
  return received;
}

#else

// Without Linux's /proc and sock_diag the count is never known.
std::optional<std::map<std::uint64_t, std::uint64_t>> tcp_received(pid_t) { return std::nullopt; }

#endif

} // namespace

// Compares each socket's count with the previous look. A socket not seen before counts from zero,
// so any bytes on a new connection mean arrived.
Receipt ReceiveWatch::look() {
  auto now = tcp_received(m_pid);
  // A failed look keeps the previous counts, so the next successful look still compares against
  // them.
  if (!now) {
    return Receipt::unseen;
  }
  bool arrived = false;
  for (const auto& [inode, received] : *now) {
    const auto before = m_received.find(inode);
    arrived = arrived || received > (before == m_received.end() ? 0 : before->second);
  }
  // Replacing the whole map drops sockets that have closed since the last look.
  m_received = std::move(*now);
  return arrived ? Receipt::arrived : Receipt::none;
}

} // namespace ombrel::update
