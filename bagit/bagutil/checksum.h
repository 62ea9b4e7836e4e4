// Checksum utilities shared by the whole BagIt library: the lookup of a
// digest algorithm by its BagIt name, and the digest of one file's content.
//
//   Result<HashFunc> md5 = LookupHash("MD5");
//   std::unique_ptr<Digest> engine = md5.value()();
//   Result<std::string> sum = FileChecksum("data/a.txt", *engine);
#ifndef QRW_BAGIT_BAGUTIL_CHECKSUM_H_
#define QRW_BAGIT_BAGUTIL_CHECKSUM_H_

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/io.h"

namespace qrw::bagit {

// Returns a fresh digest engine of one algorithm each time it is called.
using HashFunc = std::function<std::unique_ptr<Digest>()>;

// Files are read and hashed in blocks of this size.
inline constexpr size_t kChecksumBlockSize = 1 << 20;

// The algorithm of a BagIt name: "md5", "sha1", "sha224", "sha256",
// "sha384" or "sha512", in any letter case; none for any other name.
std::optional<DigestAlgorithm> AlgorithmNamed(std::string_view name);

// The engine factory for "md5", "sha1", "sha224", "sha256", "sha384" or
// "sha512", in any letter case. Any other name fails with
// "Invalid hash name <algo>:  Must be one of md5, sha1, sha256, sha512, sha224, sha284"
// (the list of that message stands as it always has, "sha284" included).
Result<HashFunc> LookupHash(std::string_view algo);

// The lower-case hexadecimal digest of the whole content of the file at
// `path`, fed into `hsh`, which must be fresh (it is not reset first). The
// file is read in blocks of kChecksumBlockSize and never held whole. Fails
// with the open or read error.
Result<std::string> FileChecksum(const std::string& path, Digest& hsh);

// The same for a file already open, read from its current position to its
// end. A run that is interrupted (platform/interrupt.h) stops between two
// blocks with InterruptedError(). On any failure `hsh` is left fresh again,
// ready for the next file.
Result<std::string> FileChecksum(io::File& file, Digest& hsh);

// Files at least this large get a thread for each digest in FileChecksums.
inline constexpr int64_t kDigestPerThreadFrom = 16 << 20;

// The digests of the whole content of a file just opened (by OpenRegular or
// OpenBeneath, whose size it knows), one per engine of `engines` (each
// fresh), in the order of the engines, in one read of the file. A file of
// kDigestPerThreadFrom bytes or more is hashed by several engines side by
// side, each on a thread of its own that reads the file itself. Fails as
// FileChecksum does, leaving every engine fresh.
Result<std::vector<std::string>> FileChecksums(io::File& file,
                                               const std::vector<Digest*>& engines);

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_BAGUTIL_CHECKSUM_H_
