#include <gmock/gmock.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <memory>
#include <thread>

#include "core/storage/s3client.h"
#include "platform/digest.h"
#include "platform/file_hold.h"
#include "platform/fs.h"
#include "platform/s3/signer.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/s3_client_fixture.h"
#include "testing/scoped_env.h"

namespace qrw {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::ScopedEnv;
using qrw::testing::StringReader;

// One value under each key. The errors expected in MetadataConfirmation name missing keys in this
// same order: institution, bag, bagpath, md5.
const S3Metadata kAllFour = {{"institution", {"test.edu"}},
                             {"bag", {"test.edu.bag1"}},
                             {"bagpath", {"/data/bag1.tar"}},
                             {"md5", {"0123456789abcdef0123456789abcdef"}}};

// A local file for multipart uploads, removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& content)
      : path_(::testing::TempDir() + "/save-" + std::to_string(::getpid()) + "-" +
              std::to_string(++counter_)) {
    std::ofstream(path_, std::ios::binary) << content;
    // An hour old, so that a change made in the same clock tick as the
    // writing still shows in its modification time.
    const struct timespec past[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ::utimensat(AT_FDCWD, path_.c_str(), past, 0);
  }
  ~TempFile() { ::unlink(path_.c_str()); }
  io::File Open() const { return io::File::Open(path_).value(); }
  const std::string& path() const { return path_; }

 private:
  static inline int counter_ = 0;
  std::string path_;
};

class S3SaveTest : public qrw::testing::S3ClientFixture {};
INSTANTIATE_TEST_SUITE_P(Signatures, S3SaveTest, qrw::testing::kBothSignatures,
                         qrw::testing::SignatureName);

TEST_P(S3SaveTest, SingleSaveWithMd5AndMetadata) {
  std::string content = "the bag's bytes";
  Digest d(DigestAlgorithm::kMd5);
  d.Update(content);
  std::vector<uint8_t> raw = d.Finish();
  std::string md5_base64 = s3::Base64(std::string(raw.begin(), raw.end()));
  StringReader reader(content);
  auto url = client().SaveToS3(bucket(), "bag.tar", "application/x-tar", reader,
                               static_cast<int64_t>(content.size()),
                               MakeOptions(md5_base64, kAllFour));
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url.value(), server().endpoint() + "/" + bucket() + "/bag.tar");
  auto head = client().Head(bucket(), "bag.tar");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Header("X-Amz-Meta-Bagpath"), "/data/bag1.tar");
  // For a single put the ETag is the MD5 in hex within double quotes, while the same digest went
  // out in base64 as Content-MD5.
  EXPECT_EQ(head->Header("Etag"), "\"" + Md5Hex(content) + "\"");

}

TEST_P(S3SaveTest, MultipartSaveConfirmsMetadata) {
  std::string content;
  // The numbers take 188890 digits and 40000 semicolons, 228890 bytes in all. At 50000 bytes a
  // part that is four full parts and a last one of 28890. As the numbers keep rising, two parts
  // put together in the wrong order would show in the comparison below.
  for (int i = 0; i < 40000; ++i) content += Sprintf("%d;", i);
  TempFile file(content);
  io::File f = file.Open();
  // The 0 after the file does not shorten the upload: the Content-Length check below expects the
  // whole file.
  auto url = client().SaveLargeFileToS3(bucket(), "large.tar", "application/x-tar", f, 0,
                                        MakeOptions("", kAllFour), 50000);
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url.value(), client().ObjectURL(bucket(), "large.tar"));
  auto head = client().Head(bucket(), "large.tar");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(content.size()));
  EXPECT_EQ(head->Header("X-Amz-Meta-Institution"), "test.edu");
  // The parts went up at once, each from its offset, and were put together
  // in order.
  auto body = client().GetReader(bucket(), "large.tar");
  ASSERT_TRUE(body.ok()) << body.error().message();
  // One byte more than expected, for two reasons: an object that is too long shows up as a
  // difference, and the read that should report the end still has room, so its 0 means the end of
  // the data and not a full buffer.
  std::string stored(content.size() + 1, '\0');
  size_t got = 0;
  for (;;) {
    auto n = body.value()->Read(stored.data() + got, stored.size() - got);
    ASSERT_TRUE(n.ok()) << n.error().message();
    // A read may return less than was asked for, so the loop goes on until one returns 0.
    if (n.value() == 0) break;
    got += n.value();
  }
  stored.resize(got);
  // Compared as a bool, so that a failure does not print both strings of more than 200000 bytes.
  EXPECT_TRUE(stored == content);

  // The same open file is sent a second time, so the first upload must leave it usable. A part
  // size of 1048576 is larger than the file, which makes this the case of a single part, here
  // without metadata.
  auto plain = client().SaveLargeFileToS3(bucket(), "plain.tar", "application/x-tar", f, 0, {},
                                          1 << 20);
  ASSERT_TRUE(plain.ok()) << plain.error().message();
}

TEST(S3SaveMetadata, MetadataMatches) {
  S3Metadata headers = {{"X-Amz-Meta-Bag", {"Bag1"}}, {"X-Amz-Meta-Md5", {}}};
  // With no metadata at all, or none under this key, there is nothing to confirm, and that counts
  // as a match.
  EXPECT_TRUE(metadataMatches(std::nullopt, "bag", headers, "X-Amz-Meta-Bag"));
  EXPECT_TRUE(metadataMatches(S3Metadata{}, "bag", headers, "X-Amz-Meta-Bag"));
  // The first value decides; further values under the key are ignored.
  EXPECT_TRUE(metadataMatches(S3Metadata{{"bag", {"Bag1", "ignored"}}}, "bag", headers,
                              "X-Amz-Meta-Bag"));
  // Values are compared with case, so "bag1" does not match "Bag1".
  EXPECT_FALSE(metadataMatches(S3Metadata{{"bag", {"bag1"}}}, "bag", headers, "X-Amz-Meta-Bag"));
  // A key that is present without a value is different from an absent key: it was asked for and
  // cannot be confirmed.
  EXPECT_FALSE(metadataMatches(S3Metadata{{"bag", {}}}, "bag", headers, "X-Amz-Meta-Bag"));
  // The header is there but has no values, which is a mismatch and must not be read past its end.
  EXPECT_FALSE(metadataMatches(S3Metadata{{"md5", {"x"}}}, "md5", headers, "X-Amz-Meta-Md5"));
  // The value would match, but the header name is looked up exactly as spelled, so the caller has
  // to pass it in the form the headers use.
  EXPECT_FALSE(metadataMatches(S3Metadata{{"bag", {"Bag1"}}}, "bag", headers, "x-amz-meta-bag"));

  // Absent metadata stays absent and does not become an empty set.
  S3Options none = MakeOptions("", std::nullopt);
  EXPECT_EQ(none.ContentMD5, "");
  EXPECT_FALSE(none.Meta.has_value());
  S3Options some = MakeOptions("abc=", kAllFour);
  EXPECT_EQ(some.ContentMD5, "abc=");
  EXPECT_EQ(some.Meta, kAllFour);
}

// ---- A scripted peer for the multipart paths s3rver cannot show ----

struct MultipartScript {
  int failing_part = 0;       // 0: none
  bool complete_fails = false;
  bool abort_fails = false;
  bool head_fails = false;
  std::vector<std::pair<std::string, std::string>> head_headers = {};
  // How long each part's reply waits: long enough for every worker to
  // have sent its part before the first is answered.
  std::chrono::milliseconds part_reply_delay{0};
  // Completions answered 200 with an InternalError in the body before one
  // succeeds.
  int completions_failing_in_body = 0;
  // The completion's reply is lost (a 500) and its repeat finds the upload
  // gone, while the HEAD finds an older object of the same name.
  bool lost_to_older_object = false;
  // The peer completes the upload and drops the connection without a
  // reply; the repeat finds the upload gone, the HEAD finds the object.
  bool completion_reply_lost = false;
  // The completion is refused (400 InvalidPart).
  bool completion_refused = false;
  // Runs as each part arrives, with its number.
  std::function<void(int)> on_part = nullptr;
  // When not empty: the bucket holds an unfinished upload U0 of the key,
  // whose ListParts reply this is; its completion is refused.
  std::string unfinished_parts = "";
};

// A ListParts reply for the upload `id` of "0123456789" in parts of 4
// bytes, all stored.
std::string AllPartsOf(const std::string& id) {
  std::string xml = "<ListPartsResult><Key>k.tar</Key><UploadId>" + id +
                    "</UploadId><IsTruncated>false</IsTruncated>";
  int number = 0;
  for (const char* part : {"0123", "4567", "89"}) {
    xml += Sprintf("<Part><PartNumber>%d</PartNumber><ETag>\"%s\"</ETag><Size>%d</Size></Part>",
                   ++number, Md5Hex(part), std::string(part).size());
  }
  return xml + "</ListPartsResult>";
}

// The object the peer's HEAD shows for the upload of "0123456789" in parts
// of 4 bytes: as S3 stores it.
std::vector<std::pair<std::string, std::string>> StoredObject() {
  // S3 makes a multipart ETag from the MD5s of the parts and their count, not from the MD5 of the
  // whole object, so the 4, 4 and 2 bytes have to be hashed separately here.
  std::vector<s3::Part> parts;
  for (const char* part : {"0123", "4567", "89"}) {
    parts.push_back(s3::Part{0, "", 0, Md5Hex(part)});
  }
  return {{"ETag", s3::MultipartUploadEtag(parts)}};
}

FaultServer::Handler Script(MultipartScript s) {
  auto failed_in_body = std::make_shared<int>(0);
  return [s, failed_in_body](const FaultRequest& r) {
    if (r.method == "GET" && r.query.rfind("uploads&", 0) == 0) {
      if (!s.unfinished_parts.empty()) {
        return FaultReply{200, {}, "<ListMultipartUploadsResult><Upload><Key>k.tar</Key>"
                                   "<UploadId>U0</UploadId><Initiated>2024-05-01T10:00:00.000Z"
                                   "</Initiated></Upload></ListMultipartUploadsResult>"};
      }
      return FaultReply{200, {}, "<ListMultipartUploadsResult/>"};  // nothing unfinished
    }
    if (r.method == "GET" && r.query == "uploadId=U0") {
      return FaultReply{200, {}, s.unfinished_parts};
    }
    if (r.method == "POST" && r.query == "uploadId=U0") {
      return FaultReply{400, {}, "<Error><Code>InvalidPart</Code><Message>One or more of the "
                                 "specified parts could not be found.</Message></Error>"};
    }
    if (r.method == "POST" && r.query == "uploads") {
      return FaultReply{200, {}, "<InitiateMultipartUploadResult><UploadId>U</UploadId></InitiateMultipartUploadResult>"};
    }
    if (r.method == "PUT") {
      std::this_thread::sleep_for(s.part_reply_delay);
      if (s.on_part) s.on_part(std::atoi(r.query.c_str() + std::string("partNumber=").size()));
      if (s.failing_part != 0 && r.query.rfind(Sprintf("partNumber=%d&", s.failing_part), 0) == 0) {
        return FaultReply{400, {}, "<Error><Message>Part failed.</Message></Error>"};
      }
      return FaultReply{200, {{"ETag", "\"" + Md5Hex(r.body) + "\""}}, ""};
    }
    if (r.method == "POST") {
      if (s.complete_fails) return FaultReply{500, {}, "<Error><Message>Complete failed.</Message></Error>"};
      if (s.completion_refused) {
        return FaultReply{400, {}, "<Error><Code>InvalidPart</Code><Message>One or more of the "
                                   "specified parts could not be found.</Message></Error>"};
      }
      if (s.completion_reply_lost) {
        FaultReply lost;
        lost.drop = (*failed_in_body)++ == 0;
        if (!lost.drop) {
          lost = FaultReply{404, {}, "<Error><Code>NoSuchUpload</Code></Error>"};
        }
        return lost;
      }
      if (s.lost_to_older_object) {
        return (*failed_in_body)++ == 0
                   ? FaultReply{500, {}, "<Error><Code>InternalError</Code></Error>"}
                   : FaultReply{404, {}, "<Error><Code>NoSuchUpload</Code></Error>"};
      }
      if ((*failed_in_body)++ < s.completions_failing_in_body) {
        return FaultReply{200, {}, "<Error><Code>InternalError</Code><Message>We encountered an "
                                   "internal error. Please try again.</Message></Error>"};
      }
      return FaultReply{200, {}, "<CompleteMultipartUploadResult/>"};
    }
    if (r.method == "DELETE") {
      if (s.abort_fails) return FaultReply{500, {}, "<Error><Message>Abort failed.</Message></Error>"};
      return FaultReply{204, {}, ""};
    }
    if (s.head_fails) return FaultReply{500, {}, ""};
    if (s.lost_to_older_object) {
      FaultReply older{200, {{"ETag", "\"" + Md5Hex("an older object, 23 b.") + "\""}}, ""};
      older.announced_length = 23;
      return older;
    }
    std::vector<std::pair<std::string, std::string>> headers = StoredObject();
    headers.insert(headers.end(), s.head_headers.begin(), s.head_headers.end());
    FaultReply stored{200, headers, ""};
    stored.announced_length = 10;
    return stored;
  };
}

struct MultipartPeer : qrw::testing::ScriptedPeer {
  explicit MultipartPeer(MultipartScript script) : ScriptedPeer(Script(std::move(script))) {}

  Result<std::string> Save(const std::optional<S3Metadata>& meta) {
    TempFile file("0123456789");
    return Save(file, meta);
  }
  Result<std::string> Save(const TempFile& file, const std::optional<S3Metadata>& meta) {
    io::File f = file.Open();
    return client.SaveLargeFileToS3("b", "k.tar", "application/x-tar", f, 10,
                                    MakeOptions("", meta), 4);
  }
};

// A failed part: the others stop, nothing is completed or aborted, and the
// error says how many parts are stored for the next run to continue.
TEST(S3SaveMultipartFaults, FailedPartKeepsTheStoredParts) {
  // One connection makes the outcome exact; three let the other parts race with the failing one.
  for (const char* concurrency : {"1", "3"}) {
    SCOPED_TRACE(concurrency);
    ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string(concurrency)}});
    MultipartPeer peer(MultipartScript{2});
    auto url = peer.Save(std::nullopt);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().kind(), ErrorKind::kRefused);
    // In sequence, part 1 is stored before part 2 fails, so the count is 1. With three at once,
    // parts 1 and 3 may or may not have been stored by then, so 0 to 2 are all correct.
    const std::string stored = std::string(concurrency) == "1" ? "1" : "[0-2]";
    EXPECT_THAT(url.error().message(),
                ::testing::MatchesRegex("Multipart put failed with error 400 Bad Request: Part "
                                        "failed. while uploading a part. " + stored +
                                        " of 3 parts are stored; running the same upload again "
                                        "continues it."));
    std::vector<FaultRequest> log = peer.server.log();
    for (const FaultRequest& r : log) {
      EXPECT_NE(r.method, "DELETE") << "the stored parts are kept";
      EXPECT_FALSE(r.method == "POST" && r.query.rfind("uploadId=", 0) == 0) << "no completion";
    }
    if (std::string(concurrency) == "1") {
      // Four requests also mean that the 400 was not tried again and that part 3 was never sent.
      EXPECT_EQ(log.size(), 4u);  // listing, start, part 1, part 2
    }
  }
}

// Parts go up on connections of their own, at most QRW_S3_MAX_CONCURRENCY
// at once, and the completion lists them in order with their ETags.
TEST(S3SaveMultipartFaults, PartsOnSeveralConnectionsCompletedInOrder) {
  ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string("3")}});
  MultipartScript script;
  // Without the wait, one connection could finish its part and take the next, and fewer than three
  // would be seen.
  script.part_reply_delay = std::chrono::milliseconds(200);
  MultipartPeer peer(script);
  auto url = peer.Save(std::nullopt);
  ASSERT_TRUE(url.ok()) << url.error().message();
  // The three parts, sent before any is answered, on three connections, one
  // of which may be the one the start went on (the completion and the HEAD
  // take one that is free again).
  EXPECT_GE(peer.server.connections(), 3);
  EXPECT_LE(peer.server.connections(), 4);
  std::string completion;
  for (const FaultRequest& r : peer.server.log()) {
    if (r.method == "POST" && r.query == "uploadId=U") completion = r.body;
  }
  std::string want = "<CompleteMultipartUpload>";
  int number = 0;
  for (const char* part : {"0123", "4567", "89"}) {
    // Part numbers start at 1. The quotes belong to the ETag as the server gave it, and are
    // escaped because it is sent back inside XML.
    want += Sprintf("<Part><PartNumber>%d</PartNumber><ETag>&quot;%s&quot;</ETag></Part>",
                    ++number, Md5Hex(part));
  }
  EXPECT_EQ(completion, want + "</CompleteMultipartUpload>");
}

// A completion can fail after its 200 status went out; the error in the
// body is tried again like any transient one, and reported when it stays.
TEST(S3SaveMultipartFaults, CompletionFailingInItsBodyIsTriedAgain) {
  MultipartScript once;
  once.completions_failing_in_body = 1;
  MultipartPeer peer(once);
  auto url = peer.Save(std::nullopt);
  ASSERT_TRUE(url.ok()) << url.error().message();
  int completions = 0;
  for (const FaultRequest& r : peer.server.log()) {
    // The comparison adds 1 for a completion and 0 for any other request.
    completions += r.method == "POST" && r.query == "uploadId=U";
  }
  EXPECT_EQ(completions, 2);

  MultipartScript always;
  // More failures than the client makes attempts, so the error stays. Its text has the status 200
  // followed by the code from the body, as the status line itself reports no failure.
  always.completions_failing_in_body = 100;
  MultipartPeer failing(always);
  url = failing.Save(std::nullopt);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "Multipart put failed in 'complete' stage with error 200 InternalError: We "
            "encountered an internal error. Please try again. 3 of 3 parts are stored; running "
            "the same upload again continues it.");
}

TEST(S3SaveMultipartFaults, FailedCompletionKeepsTheParts) {
  // Sets complete_fails. The parts themselves all succeed, hence "3 of 3" in the message.
  MultipartPeer peer(MultipartScript{0, true});
  auto url = peer.Save(std::nullopt);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "Multipart put failed in 'complete' stage with error 500 Internal Server Error: "
            "Complete failed. 3 of 3 parts are stored; running the same upload again continues "
            "it.");
  for (const FaultRequest& r : peer.server.log()) {
    EXPECT_NE(r.method, "DELETE");
  }
}

// An upload counts only once the object there is proven to be the one it
// made: a completion whose reply was lost and whose repeat finds the
// upload gone, with an older object of the same name in the bucket, fails.
TEST(S3SaveMultipartFaults, LostCompletionOverAnOlderObjectFails) {
  MultipartScript script;
  script.lost_to_older_object = true;
  MultipartPeer peer(script);
  auto url = peer.Save(std::nullopt);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().kind(), ErrorKind::kMismatch);
  EXPECT_EQ(url.error().message(),
            "The upload of 'k.tar' could not be proven: bucket 'b' holds an object of 23 bytes "
            "with ETag \"" + Md5Hex("an older object, 23 b.") + "\", where this upload sent 10 "
            "bytes that make the ETag " + StoredObject()[0].second);
  int completions = 0;
  for (const FaultRequest& r : peer.server.log()) {
    completions += r.method == "POST" && r.query == "uploadId=U";
    EXPECT_NE(r.method, "DELETE") << "the older object is not ours to remove";
  }
  // One completion for the 500 and one for the 404. After the 404 the client stops repeating and
  // lets the HEAD decide, since the first attempt might have gone through.
  EXPECT_EQ(completions, 2);
}

// Content-MD5 is the base64 of the 16 raw digest bytes, not of their hex text.
std::string Md5Base64(const std::string& data) {
  Digest md5(DigestAlgorithm::kMd5);
  md5.Update(data);
  std::vector<uint8_t> bytes = md5.Finish();
  return s3::Base64(std::string(bytes.begin(), bytes.end()));
}

// Every part and every single put carries the Content-MD5 of its bytes.
TEST(S3SaveFaults, EveryPutCarriesItsContentMd5) {
  MultipartPeer peer(MultipartScript{});
  ASSERT_TRUE(peer.Save(std::nullopt).ok());
  TempFile file("a single put");
  io::File single = file.Open();
  // No digest is given in the options, yet the header is expected, so for a file the client works
  // it out itself. A StringReader without a digest gets none, as EmptyMd5SendsNoContentMd5 shows.
  ASSERT_TRUE(peer.client.SaveToS3("b", "one.tar", "application/x-tar", single, 12, {}).ok());
  int puts = 0;
  for (const FaultRequest& r : peer.server.log()) {
    if (r.method != "PUT") continue;
    ++puts;
    // Stops the test here if the header is missing, as at() below would throw.
    ASSERT_EQ(r.headers.count("content-md5"), 1u) << r.query;
    EXPECT_EQ(r.headers.at("content-md5"), Md5Base64(r.body)) << r.query;
  }
  // Three parts from Save and the one single put.
  EXPECT_EQ(puts, 4);
}

TEST(S3SaveMultipartFaults, MetadataConfirmation) {
  // Sets head_fails: the parts and the completion succeed, and the error must say that the files
  // did arrive.
  MultipartPeer head_fails(MultipartScript{0, false, false, true});
  auto url = head_fails.Save(std::nullopt);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "Files were uploaded to S3, but attempt to confirm metadata returned this error: "
            "500 Internal Server Error");

  MultipartPeer none(MultipartScript{});
  // The HEAD reply carries no metadata headers here, so all four keys are reported.
  url = none.Save(kAllFour);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "Multi-part upload succeeded, but S3 does not return the following metadata: "
            "institution, bag, bagpath, md5");
  // The metadata travelled with the start.
  FaultRequest start = none.server.log()[1];  // after the listing
  // S3 takes the metadata, ACL and content type of a multipart object when the upload is started,
  // not with its parts or completion, so this is the request to check.
  EXPECT_EQ(start.headers["x-amz-meta-bagpath"], "/data/bag1.tar");
  EXPECT_EQ(start.headers["x-amz-acl"], "private");
  EXPECT_EQ(start.headers["content-type"], "application/x-tar");
  // Uses count() because operator[] would insert the missing header.
  EXPECT_EQ(start.headers.count("content-md5"), 0u);

  MultipartPeer only_institution(MultipartScript{
      0, false, false, false,
      {{"x-amz-meta-bag", "test.edu.bag1"}, {"x-amz-meta-bagpath", "/data/bag1.tar"},
       {"x-amz-meta-md5", "0123456789abcdef0123456789abcdef"}}});
  url = only_institution.Save(kAllFour);
  ASSERT_FALSE(url.ok());
  // The text is matched down to the comma and space after the name, so joining the names
  // differently changes this expectation.
  EXPECT_EQ(url.error().message(),
            "Multi-part upload succeeded, but S3 does not return the following metadata: "
            "institution, ");

  // The md5 differs from the one sent only in the case of its letters, and that is enough to
  // report it. The header names come in mixed case, and those are accepted.
  MultipartPeer only_md5(MultipartScript{
      0, false, false, false,
      {{"X-Amz-Meta-Institution", "test.edu"}, {"x-amz-meta-bag", "test.edu.bag1"},
       {"x-amz-meta-bagpath", "/data/bag1.tar"}, {"x-amz-meta-md5", "0123456789ABCDEF0123456789ABCDEF"}}});
  url = only_md5.Save(kAllFour);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "Multi-part upload succeeded, but S3 does not return the following metadata: md5");

  MultipartPeer empty_options(MultipartScript{});
  url = empty_options.Save(std::nullopt);
  ASSERT_TRUE(url.ok()) << url.error().message();
  EXPECT_EQ(url.value(), empty_options.server.endpoint() + "/b/k.tar");
  // Without metadata to confirm, the HEAD is still sent, because it is also what proves the stored
  // object.
  EXPECT_EQ(empty_options.server.log().back().method, "HEAD");
}

TEST(S3SaveSingleFaults, RefusedPutIsWrapped) {
  FaultServer server([](const FaultRequest&) {
    return FaultReply{400, {}, "<Error><Message>The Content-MD5 you specified did not match.</Message></Error>"};
  });
  // This variable leads the client to the local server, so it is set before the client is made.
  ScopedEnv env({{"AWS_ENDPOINT_URL_S3", server.endpoint()}});
  S3Client client = S3Client::NewS3ClientExplicitAuth("us-east-1", "id", "secret").value();
  StringReader reader("abc");
  auto url = client.SaveToS3("b", "k.tar", "application/x-tar", reader, 3, MakeOptions("x==", std::nullopt));
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "Error saving file 'k.tar' to bucket 'b': 400 Bad Request: The Content-MD5 you specified did not match.");
  // "x==" is no real digest; it arrives unchanged, so a digest given by the caller is passed on
  // without being checked or replaced.
  EXPECT_EQ(server.log()[0].headers["content-md5"], "x==");
}

TEST(S3SaveSingleFaults, EmptyMd5SendsNoContentMd5) {
  FaultServer server([](const FaultRequest&) { return FaultReply{200, {}, ""}; });
  ScopedEnv env({{"AWS_ENDPOINT_URL_S3", server.endpoint()}});
  S3Client client = S3Client::NewS3ClientExplicitAuth("us-east-1", "id", "secret").value();
  StringReader reader("abc");
  auto url = client.SaveToS3("b", "k.tar", "application/x-tar", reader, 3, MakeOptions("", std::nullopt));
  ASSERT_TRUE(url.ok());
  // A copy, because operator[] on the headers needs an object that can be changed.
  FaultRequest put = server.log()[0];
  EXPECT_EQ(put.headers["content-length"], "3");
  // An empty digest must leave the header out altogether, not send it with an empty value.
  EXPECT_EQ(put.headers.count("content-md5"), 0u);
  EXPECT_EQ(put.headers["x-amz-acl"], "private");
  EXPECT_EQ(put.body, "abc");
}

// The peer completes the upload and loses the reply with the connection;
// the repeat (the HTTP library's own, or the retry policy's) finds the
// upload gone. The object the HEAD shows is proven to be this upload's, so
// the upload succeeded.
TEST(S3SaveMultipartFaults, LostCompletionReplyIsProvenByTheObject) {
  MultipartScript script;
  script.completion_reply_lost = true;
  MultipartPeer peer(script);
  auto url = peer.Save(std::nullopt);
  ASSERT_TRUE(url.ok()) << url.error().message();
  int completions = 0;
  for (const FaultRequest& r : peer.server.log()) {
    completions += r.method == "POST" && r.query == "uploadId=U";
    EXPECT_NE(r.method, "DELETE");
  }
  EXPECT_EQ(completions, 2);
}

// A completion the service refuses would be refused again: the upload is
// aborted, and the next run is promised nothing.
TEST(S3SaveMultipartFaults, RefusedCompletionAbortsTheUpload) {
  MultipartScript script;
  script.completion_refused = true;
  MultipartPeer peer(script);
  auto url = peer.Save(std::nullopt);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "Multipart put failed in 'complete' stage with error 400 InvalidPart: One or more of "
            "the specified parts could not be found.; the upload was aborted");
  EXPECT_EQ(peer.server.log().back().method, "DELETE");
}

// A file rewritten, grown or shrunk while its parts are sent is not the
// file of any one moment: its upload is aborted, never completed.
TEST(S3SaveMultipartFaults, FileChangedWhileSentIsAbortedNotCompleted) {
  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> changes = {
      {"rewritten",
       [](const std::string& path) { std::ofstream(path, std::ios::in | std::ios::out) << "x"; }},
      {"grown", [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; }},
      {"shrunk", [](const std::string& path) { ASSERT_EQ(::truncate(path.c_str(), 8), 0); }},
  };
  for (const auto& [name, change] : changes) {
    SCOPED_TRACE(name);
    TempFile file("0123456789");
    MultipartScript script;
    script.on_part = [&, change = change](int number) {
      if (number == 2) change(file.path());
    };
    ScopedEnv env({{"QRW_S3_MAX_CONCURRENCY", std::string("1")}});
    MultipartPeer peer(script);
    auto url = peer.Save(file, std::nullopt);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().kind(), ErrorKind::kMismatch);
    EXPECT_EQ(url.error().message(),
              "'" + file.path() + "' changed while it was uploaded; upload it again once it is "
              "complete");
    std::vector<FaultRequest> log = peer.server.log();
    for (const FaultRequest& r : log) {
      EXPECT_FALSE(r.method == "POST" && r.query == "uploadId=U") << "no completion";
      EXPECT_NE(r.query.rfind("partNumber=3&", 0), 0u) << "stopped at the part the change came in";
    }
    EXPECT_EQ(log.back().method, "DELETE");
  }
}

// A single put of a file that grew while it was sent stored only its
// first bytes: the put fails.
TEST(S3SaveSingleFaults, FileChangedWhileSentFails) {
  TempFile file("0123456789");
  qrw::testing::ScriptedPeer peer([&](const FaultRequest& r) {
    std::ofstream(file.path(), std::ios::app) << "grown";
    return FaultReply{200, {{"ETag", "\"" + Md5Hex(r.body) + "\""}}, ""};
  });
  io::File f = file.Open();
  auto url = peer.client.SaveToS3("b", "k.tar", "application/x-tar", f, 10, {});
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(),
            "'" + file.path() + "' changed while it was uploaded; upload it again once it is "
            "complete");

  // One that grew between its opening and its put is not sent at all.
  const int puts = peer.server.requests();
  io::File opened = io::File::OpenRegular(file.path()).value();
  std::ofstream(file.path(), std::ios::app) << "grown";
  url = peer.client.SaveToS3("b", "k.tar", "application/x-tar", opened, 15, {});
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().kind(), ErrorKind::kMismatch);
  EXPECT_EQ(peer.server.requests(), puts);
}

// A file that another run holds fails at once, before any request, and
// reading it is not blocked meanwhile.
TEST(S3SaveFaults, FileHeldByAnotherRunIsNotSent) {
  TempFile file("0123456789");
  io::File other = file.Open();
  Result<FileHold> held = FileHold::Take(other);
  ASSERT_TRUE(held.ok()) << held.error().message();
  MultipartPeer peer(MultipartScript{});
  const std::string busy = "'" + file.path() +
                           "' is in use by another run, which holds a lock on it; try again once "
                           "that run has ended";
  auto url = peer.Save(file, std::nullopt);
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(), busy);
  io::File single = file.Open();
  url = peer.client.SaveToS3("b", "k.tar", "application/x-tar", single, 10, {});
  ASSERT_FALSE(url.ok());
  EXPECT_EQ(url.error().message(), busy);
  EXPECT_EQ(peer.server.requests(), 0);
  char byte = 0;
  EXPECT_EQ(single.ReadAt(&byte, 1, 3).value(), 1u);
  EXPECT_EQ(byte, '3');

  { FileHold released = std::move(held).value(); }
  EXPECT_TRUE(peer.Save(file, std::nullopt).ok());
}

// A file over S3's 5 TiB object limit is refused before any request; one
// of exactly 5 TiB is sent in parts large enough for 10,000 of them.
TEST(S3SaveMultipartFaults, OverFiveTebibytesIsRefusedBeforeAnyRequest) {
  for (int64_t size : {s3::kMaxObjectSize + 1, s3::kMaxObjectSize}) {
    SCOPED_TRACE(size);
    TempFile file("");
    ASSERT_EQ(::truncate(file.path().c_str(), size), 0);
    qrw::testing::ScriptedPeer peer([](const FaultRequest&) {
      return FaultReply{403, {}, "<Error><Code>AccessDenied</Code></Error>"};
    });
    io::File f = file.Open();
    auto url = peer.client.SaveLargeFileToS3("b", "k.tar", "application/x-tar", f, size, {},
                                             500000000);
    ASSERT_FALSE(url.ok());
    if (size > s3::kMaxObjectSize) {
      EXPECT_EQ(url.error().message(),
                "'" + file.path() + "' is 5497558138881 bytes, more than the 5497558138880 "
                "bytes (5 TiB) S3 keeps in one object, so it was not sent");
      EXPECT_EQ(peer.server.requests(), 0);
    } else {
      EXPECT_EQ(url.error().message(), "403 AccessDenied");
      EXPECT_EQ(peer.server.requests(), 2);  // the listing, the start
    }
  }
}

// Parts listed for the unfinished upload that are not its own, whether the
// listing says so (another UploadId) or only the completion shows it: that
// upload is aborted, on a line of its own, and the file is sent anew.
TEST(S3SaveMultipartFaults, PartsOfAnotherUploadAreNotContinued) {
  struct Case {
    const char* name;
    std::string parts;
    const char* line;
  } cases[] = {
      {"another UploadId", AllPartsOf("U9"),
       "[INFO]  The unfinished upload of 'k.tar' cannot be continued (the service listed the "
       "parts of the upload U9 of 'k.tar' for the upload U0 of 'k.tar'): that upload was "
       "aborted, and the file is sent anew.\n"},
      {"refused completion", AllPartsOf("U0"),
       "[INFO]  Continuing the unfinished upload of 'k.tar': 3 of 3 parts are stored.\n"
       "[INFO]  The unfinished upload of 'k.tar' could not be completed from the parts listed "
       "for it (Multipart put failed in 'complete' stage with error 400 InvalidPart: One or "
       "more of the specified parts could not be found.; the upload was aborted): the file is "
       "sent anew.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MultipartScript script;
    script.unfinished_parts = c.parts;
    MultipartPeer peer(script);
    TempFile file("0123456789");
    io::File f = file.Open();
    std::ostringstream notices;
    auto url = peer.client.SaveLargeFileToS3("b", "k.tar", "application/x-tar", f, 10, {}, 4,
                                             &notices);
    ASSERT_TRUE(url.ok()) << url.error().message();
    EXPECT_EQ(notices.str(), c.line);
    int aborts = 0, starts = 0, completions = 0;
    for (const FaultRequest& r : peer.server.log()) {
      aborts += r.method == "DELETE" && r.query == "uploadId=U0";
      if (r.method == "POST" && r.query == "uploads") {
        EXPECT_EQ(aborts, 1) << "aborted before the file is sent anew";
        ++starts;
      }
      completions += r.method == "POST" && r.query == "uploadId=U";
    }
    EXPECT_EQ(starts, 1);
    EXPECT_EQ(completions, 1);
  }
}

}  // namespace
}  // namespace qrw
