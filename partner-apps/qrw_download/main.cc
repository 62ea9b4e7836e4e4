// qrw_download: fetches restored bags from the institution's restoration
// bucket into its download directory, showing an MD5 or a SHA-256 digest
// when asked, and by default deletes each object from the bucket once its
// download has been proven to hold the object's bytes (by the object's
// ETag or the service's CRC64NVME checksum, whatever --checksum says).
//
//   qrw_download [--checksum=<md5|sha256>] [--no-delete]
//                [--config=pathToConfigFile] <file1>...<fileN>
//
// Several names go side by side, up to QRW_S3_MAX_CONCURRENCY at once
// within that many connections in all (download_run.h); their lines come
// in the order of the names.
//
// Exit status: 0 when every named object was downloaded and proven (a failed
// delete afterwards shows in the object's line and does not count), 1 when
// any download failed or start-up failed, 4 when none failed but one or
// more stayed unproven (kept, with the object left in the bucket), 2 on an
// option parse error, 128 + the signal's number after an interrupt (the
// download in progress leaves no file at its name, and nothing more is
// deleted).
//
// With --dry-run, each name gets the checks and look-ups that change
// nothing (its name, the object's listing, a file or a kept partial
// download at its local path) and a line that says what would be done;
// nothing is written or deleted. With --json, standard output holds JSON
// Lines (json_lines.h): an "object" per name and a summary; the fixed text
// goes to standard error.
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
#include "partner-apps/common/json_lines.h"
#include "partner-apps/common/name_tally.h"
#include "partner-apps/common/startup.h"
#include "partner-apps/common/storage_program.h"
#include "partner-apps/qrw_download/download_run.h"
#include "platform/interrupt.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace {

using qrw::apps::CommandLine;
using qrw::apps::DownloadOutcome;

// Option values, set once by parseCommandLine.
bool preserveFiles = false;
std::string checksum;
bool dryRun = false;
bool jsonLines = false;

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
    flags.BoolVar(&dryRun, "dry-run", false,
                  "Check each name and say what would be downloaded, writing and deleting nothing");
    flags.BoolVar(&jsonLines, "json", false,
                  "Write the results as JSON Lines, one object per name and a summary");
  };
  program.json_output = &jsonLines;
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

namespace json = qrw::apps::json;

// The fixed text: on standard output, or on standard error under --json.
std::ostream& says() { return jsonLines ? std::cerr : std::cout; }
json::Writer jsonOut(std::cout);

// What became of the object after its download, and what its line says.
struct AfterDownload {
  std::string message;
  bool deleted = false;
  qrw::Error deleteError;
};

// The delete message of a download (download_run.h deleted only the
// version fetched, and only a proven one). Advice on a failed delete is
// written here, in the name's turn.
AfterDownload afterDownload(qrw::PartnerS3Client& client, const DownloadOutcome& outcome) {
  if (outcome.download->Proof == qrw::Verification::kUnproven) {
    anyUnproven = true;
    return {kUnverifiedMessage, false, qrw::Error()};
  }
  if (!outcome.deleted) {
    return {};
  }
  const qrw::Error& err = *outcome.deleted;
  if (err.ok()) {
    return {"File was deleted from S3 restoration bucket.", true, qrw::Error()};
  }
  if (err.kind() == qrw::ErrorKind::kMismatch) {
    return {qrw::Sprintf("File was not deleted from S3 restoration bucket: %s.",
                         qrw::PrintableText(err.message())),
            false, err};
  }
  client.Advise(err);
  return {qrw::Sprintf("File could not be deleted from S3 restoration bucket after download: %s",
                       qrw::PrintableText(err.message())),
          false, err};
}

// An "object" item of `name` with its key and local path (null when it has
// none).
json::Record objectRecord(json::Status status, const std::string& name, const std::string& path) {
  json::Record item = json::Record::Item("object", status);
  item.Text("key", name).TextOrNull("path", path);
  return item;
}

// The item of a name that failed (or, skipped, was no file to download).
void writeNotDownloaded(qrw::PartnerS3Client& client, const std::string& name,
                        json::Status status, const qrw::Error& err) {
  if (!jsonLines) {
    return;
  }
  const qrw::Result<std::string> path = client.DownloadPath(name);
  json::Record item = objectRecord(status, name, path.ok() ? path.value() : "");
  item.Null("size").Null("md5").Null("sha256").Null("proof").Flag("deleted", false);
  jsonOut.Item(item.Failure(err));
}

void writeDownloaded(const std::string& name, const qrw::PartnerS3Client::Downloaded& downloaded,
                     const AfterDownload& after) {
  if (!jsonLines) {
    return;
  }
  const bool proven = downloaded.Proof != qrw::Verification::kUnproven;
  json::Record item =
      objectRecord(proven ? json::Status::kOk : json::Status::kUnproven, name, downloaded.Path);
  item.Number("size", downloaded.Size)
      .TextOrNull("md5", downloaded.Md5)
      .TextOrNull("sha256", downloaded.Sha256)
      .TextOrNull("proof", json::ProofName(downloaded.Proof))
      .Flag("deleted", after.deleted);
  if (after.deleteError.failed()) {
    item.Failure(after.deleteError, "delete_error");
  }
  if (!proven) {
    item.Failure(qrw::Error::New(kUnverifiedMessage));
  }
  jsonOut.Item(item);
}

// The line (and item) of a folder's placeholder, which is skipped.
void skipPlaceholder(qrw::PartnerS3Client& client, const std::string& name) {
  const std::string line = qrw::Sprintf(
      "Skipping %s because it's a folder placeholder, not a file. It stays in the bucket.",
      qrw::PrintableName(name));
  says() << "[INFO]  " << line << "\n";
  writeNotDownloaded(client, name, json::Status::kSkipped, qrw::Error::New(line));
}

// Writes the lines of one name that a run downloaded (or failed to), as
// download_run.h handed it on, and counts it: a folder's placeholder,
// which is skipped, counts neither way.
void reportOne(qrw::PartnerS3Client& client, const std::string& name,
               const DownloadOutcome& outcome, qrw::apps::NameTally& tally) {
  if (!outcome.notices.empty()) {
    std::cerr << outcome.notices << std::flush;
  }
  const std::string shown = qrw::PrintableName(name);  // control bytes escaped
  if (!outcome.download.ok()) {
    const qrw::Error& err = outcome.download.error();
    says() << qrw::Sprintf("[ERROR] Failed to download %s: %s\n", shown,
                           qrw::PrintableText(err.message()));
    client.Advise(err);
    writeNotDownloaded(client, name, json::Status::kFailed, err);
    tally.Count(false);
    return;
  }
  const qrw::PartnerS3Client::Downloaded& downloaded = outcome.download.value();
  if (downloaded.Placeholder) {
    skipPlaceholder(client, name);
    return;
  }
  const AfterDownload after = afterDownload(client, outcome);
  if (checksum == "none") {
    says() << qrw::Sprintf("[OK]    Downloaded %s. %s\n", shown, after.message);
  } else {
    says() << qrw::Sprintf("[OK]    Downloaded %s with %s: %s %s\n", shown, checksum,
                           downloaded.Digest, after.message);
  }
  writeDownloaded(name, downloaded, after);
  tally.Count(true);
}

// What a dry run says of a download it planned.
void writePlanned(const std::string& name, const qrw::PartnerS3Client::DownloadPlan& plan) {
  std::string how;
  if (plan.Replaces) {
    how += ", replacing the file there";
  }
  if (plan.KeptBytes > 0) {
    how += qrw::Sprintf(", continuing after the %d bytes kept of it", plan.KeptBytes);
  }
  says() << qrw::Sprintf("[DRY]   Would download %s (%d bytes) to %s%s. %s\n",
                         qrw::PrintableName(name), plan.Size, qrw::PrintableName(plan.Path), how,
                         preserveFiles ? "It would stay in S3 restoration bucket."
                                       : "It would be deleted from S3 restoration bucket once "
                                         "proven.");
  if (jsonLines) {
    json::Record item = objectRecord(json::Status::kOk, name, plan.Path);
    item.Number("size", plan.Size).Null("md5").Null("sha256").Null("proof");
    item.Flag("deleted", !preserveFiles);
    item.Text("action", plan.KeptBytes > 0 ? "continue" : "download");
    jsonOut.Item(item.Flag("replaces", plan.Replaces).Number("kept_bytes", plan.KeptBytes));
  }
}

// A dry run of one name: its checks and look-ups, and what would be done.
std::optional<bool> planOne(qrw::PartnerS3Client& client, const std::string& bucket,
                            const std::string& name) {
  qrw::Result<qrw::PartnerS3Client::DownloadPlan> plan = client.PlanDownload(bucket, name);
  if (!plan.ok()) {
    says() << qrw::Sprintf("[ERROR] Cannot download %s: %s\n", qrw::PrintableName(name),
                           qrw::PrintableText(plan.error().message()));
    writeNotDownloaded(client, name, json::Status::kFailed, plan.error());
    return false;
  }
  if (plan->Placeholder) {
    skipPlaceholder(client, name);
    return std::nullopt;
  }
  writePlanned(name, plan.value());
  return true;
}

// Downloads the names side by side (download_run.h), each deleted
// afterwards unless preserveFiles, and writes their lines in the names'
// order; a dry run checks them one after the other. True when every
// download succeeded.
bool fetchAll(qrw::PartnerS3Client& client, const std::vector<std::string>& names) {
  const std::string& bucket = client.PartnerConfig.RestorationBucket;
  const std::string& dir = client.PartnerConfig.DownloadDir;
  if (std::optional<std::string> warning = qrw::DownloadDirAccessWarning(dir)) {
    std::cerr << *warning << std::endl;
  }
  says() << (dryRun ? qrw::Sprintf("Dry run: checking %d files to download to %s; nothing is "
                                   "written or deleted.\n",
                                   names.size(), dir)
                    : qrw::Sprintf("Downloading %d files to %s\n", names.size(), dir))
         << std::flush;
  qrw::apps::NameTally tally;
  if (dryRun) {
    for (const std::string& name : names) {
      if (const std::optional<bool> ok = planOne(client, bucket, name)) {
        tally.Count(*ok);
      }
      if (qrw::Interrupted()) {
        break;
      }
    }
    says() << qrw::Sprintf("Dry run finished: %d would be downloaded, %d failed. Nothing was "
                           "written or deleted.\n",
                           tally.succeeded, tally.failed);
  } else {
    qrw::apps::DownloadRun run{client, names, checksum, !preserveFiles};
    qrw::apps::DownloadNames(run, [&](size_t i, const DownloadOutcome& outcome) {
      reportOne(client, names[i], outcome, tally);
      return true;
    });
    // After an interrupt too: the summary counts what was done.
    tally.Finish(says());
  }
  // A run an interrupt stopped ends without a summary.
  if (jsonLines && !qrw::Interrupted()) {
    jsonOut.Summary(
        std::move(json::Record::Summary().Text("bucket", bucket).Flag("dry_run", dryRun)));
  }
  return tally.failed == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int status =
      qrw::apps::StorageMain(argc, argv, parseCommandLine, fetchAll, nullptr, &jsonLines);
  return status == qrw::apps::kExitOk && anyUnproven ? kExitUnproven : status;
}
