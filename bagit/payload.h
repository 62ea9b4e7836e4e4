// The payload of a bag: its "data" directory. Files are copied in while
// their checksums are computed in the same pass; whole trees are copied with
// at most kMaxParallelCopies copies running at once. The payload never
// writes to a manifest; it only uses the manifest's digest algorithm.
#ifndef QRW_BAGIT_PAYLOAD_H_
#define QRW_BAGIT_PAYLOAD_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>

#include "bagit/manifest.h"
#include "platform/error.h"

namespace qrw::bagit {

inline constexpr int kMaxParallelCopies = 5;

// The octet count and stream count of a payload.
struct OctetStream {
  int64_t octets = 0;
  int64_t streams = 0;
};

// Destination path within the payload -> checksum (empty when the copy
// failed), and every problem met.
struct AddAllResult {
  std::map<std::string, std::string> checksums;
  ErrorList errors;
};

class Payload {
 public:
  // The payload directory, lexically cleaned.
  const std::string& Name() const { return dir_; }

  // Copies the file `srcPath` to `dstPath` inside the payload (a leading
  // separator in `dstPath` is harmless), creating missing directories with
  // 0766 less the umask, and returns the lower-case hexadecimal checksum of
  // its bytes computed with `m`'s algorithm as they are written. When source
  // and destination are the same file (by path, or by identity on disk when
  // links make the paths differ), it is only read. Fails with the
  // operating system's error; a partly written destination stays.
  Result<std::string> Add(const std::string& srcPath, const std::string& dstPath,
                          const Manifest& m) const;

  // Copies every non-directory entry under `src` into the payload at its
  // path below `src` (walked in byte-wise name order, symbolic links not
  // followed), at most kMaxParallelCopies at a time. The map's keys are the
  // paths below `src`, beginning with a separator unless `src` ends with
  // one. A walk error comes first in the error list; the files found before
  // it are still copied. A file that fails to copy has its error in the list
  // and an empty checksum in the map.
  AddAllResult AddAll(const std::string& src, const Manifest& m) const;

  // Total size and number of the non-directory entries under the payload
  // directory; a walk error ends the count quietly.
  OctetStream OctetStreamSum() const;

  // Test hook: the copy AddAll runs for each file (Add by default).
  using CopyFunc = std::function<Result<std::string>(
      const std::string& srcPath, const std::string& dstPath, const Manifest& m)>;
  void SetCopyFuncForTesting(CopyFunc copy) { copy_for_testing_ = std::move(copy); }

 private:
  friend Result<Payload> NewPayload(const std::string& location, const BagContents& contents);
  explicit Payload(std::string dir) : dir_(std::move(dir)) {}

  std::string dir_;
  CopyFunc copy_for_testing_;
};

// A payload for `location`, lexically cleaned. Fails with
// "Payload directory does not exist! Returned: <lookup error>" only when it
// does not exist; any other outcome of the lookup is accepted.
Result<Payload> NewPayload(const std::string& location,
                           const BagContents& contents = DiskContents());

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_PAYLOAD_H_
