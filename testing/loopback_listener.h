// The listening side of the tests' own small servers: a socket on 127.0.0.1
// at a port the system picks, one thread accepting, and one thread per
// connection running the server's function. The listener closes each
// connection once its function returns. Destroying it stops accepting,
// shuts every open connection down (so that blocked reads return) and waits
// for all the threads.
//
// Declare it as the last member of the server that owns it, so that it is
// destroyed (and its threads joined) before anything they use.
#ifndef QRW_TESTING_LOOPBACK_LISTENER_H_
#define QRW_TESTING_LOOPBACK_LISTENER_H_

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace qrw::testing {

class LoopbackListener {
 public:
  using ServeFunc = std::function<void(int fd)>;

  explicit LoopbackListener(ServeFunc serve);
  ~LoopbackListener();
  LoopbackListener(const LoopbackListener&) = delete;
  LoopbackListener& operator=(const LoopbackListener&) = delete;

  int port() const { return port_; }
  // Connections accepted so far.
  int connections() const { return connections_.load(); }

 private:
  void AcceptLoop();
  void Serve(int fd);

  ServeFunc serve_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> connections_{0};
  std::mutex mu_;  // guards open_fds_ and threads_
  std::vector<int> open_fds_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_LOOPBACK_LISTENER_H_
