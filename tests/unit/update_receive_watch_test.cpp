#include <ombrel/update/receive_watch.hpp>

#include <ombrel/core/unique_fd.hpp>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

namespace ombrel::update {
namespace {

// A TCP connection on 127.0.0.1, both ends in this process.
struct Connection {
  UniqueFd client;
  UniqueFd server;
};

Connection connect_on_loopback() {
  const UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  const auto* as_socket = reinterpret_cast<sockaddr*>(&address);
  EXPECT_EQ(::bind(listener.get(), as_socket, size), 0);
  EXPECT_EQ(::listen(listener.get(), 1), 0);
  EXPECT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &size), 0);
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::connect(client.get(), as_socket, size), 0);
  UniqueFd server(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(server);
  return {std::move(client), std::move(server)};
}

// Sends `size` bytes from one end and reads them all at the other, so the
// kernel has counted them before the test looks.
void pass_bytes(const UniqueFd& from, const UniqueFd& to, std::size_t size) {
  const std::string bytes(size, 'x');
  ASSERT_EQ(::send(from.get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(size));
  std::string got(size, '\0');
  std::size_t have = 0;
  while (have < size) {
    const ssize_t read = ::recv(to.get(), got.data() + have, size - have, 0);
    ASSERT_GT(read, 0);
    have += static_cast<std::size_t>(read);
  }
}

TEST(ReceiveWatch, SeesBytesReachTheProcesssSocketsAndOnlyThen) {
  ReceiveWatch watch(::getpid());
  const Connection connection = connect_on_loopback();
  EXPECT_EQ(watch.look(), Receipt::none);
  pass_bytes(connection.server, connection.client, 1000);
  EXPECT_EQ(watch.look(), Receipt::arrived);
  EXPECT_EQ(watch.look(), Receipt::none);
  // Bytes the other way count too: every socket of the process is watched.
  pass_bytes(connection.client, connection.server, 1);
  EXPECT_EQ(watch.look(), Receipt::arrived);
  EXPECT_EQ(watch.look(), Receipt::none);
}

TEST(ReceiveWatch, AProcessThatCannotBeSeenIsUnseen) {
  // Process ids never reach this one.
  ReceiveWatch watch(0x7fffffff);
  EXPECT_EQ(watch.look(), Receipt::unseen);
}

} // namespace
} // namespace ombrel::update
