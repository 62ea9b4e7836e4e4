#include "platform/fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string_view>
#include <vector>

#include "platform/filepath.h"
#include "platform/strformat.h"

namespace qrw::fs {
namespace {

FileInfo FromStat(const std::string& path, const struct stat& st) {
  FileInfo info;
  info.name = filepath::Base(path);
  info.size = static_cast<int64_t>(st.st_size);
  info.mode = st.st_mode;
  info.mtime = st.st_mtim;
  info.dev = st.st_dev;
  info.ino = st.st_ino;
  return info;
}

// The entries of `dir` with their status (not following links), sorted by
// name; read while the directory is open, so each status costs no lookup of
// the whole path. An entry whose status cannot be read keeps the error
// number, reported when the walk gets to it. Without `withStatus` only the
// type bits of the mode are set, from the listing itself where the file
// system records the kind of each entry (a status call only where not).
// The names lie in one block and a status is kept only when asked for, so
// that a folder of a million files lists in a few tens of megabytes.
struct DirListing {
  struct Entry {
    size_t nameAt = 0;  // in names
    uint32_t nameSize = 0;
    mode_t mode = 0;
    int statErrno = 0;
    uint32_t status = 0;  // in statuses, when read with status
  };
  std::string names;
  std::vector<Entry> entries;
  std::vector<struct stat> statuses;

  std::string_view Name(const Entry& e) const {
    return std::string_view(names).substr(e.nameAt, e.nameSize);
  }
  struct stat Status(const Entry& e) const {
    if (!statuses.empty()) return statuses[e.status];
    struct stat st {};
    st.st_mode = e.mode;
    return st;
  }
};

Result<DirListing> ReadDirEntries(const std::string& dir, bool withStatus) {
  std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
  if (!d) {
    return ErrnoError("open", dir, errno);
  }
  DirListing listing;
  errno = 0;
  while (struct dirent* e = readdir(d.get())) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
      continue;
    }
    DirListing::Entry entry;
    entry.nameAt = listing.names.size();
    entry.nameSize = static_cast<uint32_t>(std::strlen(e->d_name));
    listing.names.append(e->d_name, entry.nameSize);
    struct stat st {};
    if (!withStatus && e->d_type != DT_UNKNOWN) {
      st.st_mode = DTTOIF(e->d_type);
    } else if (fstatat(dirfd(d.get()), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      entry.statErrno = errno;
    }
    entry.mode = st.st_mode;
    if (withStatus) {
      entry.status = static_cast<uint32_t>(listing.statuses.size());
      listing.statuses.push_back(st);
    }
    listing.entries.push_back(entry);
    errno = 0;
  }
  if (errno != 0) {
    return ErrnoError("readdirent", dir, errno);
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [&listing](const DirListing::Entry& a, const DirListing::Entry& b) {
              return listing.Name(a) < listing.Name(b);  // byte-wise
            });
  return listing;
}

// The error number of SkipDir's value, which no system call gives.
constexpr int kSkipDirErrnum = -1;

bool IsSkipDir(const Error& err) { return err.errnum() == kSkipDirErrnum; }

Error WalkEntry(const std::string& path, const FileInfo& info, const WalkFunc& fn,
                bool withStatus) {
  if (Error err = fn(path, info); err.failed()) {
    return info.is_dir() && IsSkipDir(err) ? Error() : err;
  }
  if (!info.is_dir()) {
    return {};
  }
  Result<DirListing> entries = ReadDirEntries(path, withStatus);
  if (!entries.ok()) {
    return entries.error();
  }
  // Names from the listing are single elements (never "." or ".."), so a
  // child's path is the folder's cleaned path, a separator and the name.
  std::string prefix = filepath::Clean(path);
  if (prefix == ".") {
    prefix.clear();
  } else if (prefix != "/") {
    prefix += '/';
  }
  for (const DirListing::Entry& entry : entries->entries) {
    std::string child = prefix;
    child += entries->Name(entry);
    if (entry.statErrno != 0) {
      return ErrnoError("lstat", child, entry.statErrno);
    }
    if (Error err = WalkEntry(child, FromStat(child, entries->Status(entry)), fn, withStatus);
        err.failed()) {
      return err;
    }
  }
  return {};
}

// Removes everything in the directory `dir`, then `dir` itself: files by
// name in the open directory (no status, no lookup of the whole path),
// folders after it is closed, so that one descriptor is open at a time.
Error RemoveTree(const std::string& dir) {
  for (int round = 0;; ++round) {
    std::vector<std::string> folders;
    {
      std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
      if (!d) {
        return errno == ENOENT ? Error() : ErrnoError("open", dir, errno);
      }
      const int fd = dirfd(d.get());
      while (struct dirent* e = readdir(d.get())) {
        if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) {
          continue;
        }
        bool isDir = e->d_type == DT_DIR;
        struct stat st {};
        if (e->d_type == DT_UNKNOWN && fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
          isDir = S_ISDIR(st.st_mode);
        }
        if (isDir) {
          folders.emplace_back(e->d_name);
        } else if (unlinkat(fd, e->d_name, 0) != 0 && errno != ENOENT) {
          return ErrnoError("remove", filepath::Join(dir, e->d_name), errno);
        }
      }
    }
    for (const std::string& name : folders) {
      if (Error err = RemoveTree(filepath::Join(dir, name)); err.failed()) {
        return err;
      }
    }
    if (rmdir(dir.c_str()) == 0 || errno == ENOENT) {
      return {};
    }
    // Entries removed while the directory was read may hide others from
    // that reading; another round finds them.
    if (errno != ENOTEMPTY || round == 3) {
      return ErrnoError("remove", dir, errno);
    }
  }
}

}  // namespace

bool FileInfo::is_dir() const { return S_ISDIR(mode); }
bool FileInfo::is_regular() const { return S_ISREG(mode); }
bool FileInfo::is_symlink() const { return S_ISLNK(mode); }
bool FileInfo::is_same_file(const FileInfo& other) const {
  return dev == other.dev && ino == other.ino;
}

Result<FileInfo> Lstat(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return ErrnoError("lstat", path, errno);
  }
  return FromStat(path, st);
}

Result<FileInfo> Stat(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) {
    return ErrnoError("stat", path, errno);
  }
  return FromStat(path, st);
}

Result<std::string> RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    return ErrnoError("realpath", path, errno);
  }
  return std::string(real.get());
}

Result<int64_t> FreeSpace(const std::string& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) {
    return ErrnoError("statvfs", path, errno);
  }
  // Some file systems (FUSE ones among them) tell no sizes at all.
  if (st.f_blocks == 0) {
    return Errorf("statvfs %s: the file system tells no free space", path);
  }
  return static_cast<int64_t>(st.f_bavail) * static_cast<int64_t>(st.f_frsize);
}

Error RemoveFile(const std::string& path) {
  if (unlink(path.c_str()) != 0) {
    return ErrnoError("unlink", path, errno);
  }
  return {};
}

Result<std::vector<std::string>> ReadDirNames(const std::string& dir) {
  Result<DirListing> entries = ReadDirEntries(dir, /*withStatus=*/false);
  if (!entries.ok()) {
    return entries.error();
  }
  std::vector<std::string> names;
  names.reserve(entries->entries.size());
  for (const DirListing::Entry& entry : entries->entries) {
    names.emplace_back(entries->Name(entry));
  }
  return names;
}

bool IsNotExist(const Error& err) {
  return err.failed() &&
         (err.errnum() == ENOENT || err.errnum() == ENOTDIR);
}

Error MkdirAll(const std::string& path, mode_t mode) {
  // No system call takes a longer path, so there is nothing to try.
  if (path.size() >= PATH_MAX) {
    return ErrnoError("mkdir", path, ENAMETOOLONG);
  }
  struct stat st {};
  if (stat(path.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : ErrnoError("mkdir", path, ENOTDIR);
  }
  // Walks up to the deepest folder that exists, then creates the missing
  // ones downwards: a loop over one copy of the path, however deep it is.
  std::string prefix = filepath::Clean(path);
  std::vector<size_t> ends;  // of the missing folders, deepest first
  size_t end = prefix.size();
  while (end > 0) {
    prefix[end] = '\0';
    bool exists = stat(prefix.c_str(), &st) == 0;
    prefix[end] = end < prefix.size() ? '/' : '\0';
    if (exists) {
      if (!S_ISDIR(st.st_mode)) {
        return ErrnoError("mkdir", prefix.substr(0, end), ENOTDIR);
      }
      break;
    }
    ends.push_back(end);
    size_t slash = prefix.rfind('/', end - 1);
    end = slash == std::string::npos ? 0 : slash;
  }
  for (auto it = ends.rbegin(); it != ends.rend(); ++it) {
    prefix[*it] = '\0';
    int rc = mkdir(prefix.c_str(), mode);
    int saved = errno;
    // Lost a race with another creator, or the path ends in "." or "..".
    bool made = rc == 0 || (stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode));
    if (*it < prefix.size()) {
      prefix[*it] = '/';
    }
    if (!made) {
      return ErrnoError("mkdir", prefix.substr(0, *it), saved);
    }
  }
  return {};
}

Error RemoveAll(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Error() : ErrnoError("lstat", path, errno);
  }
  if (S_ISDIR(st.st_mode)) {
    return RemoveTree(path);
  }
  if (unlink(path.c_str()) != 0 && errno != ENOENT) {
    return ErrnoError("remove", path, errno);
  }
  return {};
}

Error Walk(const std::string& root, const WalkFunc& fn) {
  Result<FileInfo> info = Lstat(root);
  if (!info.ok()) {
    return info.error();
  }
  return WalkEntry(root, info.value(), fn, /*withStatus=*/true);
}

Error SkipDir() { return ErrnoError("walk", "(skip this directory)", kSkipDirErrnum); }

bool WalksBefore(std::string_view a, std::string_view b) {
  for (;;) {
    const size_t endA = a.find('/');
    const size_t endB = b.find('/');
    const std::string_view headA = a.substr(0, endA);
    const std::string_view headB = b.substr(0, endB);
    if (headA != headB) {
      return headA < headB;
    }
    if (endA == std::string_view::npos || endB == std::string_view::npos) {
      return endA == std::string_view::npos && endB != std::string_view::npos;
    }
    a.remove_prefix(endA + 1);
    b.remove_prefix(endB + 1);
  }
}

void MergeInWalkOrder(std::vector<std::string>& paths, std::vector<std::string> more) {
  if (more.empty()) {
    return;
  }
  std::vector<std::string> merged;
  merged.reserve(paths.size() + more.size());
  std::merge(std::make_move_iterator(paths.begin()), std::make_move_iterator(paths.end()),
             std::make_move_iterator(more.begin()), std::make_move_iterator(more.end()),
             std::back_inserter(merged), WalksBefore);
  paths = std::move(merged);
}

Error WalkTypes(const std::string& root, const WalkTypeFunc& fn) {
  Result<FileInfo> info = Lstat(root);
  if (!info.ok()) {
    return info.error();
  }
  return WalkEntry(
      root, info.value(),
      [&fn](const std::string& path, const FileInfo& entry) { return fn(path, entry.is_dir()); },
      /*withStatus=*/false);
}

Result<NameLimits> NameLimitsOf(const std::string& dir) {
  NameLimits limits;
  // -1 with errno unchanged means "no limit"; the defaults then stand.
  errno = 0;
  const long name_max = ::pathconf(dir.c_str(), _PC_NAME_MAX);
  if (name_max < 0 && errno != 0) {
    return ErrnoError("pathconf", dir, errno);
  }
  const long path_max = ::pathconf(dir.c_str(), _PC_PATH_MAX);
  if (path_max < 0 && errno != 0) {
    return ErrnoError("pathconf", dir, errno);
  }
  if (name_max > 0) limits.name_max = name_max;
  if (path_max > 0) limits.path_max = path_max - 1;
  return limits;
}

}  // namespace qrw::fs
