// The fixture of the storage programs' end-to-end tests: one local S3 server
// (s3rver on loopback) for the test binary, a fresh receiving and restoration
// bucket and a fresh home directory holding .quarrow_partner.conf for every
// test, and a runner that starts a program binary with exactly the
// environment of a user of that home: HOME, AWS_ENDPOINT_URL_S3 and the
// server's credentials.
#ifndef QRW_TESTING_STORAGE_FIXTURE_H_
#define QRW_TESTING_STORAGE_FIXTURE_H_

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "platform/s3/session.h"
#include "testing/local_s3_server.h"
#include "testing/program_runner.h"

namespace qrw::apps::testing {

// Paths of the program binaries, set by the build.
extern const char* const kUploadBinary;
extern const char* const kListBinary;
extern const char* const kDownloadBinary;
extern const char* const kDeleteBinary;

// The first two lines every program writes for --version and --help.
std::string Banner(const std::string& program);

// The paragraphs of a program's --help output between the banner and the
// configuration help, the synopsis line first. Paragraphs are separated by
// one empty line; empty paragraphs are kept, so a doubled empty line shows.
std::vector<std::string> UsageParagraphs(const std::string& help_output,
                                         const std::string& program);

// Expects the synopsis line to be `starts[0]` and the usage paragraphs
// (above) to begin with the rest of `starts`, in this order, none missing
// and none split in two.
void ExpectUsageParagraphs(const std::string& help_output, const std::string& program,
                           const std::vector<std::string>& starts);

// One object of a scripted listing; `etag` without its double quotes.
struct ListedObject {
  std::string key;
  int64_t size = 0;
  std::string etag;
  std::string last_modified = "2024-03-01T10:00:00.000Z";
};
// The ListBucketResult reply of an S3 listing of these objects.
std::string ListingXml(const std::string& bucket, const std::vector<ListedObject>& objects);
// An S3 error reply body.
std::string ErrorXml(const std::string& code, const std::string& message);

class StorageProgramTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // "Using default config file <path>\n" for this test's home directory.
  std::string UsingDefault() const { return "Using default config file " + config_path_ + "\n"; }

  // Runs the binary with `args` in the home directory as working directory.
  ProgramOutput Run(const std::string& binary, const std::vector<std::string>& args);
  // The environment Run uses; tests may change it before a run.
  std::map<std::string, std::string> env_;

  // Writes `content` to `path` (relative paths below home_), making the
  // directories above it.
  std::string WriteFile(const std::string& path, const std::string& content);
  // Writes the configuration file at `path` with the given settings.
  void WriteConfig(const std::string& path, const std::string& receiving,
                   const std::string& restoration, const std::string& download_dir);
  // The contents of a local file, or "<missing>".
  static std::string ReadFile(const std::string& path);

  // Stores an object in one put.
  void PutObject(const std::string& bucket, const std::string& key, const std::string& content);
  // The object's body, or "<missing>".
  std::string GetObject(const std::string& bucket, const std::string& key);
  // The names listed in the bucket (no delimiter, so "/" names included).
  std::vector<std::string> ListNames(const std::string& bucket);

  static std::string Md5(const std::string& content);
  static std::string Sha256(const std::string& content);

  static qrw::testing::LocalS3Server* server_;
  s3::Session session() const;

  std::string home_;          // the temporary home directory
  std::string config_path_;   // home_/.quarrow_partner.conf
  std::string download_dir_;  // home_/downloads, as configured
  std::string receiving_;     // this test's buckets
  std::string restoration_;
};

}  // namespace qrw::apps::testing

#endif  // QRW_TESTING_STORAGE_FIXTURE_H_
