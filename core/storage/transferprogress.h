// The progress line of one upload or download, on standard error when it is
// a terminal (see platform/progress.h): the object's name, bytes done out of
// the total, percent, rate and time left. Bytes are counted on the calling
// thread (and on the workers of a transfer on several connections, which
// take the caller's counter) while the object lives; the line is erased when
// it ends, before the caller writes its own line for the object.
//
// A caller that counts the bytes itself (a CountOn is alive on its thread:
// a run of several transfers side by side, which shows one line for them,
// or none) gets no line of the transfer's own: its counter takes the bytes.
#ifndef QRW_CORE_STORAGE_TRANSFERPROGRESS_H_
#define QRW_CORE_STORAGE_TRANSFERPROGRESS_H_

#include <cstdint>
#include <optional>
#include <string>

#include "platform/progress.h"

namespace qrw {

class TransferProgress {
 public:
  TransferProgress(const std::string& name, int64_t total) {
    if (progress::CurrentCounter() == nullptr) {
      line_.emplace().Show(name, &bytes_, total);
      counting_.emplace(&bytes_);
    }
  }
  TransferProgress(const TransferProgress&) = delete;
  TransferProgress& operator=(const TransferProgress&) = delete;

 private:
  progress::Counter bytes_;
  std::optional<progress::Line> line_;
  std::optional<progress::CountOn> counting_;
};

}  // namespace qrw

#endif  // QRW_CORE_STORAGE_TRANSFERPROGRESS_H_
