// End-to-end tests of qrw_list: the real binary against the local S3 server.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <regex>
#include <thread>

#include "platform/io.h"
#include "testing/background_process.h"
#include "testing/https_server.h"
#include "testing/loopback_proxy.h"
#include "testing/temp_dir.h"

#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/json_schema.h"
#include "testing/storage_fixture.h"
#include "platform/printable.h"

namespace qrw::apps::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class ListTest : public StorageProgramTest {
 protected:
  ProgramOutput List(const std::vector<std::string>& args) { return Run(kListBinary, args); }

  // One table row as the program writes it, with the row's own time text.
  static std::string Row(const std::string& time, const std::string& etag, int64_t size,
                         const std::string& name) {
    return Sprintf("%-24s  %-32s  %-16d  %s\n", time, etag, size, name);
  }
  // The time text of the row that ends with `name`.
  static std::string TimeOf(const std::string& out, const std::string& name) {
    std::smatch m;
    std::regex row("(?:^|\n)(\\S+) +\\S+ +\\d+ +" + name + "\n");
    return std::regex_search(out, m, row) ? m[1].str() : "<no row>";
  }
};

constexpr char kHeader[] =
    "LastModified              ETag                              Size              File\n";

TEST_F(ListTest, OptionChecks) {
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const std::vector<Case> cases = {
      {{"--bucket=Receiving"}, "bucket must be either receiving or restoration\n", 1},
      // The bucket check comes before the limit check.
      {{"--bucket=nope", "--limit=0"}, "bucket must be either receiving or restoration\n", 1},
      {{"--limit=0"}, "No point in listing 0 items. I quit!\n", 1},
      {{"--limit", "-5"}, "No point in listing -5 items. I quit!\n", 1},
  };
  for (const Case& c : cases) {
    ProgramOutput run = List(c.args);
    EXPECT_EQ(run.out, UsingDefault() + c.out) << c.args[0];
    EXPECT_EQ(run.status, c.status) << c.args[0];
  }

  ProgramOutput run = List({"--limit=abc"});
  EXPECT_THAT(run.err, StartsWith("invalid value \"abc\" for flag -limit: "));
  EXPECT_THAT(run.err, HasSubstr("  -bucket=\"restoration\": The bucket to list: receiving or "
                                 "restoration\n  -config=\"\": Quarrow config file\n"));
  EXPECT_EQ(run.status, 2);

  run = List({"--version", "--bucket=nope"});
  EXPECT_EQ(run.out, Banner("qrw_list"));
  EXPECT_EQ(run.status, 0);

  run = List({"--help"});
  ExpectUsageParagraphs(
      run.out, "qrw_list",
      {"qrw_list [--config=pathToConfigFile] --bucket=<restoration|receiving> [--limit=100]",
       "Lists the contents of ", "You may omit the --config option ", "The bucket option ",
       "The limit option ", "All output goes to ", "For files under 5GB, "});
  // The text ends with an empty line before the configuration help.
  EXPECT_THAT(UsageParagraphs(run.out, "qrw_list").back(), ::testing::EndsWith(".html\n"));
  EXPECT_EQ(run.status, 0);

  // A positional argument is refused with the usage, before anything is
  // listed; a lone "--" ends the options and names nothing.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"receiving"}, {"--limit=3", "receiving", "--bucket=x"},
        {"--", "receiving"}}) {
    run = List(args);
    EXPECT_EQ(run.out, "");
    EXPECT_THAT(run.err, StartsWith("qrw_list takes options only, not the argument "
                                    "\"receiving\".\n\nqrw_list [--config="));
    EXPECT_THAT(run.err, HasSubstr("\nDownloadDir = "));  // the configuration help too
    EXPECT_EQ(run.status, 2);
  }

  // The configuration search comes before the option checks.
  ASSERT_EQ(::unlink(config_path_.c_str()), 0);
  run = List({"--bucket=nope"});
  EXPECT_THAT(run.out, StartsWith(Banner("qrw_list") + "\nqrw_list [--config="));
  EXPECT_EQ(run.err, "No config file: " + config_path_ +
                         " does not exist. Create it as shown below, or name one with --config.\n");
  EXPECT_EQ(run.status, 1);
}

// A configuration file that other users may open is listed from all the
// same, after a warning on standard error that names it and the fix.
TEST_F(ListTest, ConfigFileOpenToOthersIsWarnedOf) {
  ProgramOutput run = List({});
  EXPECT_EQ(run.err, "");
  ASSERT_EQ(::chmod(config_path_.c_str(), 0644), 0);
  run = List({});
  EXPECT_EQ(run.err, "Warning: the config file " + config_path_ +
                         " is open to other users (mode 0644), and it may hold your secret key. "
                         "Make it yours alone: chmod 600 " + config_path_ + "\n");
  EXPECT_EQ(run.out, UsingDefault() + "Listing up to 100 items from bucket " + restoration_ +
                         "\nBucket restoration is empty\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(ListTest, EmptyBucketNamesTheOptionsWord) {
  ProgramOutput run = List({});
  EXPECT_EQ(run.out, UsingDefault() + "Listing up to 100 items from bucket " + restoration_ +
                         "\nBucket restoration is empty\n");
  EXPECT_EQ(run.status, 0);
  run = List({"--bucket=receiving", "--limit=7", "--"});
  EXPECT_EQ(run.out, UsingDefault() + "Listing up to 7 items from bucket " + receiving_ +
                         "\nBucket receiving is empty\n");
  EXPECT_EQ(run.status, 0);
}

TEST_F(ListTest, TableOfTheChosenBucket) {
  PutObject(receiving_, "b.tar", "bravo!");
  PutObject(receiving_, "a.tar", "alpha");
  PutObject(receiving_, "dir/hidden.tar", "rolled up, never listed");
  PutObject(restoration_, "r.tar", "restored");

  ProgramOutput run = List({"--bucket=receiving"});
  const std::string time = TimeOf(run.out, "a.tar");
  EXPECT_EQ(time.size(), 24u) << run.out;
  EXPECT_EQ(run.out, UsingDefault() + "Listing up to 100 items from bucket " + receiving_ + "\n" +
                         kHeader + Row(time, Md5("alpha"), 5, "a.tar") +
                         Row(TimeOf(run.out, "b.tar"), Md5("bravo!"), 6, "b.tar"));
  EXPECT_EQ(run.status, 0);

  run = List({"--limit=1", "--bucket", "receiving"});
  EXPECT_EQ(run.out, UsingDefault() + "Listing up to 1 items from bucket " + receiving_ + "\n" +
                         kHeader + Row(time, Md5("alpha"), 5, "a.tar"));

  run = List({"--config=" + config_path_});
  EXPECT_EQ(run.out, "Listing up to 100 items from bucket " + restoration_ + "\n" + kHeader +
                         Row(TimeOf(run.out, "r.tar"), Md5("restored"), 8, "r.tar"));
}

// A name that holds control bytes keeps its object to one row: the bytes
// show escaped, and a backslash is doubled so that no two names look alike.
TEST_F(ListTest, ControlBytesInNamesShowEscaped) {
  PutObject(restoration_, "back\\nslash.tar", "b");
  PutObject(restoration_, "esc\x1b[2J.tar", "e");
  PutObject(restoration_, "tab\there.tar", "t");
  PutObject(restoration_, "two\nlines.tar", "2");

  ProgramOutput run = List({});
  std::vector<std::string> lines;
  for (std::string_view rest = run.out; !rest.empty();) {
    const size_t end = rest.find('\n');
    lines.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"back\\\\nslash.tar", "b"},
      {"esc\\x1b[2J.tar", "e"},
      {"tab\\there.tar", "t"},
      {"two\\nlines.tar", "2"},
  };
  ASSERT_EQ(lines.size(), 3 + rows.size()) << run.out;
  EXPECT_EQ(lines[2] + "\n", kHeader);
  for (size_t i = 0; i < rows.size(); i++) {
    const std::string& line = lines[3 + i];
    EXPECT_EQ(line + "\n", Row(line.substr(0, 24), Md5(rows[i].second), 1, rows[i].first));
  }
  EXPECT_EQ(run.status, 0);
}

// s3rver gives multipart objects a plain MD5 as ETag, so a scripted peer
// shows the ETag Amazon S3 gives them (digest, dash, part count), and a
// time text longer than its column.
TEST_F(ListTest, MultipartETagAndLongTimeText) {
  const std::string bucket = restoration_;
  qrw::testing::FaultServer fault([bucket](const qrw::testing::FaultRequest&) {
    return qrw::testing::FaultReply{
        200,
        {{"Content-Type", "application/xml"}},
        ListingXml(bucket, {{"big.tar", 5368709120, "0123456789abcdef0123456789abcdef-11"},
                            {"late.tar", 7, "fedcba9876543210fedcba9876543210",
                             "2024-03-01T10:00:00.123456+01:00"}})};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run = List({"--limit=2"});
  EXPECT_EQ(run.out, UsingDefault() + "Listing up to 2 items from bucket " + restoration_ + "\n" +
                         kHeader +
                         "2024-03-01T10:00:00.000Z  0123456789abcdef0123456789abcdef-11  "
                         "5368709120        big.tar\n"
                         "2024-03-01T10:00:00.123456+01:00  fedcba9876543210fedcba9876543210  "
                         "7                 late.tar\n");
  EXPECT_EQ(run.status, 0);
  ASSERT_EQ(fault.requests(), 1);
  EXPECT_THAT(fault.log()[0].query, HasSubstr("max-keys=2"));
}

// A peer's own texts in a row (time, ETag) and in an error are shown as
// names are: no escape sequence reaches the terminal.
TEST_F(ListTest, APeersTextsShowEscaped) {
  const std::string bucket = restoration_;
  qrw::testing::FaultServer fault([bucket](const qrw::testing::FaultRequest& r) {
    if (r.query.find("max-keys=7") != std::string::npos) {
      return qrw::testing::FaultReply{400, {}, ErrorXml("Bad", "No\x1b[2Jpe")};
    }
    std::string xml = ListingXml(bucket, {{"a.tar", 1, "e\x1b[5m", "t\x1b]0;x\x07"}});
    return qrw::testing::FaultReply{200, {}, xml};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run = List({});
  EXPECT_EQ(run.out, UsingDefault() + "Listing up to 100 items from bucket " + restoration_ +
                         "\n" + kHeader + Row("t\\x1b]0;x\\x07", "e\\x1b[5m", 1, "a.tar"));
  run = List({"--limit=7"});
  EXPECT_THAT(run.out, HasSubstr("\nError: 400 Bad: No\\x1b[2Jpe\n"));
  EXPECT_EQ(run.status, 1);
}

// A limit above the service's page of 1000 lists that many rows, paging
// on, and stops at the end of the bucket; the texts are those of one page.
TEST_F(ListTest, LimitsAboveOnePage) {
  constexpr int kObjects = 2500;
  // Stored from a few connections at once, each with its own client.
  std::vector<std::thread> writers;
  for (int w = 0; w < 8; ++w) {
    writers.emplace_back([this, w] {
      s3::Bucket bucket = server_->NewSession().GetBucket(restoration_);
      for (int i = w; i < kObjects; i += 8) {
        io::StringReader body("x");
        Error err = bucket.PutReader(Sprintf("k%04d.tar", i), body, 1, "", "private", {});
        EXPECT_TRUE(err.ok()) << err.message();
      }
    });
  }
  for (std::thread& t : writers) t.join();

  for (int limit : {1000, 1001, 2500, 3000}) {
    ProgramOutput run = List({Sprintf("--limit=%d", limit)});
    const std::string head = UsingDefault() +
                             Sprintf("Listing up to %d items from bucket %s\n", limit, restoration_) +
                             kHeader;
    ASSERT_EQ(run.out.substr(0, head.size()), head) << limit;
    std::vector<std::string> names;
    std::regex row("  (k[0-9]{4}\\.tar)\n");
    for (auto it = std::sregex_iterator(run.out.begin(), run.out.end(), row);
         it != std::sregex_iterator(); ++it) {
      names.push_back((*it)[1].str());
    }
    const int rows = std::min(limit, kObjects);
    ASSERT_EQ(names.size(), static_cast<size_t>(rows)) << limit;
    EXPECT_EQ(names.front(), "k0000.tar");
    EXPECT_EQ(names.back(), Sprintf("k%04d.tar", rows - 1));
    EXPECT_TRUE(std::adjacent_find(names.begin(), names.end(), std::greater_equal<>()) ==
                names.end())
        << "in listing order, none twice";
    EXPECT_EQ(static_cast<size_t>(std::count(run.out.begin(), run.out.end(), '\n')),
              3 + names.size());
    EXPECT_EQ(run.status, 0);

    // The JSON summary says whether the limit cut the listing, across pages.
    run = List({Sprintf("--limit=%d", limit), "--json"});
    const std::vector<nlohmann::json> lines = qrw::testing::JsonLines(run.out);
    ASSERT_EQ(lines.size(), static_cast<size_t>(rows) + 1) << limit;
    EXPECT_EQ(lines[rows - 1]["key"], names.back());
    EXPECT_EQ(lines.back()["truncated"], limit < kObjects) << limit;
  }
}

// AWS_CA_BUNDLE, else CURL_CA_BUNDLE, names the CAs to trust instead of the
// system's; the peer's certificate and host name are checked in every case.
// The endpoint is no S3 (an HTTPS status page), so a listing that gets as far
// as reading a reply has passed the TLS handshake.
TEST_F(ListTest, CaBundleFromTheEnvironment) {
  if (qrw::testing::FindProgram("openssl").empty()) {
    GTEST_SKIP() << "openssl is not on PATH";
  }
  const std::string passed = "Error: unreadable bucket listing\n";
  qrw::testing::TempDir ours, others;
  auto started = qrw::testing::HttpsTestServer::Start(ours.path(), "127.0.0.1");
  ASSERT_TRUE(started.ok()) << started.error().message();
  auto started_other = qrw::testing::HttpsTestServer::Start(others.path(), "other.example");
  ASSERT_TRUE(started_other.ok()) << started_other.error().message();
  const qrw::testing::HttpsTestServer* https = started.value().get();
  const qrw::testing::HttpsTestServer* other_name = started_other.value().get();
  const std::string head = UsingDefault() + "Listing up to 100 items from bucket " + restoration_ + "\n";
  struct Case {
    std::string endpoint;
    std::map<std::string, std::string> env;
    std::string error;  // what the error line holds
  };
  const std::vector<Case> cases = {
      {https->endpoint(), {}, "certificate"},  // the system store knows no test CA
      {https->endpoint(), {{"AWS_CA_BUNDLE", https->ca_file()}}, ""},
      {https->endpoint(), {{"CURL_CA_BUNDLE", https->ca_file()}}, ""},
      // AWS_CA_BUNDLE comes first.
      {https->endpoint(),
       {{"AWS_CA_BUNDLE", other_name->ca_file()}, {"CURL_CA_BUNDLE", https->ca_file()}},
       "certificate"},
      // A trusted CA, but the certificate names another host.
      {other_name->endpoint(), {{"AWS_CA_BUNDLE", other_name->ca_file()}}, "127.0.0.1"},
  };
  for (const Case& c : cases) {
    std::map<std::string, std::string> env = env_;
    env["AWS_ENDPOINT_URL_S3"] = c.endpoint;
    env.insert(c.env.begin(), c.env.end());
    ProgramOutput run = RunProgram(kListBinary, {}, env, home_);
    if (c.error.empty()) {
      EXPECT_EQ(run.out, head + passed);
    } else {
      EXPECT_THAT(run.out, StartsWith(head + "Error: "));
      EXPECT_THAT(run.out, HasSubstr(c.error));
      EXPECT_NE(run.out, head + passed);
    }
  }

  // A bundle that cannot be read stops the program before any request.
  for (const char* variable : {"AWS_CA_BUNDLE", "CURL_CA_BUNDLE"}) {
    env_[variable] = home_ + "/no-such-ca.pem";
    env_["AWS_ENDPOINT_URL_S3"] = https->endpoint();
    ProgramOutput run = List({});
    EXPECT_EQ(run.out, UsingDefault() + "[FATAL] Cannot read the CA bundle " + home_ +
                           "/no-such-ca.pem named by " + variable + ": open " + home_ +
                           "/no-such-ca.pem: No such file or directory\n");
    env_.erase(variable);
  }
  // So does one that holds no PEM certificate (here, a certificate in DER).
  const std::string der = WriteFile("ca.der", std::string("\x30\x82\x01\x8a\x30\x82", 6));
  env_["AWS_CA_BUNDLE"] = der;
  ProgramOutput run = List({});
  EXPECT_EQ(run.out, UsingDefault() + "[FATAL] The CA bundle " + der +
                         " named by AWS_CA_BUNDLE is not a PEM file of certificates (blocks that "
                         "begin with -----BEGIN CERTIFICATE-----)\n");
  EXPECT_EQ(run.status, 1);
}

// The signing region and the session token come from the environment; a
// bucket of another region is found by the service's refusal.
TEST_F(ListTest, RegionAndSessionTokenFromTheEnvironment) {
  const std::string bucket = restoration_;
  qrw::testing::FaultServer fault([bucket](const qrw::testing::FaultRequest& r) {
    auto header = [&](const std::string& name) {
      auto it = r.headers.find(name);
      return it == r.headers.end() ? std::string() : it->second;
    };
    if (header("x-amz-security-token") != "session/token+=") {
      return qrw::testing::FaultReply{403, {}, ErrorXml("InvalidToken", "no token")};
    }
    if (header("authorization").find("/ap-south-1/s3/aws4_request,") == std::string::npos) {
      return qrw::testing::FaultReply{
          400, {}, ErrorXml("AuthorizationHeaderMalformed",
                            "The authorization header is malformed; the region is wrong; "
                            "expecting 'ap-south-1'")};
    }
    return qrw::testing::FaultReply{200, {}, ListingXml(bucket, {{"a.tar", 1, "e"}})};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  env_["AWS_SESSION_TOKEN"] = "session/token+=";
  env_["AWS_DEFAULT_REGION"] = "ap-south-1";
  ProgramOutput run = List({});
  EXPECT_THAT(run.out, HasSubstr(kHeader));
  EXPECT_EQ(fault.requests(), 1);
  // AWS_REGION comes first; the wrong region costs one more request.
  env_["AWS_REGION"] = "eu-west-1";
  run = List({});
  EXPECT_THAT(run.out, HasSubstr(kHeader));
  EXPECT_EQ(fault.requests(), 3);
  EXPECT_EQ(run.out.find("session/token"), std::string::npos);
}

// Requests go through the proxy the environment names, as libcurl reads it:
// http_proxy or ALL_PROXY for an http endpoint, HTTPS_PROXY for https (a
// CONNECT tunnel), none for a host in NO_PROXY. On the default endpoint the
// tunnel shows the host of the signing region.
TEST_F(ListTest, ThroughTheProxyOfTheEnvironment) {
  PutObject(restoration_, "p.tar", "proxied");
  const std::string listing = "Listing up to 100 items from bucket " + restoration_ + "\n";
  const std::string s3rver = server_->endpoint();
  for (const char* variable : {"http_proxy", "ALL_PROXY", "all_proxy"}) {
    qrw::testing::LoopbackProxy proxy;
    env_[variable] = proxy.url();
    ProgramOutput run = List({});
    EXPECT_THAT(run.out, HasSubstr(listing + kHeader)) << variable;
    EXPECT_THAT(run.out, HasSubstr("  p.tar\n")) << variable;
    EXPECT_THAT(proxy.requests(),
                ::testing::ElementsAre(StartsWith("GET " + s3rver + "/" + restoration_ + "?")))
        << variable;
    env_["NO_PROXY"] = "127.0.0.1";
    run = List({});
    EXPECT_THAT(run.out, HasSubstr("  p.tar\n")) << variable;
    EXPECT_EQ(proxy.requests().size(), 1u) << "NO_PROXY passes the proxy by";
    env_.erase("NO_PROXY");
    env_.erase(variable);
  }

  qrw::testing::LoopbackProxy proxy;
  env_.erase("AWS_ENDPOINT_URL_S3");
  env_["HTTPS_PROXY"] = proxy.url();
  env_["AWS_MAX_ATTEMPTS"] = "1";  // the refused tunnel is not tried again
  for (const char* region : {"", "eu-west-1"}) {
    env_["AWS_REGION"] = region;
    ProgramOutput run = List({});
    EXPECT_THAT(run.out, StartsWith(UsingDefault() + listing + "Error: ")) << region;
  }
  EXPECT_THAT(proxy.requests(),
              ::testing::ElementsAre("CONNECT s3.amazonaws.com:443 HTTP/1.1",
                                     "CONNECT s3.eu-west-1.amazonaws.com:443 HTTP/1.1"));

  // An HTTPS request carried through the tunnel, its peer still verified.
  if (qrw::testing::FindProgram("openssl").empty()) {
    return;
  }
  qrw::testing::TempDir dir;
  auto https = qrw::testing::HttpsTestServer::Start(dir.path(), "127.0.0.1");
  ASSERT_TRUE(https.ok()) << https.error().message();
  qrw::testing::LoopbackProxy tunnel;
  env_["HTTPS_PROXY"] = tunnel.url();
  env_["AWS_ENDPOINT_URL_S3"] = https.value()->endpoint();
  env_["AWS_CA_BUNDLE"] = https.value()->ca_file();
  ProgramOutput run = List({});
  EXPECT_EQ(run.out, UsingDefault() + listing + "Error: unreadable bucket listing\n");
  EXPECT_THAT(tunnel.requests(),
              ::testing::ElementsAre("CONNECT " + https.value()->endpoint().substr(8) +
                                     " HTTP/1.1"));
}

TEST_F(ListTest, ListingFailureEndsOnErrorLine) {
  WriteConfig(config_path_, receiving_, "no-such-bucket", "~/downloads");
  ProgramOutput run = List({});
  EXPECT_EQ(run.out, UsingDefault() +
                         "Listing up to 100 items from bucket no-such-bucket\n"
                         "Error: 404 NoSuchBucket: The specified bucket does not exist\n");
  EXPECT_EQ(run.status, 1);
}

// --json: an object per row of the fixed text of the same listing, in the
// same order with the same values, then a summary; the opening line goes
// to standard error; names come as they are (JSON's escapes only).
TEST_F(ListTest, JsonHoldsTheRowsOfTheFixedText) {
  PutObject(restoration_, "b.tar", "bravo!");
  PutObject(restoration_, "a.tar", "alpha");
  PutObject(restoration_, "two\nlines \x1b[2J.tar", "2");
  PutObject(restoration_, "caf\xC3\xA9.tar", "accent");
  for (const std::vector<std::string>& options :
       {std::vector<std::string>{}, {"--limit=2"}, {"--limit=4"}}) {
    SCOPED_TRACE(options.empty() ? "no limit" : options[0]);
    const ProgramOutput text = List(options);
    std::vector<std::string> args = options;
    args.push_back("--json");
    const ProgramOutput run = List(args);
    EXPECT_EQ(run.status, text.status);
    EXPECT_THAT(qrw::testing::SchemaProblems("qrw_list", run.out), ::testing::IsEmpty()) << run.out;
    // What the fixed text writes before the table, the JSON run writes on
    // standard error.
    EXPECT_EQ(run.err, text.out.substr(0, text.out.find(kHeader)));
    std::string rows = kHeader;
    const std::vector<nlohmann::json> lines = qrw::testing::JsonLines(run.out);
    ASSERT_FALSE(lines.empty());
    for (size_t i = 0; i + 1 < lines.size(); ++i) {
      const nlohmann::json& object = lines[i];
      EXPECT_EQ(object["storage_class"], "STANDARD");
      rows += Row(object["last_modified"], object["etag"], object["size"],
                  PrintableName(object["key"].get<std::string>()));
    }
    EXPECT_EQ(text.out, UsingDefault() + Sprintf("Listing up to %d items from bucket %s\n",
                                                 options.empty() ? 100 : std::stoi(options[0].substr(8)),
                                                 restoration_) + rows);
    EXPECT_EQ(lines.back()["bucket"], restoration_);
    EXPECT_EQ(lines.back()["ok"], lines.size() - 1);
    EXPECT_EQ(lines.back()["truncated"], options == std::vector<std::string>{"--limit=2"});
  }
  EXPECT_THAT(List({"--json"}).out, HasSubstr(R"("key":"two\nlines \u001b[2J.tar")"));
  EXPECT_THAT(List({"--json"}).out, HasSubstr("\"key\":\"caf\xC3\xA9.tar\""));
}

// A scripted peer shows what s3rver does not: a multipart ETag, a time text
// of another form, a name that is not UTF-8 (carried in base64), and a
// listing that the service says goes on.
TEST_F(ListTest, JsonOfWhatTheServiceGives) {
  const std::string bucket = restoration_;
  qrw::testing::FaultServer fault([bucket](const qrw::testing::FaultRequest&) {
    std::string xml =
        ListingXml(bucket, {{"big.tar", 5368709120, "0123456789abcdef0123456789abcdef-11"},
                            {"caf\xE9.tar", 7, "fedcba9876543210fedcba9876543210",
                             "2024-03-01T10:00:00.123456+01:00"}});
    xml.replace(xml.find("<IsTruncated>false"), 18, "<IsTruncated>true");
    return qrw::testing::FaultReply{200, {{"Content-Type", "application/xml"}}, xml};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();
  ProgramOutput run = List({"--limit=2", "--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(qrw::testing::SchemaProblems("qrw_list", run.out), ::testing::IsEmpty()) << run.out;
  EXPECT_EQ(run.out,
            R"({"type":"object","status":"ok","key":"big.tar","size":5368709120,)"
            R"("etag":"0123456789abcdef0123456789abcdef-11",)"
            R"("last_modified":"2024-03-01T10:00:00.000Z","storage_class":"STANDARD"})" "\n"
            R"({"type":"object","status":"ok","key":"caf)" "\xEF\xBF\xBD" R"(.tar",)"
            R"("key_b64":"Y2Fm6S50YXI=","size":7,"etag":"fedcba9876543210fedcba9876543210",)"
            R"("last_modified":"2024-03-01T10:00:00.123456+01:00","storage_class":"STANDARD"})" "\n"
            R"({"type":"summary","schema":1,"bucket":")" + restoration_ +
                R"(","truncated":true,"ok":2,"failed":0,"skipped":0,"unproven":0})" "\n");
}

// The exit statuses with --json: 0 for a listing, empty or not; 1 for a
// listing that failed (its error in the summary) and for a run that could
// not start (its message on standard error, nothing on standard output);
// 2 for a command line that cannot be parsed.
TEST_F(ListTest, JsonExitStatuses) {
  ProgramOutput run = List({"--json"});
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.out, R"({"type":"summary","schema":1,"bucket":")" + restoration_ +
                         R"(","truncated":false,"ok":0,"failed":0,"skipped":0,"unproven":0})" "\n");

  WriteConfig(config_path_, receiving_, "no-such-bucket", "~/downloads");
  run = List({"--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(qrw::testing::SchemaProblems("qrw_list", run.out), ::testing::IsEmpty()) << run.out;
  const nlohmann::json summary = qrw::testing::JsonLines(run.out).at(0);
  EXPECT_EQ(summary["error"].dump(),
            R"({"http_status":404,"kind":"not_found","message":"404 NoSuchBucket: The specified )"
            R"(bucket does not exist","s3_code":"NoSuchBucket"})");
  EXPECT_EQ(run.err, UsingDefault() + "Listing up to 100 items from bucket no-such-bucket\n"
                     "Error: 404 NoSuchBucket: The specified bucket does not exist\n");

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err_start;
  };
  const std::vector<Case> cases = {
      {{"--json", "--bucket=nope"}, 1, UsingDefault() + "bucket must be either receiving"},
      {{"--json", "--config=" + home_ + "/none.conf"}, 1, "[FATAL] "},
      {{"--json", "--limit=x"}, 2, "invalid value \"x\" for flag -limit"},
      {{"--json", "receiving"}, 2, "qrw_list takes options only"},
  };
  for (const Case& c : cases) {
    run = List(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1];
    EXPECT_EQ(run.out, "") << c.args[1];
    EXPECT_THAT(run.err, StartsWith(c.err_start)) << c.args[1];
  }
  // Without a configuration file, the usage goes to standard error too.
  ASSERT_EQ(::unlink(config_path_.c_str()), 0);
  run = List({"--json"});
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_THAT(run.err, HasSubstr("\nqrw_list [--config="));
}

}  // namespace
}  // namespace qrw::apps::testing
