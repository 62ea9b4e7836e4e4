/*
 * Every accepted socket is listed in open_fds_ before its thread starts, and Serve removes and
 * closes it under one hold of mu_, so the destructor cannot shut down a descriptor number that has
 * already been reused. The destructor joins the acceptor first, after which no connection or
 * thread can be added. It then shuts the listed sockets down and joins their threads.
 */
#include "testing/loopback_listener.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>

#include "testing/loopback_socket.h"

namespace qrw::testing {

LoopbackListener::LoopbackListener(ServeFunc serve) : serve_(std::move(serve)) {
  listen_fd_ = BindLoopback(&port_);
  if (listen_fd_ < 0 || ::listen(listen_fd_, 16) != 0) {
    std::abort();  // a test machine without loopback networking
  }
  acceptor_ = std::thread([this] { AcceptLoop(); });
}

LoopbackListener::~LoopbackListener() {
  stopping_ = true;
  ::shutdown(listen_fd_, SHUT_RDWR);
  acceptor_.join();
  ::close(listen_fd_);
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (int fd : open_fds_) {
      ::shutdown(fd, SHUT_RDWR);
    }
    // Joined outside the lock, because Serve needs mu_ to finish.
    threads.swap(threads_);
  }
  for (std::thread& t : threads) {
    t.join();
  }
}

void LoopbackListener::AcceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) {
        return;
      }
      continue;
    }
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    open_fds_.push_back(fd);
    threads_.emplace_back([this, fd] { Serve(fd); });
  }
}

void LoopbackListener::Serve(int fd) {
  serve_(fd);
  std::lock_guard<std::mutex> lock(mu_);
  std::erase(open_fds_, fd);
  ::close(fd);
}

}  // namespace qrw::testing
