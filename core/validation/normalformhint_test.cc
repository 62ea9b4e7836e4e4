#include "core/validation/normalformhint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "core/validation/bagreadresult.h"
#include "testing/testbag.h"

namespace qrw {
namespace {

using ::testing::EndsWith;
using testing::BagFiles;
using testing::GoodBagFiles;
using testing::Md5ManifestOf;
using testing::TempDir;
using testing::WriteBagDir;

const std::string kNfc = "data/caf\xC3\xA9.txt";
const std::string kNfd = "data/cafe\xCC\x81.txt";

TEST(NormalFormHintsTest, PairsAMissingPathWithTheUnlistedFileOfTheSameName) {
  const std::string same = "data/\xC3\xA9t\xC3\xA9.txt";  // listed and there, in NFC
  bagit::ManifestEntries entries = {
      {"./" + kNfc, "1"}, {same, "2"}, {"data/gone\xC3\xA9.txt", "3"}, {"data/a.txt", "4"}};
  EXPECT_EQ(NormalFormHints("manifest-md5.txt", entries, {"data/a.txt", same, kNfd, "data/x\xC3\xA9"}),
            " ./" + kNfc + " in manifest-md5.txt and " + kNfd +
                " in the data directory differ only in their Unicode normalisation form (NFC "
                "and NFD).\n");
  // The other way round, and with the file listed after all.
  EXPECT_EQ(NormalFormHints("manifest-sha256.txt", {{kNfd, "1"}}, {kNfc}),
            " " + kNfd + " in manifest-sha256.txt and " + kNfc +
                " in the data directory differ only in their Unicode normalisation form (NFD "
                "and NFC).\n");
  EXPECT_EQ(NormalFormHints("manifest-md5.txt", {{kNfd, "1"}, {kNfc, "2"}}, {kNfc}), "");
  // Names outside UTF-8 are no name in any form.
  EXPECT_EQ(NormalFormHints("manifest-md5.txt", {{"data/caf\xE9", "1"}}, {"data/caf\xE9\xE9"}), "");
}

// The profile's report keeps its lines and verdict, and gains the hint after
// the checksum lines it explains.
TEST(NormalFormHintsTest, ReadBagReportEndsWithTheHint) {
  BagFiles files = GoodBagFiles();
  files[kNfc] = "x";
  files["manifest-md5.txt"] = Md5ManifestOf(files);
  files.erase(kNfc);
  files[kNfd] = "x";
  TempDir tmp;
  WriteBagDir(tmp / "miami.bag", files);
  BagReadResult result = ReadBag(tmp / "miami.bag");
  EXPECT_THAT(result.ErrorMessage,
              EndsWith("No such file or directory.\n " + kNfc + " in manifest-md5.txt and " +
                       kNfd +
                       " in the data directory differ only in their Unicode normalisation "
                       "form (NFC and NFD).\n"));
  EXPECT_EQ(result.ChecksumErrors.size(), 2u);
}

}  // namespace
}  // namespace qrw
