#include "bagit/manifest.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <system_error>
#include <thread>
#include <vector>

#include "bagit/bytepattern.h"
#include "bagit/linereader.h"
#include "platform/filepath.h"
#include "platform/fs.h"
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

// The problems of one entry, in the order they are reported.
ErrorList CheckEntry(const std::string& dir, const std::string& path, const std::string& listed,
                     const HashFunc& hash_func) {
  ErrorList problems;
  if (LeadsOutOfBag(dir, path)) {
    // Reported like a file that cannot be read, without ever opening it.
    if (!listed.empty()) {
      problems.push_back(Errorf("File checksum %s is not valid for %s:%s", listed, path, ""));
    }
    problems.push_back(Errorf("File path %s leads out of the bag", path));
    return problems;
  }
  std::unique_ptr<Digest> engine = hash_func();
  Result<std::string> computed = FileChecksum(filepath::Join(dir, path), *engine);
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

std::map<std::string, std::string> parseManifestData(io::Reader& file) {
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

ReadManifestResult ReadManifest(const std::string& name) {
  ReadManifestResult result;
  Result<std::string> algo = parseAlgoName(name);
  if (!algo.ok()) {
    result.errors.push_back(algo.error());
    return result;
  }
  Result<io::File> file = io::File::Open(name);
  if (!file.ok()) {
    result.errors.push_back(file.error());
    return result;
  }
  std::map<std::string, std::string> data = parseManifestData(file.value());
  Result<Manifest> manifest = NewManifest(name, algo.value());
  if (!manifest.ok()) {
    result.errors.push_back(manifest.error());
    return result;
  }
  manifest->Data = std::move(data);
  result.manifest = std::move(manifest).value();
  return result;
}

std::string Manifest::Name() const { return filepath::Clean(name_); }

namespace {
constexpr size_t kMaxChecksumWorkers = 16;
}  // namespace

ErrorList Manifest::RunChecksums() const {
  const std::string dir = filepath::Dir(name_);
  std::vector<const std::pair<const std::string, std::string>*> entries;
  entries.reserve(Data.size());
  for (const auto& entry : Data) {
    entries.push_back(&entry);
  }
  std::vector<ErrorList> problems(entries.size());

  // Each worker takes the next unchecked entry until none is left; every
  // entry's problems land in its own slot, so no lock is needed.
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next.fetch_add(1); i < entries.size(); i = next.fetch_add(1)) {
      problems[i] = CheckEntry(dir, entries[i]->first, entries[i]->second, hash_func_);
    }
  };
  // One worker per core, but no more than kMaxChecksumWorkers: each holds a
  // 1 MiB read buffer, and disks stop gaining from more readers long before.
  size_t workers = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, kMaxChecksumWorkers);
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

  ErrorList all;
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
