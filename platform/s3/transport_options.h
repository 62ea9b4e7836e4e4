// The settings that every transfer of a Transport keeps to: its time-outs,
// the stop that ends it with the other transfers of its job, and the
// bandwidth cap it shares. The watch over one transfer (transfer_watch.h)
// holds them as the Transport (transport.h) does.
#ifndef QRW_PLATFORM_S3_TRANSPORT_OPTIONS_H_
#define QRW_PLATFORM_S3_TRANSPORT_OPTIONS_H_

#include <atomic>
#include <memory>

#include "platform/s3/bandwidth.h"

namespace qrw::s3 {

struct TransportOptions {
  // Seconds; 0 for none.
  int connect_timeout_seconds = 60;
  int read_timeout_seconds = 60;
  // When set and true, requests stop as at an interrupt (within about a
  // second): the other transfers of a job on several connections end once
  // one of them has failed.
  std::shared_ptr<const std::atomic<bool>> stop = nullptr;
  // The cap that the bodies of all requests sharing it keep to together;
  // nullptr for none.
  std::shared_ptr<Bandwidth> bandwidth = nullptr;
};

}  // namespace qrw::s3

#endif  // QRW_PLATFORM_S3_TRANSPORT_OPTIONS_H_
