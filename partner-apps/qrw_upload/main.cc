// qrw_upload: sends tarred bags from the workstation to the institution's
// receiving bucket, each under its base name.
//
//   qrw_upload [--config=pathToConfigFile] [--verbose] [--validate] <file1> ... <fileN>
//
// Several files go side by side within QRW_S3_MAX_CONCURRENCY connections
// (PartnerS3Client::UploadFiles); the report keeps the order of the names.
//
// With --validate, each file is first validated as qrw_validate validates a
// tar file; one that is not a valid bag is not sent and counts as failed.
//
// With --dry-run, every check and look-up that changes nothing runs (the
// files' names and sizes, their part layout, --validate, the unfinished
// upload a multipart put would continue) and a line per file says what
// would be sent; nothing is. With --json, standard output holds JSON Lines
// (json_lines.h): a "file" object per path and a summary; the fixed text
// goes to standard error.
//
// Exit status: 0 when every named file was uploaded (in a dry run: would
// be), 1 when any failed or was skipped (a directory: counted neither way
// in the summary) or start-up failed, 2 on an option parse error, 128 +
// the signal's number after an interrupt (a multipart upload in progress
// keeps its stored parts for the next run).
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "core/partner/partners3client.h"
#include "core/validation/validatebeforeupload.h"
#include "partner-apps/common/json_lines.h"
#include "partner-apps/common/startup.h"
#include "partner-apps/common/storage_program.h"
#include "platform/interrupt.h"
#include "platform/strformat.h"

namespace {

using qrw::apps::CommandLine;

// Option values, set once by parseCommandLine.
bool verbose = false;
bool validateFirst = false;
bool dryRun = false;
bool jsonLines = false;

constexpr char kUsage[] = R"(
qrw_upload [--config=pathToConfigFile] [--verbose] <file1> <file2> ... <fileN>

Uploads Quarrow bag files to S3 so that they can be archived in Quarrow.
The bags should be tar files that conform to the Quarrow BagIt
profile. You can use qrw_validate to make sure that your bags are
valid before you upload them. The bags are put into the receiving bucket
named in your config file.

You may omit the --config option to use the default config file in your
home directory (~/.quarrow_partner.conf).

Examples:
	qrw_upload example.edu.photos_1937.tar example.edu.letters_1912.tar
	qrw_upload ~/bags_to_send/*.tar
	qrw_upload -config=./quarrow.conf --verbose ~/bags_to_send/*

When you use a wildcard pattern, qrw_upload does not descend into
subdirectories. It uploads files only and skips directories.

All output goes to standard output. Typical output gives the result of
each upload (OK or ERROR). A failed upload shows a description of the
error. A successful upload shows the md5 checksum that S3 calculated when
it received the file, which you can compare with a local md5 checksum.

Non-verbose output looks like this:
[OK]    S3 returned md5 checksum 9a4f3e2b7c1d8e6f5a0b4c3d2e1f0a9b for example.edu.photos_1937.tar
[OK]    S3 returned md5 checksum 0c5d1e7f3a9b2c4d6e8f0a1b3c5d7e9f for example.edu.letters_1912.tar
Finished uploading. 2 succeeded, 0 failed.

Use the --verbose option for verbose output, which gives additional
information about what is happening.)";

void printUsage(std::ostream& out) {
  out << kUsage << "\n" << qrw::apps::kConfigHelp << "\n" << qrw::apps::kBagSpecMessage << "\n";
}

std::variant<int, CommandLine> parseCommandLine(const std::vector<std::string>& argv) {
  qrw::apps::StorageProgram program;
  program.name = "qrw_upload";
  program.request_for_names =
      "Please specify one or more files to upload. Or use qrw_upload -h for help.\n";
  program.declare_options = [](qrw::FlagSet& flags) {
    flags.BoolVar(&verbose, "verbose", false, "Verbose - print verbose messages");
    flags.BoolVar(&validateFirst, "validate", false,
                  "Validate each bag before it is sent; an invalid one is not sent");
    flags.BoolVar(&dryRun, "dry-run", false,
                  "Check each file and say what would be sent, sending nothing");
    flags.BoolVar(&jsonLines, "json", false,
                  "Write the results as JSON Lines, one object per file and a summary");
  };
  program.json_output = &jsonLines;
  program.print_usage = printUsage;
  return qrw::apps::ParseStorageCommandLine(program, argv, std::cout, std::cerr);
}

namespace json = qrw::apps::json;

// What a dry run would do with a file it found fit to send.
std::string_view plannedAction(const qrw::PartnerS3Client::UploadOutcome& outcome) {
  if (outcome.Saved.Parts <= 1 && outcome.Size < qrw::PartnerS3Client::kMultipartThreshold) {
    return "put";
  }
  return outcome.Unfinished.Continues ? "continue"
         : outcome.Unfinished.Aborts  ? "restart"
                                      : "multipart";
}

// A number, or null when it is not known (-1).
void numberOrNull(json::Record& record, std::string_view name, int64_t value) {
  value < 0 ? record.Null(name) : record.Number(name, value);
}

// The "file" object of one path.
json::Record fileRecord(const std::string& bucket,
                        const qrw::PartnerS3Client::UploadOutcome& outcome) {
  const bool stored = outcome.Err.ok() && !outcome.Skipped;
  json::Record item = json::Record::Item("file", outcome.Skipped ? json::Status::kSkipped
                                                 : stored        ? json::Status::kOk
                                                                 : json::Status::kFailed);
  item.Text("path", outcome.Path).Text("bucket", bucket).Text("key", outcome.Key);
  numberOrNull(item, "size", outcome.Size);
  const qrw::SavedObject& saved = outcome.Saved;
  item.TextOrNull("md5", saved.Md5).TextOrNull("etag", json::StoredETag(saved.ETag));
  numberOrNull(item, "parts", stored ? saved.Parts : -1);
  numberOrNull(item, "part_size", stored ? saved.PartSize : -1);
  item.TextOrNull("proof", json::ProofName(saved.Proof));
  if (dryRun && stored) {
    item.Text("action", plannedAction(outcome));
    item.Number("stored_parts", outcome.Unfinished.Continues ? outcome.Unfinished.StoredParts : 0);
  }
  if (outcome.Err.failed()) {
    item.Failure(outcome.Err);
  }
  return item;
}

// Uploads every named file (or, in a dry run, checks it); true when none
// failed.
bool uploadAll(qrw::PartnerS3Client& client, const std::vector<std::string>& names) {
  const std::string& bucket = client.PartnerConfig.ReceivingBucket;
  std::ostream& says = jsonLines ? std::cerr : std::cout;
  says << (dryRun ? qrw::Sprintf("Dry run: checking %d files for s3 bucket %s; nothing is sent.\n",
                                 names.size(), bucket)
                  : qrw::Sprintf("Uploading %d files to s3 bucket %s\n", names.size(), bucket))
       << std::flush;
  if (validateFirst) {
    client.CheckBeforeUpload = qrw::ValidateBeforeUpload;
  }
  client.DryRun = dryRun;
  json::Writer writer(std::cout);
  if (jsonLines) {
    client.OnUploadOutcome = [&](const qrw::PartnerS3Client::UploadOutcome& outcome) {
      writer.Item(fileRecord(bucket, outcome));
    };
  }
  qrw::PartnerS3Client::UploadCounts counts = client.UploadFiles(names);
  client.OnUploadOutcome = nullptr;  // the writer goes with this call
  // A run an interrupt stopped ends without a summary.
  if (jsonLines && !qrw::Interrupted()) {
    writer.Summary(
        std::move(json::Record::Summary().Text("bucket", bucket).Flag("dry_run", dryRun)));
  }
  // A skipped folder was named to be sent, and was not.
  return counts.failed == 0 && counts.skipped == 0;
}

}  // namespace

int main(int argc, char** argv) {
  return qrw::apps::StorageMain(argc, argv, parseCommandLine, uploadAll, &verbose, &jsonLines);
}
