// Socket steps that the tests' own small servers and relays share, all on
// 127.0.0.1.
#ifndef QRW_TESTING_LOOPBACK_SOCKET_H_
#define QRW_TESTING_LOOPBACK_SOCKET_H_

#include <string_view>

namespace qrw::testing {

// A connection to 127.0.0.1:port, or -1.
int ConnectLoopback(int port);

// Sends all of `data`; false when the peer has gone (no SIGPIPE).
bool SendAll(int fd, std::string_view data);

// A socket bound to 127.0.0.1 at a port the system picks, which is put in
// *port; -1 when there is none (a machine without loopback networking).
int BindLoopback(int* port);

// A 127.0.0.1 port that nothing listens on: bound, read and released. It
// refuses connections until something else takes it, so it serves both as a
// free port for a daemon that takes its port from its configuration and as
// an endpoint that refuses.
int UnusedLoopbackPort();

}  // namespace qrw::testing

#endif  // QRW_TESTING_LOOPBACK_SOCKET_H_
