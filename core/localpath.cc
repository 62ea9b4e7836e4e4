/*
 * Works out where a download may be written, following symbolic links in the existing part of the
 * path and refusing a folder that really lies outside the root. Folders still to be made are kept
 * as names; nothing is created here.
 */
#include "core/localpath.h"

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"

namespace qrw {
namespace {

Result<std::string> RealPath(const std::string& path) {
  // Given a null buffer, realpath allocates the result with malloc, hence the free deleter.
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
  if (!real) {
    return ErrnoError("realpath", path, errno);
  }
  return std::string(real.get());
}

}  // namespace

Result<std::string> ResolveInside(const std::string& root, const std::string& path) {
  Result<std::string> realRoot = RealPath(root);
  if (!realRoot.ok()) {
    return realRoot.error();
  }
  // The deepest folder that exists, and the folders below it still to make.
  std::string existing = filepath::Dir(path);
  std::string below;
  // With root /d and only /d/a present, /d/a/b/f stops at /d/a with below "b". Lstat also counts a
  // dangling link as existing, so RealPath then fails on it.
  while (fs::Lstat(existing).error() && filepath::IsWithin(root, existing) && existing != root) {
    below = filepath::Join(filepath::Base(existing), below);
    existing = filepath::Dir(existing);
  }
  Result<std::string> realExisting = RealPath(existing);
  if (!realExisting.ok()) {
    return realExisting.error();
  }
  // Both sides are resolved, so a root that is itself a link still matches.
  if (!filepath::IsWithin(realRoot.value(), realExisting.value())) {
    return Errorf("local path %s leads out of the download directory %s through a symbolic link",
                  path, root);
  }
  return filepath::Join(realExisting.value(), below, filepath::Base(path));
}

}  // namespace qrw
