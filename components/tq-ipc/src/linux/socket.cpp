#include "tq_ipc/socket.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

namespace tq_ipc {

std::optional<PeerCredentials> peer_credentials(int socket_fd) {
  ucred peer{};
  socklen_t size = sizeof(peer);
  if (::getsockopt(socket_fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 || size != sizeof(peer))
    return std::nullopt;
  return PeerCredentials{peer.pid, peer.uid};
}

unsigned current_user_id() {
  // Neither program changes its user, and every connection asks.
  static const unsigned uid = ::geteuid();
  return uid;
}

std::error_code open_client_socket(asio::local::stream_protocol::socket& socket) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return {errno, std::system_category()};
  std::error_code ec;
  socket.assign(asio::local::stream_protocol(), fd, ec);
  if (ec) ::close(fd);
  return ec;
}

}  // namespace tq_ipc
