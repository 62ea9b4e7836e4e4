/*
 * Decides where an object may be saved locally and whether its name can be used there. One check
 * works on the name's text alone, segment by segment; the other two ask the file system about the
 * download directory, for the real location behind links and for its length limits. The checks
 * share no state and do not call each other, and each reports a refusal as a returned error.
 */
#include "core/storage/localpath.h"

#include <algorithm>

#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace qrw {

Result<std::string> ResolveInside(const std::string& root, const std::string& path) {
  // The root may itself be reached through a link, so both sides are resolved before they are
  // compared; otherwise folders below it would seem to lie elsewhere.
  Result<std::string> realRoot = fs::RealPath(root);
  if (!realRoot.ok()) {
    return realRoot.error();
  }
  // The deepest folder that exists, and the folders below it still to make.
  std::string existing = filepath::Dir(path);
  std::string below;
  // Lstat looks at a link itself, so a link with a missing target ends the walk instead of passing
  // for a folder still to make. With root /d, path /d/a/b/f and only /d/a present, this stops at
  // /d/a with "b" in `below`.
  while (fs::Lstat(existing).error().failed() && filepath::IsWithin(root, existing) &&
         existing != root) {
    below = filepath::Join(filepath::Base(existing), below);
    existing = filepath::Dir(existing);
  }
  Result<std::string> realExisting = fs::RealPath(existing);
  if (!realExisting.ok()) {
    return realExisting.error();
  }
  if (!filepath::IsWithin(realRoot.value(), realExisting.value())) {
    return Errorf("local path %s leads out of the download directory %s through a symbolic link",
                  path, root);
  }
  return filepath::Join(realExisting.value(), below, filepath::Base(path));
}

namespace {

// Why a segment of a name cannot stand as a path segment, or "".
std::string_view SegmentFault(std::string_view segment) {
  if (segment.empty()) return "holds an empty segment (\"//\")";
  if (segment == ".") return "has a \".\" segment";
  if (segment == "..") return "has a \"..\" segment";
  return "";
}

}  // namespace

Error CheckLocalName(std::string_view key) {
  if (key.empty()) {
    return Error::New("the name is empty");
  }
  if (key == "." || key == "..") {
    return Errorf("the name \"%s\" means the folder %s, not a file in it", key,
                  key == "." ? "itself" : "above");
  }
  // The ends are tested first because the loop would report either slash as an empty segment.
  std::string_view why;
  if (key.front() == '/') {
    why = "begins with \"/\"";
  } else if (key.back() == '/') {
    why = "ends with \"/\"";
  }
  // For "a/../b" the second round has start 2 and end 4, and the ".." found there ends the loop.
  for (size_t start = 0; why.empty() && start <= key.size();) {
    const size_t end = std::min(key.find('/', start), key.size());
    why = SegmentFault(key.substr(start, end - start));
    start = end + 1;
  }
  if (!why.empty()) {
    return Errorf("the name %s cannot be saved as itself: it %s, which its local path would "
                  "drop",
                  PrintableName(key), why);
  }
  return Error();
}

Error CheckNameLengths(const std::string& root, const std::string& path, std::string_view key,
                       int64_t besideExtra) {
  Result<fs::NameLimits> limits = fs::NameLimitsOf(root);
  if (!limits.ok()) {
    return limits.error();
  }
  const int64_t nameMax = limits->name_max;
  for (size_t start = 0; start < key.size();) {
    const size_t end = std::min(key.find('/', start), key.size());
    const bool last = end == key.size();
    const int64_t length = static_cast<int64_t>(end - start);
    // Only the file's own name is lengthened by the names beside it: with a limit of 255 and 20
    // extra bytes, a folder may have 255 bytes and the last segment 235.
    const int64_t room = last ? nameMax - besideExtra : nameMax;
    if (length > room) {
      return Errorf("the name is too long for the file system of %s: its %s segment has %d "
                    "bytes, and %d fit there%s",
                    root, last ? "last" : "folder", length, room,
                    last ? Sprintf(" (%d less the %d the download's files beside it add)",
                                   nameMax, besideExtra)
                         : std::string());
    }
    start = end + 1;
  }
  const int64_t longest = static_cast<int64_t>(path.size()) + besideExtra;
  if (longest > limits->path_max) {
    return Errorf("the name is too long for the file system of %s: the download's paths would "
                  "have up to %d bytes, and %d fit there",
                  root, longest, limits->path_max);
  }
  return Error();
}

}  // namespace qrw
