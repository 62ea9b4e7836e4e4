/*
 * Splits the path at its deepest existing folder, resolves that folder and joins the rest back on.
 */
#include "core/storage/localpath.h"

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strformat.h"

namespace qrw {

Result<std::string> ResolveInside(const std::string& root, const std::string& path) {
  Result<std::string> realRoot = fs::RealPath(root);
  if (!realRoot.ok()) {
    return realRoot.error();
  }
  // The deepest folder that exists, and the folders below it still to make.
  std::string existing = filepath::Dir(path);
  std::string below;
  // Lstat also finds a dangling link, so the walk stops there and RealPath fails on it, instead of
  // the link passing for a folder still to be made.
  while (fs::Lstat(existing).error() && filepath::IsWithin(root, existing) && existing != root) {
    below = filepath::Join(filepath::Base(existing), below);
    existing = filepath::Dir(existing);
  }
  Result<std::string> realExisting = fs::RealPath(existing);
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
