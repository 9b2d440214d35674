#include "tq_ipc/socket.hpp"

#include <cerrno>
#include <cstring>

#include <asio/error.hpp>
#include <sys/socket.h>
#include <sys/un.h>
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

std::error_code connect_client_socket(asio::local::stream_protocol::socket& socket,
                                      const std::filesystem::path& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // In Asio's category, so that callers can compare with asio::error's values.
  if (path.native().size() >= sizeof(address.sun_path))
    return {ENAMETOOLONG, asio::error::get_system_category()};
  std::memcpy(address.sun_path, path.c_str(), path.native().size());
  // A local connection is made or refused at once: the call never sleeps, so no signal can
  // interrupt it.
  if (::connect(socket.native_handle(), reinterpret_cast<const sockaddr*>(&address),
                sizeof(address)) == 0)
    return {};
  return {errno, asio::error::get_system_category()};
}

}  // namespace tq_ipc
