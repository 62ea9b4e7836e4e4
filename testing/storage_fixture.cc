/*
 * Runs the storage programs against a shared local S3 server and builds the texts their output and
 * replies are compared with or made from. The server pointer is fetched once and kept for the
 * class, while SetUp gives each test its own home directory, bucket pair, configuration file and
 * environment. Run starts a binary with that environment and home, so a test may change env_ or
 * rewrite the configuration first. The object helpers open their own sessions to the same server,
 * which lets a test prepare and check buckets without the programs.
 */
#include "testing/storage_fixture.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "platform/digest.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/strformat.h"
#include "testing/scratch_directory.h"

namespace qrw::apps::testing {

const char* const kUploadBinary = QRW_UPLOAD_BIN;
const char* const kListBinary = QRW_LIST_BIN;
const char* const kDownloadBinary = QRW_DOWNLOAD_BIN;
const char* const kDeleteBinary = QRW_DELETE_BIN;

qrw::testing::LocalS3Server* StorageProgramTest::server_ = nullptr;

namespace {

// Counts up across the tests of the process, since buckets outlive the test that made them on the
// shared server; the first test gets receiving-1 and restoration-1.
int next_bucket = 0;

}  // namespace

std::string Banner(const std::string& program) {
  return program +
         " Version 1.03\n"
         "Quarrow partner tools, from the Quarrow digital-preservation repository\n";
}

std::vector<std::string> UsageParagraphs(const std::string& help_output,
                                         const std::string& program) {
  // The added line feed takes in the empty line after the banner, so that `usage` below starts
  // right at the synopsis.
  const std::string banner = Banner(program) + "\n";
  if (help_output.rfind(banner, 0) != 0) {
    return {"<no banner>"};
  }
  size_t end = help_output.find("\n\nThe config file holds ", banner.size());
  if (end == std::string::npos) {
    return {"<no config help>"};
  }
  const std::string usage = help_output.substr(banner.size(), end - banner.size());
  std::vector<std::string> paragraphs;
  size_t start = 0;
  for (;;) {
    size_t gap = usage.find("\n\n", start);
    // Without a further gap, npos as the count takes the rest. "A\n\nB" gives "A" and "B", while
    // "A\n\n\nB" gives "A" and "\nB", whose leading line feed fails a comparison of beginnings.
    paragraphs.push_back(usage.substr(start, gap == std::string::npos ? gap : gap - start));
    if (gap == std::string::npos) {
      return paragraphs;
    }
    start = gap + 2;
  }
}

void ExpectUsageParagraphs(const std::string& help_output, const std::string& program,
                           const std::vector<std::string>& starts) {
  std::vector<std::string> paragraphs = UsageParagraphs(help_output, program);
  // Must be fatal, as the indexing below relies on equal sizes. UsageParagraphs returns at least
  // one element, so an empty `starts` stops here too.
  ASSERT_EQ(paragraphs.size(), starts.size()) << help_output;
  EXPECT_EQ(paragraphs[0], starts[0]) << "the synopsis line";
  for (size_t i = 1; i < starts.size(); i++) {
    EXPECT_EQ(paragraphs[i].substr(0, starts[i].size()), starts[i]) << "paragraph " << i;
  }
}

std::string ListingXml(const std::string& bucket, const std::vector<ListedObject>& objects) {
  std::string xml = Sprintf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
      "<ListBucketResult xmlns=\"http://s3.amazonaws.com/doc/2006-03-01/\">"
      "<Name>%s</Name><Prefix></Prefix><Marker></Marker><MaxKeys>1000</MaxKeys>"
      "<IsTruncated>false</IsTruncated>",
      bucket);
  // Keys and etags go in as given, so characters special to XML must already be escaped by the
  // caller. An etag abc becomes &quot;abc&quot;, which a parser reads back with its double quotes.
  for (const ListedObject& object : objects) {
    xml += Sprintf(
        "<Contents><Key>%s</Key><LastModified>%s</LastModified>"
        "<ETag>&quot;%s&quot;</ETag><Size>%d</Size><StorageClass>STANDARD</StorageClass>"
        "<Owner><ID>123</ID><DisplayName>owner</DisplayName></Owner></Contents>",
        object.key, object.last_modified, object.etag, object.size);
  }
  return xml + "</ListBucketResult>";
}

std::string ErrorXml(const std::string& code, const std::string& message) {
  return Sprintf(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Error><Code>%s</Code><Message>%s</Message>"
      "<RequestId>1</RequestId></Error>",
      code, message);
}

void StorageProgramTest::SetUpTestSuite() {
  // Suites derived from this class share server_, so a later suite keeps the pointer the first one
  // got. If starting fails, it stays null and SetUp fails each test.
  if (server_ != nullptr) {
    return;
  }
  auto server = qrw::testing::LocalS3Server::Shared();
  ASSERT_TRUE(server.ok()) << server.error().message();
  server_ = server.value();
}

void StorageProgramTest::TearDownTestSuite() {}

s3::Session StorageProgramTest::session() const { return server_->NewSession(); }

void StorageProgramTest::SetUp() {
  ASSERT_NE(server_, nullptr) << "the local S3 server did not start";
  Result<std::string> home = qrw::testing::MakeScratchDirectory("qrw-programs");
  ASSERT_TRUE(home.ok()) << home.error().message();
  home_ = home.value();
  next_bucket++;
  receiving_ = Sprintf("receiving-%d", next_bucket);
  restoration_ = Sprintf("restoration-%d", next_bucket);
  ASSERT_TRUE(server_->CreateBucket(receiving_).ok()) << receiving_;
  ASSERT_TRUE(server_->CreateBucket(restoration_).ok()) << restoration_;
  config_path_ = home_ + "/.quarrow_partner.conf";
  download_dir_ = home_ + "/downloads";
  // The download directory is written with "~/" to show its expansion.
  WriteConfig(config_path_, receiving_, restoration_, "~/downloads");

  env_.clear();
  // The program must see home_ as HOME, or "~/downloads" in the configuration would not lead to
  // download_dir_.
  env_["HOME"] = home_;
  for (const auto& [name, value] : server_->Environment()) {
    env_[name] = value;
  }
}

// A failed removal is ignored and does not fail the test.
void StorageProgramTest::TearDown() { (void)fs::RemoveAll(home_); }

ProgramOutput StorageProgramTest::Run(const std::string& binary,
                                      const std::vector<std::string>& args) {
  return RunProgram(binary, args, env_, home_);
}

std::string StorageProgramTest::WriteFile(const std::string& path, const std::string& content) {
  std::string full = filepath::IsAbs(path) ? path : filepath::Join(home_, path);
  // A non-fatal check, because ASSERT_TRUE cannot be used in a function that returns a value.
  EXPECT_TRUE(fs::MkdirAll(filepath::Dir(full), 0755).ok());
  // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
  // file before a program can read it.
  std::ofstream(full, std::ios::binary) << content;
  return full;
}

void StorageProgramTest::WriteConfig(const std::string& path, const std::string& receiving,
                                     const std::string& restoration,
                                     const std::string& download_dir) {
  // The three values are written in single quotes, in double quotes and bare, so one file covers
  // each form.
  WriteFile(path, Sprintf("# Test configuration\n"
                          "ReceivingBucket = '%s'\n"
                          "RestorationBucket = \"%s\"\n"
                          "DownloadDir = %s\n",
                          receiving, restoration, download_dir));
  ::chmod(path.c_str(), 0600);  // as the documentation asks; wider modes are warned of
}

std::string StorageProgramTest::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return "<missing>";
  }
  std::ostringstream text;
  // An empty file inserts nothing and sets failbit on `text`, yet str() still gives "", which
  // stays distinct from "<missing>".
  text << in.rdbuf();
  return text.str();
}

void StorageProgramTest::PutObject(const std::string& bucket, const std::string& key,
                                   const std::string& content) {
  io::StringReader reader(content);
  Error err = session().GetBucket(bucket).PutReader(key, reader,
                                                    static_cast<int64_t>(content.size()),
                                                    "application/octet-stream", "private", {});
  // A fatal failure here leaves only this helper; the calling test goes on unless it checks
  // HasFatalFailure().
  ASSERT_TRUE(err.ok()) << err.message();
}

std::string StorageProgramTest::GetObject(const std::string& bucket, const std::string& key) {
  auto reader = session().GetBucket(bucket).GetReader(key);
  if (!reader.ok()) {
    return "<missing>";
  }
  std::string body;
  char buf[65536];
  for (;;) {
    Result<size_t> n = reader.value()->Read(buf, sizeof(buf));
    if (!n.ok() || n.value() == 0) {
      break;
    }
    body.append(buf, n.value());
  }
  return body;
}

std::vector<std::string> StorageProgramTest::ListNames(const std::string& bucket) {
  std::vector<std::string> names;
  // Asks for a single page of at most 1000 names and follows no further pages, so a test's bucket
  // should hold no more than that.
  auto page = session().GetBucket(bucket).List("", "", "", 1000);
  EXPECT_TRUE(page.ok()) << page.error().message();
  if (page.ok()) {
    for (const s3::ListEntry& key : page->contents) {
      names.push_back(key.Key);
    }
  }
  return names;
}

std::string StorageProgramTest::Md5(const std::string& content) { return Md5Hex(content); }
std::string StorageProgramTest::Sha256(const std::string& content) { return Sha256Hex(content); }

}  // namespace qrw::apps::testing
