// Every kind of request the S3 client makes, signed in both versions, against
// a peer that verifies each signature (the Ceph RADOS Gateway, see
// testing/rgw_fixture.h): listings with prefix, delimiter and marker, puts,
// HEAD, GET, DELETE and the four requests of a multipart upload, on a key
// that holds reserved and non-ASCII characters.
#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <string>

#include "platform/s3/multipart.h"
#include "platform/s3/session.h"
#include "testing/ceph_rgw.h"
#include "testing/rgw_fixture.h"
#include "testing/s3_session_fixture.h"
#include "testing/temp_dir.h"

namespace qrw::s3 {
namespace {

using qrw::testing::CephRgw;

std::string ReadAll(io::Reader& reader) {
  std::string out;
  char buf[65536];
  for (;;) {
    Result<size_t> n = reader.Read(buf, sizeof buf);
    if (!n.ok() || n.value() == 0) return out;
    out.append(buf, n.value());
  }
}

class VerifyingPeerClientTest : public qrw::testing::RgwSignatureFixture {
 protected:
  void SetUp() override {
    qrw::testing::RgwSignatureFixture::SetUp();
    if (IsSkipped() || HasFatalFailure()) {
      return;
    }
    name_ = GetParam() == SignatureVersion::kV2 ? "client-v2" : "client-v4";
    ASSERT_TRUE(rgw_->CreateBucket(name_).ok());
  }

  Bucket bucket() const { return rgw_->NewSession(GetParam()).GetBucket(name_); }

  std::string name_;
};

INSTANTIATE_TEST_SUITE_P(Signatures, VerifyingPeerClientTest, qrw::testing::kBothSignatures,
                         qrw::testing::SignatureName);

constexpr char kKey[] = "dir/\xC3\xBCn\xC3\xAF c\xC3\xB6" "de\xCC\x81+%=&~*!'()?#,;:@$.bin";

TEST_P(VerifyingPeerClientTest, EveryRequestIsAccepted) {
  Bucket b = bucket();
  io::StringReader body("small body");
  Error put = b.PutReader(kKey, body, 10, "application/x-tar", "private",
                          Options{"", Metadata{{"note", {"a b", "c"}}}});
  ASSERT_TRUE(put.ok()) << put.message();

  Result<ListResp> rolled = b.List("", "/", "", 1000);
  ASSERT_TRUE(rolled.ok()) << rolled.error().message();
  EXPECT_EQ(rolled->common_prefixes, std::vector<std::string>{"dir/"});
  Result<ListResp> inside = b.List("dir/", "/", "dir/", 5);
  ASSERT_TRUE(inside.ok()) << inside.error().message();
  ASSERT_EQ(inside->contents.size(), 1u);
  EXPECT_EQ(inside->contents[0].Key, kKey);
  Result<ListResp> after = b.List("dir/", "", kKey, 5);
  ASSERT_TRUE(after.ok()) << after.error().message();
  EXPECT_TRUE(after->contents.empty());

  Result<Response> head = b.Head(kKey);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Header("X-Amz-Meta-Note"), "a b,c");
  Result<bool> exists = b.Exists(kKey);
  ASSERT_TRUE(exists.ok()) << exists.error().message();
  EXPECT_TRUE(exists.value());
  auto reader = b.GetReader(kKey);
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  EXPECT_EQ(ReadAll(*reader.value()), "small body");
  EXPECT_TRUE(b.Del(kKey).ok());

  // A multipart upload of two parts (the service's smallest part is 5 MiB),
  // and one aborted.
  constexpr int64_t kPart = 5 * 1024 * 1024;
  qrw::testing::TempDir dir;
  std::ofstream(dir / "big") << std::string(kPart + 1000, 'q');
  Result<io::File> file = io::File::Open(dir / "big");
  ASSERT_TRUE(file.ok());
  Result<Multi> multi = b.InitMulti(kKey, "application/x-tar", "private", {});
  ASSERT_TRUE(multi.ok()) << multi.error().message();
  Result<std::vector<Part>> parts = multi->PutAll(file.value(), kPart);
  ASSERT_TRUE(parts.ok()) << parts.error().message();
  ASSERT_EQ(parts->size(), 2u);
  ASSERT_TRUE(multi->Complete(parts.value()).ok());
  head = b.Head(kKey);
  ASSERT_TRUE(head.ok()) << head.error().message();
  EXPECT_EQ(head->Header("Content-Length"), std::to_string(kPart + 1000));
  EXPECT_NE(head->Header("Etag").find("-2"), std::string::npos) << head->Header("Etag");
  Result<Multi> dropped = b.InitMulti("dropped.tar", "", "private", {});
  ASSERT_TRUE(dropped.ok()) << dropped.error().message();
  EXPECT_TRUE(dropped->Abort().ok());
  EXPECT_TRUE(b.Del(kKey).ok());
}

// A HEAD of a missing object, signed in Version 2, whose Authorization
// header holds exactly `slashes` "/" (all of them in the base64 signature):
// the object's name gets a numbered suffix until the signature has that shape.
HttpRequest Version2HeadWithSlashes(const CephRgw& rgw, const std::string& bucket,
                                    const Credentials& credentials, int slashes) {
  const std::string host = rgw.endpoint().substr(rgw.endpoint().find("//") + 2);
  const std::time_t now = std::time(nullptr);
  for (int n = 0;; ++n) {
    const std::string path = "/" + bucket + "/probe-" + std::to_string(n) + ".tar";
    SignableRequest signable{"HEAD", path, {}, {{"Host", host}}};
    SignV2(signable, credentials, now);
    const std::string& authorization = signable.headers.back().second;
    if (std::count(authorization.begin(), authorization.end(), '/') == slashes) {
      HttpRequest request;
      request.method = "HEAD";
      request.url = rgw.endpoint() + path;
      request.headers = std::move(signable.headers);
      return request;
    }
  }
}

// A Version 2 Authorization header is S3's whatever its base64 signature
// holds: four "/" in it make it look like a Version 4 credential scope of
// five parts, which a peer that routes by that scope would refuse as a
// request for an unknown service. The signature is checked either way: the
// key is missing with the right secret (404) and the request forbidden with
// a wrong one (403).
class VerifyingPeerRouting : public qrw::testing::RgwFixture {};

TEST_F(VerifyingPeerRouting, Version2RequestsReachS3WhateverTheirSignature) {
  const CephRgw& server = *rgw_;
  ASSERT_TRUE(server.CreateBucket("client-v2-routing").ok());
  const Credentials wrong{server.user().access_key, server.user().secret_key + "x"};
  struct Case {
    const Credentials& credentials;
    int slashes;
    int status;
  };
  const Case cases[] = {
      {server.user(), 0, 404}, {server.user(), 4, 404}, {wrong, 4, 403},
  };
  Transport transport;
  for (const Case& c : cases) {
    HttpRequest request =
        Version2HeadWithSlashes(server, "client-v2-routing", c.credentials, c.slashes);
    Result<Response> reply = transport.Perform(request);
    ASSERT_TRUE(reply.ok()) << reply.error().message();
    EXPECT_EQ(reply->status, c.status) << request.headers.back().second;
  }
}

}  // namespace
}  // namespace qrw::s3
