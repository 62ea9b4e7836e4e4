#include "bagit/bag.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <iterator>
#include <ctime>
#include <utility>

#include "bagit/manifestentriesbuilder.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

// Tag-file and bag directories are made with these bits (less the umask).
constexpr mode_t kBagDirMode = 0766;

// Tag-file problems are logged only by programs whose path holds this word.
constexpr char kLoggingProgramWord[] = "kitforge";

// The running program's path, or "" when it cannot be read.
std::string ProgramPath() {
  char buf[4096];
  ssize_t n = readlink("/proc/self/exe", buf, sizeof(buf));
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

bool LogsTagFileProblems() {
  static const bool logs = ProgramPath().find(kLoggingProgramWord) != std::string::npos;
  return logs;
}

// One line on standard error after a local date and time, "2006/01/02 15:04:05 ".
void LogLine(const std::string& text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S", &local);
  std::fprintf(stderr, "%s %s\n", stamp, text.c_str());
  std::fflush(stderr);
}

void LogTagFileProblems(const ErrorList& errors) {
  std::string text = "While parsing tagfiles: [";
  for (size_t i = 0; i < errors.size(); ++i) {
    if (i > 0) {
      text += ' ';
    }
    text += errors[i].message();
  }
  text += ']';
  LogLine(text);
}

// The path of a walked entry relative to the walk's root. Walked paths are
// the root joined with the names below it, so the cleaned root is their
// prefix.
Result<std::string> RelativeTo(const std::string& root, const std::string& path) {
  std::string base = filepath::Clean(root);
  std::string target = filepath::Clean(path);
  if (target == base) {
    return std::string(".");
  }
  if (base == ".") {
    if (filepath::IsAbs(target)) {
      return Errorf("Rel: can't make %s relative to %s", path, root);
    }
    return target;
  }
  std::string prefix = base.back() == filepath::kSeparator ? base : base + filepath::kSeparator;
  if (target.compare(0, prefix.size(), prefix) != 0) {
    return Errorf("Rel: can't make %s relative to %s", path, root);
  }
  return target.substr(prefix.size());
}

// Relative paths of walked entries below `root`. Walked paths are the root
// joined with names below it, so past the root's own cleaned path and a
// separator, which they all start with, they need no cleaning.
class WalkedPaths {
 public:
  explicit WalkedPaths(const std::string& root) : root_(root) {
    const std::string clean = filepath::Clean(root);
    prefix_ = clean.ends_with(filepath::kSeparator) ? clean : clean + filepath::kSeparator;
  }
  // The path relative to the root; "." for the root itself.
  Result<std::string> Relative(const std::string& path) const {
    if (path.size() > prefix_.size() && path.starts_with(prefix_)) {
      return path.substr(prefix_.size());
    }
    return RelativeTo(root_, path);
  }

 private:
  const std::string& root_;
  std::string prefix_;
};

// The files in the payload directory `payloadDir` of the bag `pth`,
// relative to the bag, in walk order.
Result<std::vector<std::string>> ListPayload(const BagContents* contents, const std::string& pth,
                                             const std::string& payloadDir) {
  std::vector<std::string> files;
  const WalkedPaths walked(pth);
  Error err = contents->WalkTypes(payloadDir, [&](const std::string& path, bool isDir) -> Error {
    if (isDir) {
      return {};
    }
    Result<std::string> rel = walked.Relative(path);
    if (!rel.ok()) {
      return rel.error();
    }
    files.push_back(std::move(rel).value());
    return {};
  });
  if (err.failed()) {
    return err;
  }
  return files;
}

}  // namespace

Result<Bag> ReadBag(const std::string& pth, const std::vector<std::string>& tagfiles,
                    const std::string& manifest, const BagContents& contents) {
  Result<fs::FileInfo> info = contents.Stat(pth);
  if (!info.ok()) {
    return info.error();
  }
  if (!info->is_dir()) {
    return Errorf("%s is not a directory.", pth);
  }
  Result<Payload> payload = NewPayload(filepath::Join(pth, "data"), contents);
  if (!payload.ok()) {
    return payload.error();
  }
  Bag bag(pth, std::move(payload).value(), contents);

  if (!manifest.empty()) {
    std::string location = filepath::Join(pth, manifest);
    if (!contents.Stat(location).ok()) {
      return Errorf("Manifest '%s' does not exist", manifest);
    }
    ReadManifestResult read = ReadManifestIn(pth, manifest, contents);
    if (!read.errors.empty()) {
      return Error::New("Unable to parse a manifest");
    }
    bag.noteUnreadable(manifest, read.unreadable);
    bag.Manifest = std::move(read.manifest);
  } else {
    bag.findManifest();
    if (!bag.Manifest) {
      return Error::New("Unable to parse a manifest");
    }
  }

  for (const std::string& name : tagfiles) {
    ReadTagFileResult read = ReadTagFileIn(pth, name, contents);
    bag.noteUnreadable(name, read.unreadable);
    if (read.tagfile) {
      bag.tagfiles_.insert_or_assign(name, std::move(*read.tagfile));
    }
    if (!read.errors.empty() && LogsTagFileProblems()) {
      LogTagFileProblems(read.errors);
    }
  }
  return bag;
}

void Bag::findManifest() {
  // Manifests lie outside the payload directory, which is walked later.
  Result<Listing> outside = listOutsidePayload();
  if (!outside.ok()) {
    return;
  }
  listing_ = outside.value();
  if (outside->payloadIsDir) {
    auto walk = std::make_unique<PayloadWalk>();
    PayloadWalk* into = walk.get();
    auto list = [into, contents = contents_, pth = pth_, dir = payload_.Name()](size_t) {
      into->files = ListPayload(contents, pth, dir);
    };
    if (walk->thread.Start(1, list) == 1) {
      payloadWalk_ = std::move(walk);
    }  // else no thread to spare: ListFiles walks the payload itself

  }
  for (const std::string& file : outside->files) {
    if (Manifest) {
      return;
    }
    if (file.rfind("manifest-", 0) != 0) {
      continue;
    }
    ReadManifestResult read = ReadManifestIn(pth_, file, *contents_);
    if (read.errors.empty()) {
      noteUnreadable(file, read.unreadable);
      Manifest = std::move(read.manifest);
    }
  }
}

void Bag::noteUnreadable(const std::string& name, const Error& err) {
  if (err.failed()) {
    readProblems_.push_back(Errorf("%s could not be read whole: %v", name, err));
  }
}

// The walk of the bag outside its payload directory, and of the payload
// directory, in two parts: the manifest is found from the first, and the
// second, the longest by far, can run while the manifest is checked.
Result<Bag::Listing> Bag::listOutsidePayload() const {
  const std::string& payload_dir = payload_.Name();
  const std::string cleanPayloadDir = filepath::Clean(payload_dir);
  Listing listing;
  const WalkedPaths walked(pth_);
  Error err = contents_->WalkTypes(pth_, [&](const std::string& path, bool isDir) -> Error {
    if (isDir && path.compare(0, payload_dir.size(), payload_dir) == 0) {
      if (filepath::Clean(path) == cleanPayloadDir) {
        listing.payloadIsDir = true;
        return fs::SkipDir();
      }
      return {};
    }
    Result<std::string> rel = walked.Relative(path);
    if (!rel.ok()) {
      return rel.error();
    }
    if (rel.value() != ".") {
      listing.files.push_back(std::move(rel).value());
    }
    return {};
  });
  if (err.failed()) {
    return err;
  }
  return listing;
}

void Bag::dropListing() {
  listing_.reset();
  payloadWalk_.reset();  // waits for the walk, whose result is stale
}

Result<std::vector<std::string>> Bag::ListFiles() const {
  Result<Listing> outside = Listing{};
  if (listing_) {
    outside = std::move(*listing_);
    listing_.reset();
  } else {
    outside = listOutsidePayload();
  }
  if (!outside.ok()) {
    return outside.error();
  }
  std::vector<std::string> files = std::move(outside->files);
  if (!outside->payloadIsDir) {
    return files;
  }
  Result<std::vector<std::string>> payload = std::vector<std::string>();
  if (payloadWalk_) {
    payloadWalk_->thread.Join();
    payload = std::move(payloadWalk_->files);
    payloadWalk_.reset();
  } else {
    payload = ListPayload(contents_, pth_, payload_.Name());
  }
  if (!payload.ok()) {
    return payload.error();
  }
  // The few files outside the payload go into its list in place, rather
  // than both lists into a third, which would hold the payload twice.
  std::vector<std::string> merged = std::move(payload).value();
  merged.reserve(merged.size() + files.size());
  for (std::string& file : files) {
    auto at = std::lower_bound(merged.begin(), merged.end(), file, fs::WalksBefore);
    merged.insert(at, std::move(file));
  }
  return merged;
}

Result<bagit::TagFile*> Bag::TagFile(const std::string& name) {
  auto it = tagfiles_.find(name);
  if (it == tagfiles_.end()) {
    return Errorf("Unable to find tagfile %s", name);
  }
  return &it->second;
}

Result<const bagit::TagFile*> Bag::TagFile(const std::string& name) const {
  auto it = tagfiles_.find(name);
  if (it == tagfiles_.end()) {
    return Errorf("Unable to find tagfile %s", name);
  }
  return &it->second;
}

std::vector<std::string> Bag::ListTagFiles() const {
  std::vector<std::string> names;
  names.reserve(tagfiles_.size());
  for (const auto& entry : tagfiles_) {
    names.push_back(entry.first);
  }
  return names;
}

Result<bagit::TagFile*> Bag::BagInfo() { return TagFile("bag-info.txt"); }

Error Bag::AddTagfile(const std::string& name) {
  dropListing();
  std::string location = filepath::Join(pth_, name);
  if (Error err = fs::MkdirAll(filepath::Dir(location), kBagDirMode); err.failed()) {
    return err;
  }
  Result<bagit::TagFile> tagfile = NewTagFile(location);
  if (!tagfile.ok()) {
    return tagfile.error();
  }
  auto stored = tagfiles_.insert_or_assign(name, std::move(tagfile).value()).first;
  return stored->second.Create();
}

Result<bagit::TagFile*> Bag::createBagItFile() {
  if (Error err = AddTagfile("bagit.txt"); err.failed()) {
    return err;
  }
  Result<bagit::TagFile*> bagit_txt = TagFile("bagit.txt");
  if (!bagit_txt.ok()) {
    return bagit_txt.error();
  }
  bagit_txt.value()->Data.AddField(TagField("BagIt-Version", "0.97"));
  bagit_txt.value()->Data.AddField(TagField("Tag-File-Character-Encoding", "UTF-8"));
  return bagit_txt;
}

Error Bag::AddFile(const std::string& src, const std::string& dst) {
  dropListing();
  Result<std::string> checksum = payload_.Add(src, dst, *Manifest);
  if (!checksum.ok()) {
    return checksum.error();
  }
  Manifest->SetEntry(filepath::Join("data", dst), checksum.value());
  return {};
}

ErrorList Bag::AddDir(const std::string& src) {
  dropListing();
  AddAllResult added = payload_.AddAll(src, *Manifest);
  ManifestEntriesBuilder entries(std::move(Manifest->Data));
  for (const auto& [dst, checksum] : added.checksums) {
    entries.Set(filepath::Join("data", dst), checksum);
  }
  Manifest->Data = std::move(entries).Finish();
  return std::move(added.errors);
}

ErrorList Bag::Save() {
  dropListing();
  ErrorList errors;
  if (Error err = Manifest->Create(); err.failed()) {
    errors.push_back(err);
  }
  for (const auto& [name, tagfile] : tagfiles_) {
    if (Error err = fs::MkdirAll(filepath::Dir(tagfile.Name()), kBagDirMode); err.failed()) {
      errors.push_back(err);
    }
    if (Error err = tagfile.Create(); err.failed()) {
      errors.push_back(err);
    }
  }
  return errors;
}

}  // namespace qrw::bagit
