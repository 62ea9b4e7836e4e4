// qrw_download and the local files its names land on: every name is saved
// under a path that spells it exactly, one file per name in a run, within
// the file system's limits, and a folder's placeholder is skipped. A
// scripted bucket plays the objects whose names s3rver cannot store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/strformat.h"
#include "testing/fault_server.h"
#include "testing/storage_fixture.h"

namespace qrw::apps::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using qrw::testing::FaultReply;
using qrw::testing::FaultRequest;
using qrw::testing::FaultServer;

constexpr char kDeleted[] = "File was deleted from S3 restoration bucket.";

// "%XX" decoded (paths and query values of the requests logged).
std::string Decoded(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// A bucket of the given objects on a scripted peer: listings by prefix,
// GET, HEAD and DELETE of an object by its name, as S3 answers them.
class ScriptedBucket {
 public:
  ScriptedBucket(std::string bucket, std::map<std::string, std::string> objects)
      : bucket_(std::move(bucket)), objects_(std::move(objects)),
        server_([this](const FaultRequest& r) { return Answer(r); }) {}

  std::string endpoint() const { return server_.endpoint(); }
  // The object names of the requests of `method` (the listings' prefixes
  // for "LIST").
  std::vector<std::string> Requested(const std::string& method) const {
    std::vector<std::string> names;
    for (const FaultRequest& r : server_.log()) {
      const bool list = r.query.find("prefix=") != std::string::npos;
      if (method == "LIST" ? list : (r.method == method && !list)) {
        names.push_back(list ? Prefix(r) : Decoded(r.path.substr(bucket_.size() + 2)));
      }
    }
    return names;
  }

 private:
  static std::string Prefix(const FaultRequest& r) {
    const size_t at = r.query.find("prefix=") + 7;
    return Decoded(r.query.substr(at, r.query.find('&', at) - at));
  }

  FaultReply Answer(const FaultRequest& r) {
    if (r.method == "GET" && r.query.find("prefix=") != std::string::npos) {
      const std::string prefix = Prefix(r);
      auto it = objects_.lower_bound(prefix);
      std::vector<ListedObject> listed;
      if (it != objects_.end() && it->first.rfind(prefix, 0) == 0) {
        listed.push_back({it->first, static_cast<int64_t>(it->second.size()), Md5Of(it->second)});
      }
      return FaultReply{200, {}, ListingXml(bucket_, listed)};
    }
    auto it = objects_.find(Decoded(r.path.substr(bucket_.size() + 2)));
    if (it == objects_.end()) {
      return FaultReply{404, {}, ErrorXml("NoSuchKey", "The specified key does not exist.")};
    }
    if (r.method == "DELETE") {
      objects_.erase(it);
      return FaultReply{204, {}, ""};
    }
    return FaultReply{200, {{"ETag", "\"" + Md5Of(it->second) + "\""}}, it->second};
  }
  static std::string Md5Of(const std::string& content) { return Md5Hex(content); }

  std::string bucket_;
  std::map<std::string, std::string> objects_;
  FaultServer server_;  // last: its threads stop before the rest goes
};

class LocalNamesTest : public StorageProgramTest {
 protected:
  ProgramOutput Download(const std::vector<std::string>& args) {
    return Run(kDownloadBinary, args);
  }
  std::string Downloading(int n) const {
    return Sprintf("Downloading %d files to %s\n", n, download_dir_);
  }
  // The regular files below the download directory, relative to it.
  std::vector<std::string> LocalFiles() const {
    std::vector<std::string> files;
    EXPECT_TRUE(fs::Walk(download_dir_, [&](const std::string& path, const fs::FileInfo& info) {
      if (!info.is_dir()) files.push_back(path.substr(download_dir_.size() + 1));
      return Error();
    }).ok());
    return files;
  }
};

// Names that clean to one local path ("b.tar", "/b.tar", "b.tar/", ...)
// would each replace the file of the one before, after its object had been
// deleted. Only the names a path spells exactly are downloaded; the others
// are refused, saying why, before their bodies are asked for, and an empty
// "folder/" object is skipped and stays.
TEST_F(LocalNamesTest, NamesThatNoLocalPathSpellsAreRefused) {
  ScriptedBucket bucket(restoration_, {{"b.tar", "first bag"},
                                       {"/b.tar", "second bag"},
                                       {"b.tar/", "third bag"},
                                       {"d/b.tar", "fourth bag"},
                                       {"d//b.tar", "fifth bag"},
                                       {"d/./b.tar", "sixth bag"},
                                       {".", "seventh bag"},
                                       {"restored/", ""}});
  env_["AWS_ENDPOINT_URL_S3"] = bucket.endpoint();

  ProgramOutput run = Download({"--checksum=md5", "b.tar", "/b.tar", "b.tar/", "d/b.tar",
                                "d//b.tar", "d/./b.tar", ".", "", "restored/"});
  auto refused = [](const std::string& name, const std::string& why) {
    return "[ERROR] Failed to download " + name + ": the name " + name +
           " cannot be saved as itself: it " + why + ", which its local path would drop\n";
  };
  EXPECT_EQ(run.out,
            UsingDefault() + Downloading(9) + "[OK]    Downloaded b.tar with md5: " +
                Md5("first bag") + " " + kDeleted + "\n" +
                refused("/b.tar", "begins with \"/\"") + refused("b.tar/", "ends with \"/\"") +
                "[OK]    Downloaded d/b.tar with md5: " + Md5("fourth bag") + " " + kDeleted +
                "\n" + refused("d//b.tar", "holds an empty segment (\"//\")") +
                refused("d/./b.tar", "has a \".\" segment") +
                "[ERROR] Failed to download .: the name \".\" means the folder itself, not a "
                "file in it\n"
                "[ERROR] Failed to download : the name is empty\n"
                "[INFO]  Skipping restored/ because it's a folder placeholder, not a file. It "
                "stays in the bucket.\n"
                "Finished. 2 succeeded, 6 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(download_dir_ + "/b.tar"), "first bag");
  EXPECT_EQ(ReadFile(download_dir_ + "/d/b.tar"), "fourth bag");
  EXPECT_THAT(LocalFiles(), UnorderedElementsAre("b.tar", "d/b.tar"));
  // The names go side by side: their requests come in any order.
  EXPECT_THAT(bucket.Requested("GET"), UnorderedElementsAre("b.tar", "d/b.tar"));
  EXPECT_THAT(bucket.Requested("DELETE"), UnorderedElementsAre("b.tar", "d/b.tar"));
  // Only the folder-like names are looked up before they are refused or
  // skipped: their size tells a placeholder.
  EXPECT_THAT(bucket.Requested("LIST"),
              UnorderedElementsAre("b.tar", "b.tar/", "d/b.tar", "restored/"));
}

// Within one run no two names land on one file: the same name twice, or two
// names that meet through a link inside the download directory.
TEST_F(LocalNamesTest, OneFileForOneNameInARun) {
  PutObject(restoration_, "a.tar", "alpha bag");
  PutObject(restoration_, "real/x.tar", "the real one");
  PutObject(restoration_, "alias/x.tar", "the alias");
  ASSERT_TRUE(fs::MkdirAll(download_dir_ + "/real", 0755).ok());
  ASSERT_EQ(::symlink("real", (download_dir_ + "/alias").c_str()), 0);

  ProgramOutput run =
      Download({"--no-delete", "a.tar", "a.tar", "real/x.tar", "alias/x.tar"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(4) + "[OK]    Downloaded a.tar. \n" +
                         "[ERROR] Failed to download a.tar: a.tar was downloaded to that same "
                         "local file " + download_dir_ + "/a.tar earlier in this run\n" +
                         "[OK]    Downloaded real/x.tar. \n" +
                         "[ERROR] Failed to download alias/x.tar: real/x.tar was downloaded to "
                         "that same local file " + download_dir_ + "/real/x.tar earlier in this "
                         "run\nFinished. 2 succeeded, 2 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(download_dir_ + "/real/x.tar"), "the real one");

  // A file where a later name needs a folder, and a folder where a later
  // name's file would go: the later name fails, as one at a time, though
  // the names go side by side.
  ScriptedBucket bucket(restoration_, {{"e", "a file named e"}, {"e/x.tar", "below e"},
                                       {"f", "a file named f"}, {"f/x.tar", "below f"}});
  env_["AWS_ENDPOINT_URL_S3"] = bucket.endpoint();
  run = Download({"--no-delete", "e", "e/x.tar", "f/x.tar", "f"});
  EXPECT_EQ(run.out, UsingDefault() + Downloading(4) + "[OK]    Downloaded e. \n" +
                         "[ERROR] Failed to download e/x.tar: Could not create directory " +
                         download_dir_ + "/e to download file into: mkdir " + download_dir_ +
                         "/e: Not a directory\n[OK]    Downloaded f/x.tar. \n" +
                         "[ERROR] Failed to download f: Error copying file from restoration "
                         "bucket: " + download_dir_ + "/f is not a regular file, so it was not "
                         "replaced\nFinished. 2 succeeded, 2 failed\n");
  EXPECT_EQ(ReadFile(download_dir_ + "/e"), "a file named e");
  EXPECT_EQ(ReadFile(download_dir_ + "/f/x.tar"), "below f");
}

// A name whose file the download directory's file system cannot hold, with
// the hidden files a download keeps beside it (up to 22 bytes longer), is
// refused before anything is asked of the service. Names are shown escaped
// in every line, inside the service's texts too.
TEST_F(LocalNamesTest, NamesTooLongOrUnprintable) {
  const std::string fits(255 - 22, 'f');
  const std::string tooLong(255 - 21, 'l');
  const std::string longFolder = std::string(256, 'd') + "/x.tar";
  ScriptedBucket bucket(restoration_, {{fits, "fits"}, {tooLong, "too long"}});
  env_["AWS_ENDPOINT_URL_S3"] = bucket.endpoint();

  ProgramOutput run = Download({tooLong, longFolder, fits, "esc\x1b[2J.tar"});
  EXPECT_EQ(run.out,
            UsingDefault() + Downloading(4) + "[ERROR] Failed to download " + tooLong +
                ": the name is too long for the file system of " + download_dir_ +
                ": its last segment has 234 bytes, and 233 fit there (255 less the 22 the "
                "download's files beside it add)\n"
                "[ERROR] Failed to download " + longFolder + ": the name is too long for the "
                "file system of " + download_dir_ + ": its folder segment has 256 bytes, and "
                "255 fit there\n"
                "[OK]    Downloaded " + fits + ". " + kDeleted + "\n" +
                "[ERROR] Failed to download esc\\x1b[2J.tar: Key 'esc\\x1b[2J.tar' not found in "
                "bucket '" + restoration_ + "'\nFinished. 1 succeeded, 3 failed\n");
  EXPECT_EQ(run.status, 1);
  EXPECT_EQ(ReadFile(download_dir_ + "/" + fits), "fits");
  EXPECT_THAT(bucket.Requested("LIST"), UnorderedElementsAre(fits, "esc\x1b[2J.tar"));
}

}  // namespace
}  // namespace qrw::apps::testing
