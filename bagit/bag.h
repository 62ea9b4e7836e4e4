// A BagIt bag: a directory on disk with its payload ("data"), one manifest
// and the tag files its caller asked for.
//
// Reading road:
//   Result<Bag> bag = ReadBag("miami.my_bag", {"bagit.txt", "bag-info.txt"}, "");
//   Result<std::vector<std::string>> files = bag->ListFiles();
//   Result<TagFile*> info = bag->BagInfo();
//   ErrorList problems = bag->Manifest->RunChecksums();
//
// Building road: AddTagfile, AddFile and AddDir copy files in and record
// their checksums; Save writes the manifest and the tag files.
//
// A bag is used by one thread at a time.
#ifndef QRW_BAGIT_BAG_H_
#define QRW_BAGIT_BAG_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bagit/manifest.h"
#include "bagit/payload.h"
#include "bagit/tagfile.h"
#include "platform/error.h"
#include "platform/ordered_run.h"

namespace qrw::bagit {

class Bag {
 public:
  // The bag's top directory exactly as given to ReadBag.
  const std::string& Path() const { return pth_; }

  // Every entry of the bag relative to Path(), in depth-first byte-wise
  // order: all files (payload files as "data/...") and the directories
  // outside the payload. Directories whose path starts with the payload
  // directory's path (so "data", "data/sub", and also a "data2" beside it)
  // are left out, as is the bag directory itself.
  Result<std::vector<std::string>> ListFiles() const;

  // The loaded tag file of that name (as given to ReadBag or AddTagfile), or
  // "Unable to find tagfile <name>".
  Result<bagit::TagFile*> TagFile(const std::string& name);
  Result<const bagit::TagFile*> TagFile(const std::string& name) const;
  // The names of the loaded tag files, in no particular order.
  std::vector<std::string> ListTagFiles() const;
  // TagFile("bag-info.txt").
  Result<bagit::TagFile*> BagInfo();

  // Creates the empty tag file `name` (relative to Path()) on disk, its
  // directory made with 0766 less the umask, and keeps it in the bag
  // (replacing one of the same name).
  Error AddTagfile(const std::string& name);

  // Copies `src` into the payload at `dst` and records its checksum in the
  // manifest under "data/<dst>"; on failure nothing is recorded.
  Error AddFile(const std::string& src, const std::string& dst);
  // Copies the tree under `src` into the payload (Payload::AddAll) and
  // records every resulting checksum, empty ones of failed files included.
  ErrorList AddDir(const std::string& src);

  // Writes the manifest, then every tag file (creating its directory with
  // 0766 less the umask), carrying on after failures; returns them all.
  ErrorList Save();

  // Internal steps, public for the building road and the tests.

  // Reads the first top-level "manifest-*" entry, in ListFiles order, that
  // parses without errors into Manifest; leaves it unset when none does.
  void findManifest();

  // Adds "bagit.txt" with BagIt-Version 0.97 and UTF-8 as its encoding; the
  // fields reach the disk with the next Save.
  Result<bagit::TagFile*> createBagItFile();

  // The bag's manifest; always set after a successful ReadBag.
  std::optional<bagit::Manifest> Manifest;

  // The tag files and the manifest that ReadBag found but could not read
  // whole (not a regular file, a link out of the bag, a read error, a line
  // too long), one error each, naming the file:
  // "<name> could not be read whole: <error>". Missing files are not here.
  const ErrorList& ReadProblems() const { return readProblems_; }

  // What the bag is read from: the disk, or an image of the folder.
  const BagContents& Contents() const { return *contents_; }

 private:
  friend Result<Bag> ReadBag(const std::string& pth, const std::vector<std::string>& tagfiles,
                             const std::string& manifest, const BagContents& contents);
  Bag(std::string pth, Payload payload, const BagContents& contents)
      : pth_(std::move(pth)), payload_(std::move(payload)), contents_(&contents) {}

  std::string pth_;
  Payload payload_;
  const BagContents* contents_;  // the folder on disk, or an image of it
  std::map<std::string, bagit::TagFile> tagfiles_;
  ErrorList readProblems_;
  // A walk of the bag without what lies in the payload directory, in
  // ListFiles order; whether the payload directory was found as one.
  struct Listing {
    std::vector<std::string> files;
    bool payloadIsDir = false;
  };
  Result<Listing> listOutsidePayload() const;
  // The part of the listing findManifest made while the bag was opened,
  // handed out by the next ListFiles so that opening and checking walk the
  // tree once; anything that writes into the bag drops it (dropListing).
  mutable std::optional<Listing> listing_;
  // The walk of the payload directory that goes with listing_, started
  // then on a pool thread, so that it runs while the manifest is read and
  // checked: by far the longest part of a listing of many files.
  struct PayloadWalk {
    Result<std::vector<std::string>> files = std::vector<std::string>();
    WorkerThreads thread;  // last, so that it is joined before `files` goes
  };
  mutable std::unique_ptr<PayloadWalk> payloadWalk_;
  void dropListing();

  void noteUnreadable(const std::string& name, const Error& err);
};

// Opens the bag directory `pth`: its payload "data", the manifest `manifest`
// (relative to `pth`), or when that is empty the first manifest found, and
// the tag files named in `tagfiles` that exist and parse (problems with tag
// files never fail it). Fails with the lookup error of `pth`,
// "<pth> is not a directory.", NewPayload's error,
// "Manifest '<manifest>' does not exist" or "Unable to parse a manifest".
// The bag is read from `contents`: the disk, or an image of the folder.
Result<Bag> ReadBag(const std::string& pth, const std::vector<std::string>& tagfiles,
                    const std::string& manifest, const BagContents& contents = DiskContents());


}  // namespace qrw::bagit

#endif  // QRW_BAGIT_BAG_H_
