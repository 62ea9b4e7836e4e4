// Test support: small BagIt bags written as directories or as tar files, a
// private temporary directory per test, and a snapshot of a directory tree
// so that a test can show that validation left it exactly as it was.
//
//   BagFiles files = GoodBagFiles();          // bagit.txt, tags, data/, manifest
//   files.erase("quarrow-info.txt");
//   WriteBagDir(dir + "/miami.my_bag", files);
//   WriteBagTar(dir + "/miami.my_bag.tar", "miami.my_bag", files);
#ifndef QRW_TESTING_TESTBAG_H_
#define QRW_TESTING_TESTBAG_H_

#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"
#include "testing/testarchive.h"

namespace qrw::testing {

// Relative path inside the bag -> content.
using BagFiles = std::map<std::string, std::string>;

// "<md5> <path>\n" for every file under "data/", in path order.
inline std::string Md5ManifestOf(const BagFiles& files) {
  std::string manifest;
  for (const auto& [path, content] : files) {
    if (path.starts_with("data/")) {
      manifest += Md5Hex(content) + " " + path + "\n";
    }
  }
  return manifest;
}

// A bag that meets the whole profile: Title in bag-info.txt, Access in
// quarrow-info.txt, two payload files and their MD5 manifest.
inline BagFiles GoodBagFiles() {
  BagFiles files = {
      {"bagit.txt", "BagIt-Version: 0.97\nTag-File-Character-Encoding: UTF-8\n"},
      {"bag-info.txt", "Title: My Bag\nSource-Organization: Miami\n"},
      {"quarrow-info.txt", "Access: Institution\n"},
      {"data/a.txt", "The first payload file.\n"},
      {"data/sub/b.txt", "The second payload file, in a folder.\n"},
  };
  files["manifest-md5.txt"] = Md5ManifestOf(files);
  return files;
}

inline void WriteTextFile(const std::string& path, const std::string& content) {
  if (Error err = fs::MkdirAll(filepath::Dir(path), 0755); err.failed()) {
    throw std::runtime_error(err.message());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  if (!out.good()) {
    throw std::runtime_error("cannot write " + path);
  }
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Writes the bag's files under `dir` (created with its parents).
inline void WriteBagDir(const std::string& dir, const BagFiles& files) {
  if (Error err = fs::MkdirAll(dir, 0755); err.failed()) {
    throw std::runtime_error(err.message());
  }
  for (const auto& [path, content] : files) {
    WriteTextFile(filepath::Join(dir, path), content);
  }
}

// The archive entries of a bag under the top folder `top`: the top folder,
// every folder of the bag before its first file, then the files, as `tar -c`
// would list them.
inline std::vector<tar::testing::TestEntry> BagEntries(const std::string& top,
                                                       const BagFiles& files) {
  std::vector<tar::testing::TestEntry> entries;
  entries.emplace_back(top + "/", '5');
  std::set<std::string> folders;
  for (const auto& [path, content] : files) {
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      std::string folder = path.substr(0, slash);
      if (folders.insert(folder).second) {
        entries.emplace_back(top + "/" + folder + "/", '5');
      }
    }
    entries.emplace_back(top + "/" + path, '0', content);
  }
  return entries;
}

inline void WriteTar(const std::string& path, const std::vector<tar::testing::TestEntry>& entries) {
  std::string error = tar::testing::WriteTestArchive(path, entries);
  if (!error.empty()) {
    throw std::runtime_error("cannot write " + path + ": " + error);
  }
}

// Writes the bag as the tar file `path` whose top folder is `top`.
inline void WriteBagTar(const std::string& path, const std::string& top, const BagFiles& files) {
  WriteTar(path, BagEntries(top, files));
}

// Everything about a tree that validation must not change: for each entry
// (relative path) its type and permission bits, its modification time, and
// a file's content or a link's target.
inline std::map<std::string, std::string> SnapshotTree(const std::string& root) {
  std::map<std::string, std::string> snapshot;
  Error err = fs::Walk(root, [&](const std::string& path, const fs::FileInfo& info) -> Error {
    std::string rel = path.size() > root.size() ? path.substr(root.size() + 1) : ".";
    std::ostringstream entry;
    entry << std::oct << info.mode << std::dec << " " << info.mtime.tv_sec << "."
          << info.mtime.tv_nsec << " ";
    if (info.is_regular()) {
      entry << ReadTextFile(path);
    } else if (info.is_symlink()) {
      char target[4096];
      ssize_t n = readlink(path.c_str(), target, sizeof target);
      entry << std::string(target, n > 0 ? static_cast<size_t>(n) : 0);
    }
    snapshot[rel] = entry.str();
    return {};
  });
  if (err.failed()) {
    throw std::runtime_error(err.message());
  }
  return snapshot;
}

// The names directly inside `dir`, sorted.
inline std::set<std::string> ListDir(const std::string& dir) {
  std::set<std::string> names;
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) {
    throw std::runtime_error("cannot list " + dir);
  }
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") {
      names.insert(name);
    }
  }
  closedir(d);
  return names;
}

}  // namespace qrw::testing

#endif  // QRW_TESTING_TESTBAG_H_
