#pragma once
// Sockets of the interface kinds, opened close-on-exec so that a program the
// node starts does not inherit them. Private to the interface kinds.

#include <sys/socket.h>
#include <unistd.h>

#include <boost/system/error_code.hpp>

#include <cerrno>
#include <chrono>

namespace telvane_std::interfaces::detail {

// Opens a socket of `protocol` into the unopened Asio socket `socket`.
template <class Socket, class Protocol>
void open_cloexec(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::system::system_category());
    return;
  }
  socket.assign(protocol, fd, ec);
  if (ec) ::close(fd);
}

}  // namespace telvane_std::interfaces::detail

namespace telvane_std::interfaces::detail {

// Whether an accept failed for want of descriptors or memory: accepting
// again at once would only fail again, so the accept loops rest first.
inline bool out_of_descriptors(const boost::system::error_code& ec) {
  return ec == boost::system::errc::too_many_files_open || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == boost::system::errc::no_buffer_space || ec == boost::system::errc::not_enough_memory;
}
inline constexpr std::chrono::milliseconds kAcceptRest{250};

}  // namespace telvane_std::interfaces::detail
