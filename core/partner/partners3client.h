// The partner S3 client: the one object the four storage programs drive. It
// holds the institution's validated configuration and one S3Client, and
// decides the policy above the storage layer:
//
//   - uploads go to ReceivingBucket under the file's base name, content type
//     "application/x-tar"; a file of kMultipartThreshold bytes or more goes
//     as a multipart put in parts of kPartSize bytes, a smaller one in one put;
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
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "core/partner/partnerconfig.h"
#include "core/storage/s3client.h"
#include "platform/error.h"
#include "platform/io.h"

namespace qrw {

class PartnerS3Client {
 public:
  static constexpr char kContentType[] = "application/x-tar";
  // 5 GiB: files of this size or more are sent as multipart puts.
  static constexpr int64_t kMultipartThreshold = int64_t{5} * 1024 * 1024 * 1024;
  // Part size of a multipart put: five hundred million bytes (not 512 MiB).
  static constexpr int64_t kPartSize = 500000000;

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

  // Loads and validates `configFile`; the first error.
  Error LoadConfig(const std::string& configFile);

  // Makes the S3Client from the configured credentials (and session token)
  // for the region of the environment (AWS_REGION, else AWS_DEFAULT_REGION,
  // else "us-east-1"). A CA bundle named by the environment that cannot be
  // read is an error naming the file.
  Error initS3Client();

  // Uploads each path in order and writes the upload report. Directories are
  // skipped (counted neither way), with a line on the report stream under
  // LogVerbose and on the error stream otherwise, so that a run that sends
  // nothing says why. These fail before anything of them is sent: a path
  // that is not a regular file (a FIFO, a device, a socket: never opened),
  // and a file whose base name an earlier file of the run already has, which
  // would replace that one's object. Returns the number of files that
  // succeeded and that failed.
  struct UploadCounts {
    int succeeded = 0;
    int failed = 0;
  };
  UploadCounts UploadFiles(const std::vector<std::string>& filePaths);

  // Uploads one open file to ReceivingBucket under its base name.
  Error UploadFile(io::File& file);

  // What a download gives: the digest that the checksum choice names, and
  // how the bytes were proven to be the object's, whatever that choice.
  struct Downloaded {
    std::string Digest;  // empty for "none"; for "md5" the file's MD5, proven or not
    Verification Proof = Verification::kUnproven;
  };
  // Downloads `key` of `bucketName` to DownloadDir joined with `key`, as
  // FetchToFile does (an MD5 and every check the service allows, in one
  // pass), also computing a SHA-256 when `checksum` is "sha256"; `checksum`
  // ("md5", "sha256" or "none") only chooses the digest returned. Never
  // deletes the object.
  Result<Downloaded> DownloadFile(const std::string& bucketName, const std::string& key,
                                  const std::string& checksum);

  // One listing of at most `limit` entries, as the storage layer gives it.
  Result<std::vector<S3Key>> List(const std::string& bucketName, int64_t limit);

  // Deletes one object; nothing after an interrupt.
  Error Delete(const std::string& bucketName, const std::string& fileName);

  // The local path of a download of `key`, or an error when that path would
  // lie outside DownloadDir.
  Result<std::string> DownloadPath(const std::string& key) const;

  std::ostream& out() const { return *out_; }

 private:
  bool verbose() const { return LogVerbose && !Test; }

  // The file at `path` opened for its upload, or nothing when it is not to
  // be sent (reported and counted here). `names` maps the base names of the
  // run's files so far to their paths.
  std::optional<io::File> openToUpload(const std::string& path,
                                       std::map<std::string, std::string>& names,
                                       UploadCounts& counts);
  // Writes an "[ERROR] " line of the upload report (nothing under Test).
  void reportUploadError(const std::string& line);

  std::ostream* out_;
  std::ostream* err_;
};

// Makes a client from `configFile`: loads and validates the configuration,
// then makes the S3Client. Nothing is sent to S3. The client's report goes
// to `out`.
Result<PartnerS3Client> NewPartnerS3ClientFromConfigFile(const std::string& configFile,
                                                         bool logVerbose,
                                                         std::ostream* out = &std::cout);

}  // namespace qrw

#endif  // QRW_CORE_PARTNER_PARTNERS3CLIENT_H_
