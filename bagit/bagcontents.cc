/*
 * Implements BagContents on the file system by passing each operation to the fs and io functions,
 * and hands out the one shared instance through DiskContents.
 */
#include "bagit/bagcontents.h"

#include "bagit/bagutil/checksum.h"

namespace qrw::bagit {
namespace {

// Moves an opened file to the heap behind the Reader interface; an open error passes through
// unchanged.
Result<std::unique_ptr<io::Reader>> Boxed(Result<io::File> file) {
  if (!file.ok()) return file.error();
  return std::unique_ptr<io::Reader>(new io::File(std::move(file).value()));
}

class Disk : public BagContents {
 public:
  Result<fs::FileInfo> Stat(const std::string& path) const override { return fs::Stat(path); }
  Result<std::unique_ptr<io::Reader>> OpenBeneath(const std::string& dir,
                                                  const std::string& rel) const override {
    return Boxed(io::File::OpenBeneath(dir, rel));
  }
  Result<std::unique_ptr<io::Reader>> OpenRegular(const std::string& path) const override {
    return Boxed(io::File::OpenRegular(path));
  }
  Error WalkTypes(const std::string& root, const fs::WalkTypeFunc& fn) const override {
    return fs::WalkTypes(root, fn);
  }
  // The algorithm name goes unused because the engine already embodies it.
  Result<std::string> Checksum(const std::string& dir, const std::string& rel, std::string_view,
                               Digest& engine) const override {
    Result<io::File> file = io::File::OpenBeneath(dir, rel);
    if (!file.ok()) return file.error();
    return FileChecksum(file.value(), engine);
  }
  bool OnDisk() const override { return true; }
};

}  // namespace

const BagContents& DiskContents() {
  // Never deleted, so a Bag's pointer to it stays valid even while static objects are destroyed at
  // exit.
  static const Disk* const disk = new Disk;
  return *disk;
}

}  // namespace qrw::bagit
