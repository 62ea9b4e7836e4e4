#include "bagit/manifest.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <cctype>
#include <system_error>
#include <thread>
#include <vector>

#include "bagit/bytepattern.h"
#include "bagit/linereader.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/interrupt.h"
#include "platform/parallelism.h"
#include "platform/progress.h"
#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

const re2::RE2& AlgoNamePattern() {
  static const re2::RE2 pattern(R"((^.*\-)(.*)(\.txt$))", BytePatternOptions());
  return pattern;
}

const re2::RE2& ManifestLinePattern() {
  static const re2::RE2 pattern(R"(^(\S*)\s*(.*))", BytePatternOptions());
  return pattern;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string ToString(re2::StringPiece piece) { return std::string(piece.data(), piece.size()); }

// Whether a manifest path, once joined to the manifest's directory and
// cleaned, names something outside that directory. Joining keeps a leading
// separator inside ("/data/a.txt" is "<dir>/data/a.txt"), so only ".."
// elements that climb above the directory lead out.
bool LeadsOutOfBag(const std::string& dir, const std::string& path) {
  return !filepath::IsWithin(dir, filepath::Join(dir, path));
}

// `path` joined to `dir` and cleaned, relative to `dir` again ("" for `dir`
// itself); the caller has made sure that it stays inside.
std::string CleanRelative(const std::string& dir, const std::string& path) {
  const std::string base = filepath::Clean(dir);
  const std::string joined = filepath::Join(base, path);
  if (joined.size() <= base.size()) {
    return "";
  }
  return joined.substr(base.size() + (base == "/" ? 0 : 1));
}

// The problems of one entry, in the order they are reported.
ErrorList CheckEntry(const std::string& dir, int dirfd, const std::string& path,
                     const std::string& listed, const HashFunc& hash_func,
                     const KnownDigests* known) {
  ErrorList problems;
  // Reported like a file that cannot be read, without ever opening it: a
  // path that leads out of the bag, and one that a NUL byte would cut short.
  auto refuse = [&](const std::string& shown, Error why) {
    if (!listed.empty()) {
      problems.push_back(Errorf("File checksum %s is not valid for %s:%s", listed, shown, ""));
    }
    problems.push_back(std::move(why));
    return problems;
  };
  if (path.find('\0') != std::string::npos) {
    std::string quoted = Quote(path);
    return refuse(quoted.substr(1, quoted.size() - 2),
                  Errorf("File path %q contains a NUL byte", path));
  }
  if (LeadsOutOfBag(dir, path)) {
    return refuse(path, Errorf("File path %s leads out of the bag", path));
  }
  // Links are resolved inside the bag only, and only a regular file is
  // read: nothing outside the bag, no FIFO, no device.
  Result<std::string> computed = [&]() -> Result<std::string> {
    if (known != nullptr) {
      if (std::optional<std::string> sum = known->Md5Hex(filepath::Join(dir, path))) {
        return *sum;
      }
    }
    const std::string rel = CleanRelative(dir, path);
    Result<io::File> file = dirfd >= 0 ? io::File::OpenBeneath(dirfd, dir, rel)
                                       : io::File::OpenBeneath(dir, rel);
    if (!file.ok()) {
      return file.error();
    }
    std::unique_ptr<Digest> engine = hash_func();
    return FileChecksum(file.value(), *engine);
  }();
  const std::string& sum = computed.ok() ? computed.value() : std::string();
  if (listed != sum) {
    problems.push_back(Errorf("File checksum %s is not valid for %s:%s", listed, path, sum));
  }
  if (!computed.ok()) {
    problems.push_back(computed.error());
  }
  return problems;
}

}  // namespace

Result<std::string> parseAlgoName(const std::string& name) {
  const std::string base = filepath::Base(name);
  re2::StringPiece algo;
  if (!re2::RE2::PartialMatch(base, AlgoNamePattern(), nullptr, &algo)) {
    return Error::New("Unable to determine algorithm from filename!");
  }
  return ToString(algo);
}

std::map<std::string, std::string> parseManifestData(io::Reader& file, Error* readError) {
  std::map<std::string, std::string> data;
  LineReader lines(file);
  while (lines.Next()) {
    re2::StringPiece line(lines.line().data(), lines.line().size());
    re2::StringPiece checksum;
    re2::StringPiece path;
    // The pattern matches every line.
    re2::RE2::PartialMatch(line, ManifestLinePattern(), &checksum, &path);
    data[ToString(path)] = ToString(checksum);
  }
  if (readError != nullptr) {
    *readError = lines.error();
  }
  return data;
}

Result<Manifest> NewManifest(const std::string& pth, const std::string& hashName) {
  Result<fs::FileInfo> dir = fs::Stat(filepath::Dir(pth));
  if (!dir.ok()) {
    if (fs::IsNotExist(dir.error())) {
      return Errorf("Unable to create manifest. Path does not exist: %s", pth);
    }
    return Errorf("Unexpected error creating manifest: %s", dir.error());
  }
  Result<HashFunc> hash_func = LookupHash(hashName);
  if (!hash_func.ok()) {
    return hash_func.error();
  }
  std::string name = pth;
  if (pth.find("manifest-") == std::string::npos) {
    name = filepath::Join(pth, "manifest-" + Lower(hashName) + ".txt");
  }
  return Manifest(std::move(name), std::move(hash_func).value());
}

namespace {

ReadManifestResult readOpenedManifest(const std::string& name,
                                      const std::function<Result<io::File>()>& open) {
  ReadManifestResult result;
  Result<std::string> algo = parseAlgoName(name);
  if (!algo.ok()) {
    result.errors.push_back(algo.error());
    return result;
  }
  Result<io::File> file = open();
  if (!file.ok()) {
    result.errors.push_back(file.error());
    return result;
  }
  Error readError;
  std::map<std::string, std::string> data = parseManifestData(file.value(), &readError);
  Result<Manifest> manifest = NewManifest(name, algo.value());
  if (!manifest.ok()) {
    result.errors.push_back(manifest.error());
    return result;
  }
  manifest->Data = std::move(data);
  result.manifest = std::move(manifest).value();
  result.unreadable = std::move(readError);
  return result;
}

}  // namespace

ReadManifestResult ReadManifest(const std::string& name) {
  return readOpenedManifest(name, [&] { return io::File::OpenRegular(name); });
}

ReadManifestResult ReadManifestIn(const std::string& dir, const std::string& name) {
  return readOpenedManifest(filepath::Join(dir, name),
                            [&] { return io::File::OpenBeneath(dir, name); });
}

std::string Manifest::Name() const { return filepath::Clean(name_); }

namespace {
constexpr size_t kMaxChecksumWorkers = 16;
}  // namespace

ErrorList Manifest::RunChecksums() const { return runChecksums(nullptr); }

ErrorList Manifest::RunChecksums(const KnownDigests& known) const {
  Result<std::string> algo = parseAlgoName(name_);
  const bool md5 = algo.ok() && Lower(algo.value()) == "md5";
  return runChecksums(md5 ? &known : nullptr);
}

ErrorList Manifest::runChecksums(const KnownDigests* known) const {
  const std::string dir = filepath::Dir(name_);
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(Data.size());
  for (const auto& entry : Data) {
    entries.push_back(&entry);
  }
  std::vector<ErrorList> problems(entries.size());
  // The bag directory, opened once for every file below it.
  const int dirfd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);

  // Each worker takes the next unchecked entry until none is left; every
  // entry's problems land in its own slot, so no lock is needed.
  std::atomic<size_t> next{0};
  // The bytes read count on the caller's progress line, from every worker.
  progress::Counter* const counter = progress::CurrentCounter();
  auto work = [&] {
    progress::CountOn counting(counter);
    // An interrupted run stops taking entries; its report is never shown.
    for (size_t i = next.fetch_add(1); i < entries.size() && !Interrupted();
         i = next.fetch_add(1)) {
      problems[i] =
          CheckEntry(dir, dirfd, entries[i]->first, entries[i]->second, hash_func_, known);
    }
  };
  // One worker per core this bag may use (several bags may be checked at
  // once), but no more than kMaxChecksumWorkers: each holds a 1 MiB read
  // buffer, and disks stop gaining from more readers long before.
  size_t workers = std::clamp<size_t>(ThreadsPerTask(), 1, kMaxChecksumWorkers);
  workers = std::min(workers, entries.size());
  std::vector<std::thread> pool;
  pool.reserve(workers);
  try {
    while (pool.size() + 1 < workers) {
      pool.emplace_back(work);
    }
  } catch (const std::system_error&) {
    // Fewer threads than hoped for: the ones running, and this one, share the work.
  }
  work();
  for (std::thread& t : pool) {
    t.join();
  }
  if (dirfd >= 0) {
    ::close(dirfd);
  }

  size_t count = 0;
  for (const ErrorList& list : problems) {
    count += list.size();
  }
  ErrorList all;
  all.reserve(count);
  for (ErrorList& list : problems) {
    for (Error& err : list) {
      all.push_back(std::move(err));
    }
  }
  return all;
}

std::string Manifest::ToString() const {
  std::string text;
  for (const auto& [path, checksum] : Data) {
    text += Sprintf("%s %s\n", checksum, path);
  }
  return text;
}

Error Manifest::Create() const {
  if (Error err = fs::MkdirAll(filepath::Dir(name_), 0777)) {
    return err;
  }
  Result<io::File> file = io::File::Create(name_);
  if (!file.ok()) {
    return file.error();
  }
  // Lines are gathered into blocks so that a large manifest takes few writes.
  constexpr size_t kFlushSize = 64 * 1024;
  std::string block;
  auto flush = [&]() -> Error {
    Error err = file->Write(block.data(), block.size());
    block.clear();
    if (err) {
      return Error::New("Error writing line to manifest: " + err.message());
    }
    return {};
  };
  for (const auto& [path, checksum] : Data) {
    block += checksum;
    block += ' ';
    block += path;
    block += '\n';
    if (block.size() >= kFlushSize) {
      if (Error err = flush()) {
        return err;
      }
    }
  }
  if (Error err = flush()) {
    return err;
  }
  return file->Close();
}

}  // namespace qrw::bagit
