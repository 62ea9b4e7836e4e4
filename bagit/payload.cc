#include "bagit/payload.h"

#include <sys/stat.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <semaphore>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/strformat.h"

namespace qrw::bagit {
namespace {

// Payload and bag directories are made with these bits (less the umask).
constexpr mode_t kPayloadDirMode = 0766;

// State shared by AddAll and its copying tasks. Tasks hold it by shared
// pointer, so it outlives the last task even after AddAll has returned.
struct CopyState {
  explicit CopyState(int slot_count) : slots(slot_count) {}
  std::counting_semaphore<kMaxParallelCopies> slots;
  std::mutex mu;  // guards everything below
  std::condition_variable all_done;
  int running = 0;
  AddAllResult result;
};

// The path of `path` below the walk's `root` ("" for the root itself).
// Walked paths are `root` joined with the names below it, so the cleaned
// root is always their prefix.
std::string BelowRoot(const std::string& root, const std::string& path) {
  std::string base = filepath::Clean(root);
  if (path == root || path == base) {
    return "";
  }
  if (base == ".") {
    return path;
  }
  std::string prefix = base.back() == filepath::kSeparator ? base : base + filepath::kSeparator;
  if (path.compare(0, prefix.size(), prefix) == 0) {
    return path.substr(prefix.size());
  }
  return path;
}

// Whether `dst` exists and is the file already open as `src`, reached by
// another spelling (a symbolic link on the way, or a hard link).
bool SameFile(const io::File& src, const std::string& dst) {
  struct stat src_st {};
  struct stat dst_st {};
  return fstat(src.fd(), &src_st) == 0 && stat(dst.c_str(), &dst_st) == 0 &&
         src_st.st_dev == dst_st.st_dev && src_st.st_ino == dst_st.st_ino;
}

}  // namespace

Result<Payload> NewPayload(const std::string& location, const BagContents& contents) {
  std::string dir = filepath::Clean(location);
  Result<fs::FileInfo> info = contents.Stat(dir);
  if (!info.ok() && fs::IsNotExist(info.error())) {
    return Errorf("Payload directory does not exist! Returned: %v", info.error());
  }
  return Payload(std::move(dir));
}

Result<std::string> Payload::Add(const std::string& srcPath, const std::string& dstPath,
                                 const Manifest& m) const {
  std::unique_ptr<Digest> digest = m.hashFunc()();
  Result<io::File> src = io::File::Open(srcPath);
  if (!src.ok()) {
    return src.error();
  }
  std::string dst = filepath::Join(dir_, dstPath);
  Result<std::string> abs_src = filepath::Abs(srcPath);
  if (!abs_src.ok()) {
    return abs_src.error();
  }
  Result<std::string> abs_dst = filepath::Abs(dst);
  if (!abs_dst.ok()) {
    return abs_dst.error();
  }
  if (abs_src.value() == abs_dst.value() || SameFile(src.value(), dst)) {
    // Already in its place: only its checksum is needed. Creating the
    // destination would truncate the source before it is read.
    if (Result<int64_t> copied = io::Copy(*digest, src.value()); !copied.ok()) {
      return copied.error();
    }
    return digest->FinishHex();
  }
  if (Error err = fs::MkdirAll(filepath::Dir(dst), kPayloadDirMode)) {
    return err;
  }
  Result<io::File> out = io::File::Create(dst);
  if (!out.ok()) {
    return out.error();
  }
  io::MultiWriter both({&out.value(), digest.get()});
  if (Result<int64_t> copied = io::Copy(both, src.value()); !copied.ok()) {
    return copied.error();
  }
  if (Error err = out->Close()) {
    return err;
  }
  return digest->FinishHex();
}

AddAllResult Payload::AddAll(const std::string& src, const Manifest& m) const {
  std::vector<std::string> gathered;
  Error walk_err = fs::Walk(src, [&](const std::string& path, const fs::FileInfo& info) {
    if (!info.is_dir()) {
      gathered.push_back(path);
    }
    return Error();
  });

  // Destinations keep each file's place below `src`; they begin with a
  // separator unless `src` ends with one, as callers joining them expect.
  const bool src_has_separator = !src.empty() && src.back() == filepath::kSeparator;
  auto destination = [&](const std::string& path) {
    std::string below = BelowRoot(src, path);
    return (src_has_separator || below.empty()) ? below : filepath::kSeparator + below;
  };

  auto state = std::make_shared<CopyState>(kMaxParallelCopies);
  if (walk_err) {
    state->result.errors.push_back(walk_err);
  }
  CopyFunc copy = copy_for_testing_;
  if (!copy) {
    copy = [this](const std::string& s, const std::string& d, const Manifest& man) {
      return Add(s, d, man);
    };
  }

  for (const std::string& path : gathered) {
    state->slots.acquire();
    {
      std::lock_guard<std::mutex> lock(state->mu);
      ++state->running;
    }
    std::string dst = destination(path);
    auto task = [state, copy, &m, path, dst] {
      Result<std::string> sum = copy(path, dst, m);
      {
        std::lock_guard<std::mutex> lock(state->mu);
        if (!sum.ok()) {
          state->result.errors.push_back(sum.error());
        }
        state->result.checksums[dst] = sum.ok() ? sum.value() : std::string();
      }
      state->slots.release();
      std::lock_guard<std::mutex> lock(state->mu);
      --state->running;
      state->all_done.notify_all();
    };
    try {
      std::thread(task).detach();
    } catch (const std::system_error&) {
      task();  // no thread to be had: copy this one here
    }
  }

  std::unique_lock<std::mutex> lock(state->mu);
  state->all_done.wait(lock, [&] { return state->running == 0; });
  return std::move(state->result);
}

OctetStream Payload::OctetStreamSum() const {
  OctetStream sum;
  (void)fs::Walk(dir_, [&](const std::string&, const fs::FileInfo& info) {
    if (!info.is_dir()) {
      sum.octets += info.size;
      ++sum.streams;
    }
    return Error();
  });
  return sum;
}

}  // namespace qrw::bagit
