// qrw_upload --validate: each file is validated as a tarred bag before it is
// sent, and an invalid one is refused with its report.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/storage_fixture.h"
#include "testing/testbag.h"

namespace qrw::apps::testing {
namespace {

class ValidateFirstTest : public StorageProgramTest {
 protected:
  // Writes the bag `name` as home_/<name>.tar, its top folder named alike.
  void WriteBag(const std::string& name, const qrw::testing::BagFiles& files) {
    qrw::testing::WriteBagTar(home_ + "/" + name + ".tar", name, files);
  }
};

TEST_F(ValidateFirstTest, InvalidBagsAreRefusedAndValidOnesGo) {
  WriteBag("example.edu.good", qrw::testing::GoodBagFiles());
  qrw::testing::BagFiles changed = qrw::testing::GoodBagFiles();
  changed["data/a.txt"] = "Not what the manifest says.\n";
  WriteBag("example.edu.changed", changed);
  WriteFile("example.edu.notatar.tar", "plain text, no tar");
  WriteFile("nodomain.tar", "");

  ProgramOutput run = Run(kUploadBinary, {"--validate", "example.edu.changed.tar", "example.edu.good.tar",
                              "example.edu.notatar.tar", "nodomain.tar"});
  // The validator's report follows each refusal as qrw_validate prints it:
  // only its first line indented, a report ending in a line feed followed
  // by an empty line.
  EXPECT_EQ(run.out,
            UsingDefault() + "Uploading 4 files to s3 bucket " + receiving_ + "\n" +
                "[ERROR] Not uploading 'example.edu.changed.tar': it is not a valid Quarrow bag, "
                "for the following reasons:\n"
                "  The following checksums could not be verified:\n"
                "  File checksum " + Md5Hex(qrw::testing::GoodBagFiles()["data/a.txt"]) +
                " is not valid for data/a.txt:" + Md5Hex(changed["data/a.txt"]) + ".\n\n"
                "[ERROR] Not uploading 'example.edu.notatar.tar': it is not a valid Quarrow bag, "
                "for the following reasons:\n"
                "  Error reading tar file header: Unrecognized archive format. Either this is not "
                "a tar file, or the file is corrupt.\n"
                "[ERROR] Not uploading 'nodomain.tar': it is not a valid Quarrow bag, for the "
                "following reasons:\n"
                "  Bag name 'nodomain.tar' should start with your institution ID,\n"
                "followed by a period and the object name.\n"
                "For example, 'miami.my_archive.tar' for a tar file,\n"
                "or 'miami.my_archive' for a directory.\n"
                "Finished uploading. 1 succeeded, 3 failed.\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(ListNames(receiving_), ::testing::ElementsAre("example.edu.good.tar"));

  // Without the option the same files all go.
  run = Run(kUploadBinary, {"example.edu.changed.tar", "example.edu.notatar.tar", "nodomain.tar"});
  EXPECT_EQ(run.out, UsingDefault() + "Uploading 3 files to s3 bucket " + receiving_ +
                         "\nFinished uploading. 3 succeeded, 0 failed.\n");
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(ListNames(receiving_).size(), 4u);
}

}  // namespace
}  // namespace qrw::apps::testing
