/*
 * Tests an S3 client from two sides. The parameterised tests store real objects in a bucket on a
 * local S3 server and run once for each request signature, so they show that whole operations work
 * end to end. The S3ClientPaging tests talk to a scripted peer instead, whose lambda picks each
 * reply from the request number or headers; this produces broken, endless or odd replies on
 * demand. Those tests then often read the peer's request log to check which markers, limits and
 * headers were sent. The large bucket used for the paging test is built on first use and kept for
 * the rest of the run.
 */
#include "core/storage/s3client.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <thread>

#include "platform/digest.h"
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

// Adds nothing to the fixture; it gives the TEST_P cases a suite name of their own that the
// instantiation below can bind to.
class S3ClientTest : public qrw::testing::S3ClientFixture {};
INSTANTIATE_TEST_SUITE_P(Signatures, S3ClientTest, qrw::testing::kBothSignatures,
                         qrw::testing::SignatureName);

// Keeps order and duplicates, so comparing the result with a literal vector also checks the order
// of a listing and that no key came twice.
std::vector<std::string> Names(const std::vector<S3Key>& keys) {
  std::vector<std::string> names;
  for (const S3Key& k : keys) names.push_back(k.Key);
  return names;
}

// A bucket of 2,500 small objects (and two in a "folder"), made once per
// test binary with a few parallel writers.
const std::string& ManyKeysBucket(qrw::testing::LocalS3Server& server) {
  // The initialiser of a function-local static runs once, on the first call. Later calls return
  // the same name and ignore their server argument, so they must pass a server that still holds
  // this bucket.
  static const std::string name = [&server] {
    std::string bucket = "many-" + std::to_string(::getpid());
    EXPECT_TRUE(server.CreateBucket(bucket).ok());
    std::vector<std::thread> writers;
    for (int w = 0; w < 8; ++w) {
      // w is captured by value because the loop goes on changing it while the threads run. The
      // reference to server is good because the threads are joined before this lambda returns.
      writers.emplace_back([&server, bucket, w] {
        s3::Bucket b = server.NewSession().GetBucket(bucket);
        // The writers split the keys by stride and so never touch the same one: writer 3 stores 3,
        // 11, 19 and so on up to 2499. Writers 0 to 3 store 313 keys each and writers 4 to 7 store
        // 312, which makes 2500.
        for (int i = w; i < 2500; i += 8) {
          // The zero padding makes the byte order of the names equal to their numeric order, which
          // the paging test relies on when it expects k0000 first and k2499 last.
          std::string key = Sprintf("k%04d", i);
          qrw::testing::StringReader r("x");
          EXPECT_TRUE(b.PutReader(key, r, 1, "", "", {}).ok());
        }
      });
    }
    // Joining comes before the vector goes away, since destroying a joinable std::thread ends the
    // process. It also means the bucket is full before its name is handed out.
    for (auto& t : writers) t.join();
    s3::Bucket b = server.NewSession().GetBucket(bucket);
    // These two names hold a slash, so a listing must leave them out: the paging test expects 2500
    // keys, not 2502.
    for (const char* key : {"dir/a", "dir/b"}) {
      qrw::testing::StringReader r("x");
      EXPECT_TRUE(b.PutReader(key, r, 1, "", "", {}).ok());
    }
    return bucket;
  }();
  return name;
}

// An empty bucket is a success with no keys, not an error. The limit 0 means no limit.
TEST_P(S3ClientTest, ListEmptyBucket) {
  auto keys = client().ListBucket(bucket(), 0);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_TRUE(keys->empty());
}

// A client for another thread reaches the same service on its own
// connection, and takes its connections from the same budget.
TEST_P(S3ClientTest, ClientForAnotherThreadSharesTheBudget) {
  Put("shared.tar", "content");
  S3Client other = client().ForAnotherThread();
  EXPECT_EQ(other.Connections, client().Connections);
  // The thread is joined at once, so the two clients are used one after the other, never at the
  // same moment.
  std::thread([&] { EXPECT_TRUE(other.GetKey(bucket(), "shared.tar").ok()); }).join();
  EXPECT_TRUE(client().GetKey(bucket(), "shared.tar").ok());
}

TEST_P(S3ClientTest, ListWithLimitAndWithoutSlashNames) {
  for (int i = 0; i < 12; ++i) Put(Sprintf("file%02d.tar", i), "content");
  // "dir/" sorts before "file", so if names with a slash were not left out, this one would take
  // the first of the five places below.
  Put("dir/file.tar", "hidden");
  auto five = client().ListBucket(bucket(), 5);
  ASSERT_TRUE(five.ok()) << five.error().message();
  EXPECT_EQ(Names(five.value()), (std::vector<std::string>{"file00.tar", "file01.tar", "file02.tar",
                                                           "file03.tar", "file04.tar"}));
  const S3Key& first = five->front();
  // "content" has seven bytes.
  EXPECT_EQ(first.Size, 7);
  // The ETag keeps the double quotes it has on the wire. Callers that compare ETags, as the
  // DeleteIfUnchanged test does, must include them.
  EXPECT_EQ(first.ETag, "\"" + Md5Hex("content") + "\"");
  EXPECT_FALSE(first.LastModified.empty());
  EXPECT_FALSE(first.StorageClass.empty());

  auto all = client().ListBucket(bucket(), 0);
  ASSERT_TRUE(all.ok());
  // Thirteen objects are stored, and the one under "dir/" is not counted.
  EXPECT_EQ(all->size(), 12u);
  for (const S3Key& k : all.value()) EXPECT_EQ(k.Key.find('/'), std::string::npos);
}

TEST_P(S3ClientTest, ListEveryKeyOverManyPages) {
  const std::string& many = ManyKeysBucket(server());
  auto keys = client().ListBucket(many, 0);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  // Asserted rather than expected, because front() and back() below need a list that is not empty.
  ASSERT_EQ(keys->size(), 2500u);
  std::vector<std::string> names = Names(keys.value());
  EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
  // is_sorted accepts equal neighbours, so a key repeated at a page boundary would pass it; the
  // set is what shows that every name is distinct.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), 2500u);
  EXPECT_EQ(names.front(), "k0000");
  EXPECT_EQ(names.back(), "k2499");
}

TEST_P(S3ClientTest, GetKeyMatchesTheNameExactly) {
  auto none = client().GetKey(bucket(), "x.tar");
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(), Sprintf("Key 'x.tar' not found in bucket '%s'", bucket()));

  // The lookup asks the service for names by prefix, and "x.tar.old" begins with "x.tar". The
  // client must compare the full name and not take the first match.
  Put("x.tar.old", "old bytes");
  auto longer = client().GetKey(bucket(), "x.tar");
  ASSERT_FALSE(longer.ok());
  EXPECT_EQ(longer.error().message(), Sprintf("Key 'x.tar' not found in bucket '%s'", bucket()));

  // With both objects present the exact name sorts before the longer one, so a listing by prefix
  // that asks for a single key still finds it.
  Put("x.tar", "new");
  auto exact = client().GetKey(bucket(), "x.tar");
  ASSERT_TRUE(exact.ok()) << exact.error().message();
  EXPECT_EQ(exact->Key, "x.tar");
  EXPECT_EQ(exact->Size, 3);
}

TEST_P(S3ClientTest, DeleteHeadExistsAndReader) {
  Put("gone.tar", "abc");
  EXPECT_TRUE(client().Exists(bucket(), "gone.tar").value());
  auto head = client().Head(bucket(), "gone.tar");
  ASSERT_TRUE(head.ok());
  EXPECT_EQ(head->Header("Content-Length"), "3");
  auto reader = client().GetReader(bucket(), "gone.tar");
  ASSERT_TRUE(reader.ok());
  // Drops the reader with its body unread; the requests that follow must still work.
  reader.value().reset();
  EXPECT_TRUE(client().Delete(bucket(), "gone.tar").ok());
  // A missing object is a successful answer of false, not an error, so value() can be called here.
  // GetReader below does report it as an error.
  EXPECT_FALSE(client().Exists(bucket(), "gone.tar").value());
  auto missing = client().GetReader(bucket(), "gone.tar");
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().message().find("key does not exist"), std::string::npos);
}

// The delete after a download: only the version fetched goes, whether or
// not the service honours If-Match on a DELETE (s3rver does not).
TEST_P(S3ClientTest, DeleteIfUnchangedKeepsAReplacedObject) {
  Put("bag.tar", "first");
  const std::string first = "\"" + Md5Hex("first") + "\"";
  Put("bag.tar", "second version");
  // The ETag and the size 5 both describe the version that was replaced, so the object now stored
  // must stay.
  Error kept = client().DeleteIfUnchanged(bucket(), "bag.tar", first, 5);
  EXPECT_EQ(kept.kind(), ErrorKind::kMismatch) << kept.message();
  EXPECT_TRUE(client().Exists(bucket(), "bag.tar").value());
  const std::string second = "\"" + Md5Hex("second version") + "\"";
  // The ETag is now the right one but the size is still 5, while "second version" has 14 bytes.
  // One wrong value is enough to refuse the delete.
  EXPECT_EQ(client().DeleteIfUnchanged(bucket(), "bag.tar", second, 5).kind(),
            ErrorKind::kMismatch);
  EXPECT_TRUE(client().DeleteIfUnchanged(bucket(), "bag.tar", second, 14).ok());
  EXPECT_FALSE(client().Exists(bucket(), "bag.tar").value());
  // Once the object is gone the answer is kNotFound, which callers can tell apart from the
  // kMismatch of a replaced object.
  EXPECT_EQ(client().DeleteIfUnchanged(bucket(), "bag.tar", second, 14).kind(),
            ErrorKind::kNotFound);
}

TEST_P(S3ClientTest, CheckAllBucketsKeepsOrderAndNamesTheFailure) {
  Put("a.tar", "a");
  std::string missing = "no-such-bucket-" + std::to_string(::getpid());
  std::vector<BucketSummary> summaries;
  ErrorList errors;
  // The missing bucket stands in the middle on purpose: the bucket after it must still be checked,
  // which gives two summaries and one error.
  client().CheckAllBuckets({bucket(), missing, bucket()}, &summaries, &errors);
  ASSERT_EQ(summaries.size(), 2u);
  EXPECT_EQ(summaries[0].BucketName, bucket());
  EXPECT_EQ(Names(summaries[0].Keys), std::vector<std::string>{"a.tar"});
  ASSERT_EQ(errors.size(), 1u);
  // rfind with position 0 can match only at the start, so this tests that the message begins with
  // the bucket's name.
  EXPECT_EQ(errors[0].message().rfind(missing + ": ", 0), 0u) << errors[0].message();
}

// The bucket is the first path segment of the URL and the key is everything after it, so slashes
// inside the key survive the round trip. BucketNameAndKey also takes the short form without a
// scheme, and gives an empty key when only a bucket is named.
TEST_P(S3ClientTest, ObjectUrlAndBucketNameAndKey) {
  std::string url = client().ObjectURL("b", "dir/file.tar");
  EXPECT_EQ(url, server().endpoint() + "/b/dir/file.tar");
  BucketAndKeyParts parts = BucketNameAndKey(url);
  EXPECT_EQ(parts.bucket, "b");
  EXPECT_EQ(parts.key, "dir/file.tar");
  parts = BucketNameAndKey("b/k");
  EXPECT_EQ(parts.bucket, "b");
  EXPECT_EQ(parts.key, "k");
  parts = BucketNameAndKey(server().endpoint() + "/onlybucket");
  EXPECT_EQ(parts.bucket, "onlybucket");
  EXPECT_EQ(parts.key, "");
}

TEST(S3ClientDefaults, GlobalEndpointWhenNoneIsSet) {
  ScopedEnv env({});
  // Both variables are cleared so that an endpoint set in the shell running the tests cannot
  // change the URL expected below.
  env.Unset("AWS_ENDPOINT_URL_S3");
  env.Unset("AWS_ENDPOINT_URL");
  auto client = S3Client::NewS3ClientExplicitAuth("us-east-1", "", "");
  ASSERT_TRUE(client.ok());
  EXPECT_EQ(client->ObjectURL("b", "k.tar"), "https://s3.amazonaws.com/b/k.tar");
  BucketAndKeyParts parts = BucketNameAndKey("https://s3.amazonaws.com/b/dir/k.tar");
  EXPECT_EQ(parts.bucket, "b");
  EXPECT_EQ(parts.key, "dir/k.tar");
}

// ---- Paging faults, on a scripted peer ----

std::string Page(const std::vector<std::string>& keys, const std::vector<std::string>& prefixes,
                 bool truncated, const std::string& next_marker = "") {
  // Builds one listing reply. Names go in unescaped, so callers must pass text that is valid
  // inside XML, and NextMarker is left out when empty, which makes the client work out the next
  // marker by itself.
  std::string xml = "<ListBucketResult><IsTruncated>" + std::string(truncated ? "true" : "false") +
                    "</IsTruncated>";
  if (!next_marker.empty()) xml += "<NextMarker>" + next_marker + "</NextMarker>";
  for (const auto& k : keys) {
    xml += "<Contents><Key>" + k + "</Key><Size>1</Size><ETag>\"e\"</ETag></Contents>";
  }
  for (const auto& p : prefixes) xml += "<CommonPrefixes><Prefix>" + p + "</Prefix></CommonPrefixes>";
  return xml + "</ListBucketResult>";
}

using qrw::testing::ScriptedPeer;

// Keys a to d have already arrived when the third page fails; the call must return the error and
// not a partial list that looks complete. The replies carry no NextMarker, so each marker is the
// last key of the page before: b, then d.
TEST(S3ClientPaging, FailureOnThirdPageReturnsNoKeys) {
  ScriptedPeer peer([](const FaultRequest& r) {
    if (r.number == 1) return FaultReply{200, {}, Page({"a", "b"}, {}, true)};
    if (r.number == 2) return FaultReply{200, {}, Page({"c", "d"}, {}, true)};
    return FaultReply{400, {}, "<Error><Message>Page three failed.</Message></Error>"};
  });
  auto keys = peer.client.ListBucket("b", 0);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().message(), "400 Bad Request: Page three failed.");
  std::vector<FaultRequest> log = peer.server.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[1].query.find("marker=b"), std::string::npos) << log[1].query;
  EXPECT_NE(log[2].query.find("marker=d"), std::string::npos) << log[2].query;
  // The slash is sent as the delimiter, so the service rolls up names that contain one into
  // prefixes instead of listing them as keys.
  EXPECT_NE(log[0].query.find("delimiter=%2F"), std::string::npos);
  EXPECT_NE(log[0].query.find("max-keys=1000"), std::string::npos);
}

// The markers come from three sources in turn. Page 1 gives d2/ as its NextMarker, page 2 has none
// so its last prefix d4/ is used, and page 3 has a key, so e is used. Page 4 is not truncated and
// ends the listing.
TEST(S3ClientPaging, KeylessTruncatedPagesMoveOnByNextMarkerOrLastPrefix) {
  ScriptedPeer peer([](const FaultRequest& r) {
    switch (r.number) {
      case 1: return FaultReply{200, {}, Page({}, {"d1/", "d2/"}, true, "d2/")};
      case 2: return FaultReply{200, {}, Page({}, {"d3/", "d4/"}, true)};
      case 3: return FaultReply{200, {}, Page({"e"}, {}, true)};
      default: return FaultReply{200, {}, Page({}, {}, false)};
    }
  });
  auto keys = peer.client.ListBucket("b", 0);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(Names(keys.value()), std::vector<std::string>{"e"});
  std::vector<FaultRequest> log = peer.server.log();
  ASSERT_EQ(log.size(), 4u);
  EXPECT_NE(log[1].query.find("marker=d2%2F"), std::string::npos) << log[1].query;
  EXPECT_NE(log[2].query.find("marker=d4%2F"), std::string::npos) << log[2].query;
  EXPECT_NE(log[3].query.find("marker=e"), std::string::npos) << log[3].query;
}

TEST(S3ClientPaging, APageThatDoesNotMoveOnEndsTheListing) {
  // Claims there is more but gives no key, prefix or marker to go on from, so asking again could
  // only repeat the same request.
  ScriptedPeer peer([](const FaultRequest&) { return FaultReply{200, {}, Page({}, {}, true)}; });
  auto keys = peer.client.ListBucket("b", 0);
  EXPECT_FALSE(keys.ok());
  EXPECT_LE(peer.server.requests(), 2);
}

// Peers whose pages never end or repeat: every listing ends, after a
// request or two, with an error, and never hands a key twice.
TEST(S3ClientPaging, PagesThatRepeatOrGoBackEndTheListing) {
  struct Case {
    const char* what;
    std::function<std::string(int number)> page;
  };
  // Each page here is well formed by itself; the fault lies in the order of its keys or in how it
  // follows the page before. The last case changes its marker every time, so a check that the
  // marker differs would not be enough to stop it.
  const Case cases[] = {
      {"the first page again, and one key more",
       [](int n) { return n == 1 ? Page({"a", "b"}, {}, true) : Page({"a", "b", "c"}, {}, true); }},
      {"keys out of order", [](int) { return Page({"b", "a"}, {}, true); }},
      {"one key twice", [](int) { return Page({"a", "a"}, {}, false); }},
      {"a next marker that moves with nothing listed",
       [](int n) { return Page({}, {}, true, Sprintf("m%05d", n)); }},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&c](const FaultRequest& r) { return FaultReply{200, {}, c.page(r.number)}; });
    // No limit, and a limit above one page, both make the client go past the first page, so both
    // must notice the fault.
    for (int64_t limit : {0, 2500}) {
      // The peer serves both limits and its request count runs on, so the count from before the
      // call is subtracted.
      const int before = peer.server.requests();
      auto keys = peer.client.ListBucket("b", limit);
      ASSERT_FALSE(keys.ok()) << c.what << " " << limit;
      EXPECT_EQ(keys.error().kind(), ErrorKind::kMismatch) << c.what;
      EXPECT_LE(peer.server.requests() - before, 2) << c.what;
    }
  }
}

// Pages of one rolled-up prefix each, for ever: given up after 1000 pages
// in a row without a key.
TEST(S3ClientPaging, PagesWithoutKeysForEverEndTheListing) {
  ScriptedPeer peer([](const FaultRequest& r) {
    // The padded number makes each prefix greater than the last, so the marker does move on and
    // only the count of keyless pages can stop the listing. The error comes at request 1001.
    return FaultReply{200, {}, Page({}, {Sprintf("d%06d/", r.number)}, true)};
  });
  auto keys = peer.client.ListBucket("b", 0);
  ASSERT_FALSE(keys.ok());
  EXPECT_EQ(keys.error().kind(), ErrorKind::kMismatch);
  EXPECT_EQ(peer.server.requests(), 1001);
}

// A page of more keys than asked for gives only those asked for.
TEST(S3ClientPaging, NoMoreKeysThanTheLimit) {
  ScriptedPeer peer([](const FaultRequest&) {
    return FaultReply{200, {}, Page({"a", "b", "c", "d"}, {}, false)};
  });
  auto keys = peer.client.ListBucket("b", 2);
  ASSERT_TRUE(keys.ok()) << keys.error().message();
  EXPECT_EQ(Names(keys.value()), (std::vector<std::string>{"a", "b"}));
}

// Listings ask for encoding-type=url, and the names of a reply that says it
// is encoded are decoded ("+" is a blank, as Amazon S3 writes it); a reply
// that is not keeps its names byte for byte, a carriage return included,
// which the XML rule would have made a line feed.
TEST(S3ClientPaging, NamesComeAsTheServiceMeantThem) {
  auto encoded = [](const std::string& xml) {
    // The opening tag <ListBucketResult> is 18 characters long; it is cut off and written again
    // with the EncodingType element behind it.
    return "<ListBucketResult><EncodingType>url</EncodingType>" + xml.substr(18);
  };
  struct Case {
    std::string reply;
    std::vector<std::string> names;  // empty: unreadable
  };
  // In the first reply %2B gives a plus while a bare + gives a blank, and %C3%A9 gives the two
  // UTF-8 bytes of one letter. The second has no EncodingType, so its names stay as they are. The
  // last two hold an escape that is not hex and one cut short; either makes the whole listing
  // fail, so no wrong name is returned.
  const Case cases[] = {
      {encoded(Page({"blank+and%2Bplus.tar", "cr%0Dname.tar", "%C3%A9t%C3%A9.tar"}, {}, false)),
       {"blank and+plus.tar", "cr\rname.tar", "\xC3\xA9t\xC3\xA9.tar"}},
      {Page({" ", "cr\rname.tar", "crlf\r\nname.tar"}, {}, false),
       {" ", "cr\rname.tar", "crlf\r\nname.tar"}},
      {encoded(Page({"bad%zzname.tar"}, {}, false)), {}},
      {encoded(Page({"cut%4"}, {}, false)), {}},
  };
  for (const Case& c : cases) {
    ScriptedPeer peer([&c](const FaultRequest&) { return FaultReply{200, {}, c.reply}; });
    auto keys = peer.client.ListBucket("b", 0);
    EXPECT_NE(peer.server.log()[0].query.find("encoding-type=url"), std::string::npos);
    if (c.names.empty()) {
      ASSERT_FALSE(keys.ok()) << c.reply;
      EXPECT_EQ(keys.error().message(), "unreadable bucket listing");
      continue;
    }
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    EXPECT_EQ(Names(keys.value()), c.names) << c.reply;
  }
}

// One key of the five came back and the reply says there is more, yet no second request follows: a
// limit that fits in one page is answered by one page, even a short one.
TEST(S3ClientPaging, LimitAsksForOnePage) {
  ScriptedPeer peer([](const FaultRequest&) { return FaultReply{200, {}, Page({"a"}, {}, true)}; });
  auto keys = peer.client.ListBucket("b", 5);
  ASSERT_TRUE(keys.ok());
  EXPECT_EQ(peer.server.requests(), 1);
  EXPECT_NE(peer.server.log()[0].query.find("max-keys=5"), std::string::npos);
}

// A limit above the service's page size of 1000 pages on, each request
// asking for what is still missing, until the limit is reached.
TEST(S3ClientPaging, LimitAboveOnePagePagesOnToTheLimit) {
  auto query_value = [](const std::string& query, const std::string& name) {
    // Putting & before both strings makes the name match only as a whole, also at the start. The
    // shift cancels out, so the position found is that of the name in query itself: in
    // "a=1&max-keys=5" it is 4, and the value starts at 4 + 8 + 1 = 13. The value is returned
    // still encoded.
    size_t at = ("&" + query).find("&" + name + "=");
    if (at == std::string::npos) return std::string();
    size_t end = query.find('&', at);
    return query.substr(at + name.size() + 1, end == std::string::npos ? end : end - at - name.size() - 1);
  };
  ScriptedPeer peer([&](const FaultRequest& r) {
    // A bucket of 10000 keys k00000 ... k09999; every page is full.
    std::string marker = query_value(r.query, "marker");
    // A marker is exclusive, so the page starts one past it: k00999 gives 999 + 1 = 1000.
    int first = marker.empty() ? 0 : std::stoi(marker.substr(1)) + 1;
    int count = std::stoi(query_value(r.query, "max-keys"));
    std::vector<std::string> keys;
    for (int i = first; i < first + count && i < 10000; ++i) keys.push_back(Sprintf("k%05d", i));
    return FaultReply{200, {}, Page(keys, {}, first + count < 10000)};
  });
  // 1000 is exactly one page and must not cause another request though the reply is truncated;
  // 1001 needs a second request for a single key; 2500 ends with a page of 500.
  for (int64_t limit : {1000, 1001, 2500}) {
    int before = peer.server.requests();
    auto keys = peer.client.ListBucket("b", limit);
    ASSERT_TRUE(keys.ok()) << keys.error().message();
    std::vector<std::string> names = Names(keys.value());
    ASSERT_EQ(names.size(), static_cast<size_t>(limit));
    EXPECT_EQ(names.back(), Sprintf("k%05d", limit - 1));
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), names.size());
    std::vector<std::string> sizes;
    std::vector<FaultRequest> log = peer.server.log();
    // The log also holds the requests of the earlier limits, so reading starts at the count taken
    // before this listing.
    for (size_t i = static_cast<size_t>(before); i < log.size(); ++i) {
      sizes.push_back(query_value(log[i].query, "max-keys"));
    }
    std::vector<std::string> expected =
        limit == 1000   ? std::vector<std::string>{"1000"}
        : limit == 1001 ? std::vector<std::string>{"1000", "1"}
                        : std::vector<std::string>{"1000", "1000", "500"};
    EXPECT_EQ(sizes, expected) << limit;
  }
}

// GetKey is a listing with the key as prefix and room for one entry. A failure of that listing
// must not read as "not found", so the message names the key and bucket and quotes the service's
// own error.
TEST(S3ClientPaging, GetKeyWrapsTheServiceError) {
  ScriptedPeer peer([](const FaultRequest&) {
    return FaultReply{500, {}, "<Error><Message>Boom.</Message></Error>"};
  });
  auto key = peer.client.GetKey("b", "x.tar");
  ASSERT_FALSE(key.ok());
  EXPECT_EQ(key.error().message(), "Error checking key 'x.tar' in bucket 'b': '500 Internal Server Error: Boom.'");
  EXPECT_NE(peer.server.log()[0].query.find("prefix=x.tar"), std::string::npos);
  EXPECT_NE(peer.server.log()[0].query.find("max-keys=1"), std::string::npos);
}

// A key is a name, not a path: its "." and ".." segments must never reach
// another bucket.
TEST_P(S3ClientTest, DotSegmentsOfAKeyStayInItsBucket) {
  const std::string other = bucket() + "-other";
  ASSERT_TRUE(server().CreateBucket(other).ok());
  auto reader = std::make_unique<qrw::testing::StringReader>("abc");
  ASSERT_TRUE(client().SaveToS3(other, "bag.tar", "application/x-tar", *reader, 3, {}).ok());
  // If the segments were resolved, /bucket/../other/bag.tar would become /other/bag.tar and the
  // delete would hit the object just stored. The key is refused with an error instead.
  Error refused = client().Delete(bucket(), "../" + other + "/bag.tar");
  EXPECT_EQ(refused.message(), "object key '../" + other +
                                   "/bag.tar' has a '..' segment, which could name another object");
  EXPECT_TRUE(client().Exists(other, "bag.tar").value());
  // A single dot is refused too, since a/./b could shrink to a/b, which is a different key. The
  // last check shows that reading follows the same rule as deleting.
  EXPECT_TRUE(client().Delete(bucket(), "a/./b").failed());
  EXPECT_FALSE(client().GetReader(bucket(), "..").ok());
}

// A service that does not implement a conditional DELETE (501) gets it
// again without the condition: the HEAD just before was the check.
TEST(S3ClientPaging, ConditionalDeleteNotImplementedFallsBackAfterTheHead) {
  ScriptedPeer peer([](const FaultRequest& r) {
    // The ETag and the three-byte body agree with the arguments of the call below, so the check
    // passes and the client goes on to the delete.
    if (r.method == "HEAD") return FaultReply{200, {{"ETag", "\"e\""}}, "abc"};
    if (r.headers.count("if-match") != 0) {
      return FaultReply{501, {}, "<Error><Code>NotImplemented</Code></Error>"};
    }
    return FaultReply{204, {}, ""};
  });
  EXPECT_TRUE(peer.client.DeleteIfUnchanged("b", "k.tar", "\"e\"", 3).ok());
  std::vector<std::string> asked;
  for (const FaultRequest& r : peer.server.log()) {
    asked.push_back(r.method + (r.headers.count("if-match") != 0 ? " if-match" : ""));
  }
  // The order matters: the HEAD comes first because, once the condition is dropped, it is the only
  // check left before the plain DELETE.
  EXPECT_EQ(asked, (std::vector<std::string>{"HEAD", "DELETE if-match", "DELETE"}));
}

// No segment here is exactly "." or "..", so the key must be neither refused nor changed on its
// way into the path.
TEST(S3ClientPaging, KeysWithDotsInNamesAreSentAsWritten) {
  ScriptedPeer peer([](const FaultRequest&) { return FaultReply{204, {}, ""}; });
  EXPECT_TRUE(peer.client.Delete("b", "x/..y/.z./k..tar").ok());
  ASSERT_EQ(peer.server.log().size(), 1u);
  EXPECT_EQ(peer.server.log()[0].path, "/b/x/..y/.z./k..tar");
}

TEST(S3ClientPaging, ARunOfDeletesUsesOneConnection) {
  ScriptedPeer peer([](const FaultRequest&) { return FaultReply{204, {}, ""}; });
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(peer.client.Delete("b", Sprintf("k%d", i)).ok());
  }
  EXPECT_EQ(peer.server.requests(), 10);
  // Ten requests on one connection show that it is kept and used again after each 204 reply, which
  // has no body.
  EXPECT_EQ(peer.server.connections(), 1);
}

}  // namespace
}  // namespace qrw
