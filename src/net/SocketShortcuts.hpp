#pragma once
// System calls a socket can do without.
//
// Waiting for a socket to become readable without asking the kernel twice.
//
// The loop's reactor registers every socket edge-triggered. Asio, not
// knowing whether the socket still holds data, either tries a read first
// (async_read_some: a read that ends in EAGAIN when the socket was just
// emptied) or re-arms the registration (async_wait: an epoll_ctl per wait).
// The reader knows better when its read ended in EAGAIN: the socket is
// empty, and any byte (or end) that comes after it raises a new edge.
// `noteDrained` tells the reactor so, right after such a read; the next
// wait on the socket then just queues for that edge. Should the loop see an
// edge of the socket before the wait begins, the reactor itself marks the
// socket as worth reading again, and the wait re-arms as Asio's own does.
// A read that returned less than it asked for proves nothing: the peer's
// end may have come with the data and show only on the next read, with no
// edge of its own.
//
// Both touch the socket's reactor state without its lock: only the thread
// that runs the socket's loop may call them (one thread per loop).
//
// A socket made non-blocking from the start needs no mode switch after it
// is made (`openNonBlocking`).
//
// This reaches into the reactor of the Asio release the project builds
// with; with another release (or another reactor) the calls fall back to
// what Asio does by itself.

#include <boost/asio/basic_socket.hpp>
#include <boost/version.hpp>
#include <cerrno>
#include <utility>

#if BOOST_VERSION == 108100 && defined(BOOST_ASIO_HAS_EPOLL) && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT) && \
    !defined(BOOST_ASIO_HAS_IOCP)
#define QV_READ_WAIT_DIRECT 1
#include <sys/socket.h>
#include <unistd.h>
#include <boost/asio/detail/epoll_reactor.hpp>
#include <boost/asio/detail/reactive_wait_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#endif

namespace qv::net {

#ifdef QV_READ_WAIT_DIRECT
namespace read_wait_detail {

using Reactor = boost::asio::detail::epoll_reactor;

// Private members of the reactor's per-socket state, named through an
// explicit instantiation (which may name them): whether a read is worth
// trying before the next edge, and the reactor the state belongs to.
template <class Tag, typename Tag::type Member>
struct MemberAccess {
  friend typename Tag::type member(Tag) { return Member; }
};
struct TrySpeculative {
  using type = bool (Reactor::descriptor_state::*)[Reactor::max_ops];
  friend type member(TrySpeculative);
};
struct OwningReactor {
  using type = Reactor* Reactor::descriptor_state::*;
  friend type member(OwningReactor);
};
template struct MemberAccess<TrySpeculative, &Reactor::descriptor_state::try_speculative_>;
template struct MemberAccess<OwningReactor, &Reactor::descriptor_state::reactor_>;

// Whether the socket's next read is worth trying at once (its state exists).
inline bool& tryRead(Reactor::descriptor_state* state) { return (state->*member(TrySpeculative{}))[Reactor::read_op]; }

// A socket's implementation (its descriptor and reactor state), which the
// socket keeps for its derived classes.
template <class Socket>
struct ImplAccess : Socket {
  static auto& of(Socket& s) {
    constexpr auto member = &ImplAccess::impl_;
    return (s.*member).get_implementation();
  }
};

}  // namespace read_wait_detail
#endif

// After a read of `s` that ended in EAGAIN.
template <class Socket>
void noteDrained(Socket& s) {
#ifdef QV_READ_WAIT_DIRECT
  auto& impl = read_wait_detail::ImplAccess<Socket>::of(s);
  if (impl.reactor_data_) read_wait_detail::tryRead(impl.reactor_data_) = false;
#else
  (void)s;
#endif
}

// async_wait(wait_read), without re-arming a socket that `noteDrained`
// describes and that has seen no edge since.
template <class Socket, class Handler>
void asyncWaitReadable(Socket& s, Handler&& handler) {
#ifdef QV_READ_WAIT_DIRECT
  namespace detail = boost::asio::detail;
  auto& impl = read_wait_detail::ImplAccess<Socket>::of(s);
  // Not known to be empty: Asio's own wait re-arms the socket, which
  // reports it at once if it is readable already.
  if ((impl.state_ & detail::socket_ops::non_blocking) == 0 || !impl.reactor_data_ ||
      read_wait_detail::tryRead(impl.reactor_data_)) {
    s.async_wait(Socket::wait_read, std::forward<Handler>(handler));
    return;
  }
  using H = std::decay_t<Handler>;
  using Op = detail::reactive_wait_op<H, typename Socket::executor_type>;
  H h(std::forward<Handler>(handler));
  typename Op::ptr p = {detail::addressof(h), Op::ptr::allocate(h), 0};
  p.p = new (p.v) Op(boost::system::error_code(), h, s.get_executor());
  read_wait_detail::Reactor* reactor = impl.reactor_data_->*member(read_wait_detail::OwningReactor{});
  reactor->start_op(read_wait_detail::Reactor::read_op, impl.socket_, impl.reactor_data_, p.p, false, true);
  p.v = p.p = 0;
#else
  s.async_wait(Socket::wait_read, std::forward<Handler>(handler));
#endif
}

// socket.open(protocol) and socket.non_blocking(true), in one system call
// (the socket is also closed on exec).
template <class Socket>
void openNonBlocking(Socket& s, const typename Socket::protocol_type& protocol, boost::system::error_code& ec) {
#ifdef QV_READ_WAIT_DIRECT
  namespace detail = boost::asio::detail;
  const int fd = ::socket(protocol.family(), protocol.type() | SOCK_NONBLOCK | SOCK_CLOEXEC, protocol.protocol());
  if (fd < 0) {
    ec.assign(errno, boost::asio::error::get_system_category());
    return;
  }
  s.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  // Made here, not handed over: no other descriptor shares it, so its close
  // needs no explicit removal from the reactor.
  auto& state = read_wait_detail::ImplAccess<Socket>::of(s).state_;
  state |= detail::socket_ops::user_set_non_blocking | detail::socket_ops::internal_non_blocking;
  state &= ~detail::socket_ops::possible_dup;
#else
  s.open(protocol, ec);
  if (!ec) s.non_blocking(true, ec);
#endif
}

}  // namespace qv::net
