// The partner S3 client: the one object the four storage programs drive. It
// holds the institution's validated configuration and one S3Client, and
// decides the policy above the storage layer:
//
//   - uploads go to ReceivingBucket under the file's base name, content type
//     "application/x-tar"; a file of kMultipartThreshold bytes or more goes
//     as a multipart put in parts of s3::kPartSize (500,000,000) bytes, a
//     smaller one in one put;
//   - a download lands at DownloadDir joined with the object's name, and a
//     name whose path would lie outside DownloadDir, by its text or through a
//     symbolic link in one of its folders, is refused before anything is
//     fetched;
//   - every download is proven as FetchToFile does before the program may
//     delete its object; the checksum choice "md5", "sha256" or "none" only
//     picks the digest returned.
//
// The upload operations write their report ("[INFO]  " progress lines with
// LogVerbose, "[ERROR] " lines and the summary) to the stream given at
// construction, std::cout by default. Construction sends nothing to S3; wrong
// credentials show up at the first request.
#ifndef QRW_CORE_PARTNER_PARTNERS3CLIENT_H_
#define QRW_CORE_PARTNER_PARTNERS3CLIENT_H_

#include <cstdint>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/partner/downloadroom.h"
#include "core/partner/partnerconfig.h"
#include "core/storage/s3client.h"
#include "platform/error.h"
#include "platform/fs.h"
#include "platform/io.h"
#include "platform/s3/parts.h"

namespace qrw {

class PartnerS3Client {
 public:
  static constexpr char kContentType[] = "application/x-tar";
  // 5 GiB: files of this size or more are sent as multipart puts.
  static constexpr int64_t kMultipartThreshold = int64_t{5} * 1024 * 1024 * 1024;

  explicit PartnerS3Client(bool logVerbose = false, std::ostream* out = &std::cout,
                           std::ostream* err = &std::cerr)
      : LogVerbose(logVerbose), out_(out), err_(err) {}

  qrw::PartnerConfig PartnerConfig;
  std::optional<qrw::S3Client> S3Client;  // set by initS3Client
  bool LogVerbose = false;
  bool Test = false;  // when true the upload operations write nothing at all
  // When set, UploadFiles asks it about each file that would be sent, after
  // the checks of its own: a file for which it returns a report is not sent
  // and counts as failed, and the report (whole lines) is written in place
  // of an "[ERROR] " line.
  std::function<std::optional<std::string>(const std::string& path)> CheckBeforeUpload;

  // Loads and validates `configFile`; the first error. What the reading
  // noticed (PartnerConfig::ReadingWarnings) goes to the error stream first.
  Error LoadConfig(const std::string& configFile);

  // Writes the advice on a failure the service or the connection reported
  // (ServiceAdvice, serviceadvice.h) to the error stream, each line once a
  // run; nothing under Test.
  void Advise(const Error& err);

  // Makes the S3Client from the configured credentials (and session token)
  // for the region of the environment (AWS_REGION, else AWS_DEFAULT_REGION,
  // else "us-east-1"). A CA bundle named by the environment that cannot be
  // read is an error naming the file.
  Error initS3Client();

  // Uploads the paths and writes the upload report (uploadrun.cc).
  // Directories are skipped (counted in `skipped` only), with a line on the
  // report stream under LogVerbose and on the error stream otherwise, so
  // that a run that sends nothing says why, and a line on the error stream
  // that says how to make the tar of a bag folder. These fail before
  // anything of them is sent: a path that is not a regular file (a FIFO, a
  // device, a socket: never opened), and a file whose base name an earlier
  // path of the run already took, which would replace that one's object.
  // Returns the number of files that succeeded and that failed.
  //
  // Several files go side by side: up to the S3Client's Connections slots
  // (QRW_S3_MAX_CONCURRENCY) at once, each on a worker with a client of its
  // own (ForAnotherThread: the one bandwidth cap for all). A file's
  // connection holds a slot of that budget while the file is sent; the
  // parts of a multipart upload beyond its first connection take further
  // slots as they come free, so the run never sends on more connections
  // than the budget, and a lone large file still gets all of them.
  //
  // The report reads as the files one after another would write it: each
  // file's lines (both streams) are held while it is worked on and written,
  // flushed, once it and every file before it are done; OnUploadOutcome is
  // called in the same order, on the calling thread. The base-name check
  // is made in the order of the paths. After an interrupt no further file
  // starts, the files under way stop (a multipart upload keeping its
  // stored parts), the lines of the files done before the first that is
  // not are written, and no summary is.
  struct UploadCounts {
    int succeeded = 0;
    int failed = 0;
    int skipped = 0;  // directories
  };
  //
  // With DryRun, UploadFiles runs every check and look-up that changes
  // nothing (the checks above, the size and part layout, CheckBeforeUpload,
  // and the unfinished upload a multipart put would continue or abort) and
  // writes a "[DRY]   " line per file that says what it would send, in
  // place of sending it; its opening and closing lines say that nothing is
  // sent, and a file counts as succeeded when it would be sent.
  UploadCounts UploadFiles(const std::vector<std::string>& filePaths);
  bool DryRun = false;

  // What became of one path of UploadFiles, for a caller that reports each
  // (qrw_upload --json): Err for a file that failed, or that was Skipped (a
  // directory); Saved for one stored; in a dry run Saved.Parts and
  // Saved.PartSize are the layout it would be sent in and Unfinished the
  // upload it would continue or abort.
  struct UploadOutcome {
    std::string Path;  // as given
    std::string Key;   // the base name
    int64_t Size = -1;  // -1 when the file could not be opened
    bool Skipped = false;
    Error Err;  // its message as the report's line gives it, without prefix
    SavedObject Saved;
    UnfinishedUpload Unfinished;
  };
  // Called for each path of UploadFiles, in order, once its upload ended
  // (also one an interrupt stopped).
  std::function<void(const UploadOutcome&)> OnUploadOutcome;

  // Uploads one open file to ReceivingBucket under its base name; *saved
  // (when given) is what was stored.
  Error UploadFile(io::File& file, SavedObject* saved = nullptr);

  // What a download gives: the digest that the checksum choice names, and
  // how the bytes were proven to be the object's, whatever that choice.
  struct Downloaded {
    std::string Digest;  // empty for "none"; for "md5" the file's MD5, proven or not
    Verification Proof = Verification::kUnproven;
    // An empty object whose name ends in "/" (a folder's placeholder):
    // nothing was written.
    bool Placeholder = false;
    std::string ETag;  // of the object fetched, as listed (quotes included)
    int64_t Size = 0;
    std::string Path;    // the local file
    std::string Md5;     // of the whole file, in hex
    std::string Sha256;  // in hex, for "sha256" only
  };
  // Downloads `key` of `bucketName` to DownloadDir joined with `key`, as
  // FetchToFile does (an MD5 and every check the service allows, in one
  // pass), also computing a SHA-256 when `checksum` is "sha256"; `checksum`
  // ("md5", "sha256" or "none") only chooses the digest returned. Never
  // deletes the object. Refused before anything is fetched when the bytes
  // still to fetch do not fit in DownloadDir's free space; a line on the
  // error stream names a file the download replaced (or confirms one that
  // held the same bytes), and the partial file left by a fetch that failed
  // on a full disk (downloadroom.h).
  //
  // Before anything is fetched, a name is refused whose local path would
  // not spell it (CheckLocalName), that is too long for the download
  // directory's file system (with room for the hidden files kept beside
  // it), or whose file an earlier download of this client (this run)
  // already wrote. An empty object whose name ends in "/" is a folder's
  // placeholder: it comes back as Placeholder, and nothing is written.
  Result<Downloaded> DownloadFile(const std::string& bucketName, const std::string& key,
                                  const std::string& checksum);

  // Where one download of several side by side runs: on a thread of its
  // own, with that thread's client `S3` (S3Client::ForAnotherThread); the
  // lines DownloadFile writes to the error stream go to `Notices`, for the
  // caller to write in the name's turn, and the room for the bytes still to
  // fetch is claimed from `Room` (when given) as the name at `Order` of the
  // run, and held until the fetch ends. Several may run at once; the caller
  // keeps apart the names whose local files may be one, so that the check
  // against the files of earlier downloads is made once those have ended.
  struct SideBySide {
    qrw::S3Client* S3 = nullptr;
    std::ostream* Notices = nullptr;
    RoomLedger* Room = nullptr;
    size_t Order = 0;
  };
  Result<Downloaded> DownloadFile(const std::string& bucketName, const std::string& key,
                                  const std::string& checksum, const SideBySide& on);

  // What DownloadFile of `key` would do, found by the checks and look-ups
  // it makes before it fetches (placeholder, name checks, the object's
  // listing, the room for what is still to fetch), changing nothing: the
  // local file, whether one lies there now
  // (Replaces), and the bytes a partial download of that very object kept
  // there (to be continued). A later name of this client that lands on the
  // same local file is refused, as after a download.
  struct DownloadPlan {
    bool Placeholder = false;
    std::string Path;
    int64_t Size = 0;
    bool Replaces = false;
    int64_t KeptBytes = 0;
  };
  Result<DownloadPlan> PlanDownload(const std::string& bucketName, const std::string& key);

  // One listing of at most `limit` entries, as the storage layer gives it;
  // *truncated (when given) tells whether the limit left keys out.
  Result<std::vector<S3Key>> List(const std::string& bucketName, int64_t limit,
                                  bool* truncated = nullptr);

  // Deletes one object; nothing after an interrupt.
  Error Delete(const std::string& bucketName, const std::string& fileName);
  // Deletes the object a download fetched, only while the bucket still
  // holds that very version (S3Client::DeleteIfUnchanged: an error of kind
  // kMismatch when it changed); nothing after an interrupt.
  // On `on`, a client of the calling thread, when given.
  Error DeleteDownloaded(const std::string& bucketName, const std::string& key,
                         const Downloaded& downloaded, qrw::S3Client* on = nullptr);

  // The local path of a download of `key`, or an error when that path would
  // lie outside DownloadDir.
  Result<std::string> DownloadPath(const std::string& key) const;

  std::ostream& out() const { return *out_; }
  std::ostream& err() const { return *err_; }

 private:
  // The local file of a download of `key`, checked as DownloadFile says.
  Result<std::string> downloadTarget(const std::string& key) const;
  // DownloadFile's checks and look-up before the fetch: the placeholder
  // (Placeholder set, nothing else), or the local file and the listed entry.
  // With discardWhenMissing, a name the bucket does not hold loses what an
  // earlier run kept of its download.
  struct Target {
    bool Placeholder = false;
    std::string Path;
    S3Key Entry;
  };
  Result<Target> lookUpDownload(qrw::S3Client& s3, const std::string& bucketName,
                                const std::string& key, bool discardWhenMissing);
  // Remembers the local file of a download (or, `planned`, of a plan) of
  // `key`.
  void land(const std::string& key, const std::string& path, bool planned);

  // A file a download of this run wrote, and the name it holds.
  struct LandedFile {
    std::string key;
    std::string path;
    fs::FileInfo info;
    bool planned = false;  // by PlanDownload: nothing was written
  };
  std::vector<LandedFile> landed_;
  // Guards landed_: downloads side by side add to it.
  std::unique_ptr<std::mutex> landedMutex_ = std::make_unique<std::mutex>();

  // The fetch of `entry` into `path`, with the lines of downloadroom.h.
  Result<Downloaded> fetchInto(const SideBySide& on, const std::string& bucketName,
                               const S3Key& entry, const std::string& path,
                               const std::string& checksum);

  std::ostream* out_;
  std::ostream* err_;
  std::string configFile_;         // as loaded, for advice
  std::set<std::string> advised_;  // the advice lines written so far
};

// Makes a client from `configFile`: loads and validates the configuration,
// then makes the S3Client. Nothing is sent to S3. The client's report goes
// to `out`.
Result<PartnerS3Client> NewPartnerS3ClientFromConfigFile(const std::string& configFile,
                                                         bool logVerbose,
                                                         std::ostream* out = &std::cout);

}  // namespace qrw

#endif  // QRW_CORE_PARTNER_PARTNERS3CLIENT_H_
