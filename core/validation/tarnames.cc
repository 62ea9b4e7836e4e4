/*
 * Judges tar entry names by their text alone, without touching the disk, and words the messages
 * for entries and steps that fail. The name checks step through the "/"-separated elements, while
 * the top folder check chains the small string helpers, which return new strings. No state is kept
 * between calls.
 */
#include "core/validation/tarnames.h"

#include <algorithm>

#include "platform/strformat.h"

namespace qrw {

bool IsCleanRelative(std::string_view rel) {
  if (rel.empty()) return false;
  size_t start = 0;
  while (true) {
    const size_t end = rel.find('/', start);
    const std::string_view elem =
        rel.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // A leading, trailing or doubled "/" yields an empty element, so this one test refuses "/a",
    // "a/" and "a//b" alike.
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool StaysInside(std::string_view name) {
  int depth = 0;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view elem = name.substr(start, end - start);
    if (elem == "..") {
      // Tested at each step, not at the end: "a/../../b" goes 1, 0, -1 and is refused, though its
      // final depth would be 0.
      if (--depth < 0) return false;
    } else if (!elem.empty() && elem != ".") {
      ++depth;
    }
    // After the last element start becomes size + 1, which ends the loop; an empty name takes one
    // pass and is accepted.
    start = end + 1;
  }
  return true;
}

std::string TarPathLastElement(const std::string& tarFilePath) {
  std::string path = tarFilePath;
  std::replace(path.begin(), path.end(), '\\', '/');
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string TrimTarSuffix(const std::string& name) {
  constexpr std::string_view kTar = ".tar";
  // The size test must come first: for a name shorter than four bytes the unsigned subtraction
  // would wrap. The match is case-sensitive, and "a.tar.tar" loses only one suffix.
  if (name.size() >= kTar.size() && name.compare(name.size() - kTar.size(), kTar.size(), kTar) == 0) {
    return name.substr(0, name.size() - kTar.size());
  }
  return name;
}

std::string RemoveFirst(std::string text, const std::string& part) {
  size_t pos = text.find(part);
  if (pos != std::string::npos) text.erase(pos, part.size());
  return text;
}

std::string TopFolderProblem(const std::string& tarFilePath, const std::string& entryName) {
  // Directory entries usually end in "/": "miami.bag/" becomes "miami.bag", which matches a tar at
  // "/bags/miami.bag.tar".
  std::string actual = RemoveFirst(entryName, "/");
  std::string tarName = TarPathLastElement(tarFilePath);
  std::string expected = TrimTarSuffix(tarName);
  if (actual == expected) return "";
  return Sprintf(
      "Bag '%s' should untar to a folder named '%s', but it untars to '%s'. Please repackage "
      "this bag and try again.",
      tarName, expected, actual);
}

std::string LeadsOutsideMessage(const std::string& entryName) {
  return Sprintf(
      "Tar entry '%s' leads outside the folder the bag unpacks into and was not unpacked. "
      "Please repackage this bag and try again.",
      entryName);
}

std::string HeaderReadMessage(const Error& cause) {
  return Sprintf("Error reading tar file header: %v. Either this is not a tar file, or the "
                 "file is corrupt.",
                 cause);
}

std::string MakeFolderMessage(const std::string& outputPath, const Error& cause) {
  return Sprintf("Could not create destination file '%s' while unpacking tar archive: %v",
                 outputPath, cause);
}

std::string CopyFailedMessage(const std::string& outputPath, const Error& cause) {
  return Sprintf("Error copying file from tar archive to '%s': %v", outputPath, cause);
}

std::string IgnoredEntryMessage(const std::string& entryName, char typeflag) {
  return Sprintf("Ignoring item %s of type %c because it's neither a file nor a directory",
                 entryName, typeflag);
}

}  // namespace qrw
