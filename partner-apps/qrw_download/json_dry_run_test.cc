// qrw_download --json and --dry-run: the JSON Lines against the schema and
// against the fixed text of the same names, the exit status of an unproven
// run, and a dry run that writes and deletes nothing, against the local S3
// server behind a proxy that records every request and against the fault
// server (a multipart ETag, a refused delete, a folder's placeholder).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "core/storage/partialdownload.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/json_schema.h"
#include "testing/loopback_proxy.h"
#include "testing/multipart_etag.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using nlohmann::json;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;
using qrw::testing::JsonLines;
using qrw::testing::SchemaProblems;

class DownloadJsonTest : public StorageProgramTest {
 protected:
  ProgramOutput Download(const std::vector<std::string>& args) {
    return Run(kDownloadBinary, args);
  }

  // Every file under the download directory with its content.
  std::map<std::string, std::string> LocalFiles() const {
    std::map<std::string, std::string> files;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(download_dir_)) {
      files[entry.path().string()] = entry.is_regular_file() ? ReadFile(entry.path()) : "<dir>";
    }
    return files;
  }
};

// An ETag of two parts that no part size gives: s3rver gives no part size,
// so nothing proves the download.
std::string UnprovableEtag() { return "0123456789abcdef0123456789abcdef-2"; }

// The same names with and without --json (and from an empty download
// directory each time): the fixed text moves to standard error unchanged,
// and each object says what its line says. Then the exit status of a run
// whose one download stayed unproven.
TEST_F(DownloadJsonTest, JsonHoldsTheResultsOfTheFixedText) {
  PutObject(restoration_, "good.tar", "good bag");
  PutObject(restoration_, "odd.tar", "odd bag");
  PutObject(restoration_, "caf\xc3\xa9.tar", "caf\xc3\xa9");
  ASSERT_TRUE(server_->SetStoredEtag(restoration_, "odd.tar", UnprovableEtag()).ok());
  const std::vector<std::string> args = {"--no-delete", "--checksum=sha256", "good.tar",
                                         "gone.tar", "odd.tar", "caf\xc3\xa9.tar"};
  const ProgramOutput text = Download(args);
  std::filesystem::remove_all(download_dir_);
  std::vector<std::string> jsonArgs = args;
  jsonArgs.insert(jsonArgs.begin(), "--json");
  const ProgramOutput run = Download(jsonArgs);
  EXPECT_EQ(run.err, text.out);
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(SchemaProblems("qrw_download", run.out), IsEmpty()) << run.out;

  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  const json& good = lines[0];
  EXPECT_EQ(good["status"], "ok");
  EXPECT_EQ(good["key"], "good.tar");
  EXPECT_EQ(good["path"], download_dir_ + "/good.tar");
  EXPECT_EQ(good["size"], 8);
  EXPECT_EQ(good["md5"], Md5("good bag"));
  EXPECT_EQ(good["sha256"], Sha256("good bag"));
  EXPECT_EQ(good["proof"], "md5");
  EXPECT_EQ(good["deleted"], false);
  EXPECT_FALSE(good.contains("action"));
  const json& gone = lines[1];
  EXPECT_EQ(gone["status"], "failed");
  EXPECT_EQ(gone["error"]["kind"], "not_found");
  EXPECT_THAT(text.out, HasSubstr("[ERROR] Failed to download gone.tar: " +
                                  gone["error"]["message"].get<std::string>() + "\n"));
  EXPECT_EQ(gone["size"], nullptr);
  const json& odd = lines[2];
  EXPECT_EQ(odd["status"], "unproven");
  EXPECT_EQ(odd["proof"], nullptr);
  EXPECT_EQ(odd["md5"], Md5("odd bag"));
  EXPECT_THAT(text.out, HasSubstr("[OK]    Downloaded odd.tar with sha256: " + Sha256("odd bag") +
                                  " " + odd["error"]["message"].get<std::string>() + "\n"));
  EXPECT_EQ(lines[3]["key"], "caf\xc3\xa9.tar");  // UTF-8 as it is: no escape, no companion
  EXPECT_FALSE(lines[3].contains("key_b64"));
  const json& summary = lines.back();
  EXPECT_EQ(summary["bucket"], restoration_);
  EXPECT_EQ(summary["dry_run"], false);
  EXPECT_EQ(summary["ok"], 2);
  EXPECT_EQ(summary["failed"], 1);
  EXPECT_EQ(summary["unproven"], 1);
  EXPECT_EQ(ListNames(restoration_).size(), 3u);

  // Deleted once proven; an unproven one stays, and its run ends with 4.
  ProgramOutput one = Download({"--json", "good.tar"});
  EXPECT_EQ(one.status, 0);
  EXPECT_EQ(JsonLines(one.out).at(0)["deleted"], true);
  one = Download({"--json", "odd.tar"});
  EXPECT_EQ(one.status, 4);
  EXPECT_THAT(SchemaProblems("qrw_download", one.out), IsEmpty()) << one.out;
  EXPECT_EQ(JsonLines(one.out).at(0)["deleted"], false);
  EXPECT_EQ(JsonLines(one.out).at(1)["unproven"], 1);
  EXPECT_THAT(ListNames(restoration_),
              ::testing::UnorderedElementsAre("odd.tar", "caf\xc3\xa9.tar"));
}

// A dry run says per name where it would land, whether it replaces a file
// or continues a kept partial download, and whether the object would be
// deleted; it runs the name checks and the object's listing. Only GET and
// HEAD requests leave, and the download directory and the bucket stay as
// they were.
TEST_F(DownloadJsonTest, DryRunWritesAndDeletesNothing) {
  const std::string big(64 << 20, 'b');  // fetched in ranges: a partial one is continued
  PutObject(restoration_, "a.tar", "aaaa");
  PutObject(restoration_, "b.tar", "bbbbbb");
  PutObject(restoration_, "big.tar", big);
  WriteFile(download_dir_ + "/b.tar", "an older b");
  const std::string bigPath = download_dir_ + "/big.tar";
  WriteFile(PartialFilePath(bigPath), "bbbbbbbbbbbb");
  PartialRecord kept{restoration_, "big.tar", "\"" + Md5(big) + "\"", 64 << 20, 10, {}};
  ASSERT_TRUE(WritePartialRecord(PartialRecordPath(bigPath), kept).ok());
  const std::map<std::string, std::string> before = LocalFiles();
  qrw::testing::LoopbackProxy proxy;
  env_["http_proxy"] = proxy.url();
  const std::vector<std::string> names = {"a.tar", "b.tar", "big.tar", "gone.tar", "a.tar"};

  std::vector<std::string> args = names;
  args.insert(args.begin(), "--dry-run");
  ProgramOutput run = Download(args);
  const std::string deleted = ". It would be deleted from S3 restoration bucket once proven.\n";
  EXPECT_EQ(run.out,
            UsingDefault() + "Dry run: checking 5 files to download to " + download_dir_ +
                "; nothing is written or deleted.\n"
                "[DRY]   Would download a.tar (4 bytes) to " + download_dir_ + "/a.tar" +
                deleted + "[DRY]   Would download b.tar (6 bytes) to " + download_dir_ +
                "/b.tar, replacing the file there" + deleted +
                "[DRY]   Would download big.tar (67108864 bytes) to " + bigPath +
                ", continuing after the 10 bytes kept of it" + deleted +
                "[ERROR] Cannot download gone.tar: Key 'gone.tar' not found in bucket '" +
                restoration_ + "'\n"
                "[ERROR] Cannot download a.tar: a.tar would be downloaded to that same local "
                "file " + download_dir_ + "/a.tar earlier in this run\n"
                "Dry run finished: 3 would be downloaded, 2 failed. Nothing was written or "
                "deleted.\n");
  EXPECT_EQ(run.status, 1);

  args.insert(args.begin(), {"--json", "--no-delete"});
  run = Download(args);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(SchemaProblems("qrw_download", run.out), IsEmpty()) << run.out;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0]["action"], "download");
  EXPECT_EQ(lines[0]["replaces"], false);
  EXPECT_EQ(lines[0]["deleted"], false);
  EXPECT_EQ(lines[0]["proof"], nullptr);
  EXPECT_EQ(lines[1]["replaces"], true);
  EXPECT_EQ(lines[2]["action"], "continue");
  EXPECT_EQ(lines[2]["kept_bytes"], 10);
  EXPECT_EQ(lines[3]["error"]["kind"], "not_found");
  EXPECT_EQ(lines[4]["status"], "failed");
  EXPECT_EQ(lines[5]["dry_run"], true);
  EXPECT_THAT(run.err, HasSubstr("It would stay in S3 restoration bucket.\n"));

  EXPECT_EQ(Download({"--dry-run", "a.tar"}).status, 0);
  for (const std::string& request : proxy.requests()) {
    EXPECT_TRUE(request.starts_with("GET ") || request.starts_with("HEAD ")) << request;
  }
  EXPECT_FALSE(proxy.requests().empty());
  EXPECT_EQ(LocalFiles(), before);
  EXPECT_THAT(ListNames(restoration_), ::testing::ElementsAre("a.tar", "b.tar", "big.tar"));
}

// Against a peer that proves a multipart object by its parts and refuses
// its delete, and holds a folder's placeholder: the proof, the delete's
// error with the service's status and code, the skipped placeholder; a dry
// run of the same names sends GETs and HEADs only.
TEST_F(DownloadJsonTest, MultipartProofRefusedDeleteAndPlaceholder) {
  const std::string bucket = restoration_;
  const std::string content = "parts of a big bag";  // parts of 5, 5, 5, 3 bytes
  const std::string etag = qrw::testing::MultipartEtagOf(content, 5);
  FaultServer fault([&](const FaultRequest& r) {
    const std::string object = "/" + bucket + "/parts.tar";
    if (r.method == "GET" && r.query.find("prefix=parts.tar") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"parts.tar", 18, etag}})};
    }
    if (r.method == "GET" && r.query.find("prefix=folder%2F") != std::string::npos) {
      return FaultReply{200, {}, ListingXml(bucket, {{"folder/", 0, Md5("")}})};
    }
    if (r.method == "GET" && r.path == object) {
      return FaultReply{200, {{"ETag", "\"" + etag + "\""}}, content};
    }
    if (r.method == "HEAD" && r.path == object && r.query == "partNumber=1") {
      return FaultReply{206, {{"x-amz-mp-parts-count", "4"}}, content.substr(0, 5)};
    }
    if (r.method == "HEAD" && r.path == object) {
      return FaultReply{200, {{"ETag", "\"" + etag + "\""}}, content};
    }
    return FaultReply{403, {}, ErrorXml("AccessDenied", "Access Denied")};
  });
  env_["AWS_ENDPOINT_URL_S3"] = fault.endpoint();

  ProgramOutput run = Download({"--dry-run", "--json", "parts.tar", "folder/"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(SchemaProblems("qrw_download", run.out), IsEmpty()) << run.out;
  for (const FaultRequest& r : fault.log()) {
    EXPECT_TRUE(r.method == "GET" || r.method == "HEAD") << r.method << " " << r.path;
    EXPECT_TRUE(r.method != "GET" || !r.query.empty()) << "no object's body in a dry run";
  }
  EXPECT_EQ(ReadFile(download_dir_ + "/parts.tar"), "<missing>");

  run = Download({"--json", "parts.tar", "folder/"});
  EXPECT_EQ(run.status, 0);
  EXPECT_THAT(SchemaProblems("qrw_download", run.out), IsEmpty()) << run.out;
  const std::vector<json> lines = JsonLines(run.out);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["status"], "ok");
  EXPECT_EQ(lines[0]["proof"], "multipart-etag");
  EXPECT_EQ(lines[0]["md5"], Md5(content));
  EXPECT_EQ(lines[0]["deleted"], false);
  EXPECT_EQ(lines[0]["delete_error"]["http_status"], 403);
  EXPECT_EQ(lines[0]["delete_error"]["s3_code"], "AccessDenied");
  EXPECT_EQ(lines[1]["status"], "skipped");
  EXPECT_EQ(lines[1]["key"], "folder/");
  EXPECT_EQ(lines[2]["skipped"], 1);
  EXPECT_EQ(ReadFile(download_dir_ + "/parts.tar"), content);
}

}  // namespace
}  // namespace qrw::apps::testing
