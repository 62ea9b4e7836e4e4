// A TCP relay on 127.0.0.1 in front of another loopback port (a local S3
// server, or an HTTPS server run as a separate program) that counts the
// connections a client makes and the bytes the target sends back to it, and
// can hold those bytes to a rate: for the tests that show how many
// connections a client opened, how much of an object a download fetched,
// and that need a download slow enough to stop it on the way.
//
//   MeteredRelay relay(server_port);
//   relay.SetRate(32 << 20);           // bytes a second over all connections
//   ... point the client at relay.endpoint() ...
//   EXPECT_LE(relay.bytes_to_client(), limit);
#ifndef QRW_TESTING_METERED_RELAY_H_
#define QRW_TESTING_METERED_RELAY_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "testing/loopback_listener.h"

namespace qrw::testing {

class MeteredRelay {
 public:
  explicit MeteredRelay(int target_port);
  MeteredRelay(const MeteredRelay&) = delete;
  MeteredRelay& operator=(const MeteredRelay&) = delete;

  int port() const { return listener_.port(); }
  // Connections accepted so far.
  int connections() const { return listener_.connections(); }
  // "http://127.0.0.1:PORT"
  std::string endpoint() const;

  // Bytes carried from the target to the client (headers and bodies) since
  // the start or the last ResetBytes.
  int64_t bytes_to_client() const { return bytes_.load(); }
  void ResetBytes() { bytes_.store(0); }
  // Holds the bytes to the client, of all connections together, to
  // `bytes_per_second`; 0 lifts the limit.
  void SetRate(int64_t bytes_per_second);

 private:
  void Serve(int client);
  bool CarryBack(int from, int to);
  void Pace(int64_t bytes);

  int target_port_;
  std::atomic<int64_t> bytes_{0};
  std::atomic<int64_t> rate_{0};
  std::mutex mu_;  // guards next_
  std::chrono::steady_clock::time_point next_{};  // when the paced bytes may go on
  LoopbackListener listener_;  // last: its threads stop before the rest goes
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_METERED_RELAY_H_
