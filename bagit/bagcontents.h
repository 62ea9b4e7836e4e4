// What a bag reader sees of a bag: a folder on disk, or an image of one that
// was never written (a tarred bag read in one pass, core/validation/tarimage.h).
//
// The bag, the manifest check and the tag-file reader reach the bag only
// through these operations, so that both kinds give the same verdicts and
// the same messages. Paths are the ones the readers build (the bag's path
// joined with names inside it); error texts name them as the operating
// system's calls would.
//
//   Result<Bag> bag = ReadBag(path, tagfiles, "", DiskContents());
#ifndef QRW_BAGIT_BAGCONTENTS_H_
#define QRW_BAGIT_BAGCONTENTS_H_

#include <memory>
#include <string>
#include <string_view>

#include "platform/digest.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/io.h"

namespace qrw::bagit {

class BagContents {
 public:
  virtual ~BagContents() = default;

  // Status of `path`, links followed (fs::Stat).
  virtual Result<fs::FileInfo> Stat(const std::string& path) const = 0;
  // The regular file `rel` below the folder `dir`, for reading, as
  // io::File::OpenBeneath opens it.
  virtual Result<std::unique_ptr<io::Reader>> OpenBeneath(const std::string& dir,
                                                          const std::string& rel) const = 0;
  // The regular file `path` for reading, as io::File::OpenRegular opens it.
  virtual Result<std::unique_ptr<io::Reader>> OpenRegular(const std::string& path) const = 0;
  // Every entry below `root` and `root` itself, in fs::WalkTypes order.
  virtual Error WalkTypes(const std::string& root, const fs::WalkTypeFunc& fn) const = 0;
  // The checksum of the regular file `rel` below `dir` by the algorithm
  // `algorithm` (a manifest's name for it, lower case), fed through the
  // fresh engine `engine`; the error is the one opening or reading it gives.
  virtual Result<std::string> Checksum(const std::string& dir, const std::string& rel,
                                       std::string_view algorithm, Digest& engine) const = 0;
  // Whether this is the folder on disk itself.
  virtual bool OnDisk() const { return false; }
};

// The file system.
const BagContents& DiskContents();

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_BAGCONTENTS_H_
