#include "platform/s3/region.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/s3/session.h"
#include "testing/fault_server.h"
#include "testing/scoped_env.h"

namespace qrw::s3 {
namespace {

using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::ScopedEnv;

constexpr char kToken[] = "IQoJb3JpZ2luX2VjEXAMPLE/token+=";

std::string ErrorBody(const std::string& code, const std::string& rest) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>" + code + "</Code>" + rest +
         "<RequestId>1</RequestId></Error>";
}

// The region of a Version 4 request's credential scope
// ("Credential=AKID/20240301/eu-west-1/s3/aws4_request"), or "".
std::string ScopeRegion(const FaultRequest& r) {
  auto it = r.headers.find("authorization");
  if (it == r.headers.end()) return "";
  const std::string& auth = it->second;
  size_t at = auth.find("Credential=");
  if (at == std::string::npos) return "";
  std::vector<std::string> parts;
  size_t start = at + 11;
  for (int i = 0; i < 3; ++i) {
    size_t slash = auth.find('/', start);
    if (slash == std::string::npos) return "";
    parts.push_back(auth.substr(start, slash - start));
    start = slash + 1;
  }
  return parts[2];
}

std::string HeaderOf(const FaultRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "<none>" : it->second;
}

// A scripted S3 on which bucket "far" lives in eu-west-1 and temporary
// credentials with kToken are the only ones known. It answers a request
// signed for another region as S3 does: a HEAD with a 301 and the
// x-amz-bucket-region header, an object GET with a 301 PermanentRedirect
// naming the regional endpoint, a listing with a 400
// AuthorizationHeaderMalformed naming the expected region.
FaultReply RegionalS3(const FaultRequest& r) {
  if (HeaderOf(r, "x-amz-security-token") != kToken) {
    return FaultReply{403, {}, ErrorBody("InvalidToken", "<Message>The provided token is "
                                                         "malformed or otherwise invalid.</Message>")};
  }
  std::string region = ScopeRegion(r);
  const bool listing = r.path == "/far";
  if (region != "eu-west-1") {
    if (r.method == "HEAD") {
      return FaultReply{301, {{"x-amz-bucket-region", "eu-west-1"}}, ""};
    }
    if (listing) {
      return FaultReply{400, {}, ErrorBody("AuthorizationHeaderMalformed",
                                           "<Message>The authorization header is malformed; the "
                                           "region '" + region + "' is wrong; expecting "
                                           "'eu-west-1'</Message><Region>eu-west-1</Region>")};
    }
    return FaultReply{301, {}, ErrorBody("PermanentRedirect",
                                         "<Message>The bucket you are attempting to access must "
                                         "be addressed using the specified endpoint.</Message>"
                                         "<Endpoint>far.s3.eu-west-1.amazonaws.com</Endpoint>"
                                         "<Bucket>far</Bucket>")};
  }
  if (listing) {
    return FaultReply{200, {}, "<ListBucketResult><IsTruncated>false</IsTruncated>"
                               "<Contents><Key>a.tar</Key><Size>7</Size></Contents>"
                               "</ListBucketResult>"};
  }
  return FaultReply{200, {}, "content"};
}

Session TemporaryCredentialsSession(const FaultServer& server, SignatureVersion signature) {
  return Session(Config{server.endpoint(), "us-east-1", Credentials{"ASIAEXAMPLE", "S", kToken},
                        signature});
}

TEST(Region, FromEnvironment) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> env;
    std::string region;
  };
  const std::vector<Case> cases = {
      {{}, "us-east-1"},
      {{{"AWS_DEFAULT_REGION", "eu-central-1"}}, "eu-central-1"},
      {{{"AWS_REGION", "ap-south-1"}, {"AWS_DEFAULT_REGION", "eu-central-1"}}, "ap-south-1"},
      {{{"AWS_REGION", ""}, {"AWS_DEFAULT_REGION", "eu-central-1"}}, "eu-central-1"},
  };
  for (const Case& c : cases) {
    ScopedEnv env({});
    env.Unset("AWS_REGION");
    env.Unset("AWS_DEFAULT_REGION");
    ScopedEnv set(c.env);
    EXPECT_EQ(RegionFromEnvironment(), c.region) << c.region;
  }
  EXPECT_EQ(RegionalHost("us-east-1"), "s3.amazonaws.com");
  EXPECT_EQ(RegionalHost("eu-west-1"), "s3.eu-west-1.amazonaws.com");
}

TEST(Region, BucketRegionFromReply) {
  struct Case {
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::string region;
  };
  auto redirect = [](const std::string& endpoint) {
    return ErrorBody("PermanentRedirect", "<Endpoint>" + endpoint + "</Endpoint>");
  };
  const std::vector<Case> cases = {
      {301, {{"X-Amz-Bucket-Region", "eu-west-1"}}, "", "eu-west-1"},
      {400, {{"X-Amz-Bucket-Region", "ap-south-1"}}, "", "ap-south-1"},
      {301, {}, redirect("far.s3.eu-west-2.amazonaws.com"), "eu-west-2"},
      {301, {}, redirect("s3-us-west-2.amazonaws.com"), "us-west-2"},
      {301, {}, redirect("far.s3.amazonaws.com"), "us-east-1"},
      {307, {}, ErrorBody("TemporaryRedirect", "<Endpoint>far.s3.sa-east-1.amazonaws.com</Endpoint>"),
       "sa-east-1"},
      {400, {}, ErrorBody("AuthorizationHeaderMalformed", "<Region>ca-central-1</Region>"),
       "ca-central-1"},
      {400, {}, ErrorBody("AuthorizationHeaderMalformed",
                          "<Message>the region 'us-east-1' is wrong; expecting 'eu-north-1'</Message>"),
       "eu-north-1"},
      // Not wrong-region refusals.
      {403, {{"X-Amz-Bucket-Region", "eu-west-1"}}, "", ""},
      {400, {}, ErrorBody("InvalidArgument", "<Region>eu-west-1</Region>"), ""},
      {301, {}, redirect("example.org"), ""},
      // A region must be a plain name: it becomes part of a host name.
      {301, {{"X-Amz-Bucket-Region", "evil.example.org/x"}}, "", ""},
      {400, {}, ErrorBody("AuthorizationHeaderMalformed", "<Region>a.b@c</Region>"), ""},
  };
  for (const Case& c : cases) {
    Response reply;
    reply.status = c.status;
    for (const auto& [name, value] : c.headers) reply.headers[name].push_back(value);
    reply.body = c.body;
    EXPECT_EQ(BucketRegionFromReply(reply), c.region) << c.status << " " << c.body;
  }
}

// A bucket of another region: each kind of wrong-region reply makes the
// client sign once more for the bucket's region, at the same endpoint, and
// the region is remembered for the bucket's later requests. Every request
// carries the session token among its signed headers.
TEST(Region, WrongRegionRepeatsOnceAndIsRemembered) {
  FaultServer server(RegionalS3);
  Bucket far = TemporaryCredentialsSession(server, SignatureVersion::kV4).GetBucket("far");

  Result<ListResp> page = far.List("", "/", "", 1000);
  ASSERT_TRUE(page.ok()) << page.error().message();
  ASSERT_EQ(page->contents.size(), 1u);
  ASSERT_EQ(server.requests(), 2);
  // Later requests are signed for eu-west-1 at once.
  Result<bool> exists = far.Exists("a.tar");
  ASSERT_TRUE(exists.ok()) << exists.error().message();
  EXPECT_TRUE(exists.value());
  auto reader = far.GetReader("a.tar");
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  std::vector<FaultRequest> log = server.log();
  ASSERT_EQ(log.size(), 4u);
  std::vector<std::string> regions;
  for (const FaultRequest& r : log) {
    regions.push_back(ScopeRegion(r));
    EXPECT_EQ(r.headers.at("host"), server.endpoint().substr(7)) << "the endpoint is kept";
    EXPECT_NE(r.headers.at("authorization").find("x-amz-security-token"), std::string::npos);
  }
  EXPECT_EQ(regions, (std::vector<std::string>{"us-east-1", "eu-west-1", "eu-west-1", "eu-west-1"}));

  // The HEAD and GET kinds of reply, each on a fresh client.
  for (int kind = 0; kind < 2; ++kind) {
    FaultServer fresh(RegionalS3);
    Bucket b = TemporaryCredentialsSession(fresh, SignatureVersion::kV4).GetBucket("far");
    if (kind == 0) {
      Result<bool> e = b.Exists("a.tar");
      ASSERT_TRUE(e.ok()) << e.error().message();
      EXPECT_TRUE(e.value());
    } else {
      auto r = b.GetReader("a.tar");
      ASSERT_TRUE(r.ok()) << r.error().message();
    }
    EXPECT_EQ(fresh.requests(), 2) << kind;
  }
}

// A peer that keeps naming a region is asked once more, not for ever; a
// Version 2 request is region-free and is not repeated.
TEST(Region, RepeatIsBoundedAndVersion2IsUnchanged) {
  FaultServer stubborn([](const FaultRequest&) {
    return FaultReply{301, {{"x-amz-bucket-region", "eu-west-1"}}, ""};
  });
  Result<bool> exists =
      TemporaryCredentialsSession(stubborn, SignatureVersion::kV4).GetBucket("far").Exists("k");
  EXPECT_FALSE(exists.ok());
  EXPECT_EQ(stubborn.requests(), 2);

  FaultServer server(RegionalS3);
  Bucket v2 = TemporaryCredentialsSession(server, SignatureVersion::kV2).GetBucket("far");
  EXPECT_FALSE(v2.List("", "/", "", 1000).ok());
  ASSERT_EQ(server.requests(), 1);
  FaultRequest r = server.log().front();
  EXPECT_EQ(HeaderOf(r, "x-amz-security-token"), kToken);
  EXPECT_EQ(HeaderOf(r, "authorization").rfind("AWS ASIAEXAMPLE:", 0), 0u);
}

}  // namespace
}  // namespace qrw::s3
