#include "platform/s3/parts.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/digest.h"

namespace qrw::s3 {
namespace {

// Parts "abcde", "fghij", "k": the ETag S3 gives them (worked out apart from
// this code), whether the parts' MD5s come as bytes or as the hex an upload
// keeps; an MD5 that is no MD5 makes no ETag at all.
TEST(MultipartEtagBuilder, EtagOfThePartsMd5s) {
  const std::string want = "b9eed0a35d27354142ba9a887da50d29-3";
  MultipartEtagBuilder from_bytes;
  for (const char* part : {"abcde", "fghij", "k"}) {
    Digest md5(DigestAlgorithm::kMd5);
    md5.Update(part);
    from_bytes.AddPart(md5.Finish());
  }
  EXPECT_EQ(from_bytes.parts(), 3);
  EXPECT_EQ(from_bytes.Finish(), want);

  std::vector<Part> sent;
  for (const char* part : {"abcde", "fghij", "k"}) {
    sent.push_back(Part{0, "", 0, Md5Hex(part)});
  }
  EXPECT_EQ(MultipartUploadEtag(sent), "\"" + want + "\"");
  sent[1].md5 = "";
  EXPECT_EQ(MultipartUploadEtag(sent), "");
  sent[1].md5 = std::string(31, 'a') + "g";
  EXPECT_EQ(MultipartUploadEtag(sent), "");

  MultipartEtagBuilder empty_part;  // an empty object is one empty part
  empty_part.AddPart(Digest(DigestAlgorithm::kMd5).Finish());
  EXPECT_EQ(empty_part.Finish(), "59adb24ef3cdbe0297f05b395827453f-1");
}

}  // namespace
}  // namespace qrw::s3
