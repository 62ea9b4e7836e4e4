/*
 * Matches names in the file list of a finished bag read and turns up to two absences into advice.
 * No file is opened, so a manifest-md5.txt that is there but faulty draws no hint.
 */
#include "core/validation/profilehints.h"

#include <algorithm>

#include "platform/strformat.h"

namespace qrw {
namespace {

// Compares the whole path: "data/manifest-md5.txt" does not count as the top-level file.
bool Has(const std::vector<std::string>& files, const std::string& name) {
  return std::find(files.begin(), files.end(), name) != files.end();
}

// The payload manifests at the top of the bag, as "a, b".
std::string OtherManifests(const std::vector<std::string>& files) {
  std::string names;
  for (const std::string& file : files) {
    // The prefix must start the path, which leaves out "tagmanifest-sha256.txt"; the slash test
    // leaves out paths such as "manifest-old/a.txt".
    if (file.starts_with("manifest-") && file.ends_with(".txt") &&
        file.find('/') == std::string::npos) {
      names += (names.empty() ? "" : ", ") + file;
    }
  }
  return names;
}

}  // namespace

std::vector<std::string> ProfileHints(const BagReadResult& read) {
  std::vector<std::string> hints;
  if (read.Files.empty()) {
    return hints;  // the bag could not be listed: its report says why
  }
  if (!Has(read.Files, "manifest-md5.txt")) {
    // Cannot name manifest-md5.txt itself, which is known to be absent here.
    const std::string others = OtherManifests(read.Files);
    hints.push_back(Sprintf(
        "Hint: the repository needs an MD5 manifest, manifest-md5.txt%s. bagit.py makes one "
        "with --md5 (bagit.py --md5 --sha256 FOLDER keeps a SHA-256 manifest beside it).",
        others.empty() ? "" : Sprintf(", and this bag has only %s", others)));
  }
  if (!Has(read.Files, "quarrow-info.txt")) {
    // Names exactly three access values by index, so a value added to AccessRights must be added
    // here too.
    hints.push_back(Sprintf(
        "Hint: the repository needs the tag file quarrow-info.txt beside bagit.txt, holding an "
        "\"Access: \" line with one of %s, %s or %s, and a \"Title: \" line with the bag's "
        "title unless bag-info.txt has one (list the file in the tag manifests too, if the bag "
        "has any).",
        AccessRights[0], AccessRights[1], AccessRights[2]));
  }
  return hints;
}

}  // namespace qrw
