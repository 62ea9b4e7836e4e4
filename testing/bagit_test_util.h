// Small helpers for the BagIt library's tests: a temporary directory that
// removes itself, and whole-file reads and writes.
#ifndef QRW_TESTING_BAGIT_TEST_UTIL_H_
#define QRW_TESTING_BAGIT_TEST_UTIL_H_

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "testing/temp_dir.h"

namespace qrw::bagit::testing {

using qrw::testing::TempDir;

// Writes `content` to `path`, creating missing directories.
inline void WriteFile(const std::string& path, const std::string& content) {
  ASSERT_FALSE(fs::MkdirAll(filepath::Dir(path), 0777).failed()) << path;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The permission bits of `path`, and what `mode` becomes under the
// process's file-creation mask.
inline mode_t PermissionBits(const std::string& path) {
  Result<fs::FileInfo> info = fs::Stat(path);
  EXPECT_TRUE(info.ok()) << path;
  return info.ok() ? (info->mode & 07777) : 0;
}
inline mode_t Umasked(mode_t mode) {
  mode_t mask = umask(0);
  umask(mask);
  return mode & ~mask;
}

inline std::vector<std::string> Messages(const ErrorList& errors) {
  std::vector<std::string> texts;
  for (const Error& err : errors) {
    texts.push_back(err.message());
  }
  return texts;
}

}  // namespace qrw::bagit::testing

#endif  // QRW_TESTING_BAGIT_TEST_UTIL_H_
