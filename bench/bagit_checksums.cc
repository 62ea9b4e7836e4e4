// Checks every file a bag's manifest lists, as the validator does, and
// prints how long it took.
//
//   bagit_checksums <bag directory> [manifest file name]
//
// The manifest defaults to "manifest-md5.txt". Exit status 0 when every file
// matched, 1 when some did not, 2 on a usage or manifest error.
#include <chrono>
#include <cstdio>
#include <string>

#include "bagit/manifest.h"
#include "platform/filepath.h"

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: %s <bag directory> [manifest file name]\n", argv[0]);
    return 2;
  }
  const std::string manifest_name = argc == 3 ? argv[2] : "manifest-md5.txt";
  auto start = std::chrono::steady_clock::now();
  qrw::bagit::ReadManifestResult read =
      qrw::bagit::ReadManifest(qrw::filepath::Join(argv[1], manifest_name));
  if (!read.errors.empty()) {
    for (const qrw::Error& err : read.errors) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
    }
    return 2;
  }
  qrw::ErrorList problems = read.manifest->RunChecksums();
  double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  for (const qrw::Error& err : problems) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
  }
  std::printf("%zu files checked, %zu problems, %.3f s\n", read.manifest->Data.size(),
              problems.size(), seconds);
  return problems.empty() ? 0 : 1;
}
