/*
 * Checks that a FixityResult finds the bucket and key in a URI, refuses to judge when a digest is
 * missing, and reports a match or mismatch both as a bool and as an event. Each test builds a file
 * with FileWithUri, registers digests through AddChecksum and sets Sha256 by hand in place of a
 * computed one. Error texts are compared in full, so rewording a message breaks these tests.
 */
#include "core/records/fixityresult.h"

#include <gtest/gtest.h>

#include "platform/re2.h"

namespace qrw {
namespace {

// As long as a hexadecimal SHA-256, and in lower case, so that it can differ from an upper-case
// digest by case alone.
const std::string kDigest(64, 'a');

std::shared_ptr<GenericFile> FileWithUri(std::string uri) {
  auto gf = std::make_shared<GenericFile>();
  gf->URI = std::move(uri);
  return gf;
}

void AddChecksum(GenericFile& gf, std::string algorithm, std::string digest) {
  gf.ChecksumAttributes.push_back(
      std::make_shared<ChecksumAttribute>(ChecksumAttribute{std::move(algorithm), {}, std::move(digest)}));
}

TEST(FixityResultTest, BucketAndKeyOfObjectUrl) {
  FixityResult fr(FileWithUri("https://s3.amazonaws.com/b/k.tar"));
  auto bk = fr.BucketAndKey();
  ASSERT_TRUE(bk.ok());
  EXPECT_EQ(bk->bucket, "b");
  EXPECT_EQ(bk->key, "k.tar");
  EXPECT_EQ(fr.ErrorMessage, "");

  // A key with "/" gives its last segment, the one before it as the bucket.
  FixityResult nested(FileWithUri("https://s3.amazonaws.com/b/dir/k.tar"));
  // The URI splits into six pieces: "https:", "", the host, "b", "dir" and "k.tar"; only the last
  // two count.
  EXPECT_EQ(nested.BucketAndKey()->bucket, "dir");
  EXPECT_EQ(nested.BucketAndKey()->key, "k.tar");
}

TEST(FixityResultTest, BucketAndKeyOfInvalidUri) {
  // The first two give three pieces each, "/b/k" because of the empty one before its leading
  // slash; four are needed.
  for (const char* uri : {"a/b/c", "/b/k", ""}) {
    FixityResult fr(FileWithUri(uri));
    // Retry is false by default, so it is raised first to show that the failed call clears it.
    fr.Retry = true;
    auto bk = fr.BucketAndKey();
    const std::string want = std::string("GenericFile URI '") + uri + "' is invalid";
    ASSERT_FALSE(bk.ok()) << uri;
    EXPECT_EQ(bk.error().message(), want);
    EXPECT_EQ(fr.ErrorMessage, want);
    EXPECT_FALSE(fr.Retry);
  }
  FixityResult none;  // no generic file at all: no crash, just invalid
  EXPECT_EQ(none.BucketAndKey().error().message(), "GenericFile URI '' is invalid");
}

TEST(FixityResultTest, CheckNotPossibleWithoutBothDigests) {
  const std::string want =
      "Fixity check is not possible because one or more checksums are not available.";
  FixityResult noSha(FileWithUri(""));
  AddChecksum(*noSha.GenericFile, "sha256", kDigest);
  EXPECT_TRUE(noSha.GenericFileHasDigest());
  EXPECT_FALSE(noSha.GotDigestFromPreservationFile());
  EXPECT_EQ(noSha.Sha256Matches().error().message(), want);
  EXPECT_EQ(noSha.BuildPremisEvent().error().message(), want);

  FixityResult md5Only(FileWithUri(""));
  // An md5 digest does not stand in for the registered SHA-256, even though the computed digest is
  // there.
  AddChecksum(*md5Only.GenericFile, "md5", "abc");
  md5Only.Sha256 = kDigest;
  EXPECT_EQ(md5Only.FedoraSha256(), "");
  EXPECT_FALSE(md5Only.FixityCheckPossible());
  EXPECT_EQ(md5Only.Sha256Matches().error().message(), want);

  FixityResult noFile;
  noFile.Sha256 = kDigest;
  EXPECT_EQ(noFile.Sha256Matches().error().message(), want);
}

TEST(FixityResultTest, MatchingEvent) {
  FixityResult fr(FileWithUri(""));
  AddChecksum(*fr.GenericFile, "sha256", kDigest);
  // If this later entry were used instead of the first, the match below would fail.
  AddChecksum(*fr.GenericFile, "sha256", "second-one-ignored");
  fr.Sha256 = kDigest;
  EXPECT_TRUE(fr.Sha256Matches().value());

  auto event = fr.BuildPremisEvent();
  ASSERT_TRUE(event.ok());
  const PremisEvent& e = *event.value();
  // The fixed 4 and the [89ab] are the version and variant digits of a v4 UUID.
  EXPECT_TRUE(RE2::FullMatch(e.Identifier,
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(e.EventType, "fixity_check");
  EXPECT_FALSE(e.DateTime.is_zero);
  EXPECT_EQ(e.DateTime.utc_offset, 0);
  EXPECT_EQ(e.Detail, "Fixity check against registered hash");
  EXPECT_EQ(e.Outcome, "success");
  EXPECT_EQ(e.OutcomeInformation, "Fixity matches");
  EXPECT_EQ(e.OutcomeDetail, kDigest);
  EXPECT_EQ(e.Object, kSha256Object);
  EXPECT_EQ(e.Agent, kSha256Agent);
  // The event is only returned; adding it to the file's list is left to the caller.
  EXPECT_TRUE(fr.GenericFile->Events.empty());

  EXPECT_NE(fr.BuildPremisEvent().value()->Identifier, e.Identifier);
}

TEST(FixityResultTest, CaseDifferenceIsAMismatchEvent) {
  const std::string upper(64, 'A');
  FixityResult fr(FileWithUri(""));
  AddChecksum(*fr.GenericFile, "sha256", upper);
  fr.Sha256 = kDigest;
  EXPECT_FALSE(fr.Sha256Matches().value());
  auto event = fr.BuildPremisEvent();
  ASSERT_TRUE(event.ok());
  EXPECT_EQ(event.value()->Detail, "Fixity does not match expected value");
  EXPECT_EQ(event.value()->Outcome, "failure");
  EXPECT_EQ(event.value()->OutcomeInformation,
            "Expected digest '" + upper + "', got '" + kDigest + "'");
}

}  // namespace
}  // namespace qrw
