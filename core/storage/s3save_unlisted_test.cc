// A multipart upload on a service that cannot list unfinished uploads
// (s3rver): the upload starts anew every time, and a line says so, since an
// upload that stops cannot be continued there by running it again.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "core/storage/s3client.h"
#include "platform/filepath.h"
#include "testing/s3_client_fixture.h"
#include "testing/temp_dir.h"

namespace qrw {
namespace {

using ::testing::HasSubstr;

class S3SaveUnlistedTest : public qrw::testing::S3ClientFixture {};

TEST_P(S3SaveUnlistedTest, UploadThatCannotBeContinuedSaysSo) {
  qrw::testing::TempDir dir;
  const std::string path = filepath::Join(dir.path(), "bag.tar");
  std::ofstream(path, std::ios::binary) << std::string((5 << 20) + 10, 'q');
  io::File file = io::File::Open(path).value();
  std::ostringstream notices;
  Result<std::string> url = client().SaveLargeFileToS3(bucket(), "bag.tar", "application/x-tar",
                                                       file, 0, {}, 5 << 20, &notices);
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_THAT(notices.str(),
              ::testing::StartsWith("[INFO]  The upload of 'bag.tar' starts anew: this service "
                                    "cannot list unfinished uploads ("));
  EXPECT_THAT(notices.str(), HasSubstr("), so it cannot continue one, and an upload that stops "
                                       "starts over when run again.\n"));
}

INSTANTIATE_TEST_SUITE_P(Signatures, S3SaveUnlistedTest, qrw::testing::kBothSignatures,
                         qrw::testing::SignatureName);

}  // namespace
}  // namespace qrw
