// qrw_download: fetches restored bags from the institution's restoration
// bucket into its download directory, showing an MD5 or a SHA-256 digest
// when asked, and by default deletes each object from the bucket once its
// download has been proven to hold the object's bytes (by the object's
// ETag or the service's CRC64NVME checksum, whatever --checksum says).
//
//   qrw_download [--checksum=<md5|sha256>] [--no-delete]
//                [--config=pathToConfigFile] <file1>...<fileN>
//
// Exit status: 0 when every named object was downloaded and proven (a failed
// delete afterwards shows in the object's line and does not count), 1 when
// any download failed or start-up failed, 4 when none failed but one or
// more stayed unproven (kept, with the object left in the bucket), 2 on an
// option parse error, 128 + the signal's number after an interrupt (the
// download in progress leaves no file at its name, and nothing more is
// deleted).
//
// A download of 64 MiB or more that fails or is stopped keeps its whole
// prefix beside its final name (.NAME.qrw-partial, with a record in
// .NAME.qrw-partial.json), and the next run of the same object continues
// after it (see core/storage/partialdownload.h).
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/partner/partnerconfig.h"
#include "core/partner/partners3client.h"
#include "partner-apps/common/name_tally.h"
#include "partner-apps/common/startup.h"
#include "partner-apps/common/storage_program.h"
#include "platform/interrupt.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace {

using qrw::apps::CommandLine;

// Option values, set once by parseCommandLine.
bool preserveFiles = false;
std::string checksum;

constexpr char kUsage[] = R"(
qrw_download [--checksum=<md5|sha256>] [--no-delete] [--config=pathToConfigFile] <file1>...<fileN>

Downloads Quarrow bag files from your S3 restoration bucket. You must
first request bag restoration through the Quarrow Web UI. Once you have
been notified that the bag has been restored, you can download it with
qrw_download.

You may omit the --config option to use the default config file in your
home directory (~/.quarrow_partner.conf).

The checksum option is optional. Without it, no digest is calculated on
the downloaded file. Valid values are:
md5     Calculates the md5 digest
sha256  Calculated the sha256 digest
none    Does not calculate any digest. This is the default, and
        this will be applied if you omit the -checksum flag.

With the --no-delete option, downloaded files are not deleted from the S3
restoration bucket. By default, qrw_download deletes them after they have
been downloaded.

All output goes to standard output. Typical output gives the result of
each download (OK or ERROR) and the md5 or sha256 checksum, if you asked
for one.

Output looks like this:
Downloading 2 files to /home/josie/quarrow_restored
[OK]    Downloaded example.edu.photos_1937.tar with md5: 9a4f3e2b7c1d8e6f5a0b4c3d2e1f0a9b
[OK]    Downloaded example.edu.letters_1912.tar with md5: 0c5d1e7f3a9b2c4d6e8f0a1b3c5d7e9f
Finished. 2 succeeded, 0 failed)";

void printUsage(std::ostream& out) { out << kUsage << "\n" << qrw::apps::kConfigHelp << "\n"; }

std::optional<std::string> checkOptions() {
  if (checksum.empty()) {
    checksum = "none";
  }
  if (checksum != "md5" && checksum != "sha256" && checksum != "none") {
    return std::string("checksum must be md5, sha256 or none. Default is none.\n");
  }
  return std::nullopt;
}

std::variant<int, CommandLine> parseCommandLine(const std::vector<std::string>& argv) {
  qrw::apps::StorageProgram program;
  program.name = "qrw_download";
  program.request_for_names =
      "Please specify one or more files to download. Or use qrw_download -h for help.\n";
  program.declare_options = [](qrw::FlagSet& flags) {
    flags.BoolVar(&preserveFiles, "no-delete", false,
                  "Do not delete files from restoration bucket after download");
    flags.StringVar(&checksum, "checksum", "",
                    "Checksum to calculate on download (md5 or sha256). Default is none.");
  };
  program.print_usage = printUsage;
  program.check_options = checkOptions;
  return qrw::apps::ParseStorageCommandLine(program, argv, std::cout, std::cerr);
}

// Every download is checked as its bytes pass (its MD5 against a plain
// ETag, a multipart ETag recomputed from its parts, a CRC64NVME checksum
// from the service), whatever --checksum chose to show. Where none of these
// could prove it, the bucket's copy is the one known good, and it stays.
constexpr char kUnverifiedMessage[] =
    "Not verified: the service gave nothing that proves this download (no MD5 ETag, no part size "
    "that gives its multipart ETag, no CRC64NVME checksum), so it was not deleted from S3 "
    "restoration bucket.";

// A run in which every download came proven, but one or more stayed
// unproven (kept, and left in the bucket), ends with this status, so that
// an unattended run notices. A failure (1) outranks it.
constexpr int kExitUnproven = 4;
bool anyUnproven = false;

// The delete after a download, and what its line says about it. Only the
// version fetched is deleted: one replaced since stays.
std::string deleteAfterDownload(qrw::PartnerS3Client& client, const std::string& bucket,
                                const std::string& name,
                                const qrw::PartnerS3Client::Downloaded& downloaded) {
  if (downloaded.Proof == qrw::Verification::kUnproven) {
    anyUnproven = true;
    return kUnverifiedMessage;
  }
  if (preserveFiles) {
    return "";
  }
  qrw::Error err = client.DeleteDownloaded(bucket, name, downloaded);
  if (!err) {
    return "File was deleted from S3 restoration bucket.";
  }
  if (err.kind() == qrw::ErrorKind::kMismatch) {
    return qrw::Sprintf("File was not deleted from S3 restoration bucket: %s.",
                        qrw::PrintableText(err.message()));
  }
  client.Advise(err);
  return qrw::Sprintf("File could not be deleted from S3 restoration bucket after download: %s",
                      qrw::PrintableText(err.message()));
}

// Downloads one name, deletes it as told, and writes its line; whether it
// succeeded, or nothing for the tally (a folder's placeholder, which is
// skipped, or an interrupt).
std::optional<bool> fetchOne(qrw::PartnerS3Client& client, const std::string& bucket,
                             const std::string& name) {
  const std::string shown = qrw::PrintableName(name);  // control bytes escaped
  qrw::Result<qrw::PartnerS3Client::Downloaded> digest =
      client.DownloadFile(bucket, name, checksum);
  if (!digest.ok()) {
    std::cout << qrw::Sprintf("[ERROR] Failed to download %s: %s\n", shown,
                              qrw::PrintableText(digest.error().message()));
    client.Advise(digest.error());
    return false;
  }
  if (digest->Placeholder) {
    std::cout << qrw::Sprintf("[INFO]  Skipping %s because it's a folder placeholder, not a "
                              "file. It stays in the bucket.\n",
                              shown);
    return std::nullopt;
  }
  // After an interrupt nothing is deleted, not even what came whole, and the
  // run ends without this name's line.
  if (qrw::Interrupted()) {
    return std::nullopt;
  }
  const std::string deleteMessage = deleteAfterDownload(client, bucket, name, digest.value());
  if (checksum == "none") {
    std::cout << qrw::Sprintf("[OK]    Downloaded %s. %s\n", shown, deleteMessage);
  } else {
    std::cout << qrw::Sprintf("[OK]    Downloaded %s with %s: %s %s\n", shown, checksum,
                              digest->Digest, deleteMessage);
  }
  return true;
}

// Downloads each name in order, deleting it afterwards unless preserveFiles;
// true when every download succeeded.
bool fetchAll(qrw::PartnerS3Client& client, const std::vector<std::string>& names) {
  const std::string& bucket = client.PartnerConfig.RestorationBucket;
  if (std::optional<std::string> warning =
          qrw::DownloadDirAccessWarning(client.PartnerConfig.DownloadDir)) {
    std::cerr << *warning << std::endl;
  }
  std::cout << qrw::Sprintf("Downloading %d files to %s\n", names.size(),
                            client.PartnerConfig.DownloadDir);
  qrw::apps::NameTally tally;
  for (const std::string& name : names) {
    const std::optional<bool> ok = fetchOne(client, bucket, name);
    if (ok) {
      tally.Count(*ok);
    }
    if (qrw::Interrupted()) {
      break;
    }
  }
  return tally.Finish(std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  const int status = qrw::apps::StorageMain(argc, argv, parseCommandLine, fetchAll);
  return status == qrw::apps::kExitOk && anyUnproven ? kExitUnproven : status;
}
