/*
 * Runs multipart listings, the matching of stored parts and the choice of a part size against a
 * scripted FaultServer, a small temporary file or plain numbers. The server's handler plays the
 * service, answering by the exact query or by the request's number. Listings go from BucketOf to
 * ListUploads, or through ContinueMulti to ListParts. The tests judge the result or the error, and
 * often the number of requests too, since a listing that fails late would otherwise look the same
 * as one that fails at once.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <string>

#include "platform/digest.h"
#include "platform/s3/session.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/temp_dir.h"

namespace qrw::s3 {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

// The Session is a temporary, gone when this returns, so the tests count on the Bucket keeping
// what it needs of it.
Bucket BucketOf(const FaultServer& server) {
  return Session(Config{server.endpoint(), "us-east-1", Credentials{"AKID", "SECRET-KEY"},
                        SignatureVersion::kV4})
      .GetBucket("b");
}

// The strings go in unescaped, so pass only text that is plain in XML.
std::string UploadXml(const std::string& key, const std::string& id, const std::string& at) {
  return "<Upload><Key>" + key + "</Key><UploadId>" + id + "</UploadId><Initiated>" + at +
         "</Initiated></Upload>";
}

// Both listings follow their pages by the markers each page gives, and the
// uploads of longer keys that begin with the key are left out.
TEST(MultipartListings, PagedByTheirMarkers) {
  FaultServer server([](const FaultRequest& r) {
    // Queries are compared as whole strings, so a change in the order or spelling of the
    // parameters ends in the 400 below and fails the test.
    if (r.query == "uploads&prefix=k") {
      return FaultReply{200, {},
                        "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
                        "<NextKeyMarker>k.old</NextKeyMarker><NextUploadIdMarker>U2"
                        "</NextUploadIdMarker>" +
                            UploadXml("k", "U1", "2024-05-01T10:00:00.000Z") +
                            UploadXml("k.old", "U2", "2024-05-01T11:00:00.000Z") +
                            "</ListMultipartUploadsResult>"};
    }
    // The markers come from k.old, an upload that ListUploads drops from its result: paging must
    // follow the page's markers, not the last upload kept.
    if (r.query == "uploads&prefix=k&key-marker=k.old&upload-id-marker=U2") {
      return FaultReply{200, {},
                        "<ListMultipartUploadsResult><IsTruncated>false</IsTruncated>" +
                            UploadXml("k", "U3", "2024-05-02T10:00:00.000Z") +
                            "</ListMultipartUploadsResult>"};
    }
    // The first request carries no part-number-marker, because ListParts adds one only when it is
    // above 0.
    if (r.query == "uploadId=U3") {
      return FaultReply{200, {},
                        "<ListPartsResult><IsTruncated>true</IsTruncated><NextPartNumberMarker>2"
                        "</NextPartNumberMarker><Part><PartNumber>1</PartNumber><ETag>\"a\"</ETag>"
                        "<Size>5</Size></Part><Part><PartNumber>2</PartNumber><ETag>\"b\"</ETag>"
                        "<Size>5</Size></Part></ListPartsResult>"};
    }
    // Part 4 follows part 2: numbers must rise from page to page, but a gap is no error.
    if (r.query == "uploadId=U3&part-number-marker=2") {
      return FaultReply{200, {},
                        "<ListPartsResult><IsTruncated>false</IsTruncated><Part><PartNumber>4"
                        "</PartNumber><ETag>\"d\"</ETag><Size>3</Size></Part></ListPartsResult>"};
    }
    return FaultReply{400, {}, "<Error><Code>Unexpected</Code></Error>"};
  });
  Bucket bucket = BucketOf(server);
  auto uploads = bucket.ListUploads("k");
  ASSERT_TRUE(uploads.ok()) << uploads.error().message();
  ASSERT_EQ(uploads->size(), 2u);
  EXPECT_EQ(uploads.value()[0].upload_id, "U1");
  EXPECT_EQ(uploads.value()[1].upload_id, "U3");
  EXPECT_EQ(uploads.value()[1].initiated, "2024-05-02T10:00:00.000Z");

  // ContinueMulti sends nothing; it only joins the upload's key and id to the bucket.
  auto parts = bucket.ContinueMulti(uploads.value()[1]).ListParts();
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ(parts.value()[2].number, 4);
  EXPECT_EQ(parts.value()[2].etag, "\"d\"");
  EXPECT_EQ(parts.value()[2].size, 3);
}

// A page marked truncated that does not move the listing on ends it with
// an error instead of asking for the same page for ever.
TEST(MultipartListings, PageThatDoesNotMoveOnIsAnError) {
  // No uploads and no next marker: the cursor refuses the first page already.
  FaultServer server([](const FaultRequest& r) {
    if (r.query.rfind("uploads", 0) == 0) {
      return FaultReply{200, {}, "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated>"
                                 "</ListMultipartUploadsResult>"};
    }
    // Truncated without a single part, which CheckPartsPage refuses whatever the marker says.
    return FaultReply{200, {}, "<ListPartsResult><IsTruncated>true</IsTruncated>"
                               "<NextPartNumberMarker>0</NextPartNumberMarker></ListPartsResult>"};
  });
  Bucket bucket = BucketOf(server);
  EXPECT_FALSE(bucket.ListUploads("k").ok());
  EXPECT_FALSE(bucket.ContinueMulti(Upload{"k", "U", ""}).ListParts().ok());
  // One request for each of the two listings.
  EXPECT_LE(server.requests(), 2);
}

// Stored parts count only with the size and the MD5 the file's bytes of
// their number have.
TEST(MatchStoredParts, SizeAndMd5OfTheSameBytes) {
  qrw::testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the bytes are in the file before
  // it is opened below.
  std::ofstream(dir / "f", std::ios::binary) << "0123456789";
  io::File file = io::File::Open(dir / "f").value();
  auto etag = [](const std::string& bytes) { return "\"" + Md5Hex(bytes) + "\""; };
  std::string upper = etag("0123");
  // toupper is undefined for negative values other than EOF, hence the cast; the quotes pass
  // through unchanged.
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  struct Case {
    const char* name;
    std::vector<Part> stored;
    const char* mismatch;  // "" when all match
  };
  // Ten bytes in parts of 4 make three parts: "0123", "4567" and "89". The size is compared before
  // the bytes are read, so the part of 3 bytes fails on its size, not its ETag. Both copies of the
  // part listed twice match the file, so only the comparison of neighbours after all parts are
  // checked can find them.
  const Case cases[] = {
      {"all, out of order, ETag in capitals",
       {{3, etag("89"), 2}, {1, upper, 4}, {2, etag("4567"), 4}},
       ""},
      {"none", {}, ""},
      {"another size", {{1, etag("012"), 3}}, "part 1 holds 3 bytes where the file has 4"},
      {"other bytes", {{2, etag("4568"), 4}}, "part 2 has the ETag"},
      {"past the layout", {{4, etag(""), 0}}, "part 4 is past the file's 3 parts"},
      {"listed twice", {{1, etag("0123"), 4}, {1, etag("0123"), 4}}, "part 1 is listed twice"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto matched = MatchStoredParts(file, 4, c.stored, 2);
    if (std::string(c.mismatch).empty()) {
      ASSERT_TRUE(matched.ok()) << matched.error().message();
      ASSERT_EQ(matched->size(), c.stored.size());
      // Expects parts numbered 1, 2, 3 without a gap, so a matching case that leaves out an
      // earlier part would fail here. For the last part substr stops at the end of the string and
      // gives "89".
      for (size_t i = 0; i < matched->size(); ++i) {
        EXPECT_EQ(matched.value()[i].number, static_cast<int>(i + 1));
        EXPECT_EQ(matched.value()[i].md5, Md5Hex(std::string("0123456789").substr(i * 4, 4)));
      }
    } else {
      ASSERT_FALSE(matched.ok());
      EXPECT_EQ(matched.error().kind(), ErrorKind::kMismatch);
      // Only a piece of the message is looked for, which lets a case leave out the digests.
      EXPECT_NE(matched.error().message().find(c.mismatch), std::string::npos)
          << matched.error().message();
    }
  }
}

// The part size grows past the one asked for only when 10,000 parts of it
// would not hold the file, and then to the smallest whole MiB that does.
TEST(FittingPartSize, SmallestWholeMibForTenThousandParts) {
  // Worked example: 5,000,000,000,001 bytes need just over 500,000,000 bytes in each of 10,000
  // parts; 476 MiB is 499,122,176 and too little, 477 MiB is 500,170,752 and enough. The last two
  // sizes lie above 5 TiB, so the rounding is tested past the largest object too.
  constexpr int64_t kMiB = 1 << 20;
  constexpr int64_t kTiB = int64_t{1} << 40;
  struct Case {
    int64_t size;
    int64_t part_size;
  } cases[] = {
      {0, 500000000},
      {int64_t{5} << 30, 500000000},                 // 11 parts
      {int64_t{5000000000000}, 500000000},           // exactly 10,000 parts
      {int64_t{5000000000001}, 477 * kMiB},          // 10,001 would be one too many
      {46 * kTiB / 10, 483 * kMiB},                  // 4.6 TiB
      {kMaxObjectSize, 525 * kMiB},                  // 5 TiB
      {10000 * 525 * kMiB, 525 * kMiB},              // fits exactly
      {10000 * 525 * kMiB + 1, 526 * kMiB},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    const int64_t part_size = FittingPartSize(c.size, 500000000);
    EXPECT_EQ(part_size, c.part_size);
    EXPECT_LE(PartCount(c.size, part_size), kMaxParts);
    // The size asked for is no whole number of MiB, so the checks below hold only for a size that
    // was raised.
    if (part_size != 500000000) {
      EXPECT_EQ(part_size % kMiB, 0);
      EXPECT_GT(PartCount(c.size, part_size - kMiB), kMaxParts);  // none smaller fits
    }
  }
}

// A layout of more parts than S3 allows is refused before a part is sent.
TEST(FittingPartSize, TooManyPartsAreRefusedBeforeSending) {
  qrw::testing::TempDir dir;
  // With parts of 1 byte this makes 10,001 parts, one too many.
  std::ofstream(dir / "f", std::ios::binary) << std::string(10001, 'p');
  // Any part sent would be accepted, so the count of requests shows that the refusal came first.
  FaultServer server([](const FaultRequest&) { return FaultReply{200, {{"ETag", "\"e\""}}, ""}; });
  std::vector<Part> parts;
  Error err = BucketOf(server).ContinueMulti(Upload{"k", "U", ""})
                  .PutMissing(io::File::Open(dir / "f").value(), 1, &parts, 1);
  EXPECT_NE(err.message().find("more than the 10000 parts"), std::string::npos) << err.message();
  EXPECT_EQ(server.requests(), 0);
}

// Listings whose pages never end or repeat are bounded: a page that does
// not move the listing on ends it with an error, after a few requests.
TEST(MultipartListings, LyingPagesEndTheListing) {
  // Every page claims that more follow, so a listing can end only by an error.
  auto uploads_page = [](const std::string& next_key, const std::string& next_id,
                         const std::string& uploads) {
    return "<ListMultipartUploadsResult><IsTruncated>true</IsTruncated><NextKeyMarker>" +
           next_key + "</NextKeyMarker><NextUploadIdMarker>" + next_id +
           "</NextUploadIdMarker>" + uploads + "</ListMultipartUploadsResult>";
  };
  // Each bound is the request at which UploadsCursor::Take gives up. The same page again passes
  // once, then its upload U1 is already seen: 2. Two pages in turn both pass, and the third
  // request brings U1 back: 3.
  struct Case {
    const char* name;
    std::function<std::string(const FaultRequest&)> page;
    int most_requests;
  } cases[] = {
      {"the same page again", [&](const FaultRequest&) {
         return uploads_page("k", "U1", UploadXml("k", "U1", "t"));
       }, 2},
      {"two pages in turn", [&](const FaultRequest& r) {
         return r.number % 2 == 1 ? uploads_page("k", "U1", UploadXml("k", "U1", "t"))
                                  : uploads_page("k", "U2", UploadXml("k", "U2", "t"));
       }, 3},
      {"new markers, no uploads", [&](const FaultRequest& r) {
         // The markers are new each time, but a truncated page without uploads is refused at once.
         return uploads_page("k", "U" + std::to_string(r.number), "");
       }, 1},
      {"new markers, the same uploads", [&](const FaultRequest& r) {
         return uploads_page("k", "U" + std::to_string(r.number), UploadXml("k", "U0", "t"));
       }, 2},
      {"a marker that goes back", [&](const FaultRequest& r) {
         // The first page moves the key marker to k2; the second offers k1, which sorts before it.
         return uploads_page(r.number == 1 ? "k2" : "k1", "U" + std::to_string(r.number),
                             UploadXml("k", "U" + std::to_string(r.number), "t"));
       }, 2},
      {"new uploads for ever", [&](const FaultRequest& r) {
         // The key marker stays "k" while the upload id changes, which counts as moving on, since
         // one key may have many uploads. Only the cap on pages ends this listing.
         const std::string id = "U" + std::to_string(r.number);
         return uploads_page("k", id, UploadXml("k", id, "t"));
       }, kMaxUploadPages},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a server of its own, because the pages that depend on r.number must start
    // from request 1.
    FaultServer server([&](const FaultRequest& r) { return FaultReply{200, {}, c.page(r)}; });
    auto listed = BucketOf(server).ListUploads("k");
    EXPECT_FALSE(listed.ok());
    EXPECT_LE(server.requests(), c.most_requests);
  }
}

TEST(MultipartListings, PartsPagesMustMoveOnAndBeThisUploads) {
  auto part = [](int number) {
    return Sprintf("<Part><PartNumber>%d</PartNumber><ETag>\"e\"</ETag><Size>4</Size></Part>",
                   number);
  };
  // A next marker above 0 makes the page truncated; 0 makes it the last one.
  auto parts_page = [](const std::string& id, int next, const std::string& parts) {
    return "<ListPartsResult><Key>k</Key><UploadId>" + id + "</UploadId><IsTruncated>" +
           (next > 0 ? "true" : "false") + "</IsTruncated><NextPartNumberMarker>" +
           std::to_string(next) + "</NextPartNumberMarker>" + parts + "</ListPartsResult>";
  };
  // ListParts is asked below with at most 3 parts. The same page again passes with marker 0, then
  // fails because part 1 is not past marker 1: 2 requests. In the case of parts past the file's,
  // parts 1 to 3 pass and the fourth request brings part 4, a kMismatch rather than a listing that
  // stands still.
  struct Case {
    const char* name;
    std::function<std::string(const FaultRequest&)> page;
    ErrorKind kind;
    int most_requests;
  } cases[] = {
      {"the same parts again", [&](const FaultRequest&) { return parts_page("U", 1, part(1)); },
       ErrorKind::kOther, 2},
      {"a marker ahead of no parts", [&](const FaultRequest& r) {
         return parts_page("U", r.number, "");
       }, ErrorKind::kOther, 1},
      {"a marker behind its parts", [&](const FaultRequest&) {
         // Continuing from marker 1 would list part 2 again, so a next marker below the page's
         // last part is refused.
         return parts_page("U", 1, part(1) + part(2));
       }, ErrorKind::kOther, 1},
      {"parts past the file's", [&](const FaultRequest& r) {
         return parts_page("U", r.number, part(r.number));
       }, ErrorKind::kMismatch, 4},
      {"another upload's parts", [&](const FaultRequest&) {
         // The page is the last one and its part is in range, so only the foreign upload id can
         // make it fail.
         return parts_page("U9", 0, part(1));
       }, ErrorKind::kMismatch, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FaultServer server([&](const FaultRequest& r) { return FaultReply{200, {}, c.page(r)}; });
    auto listed = BucketOf(server).ContinueMulti(Upload{"k", "U", ""}).ListParts(3);
    ASSERT_FALSE(listed.ok());
    EXPECT_EQ(listed.error().kind(), c.kind) << listed.error().message();
    EXPECT_LE(server.requests(), c.most_requests);
  }
}

}  // namespace
}  // namespace qrw::s3
