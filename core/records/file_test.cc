/*
 * Checks how a File becomes a GenericFile and PREMIS events, and which texts pass as web
 * addresses. The conversion tests start either from IngestedFile, which has the ingest fields
 * filled, or from a nearly empty File, to show that missing values pass through without an error.
 * Identifiers are random and the replication time is the current one, so those are checked for
 * being distinct or set, not for exact values. The address tests cover both the accepted shapes
 * and the running time on very long input.
 */
#include "core/records/file.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "core/records/fixityresult.h"

namespace qrw {
namespace {

// The five ingest times differ by one second each, 1700000001 to 1700000005, so an event that took
// its time from the wrong field would fail the comparison. Modified lies far from them and has an
// offset of one hour.
File IngestedFile() {
  File f;
  f.Path = "data/a.txt";
  f.Size = 5;
  f.Modified = Timestamp::FromUnix(1600000000, 0, 3600);
  f.Md5 = "5d41402abc4b2a76b9719d911017c592";
  f.Md5Verified = Timestamp::FromUnix(1700000001, 0);
  f.Sha256 = "2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824";
  f.Sha256Generated = Timestamp::FromUnix(1700000002, 0);
  f.Uuid = "6f1e4b5a-2c3d-4e5f-8a9b-0c1d2e3f4a5b";
  f.UuidGenerated = Timestamp::FromUnix(1700000003, 0);
  f.MimeType = "text/plain";
  // The address ends in Uuid, so S3UUID gives back the storage name.
  f.StorageURL = "https://s3.amazonaws.com/preservation/" + f.Uuid;
  f.StoredAt = Timestamp::FromUnix(1700000004, 0);
  f.StorageMd5 = "storage-md5";
  f.Identifier = "miami.my_archive/data/a.txt";
  f.IdentifierAssigned = Timestamp::FromUnix(1700000005, 0, -18000);
  return f;
}

TEST(FileTest, PremisEventsOfAnIngest) {
  const File f = IngestedFile();
  auto events = f.PremisEvents();
  // ASSERT rather than EXPECT, because the loop below indexes five events and must not run on a
  // shorter list.
  ASSERT_EQ(events.size(), 5u);
  struct Want {
    const char* type;
    Timestamp when;
    const char* detail;
    std::string outcomeDetail;
    const char* object;
    const char* agent;
    const char* information;
  } want[] = {
      {"fixity_check", f.Md5Verified, "Fixity check against registered hash", "md5:" + f.Md5,
       kMd5Object, kMd5Agent, "Fixity matches"},
      {"ingest", f.StoredAt, "Completed copy to S3", "storage-md5", kStorageObject, kStorageAgent,
       "Put using md5 checksum"},
      {"fixity_generation", f.Sha256Generated, "Calculated new fixity value",
       "sha256:" + f.Sha256, kSha256Object, kSha256Agent, ""},
      {"identifier_assignment", f.IdentifierAssigned,
       "Assigned new institution.bag/path identifier", f.Identifier, "Quarrow bag processor",
       "https://github.com/quarrow/partner-tools", ""},
      {"identifier_assignment", f.UuidGenerated, "Assigned new storage URL identifier",
       f.StorageURL, kUuidObject, kUuidAgent, ""},
  };
  for (size_t i = 0; i < 5; ++i) {
    const PremisEvent& e = *events[i];
    EXPECT_EQ(e.EventType, want[i].type) << i;
    EXPECT_EQ(e.DateTime, want[i].when) << i;
    EXPECT_EQ(e.Detail, want[i].detail) << i;
    EXPECT_EQ(e.Outcome, "Success") << i;
    EXPECT_EQ(e.OutcomeDetail, want[i].outcomeDetail) << i;
    EXPECT_EQ(e.Object, want[i].object) << i;
    EXPECT_EQ(e.Agent, want[i].agent) << i;
    EXPECT_EQ(e.OutcomeInformation, want[i].information) << i;
    EXPECT_TRUE(e.EventTypeValid());
  }

  // Every call makes five fresh identifiers.
  std::set<std::string> ids;
  // Three calls add 15 identifiers and the events from the start of the test add 5 more, so the
  // set reaches 20 only if none repeats.
  for (int call = 0; call < 3; ++call) {
    for (const auto& e : f.PremisEvents()) ids.insert(e->Identifier);
  }
  for (const auto& e : events) ids.insert(e->Identifier);
  EXPECT_EQ(ids.size(), 20u);
}

TEST(FileTest, ToGenericFile) {
  const File f = IngestedFile();
  auto result = f.ToGenericFile();
  ASSERT_TRUE(result.ok());
  const GenericFile& gf = *result.value();
  // ToGenericFile leaves Id alone, so it keeps its default.
  EXPECT_EQ(gf.Id, "");
  EXPECT_EQ(gf.Identifier, f.Identifier);
  EXPECT_EQ(gf.Format, "text/plain");
  EXPECT_EQ(gf.URI, f.StorageURL);
  EXPECT_EQ(gf.Size, 5);
  // Created is compared with Modified on purpose: the conversion copies the modification time into
  // both.
  EXPECT_EQ(gf.Created, f.Modified);
  EXPECT_EQ(gf.Modified, f.Modified);
  ASSERT_EQ(gf.ChecksumAttributes.size(), 2u);
  EXPECT_EQ(gf.ChecksumAttributes[0]->Algorithm, "md5");
  EXPECT_EQ(gf.ChecksumAttributes[0]->DateTime, f.Modified);
  EXPECT_EQ(gf.ChecksumAttributes[0]->Digest, f.Md5);
  EXPECT_EQ(gf.ChecksumAttributes[1]->Algorithm, "sha256");
  EXPECT_EQ(gf.ChecksumAttributes[1]->DateTime, f.Sha256Generated);
  EXPECT_EQ(gf.ChecksumAttributes[1]->Digest, f.Sha256);
  ASSERT_EQ(gf.Events.size(), 5u);
  EXPECT_EQ(gf.Events[2]->EventType, "fixity_generation");
  // The name the GenericFile derives from its URI must agree with the one the File derives from
  // StorageURL.
  EXPECT_EQ(gf.PreservationStorageFileName().value(), f.S3UUID());
  EXPECT_EQ(gf.OriginalPath().value(), "data/a.txt");
}

// Only the path and identifier are set here. The conversion must still succeed, keep both
// checksums with empty digests and produce all five events.
TEST(FileTest, FreshFileWithoutIngestDataConverts) {
  File f;
  f.Path = "data/a.txt";
  f.Identifier = "miami.bag/data/a.txt";
  auto result = f.ToGenericFile();
  ASSERT_TRUE(result.ok());
  const GenericFile& gf = *result.value();
  EXPECT_EQ(gf.ChecksumAttributes[0]->Digest, "");
  EXPECT_EQ(gf.ChecksumAttributes[1]->Digest, "");
  EXPECT_EQ(gf.URI, "");
  EXPECT_EQ(gf.Format, "");
  ASSERT_EQ(gf.Events.size(), 5u);
  EXPECT_EQ(gf.Events[0]->OutcomeDetail, "md5:");
  // Event 1 is the copy to S3; its time comes from StoredAt, which was never set.
  EXPECT_TRUE(gf.Events[1]->DateTime.is_zero);
  EXPECT_TRUE(gf.SerializeForPellam().ok());
}

TEST(FileTest, ReplicationEvent) {
  const File f = IngestedFile();
  const std::string url = "https://s3.amazonaws.com/replication/6f1e4b5a";
  auto event = f.ReplicationEvent(url);
  ASSERT_TRUE(event.ok());
  const PremisEvent& e = *event.value();
  EXPECT_EQ(e.EventType, "ingest");
  EXPECT_EQ(e.Detail, "Ingested to replication storage and assigned replication URL identifier");
  EXPECT_EQ(e.Outcome, "Success");
  EXPECT_EQ(e.OutcomeDetail, url);
  EXPECT_EQ(e.Object, kUuidObject);
  EXPECT_EQ(e.Agent, kUuidAgent);
  EXPECT_EQ(e.OutcomeInformation, "");
  EXPECT_FALSE(e.DateTime.is_zero);
  EXPECT_EQ(e.DateTime.utc_offset, 0);
  // A UUID in text form is 32 hex digits and 4 hyphens.
  EXPECT_EQ(e.Identifier.size(), 36u);
  EXPECT_NE(f.ReplicationEvent(url).value()->Identifier, e.Identifier);

  // One address is refused for its port, the other for the capital letter in its host. The message
  // must quote the refused address unchanged.
  for (const char* bad : {"https://s3.amazonaws.com:443/replication/x", "https://S3.amazonaws.com/x"}) {
    auto refused = f.ReplicationEvent(bad);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().message(), std::string("Param replicationUrl must be a valid URL. '") +
                                             bad + "' won't cut it!");
  }
}

// Covers an address without any slash, which comes back whole (the empty one included), and one
// ending in a slash, which has nothing after it and gives an empty name.
TEST(FileTest, S3UUID) {
  File f;
  EXPECT_EQ(f.S3UUID(), "");
  f.StorageURL = "https://s3.amazonaws.com/bucket/6f1e4b5a-2c3d";
  EXPECT_EQ(f.S3UUID(), "6f1e4b5a-2c3d");
  f.StorageURL = "https://s3.amazonaws.com/bucket/";
  EXPECT_EQ(f.S3UUID(), "");
  f.StorageURL = "no-slash-at-all";
  EXPECT_EQ(f.S3UUID(), "no-slash-at-all");
}

TEST(LooksLikeURLTest, Shapes) {
  struct Case {
    std::string url;
    bool looks;
  } cases[] = {
      {"https://s3.amazonaws.com/bucket/key", true},
      {"http://example.com", true},
      {"example.com", true},
      {"example.com/", true},
      {"https://s3.amazonaws.com/bucket/with space/and_under-score.tar", true},
      {"https://s3.amazonaws.com/Bucket/Key", true},  // letters of any case after the host
      {"https://a.b.co.uk/x", true},
      {"https://S3.amazonaws.com/x", false},  // capital letters in the host
      {"https://s3.amazonaws.com:9000/x", false},
      {"https://s3.amazonaws.com/x?versionId=1", false},
      {"https://s3.amazonaws.com/x#part", false},
      {"https://s3.amazonaws.com/x%20y", false},
      {"ftp://example.com/x", false},
      {"localhost", false},
      {"https://example.com/x\n", false},
      {"https://example.c/x", false},  // top level part too short
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeURL(c.url), c.looks) << c.url;
}

TEST(LooksLikeURLTest, LongNearMatchReturns) {
  // The nested repetition would take exponential time on a backtracking
  // engine; the automaton walks it once.
  std::string nearMatch = "http://example.com";
  // Each round adds 10 characters, so the path grows to 200,000, all of them allowed there.
  for (int i = 0; i < 20000; ++i) nearMatch += "/a b.c-d_e";
  EXPECT_TRUE(LooksLikeURL(nearMatch));
  // The "!" fits no part of the pattern, so the match fails only at the very end, where a
  // backtracking engine would start trying every split of the path.
  nearMatch += "!";
  EXPECT_FALSE(LooksLikeURL(nearMatch));
  // Here the only dot is followed by a slash, so no top level part can be found however the long
  // run of letters is divided.
  EXPECT_FALSE(LooksLikeURL(std::string(100000, 'a') + "." + std::string(100000, '/') + "?"));
}

}  // namespace
}  // namespace qrw
