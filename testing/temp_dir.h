// A fresh directory under $TMPDIR (or /tmp) for one test, removed with all it
// holds when the object goes. Header-only, so that every test binary can use
// it without linking the test-support library.
#ifndef QRW_TESTING_TEMP_DIR_H_
#define QRW_TESTING_TEMP_DIR_H_

#include <gtest/gtest.h>
#include <stdlib.h>

#include <string>

#include "platform/filepath.h"
#include "platform/fs.h"

namespace qrw::testing {

class TempDir {
 public:
  TempDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") +
                          "/qrw_test.XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << pattern << " failed";
    }
    path_ = pattern;
  }
  ~TempDir() { (void)fs::RemoveAll(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return filepath::Join(path_, name); }

 private:
  std::string path_;
};

}  // namespace qrw::testing

#endif  // QRW_TESTING_TEMP_DIR_H_
