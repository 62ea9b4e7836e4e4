// A TCP relay on 127.0.0.1 in front of another loopback port, for the tests
// that count the connections a client makes to a peer that cannot count
// them itself (an HTTPS server run as a separate program): every
// connection accepted is joined to a new one to the target, bytes are
// carried both ways until either side closes.
//
//   CountingRelay relay(https_port);
//   ... connect to 127.0.0.1:relay.port() ...
//   EXPECT_EQ(relay.connections(), 1);
#ifndef QRW_TESTING_COUNTING_RELAY_H_
#define QRW_TESTING_COUNTING_RELAY_H_

#include "testing/loopback_listener.h"

namespace qrw::testing {

class CountingRelay {
 public:
  explicit CountingRelay(int target_port);
  CountingRelay(const CountingRelay&) = delete;
  CountingRelay& operator=(const CountingRelay&) = delete;

  int port() const { return listener_.port(); }
  // Connections accepted so far.
  int connections() const { return listener_.connections(); }

 private:
  void Serve(int client);

  int target_port_;
  LoopbackListener listener_;  // last: its threads stop before the rest goes
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_COUNTING_RELAY_H_
