// qrw_delete: removes named objects from the institution's restoration
// bucket. It never touches the receiving bucket.
//
//   qrw_delete [--config=pathToConfigFile] [--json] [--dry-run] <file1>...<fileN>
//
// Each name is first asked for with a HEAD request: a name that is not in
// the bucket is a failure, not a delete of nothing. Up to
// QRW_S3_MAX_CONCURRENCY names are worked on at once; the lines come in the
// order of the names, as one at a time would print them (delete_run.h).
//
// --dry-run makes the look-ups only and says what would be deleted. --json
// writes JSON Lines instead of the fixed text (json_lines.h): one "object"
// per name, then the summary.
//
// Exit status: 0 when every name was deleted (or, in a dry run, found), 1
// when any failed or start-up failed, 2 on an option parse error, 128 + the
// signal's number after an interrupt.
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "core/partner/partners3client.h"
#include "partner-apps/common/json_lines.h"
#include "partner-apps/common/name_tally.h"
#include "partner-apps/common/startup.h"
#include "partner-apps/common/storage_program.h"
#include "partner-apps/qrw_delete/delete_run.h"
#include "platform/interrupt.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace {

using qrw::apps::CommandLine;
using qrw::apps::NameOutcome;
namespace json = qrw::apps::json;

// Option values, set once by parseCommandLine.
bool jsonLines = false;
bool dryRun = false;

constexpr char kUsage[] = R"(
qrw_delete [--config=pathToConfigFile] <file1>...<fileN>

Deletes Quarrow bag files from your S3 restoration bucket.

You may omit the --config option to use the default config file in your
home directory (~/.quarrow_partner.conf).)";

void printUsage(std::ostream& out) { out << kUsage << "\n" << qrw::apps::kConfigHelp << "\n"; }

std::variant<int, CommandLine> parseCommandLine(const std::vector<std::string>& argv) {
  qrw::apps::StorageProgram program;
  program.name = "qrw_delete";
  program.request_for_names =
      "Please specify one or more files to delete.\n"
      "Hint: Use qrw_list to see what's in your restoration bucket.\n"
      "Or use qrw_delete -h for help.\n";
  program.declare_options = [](qrw::FlagSet& flags) {
    flags.BoolVar(&jsonLines, "json", false,
                  "Write the outcomes as JSON Lines, one object per name and a summary");
    flags.BoolVar(&dryRun, "dry-run", false,
                  "Look the names up and say what would be deleted; delete nothing");
  };
  program.json_output = &jsonLines;
  program.print_usage = printUsage;
  return qrw::apps::ParseStorageCommandLine(program, argv, std::cout, std::cerr);
}

// The fixed-text line of one name.
void printLine(std::ostream& text, const std::string& name, const NameOutcome& outcome) {
  if (outcome.err.failed()) {
    text << qrw::Sprintf("[ERROR] File could not be deleted from S3 restoration bucket: %s\n",
                         qrw::PrintableText(outcome.err.message()));
  } else if (dryRun) {
    text << qrw::Sprintf("[INFO]  Would delete %s\n", qrw::PrintableName(name));
  } else {
    text << qrw::Sprintf("[OK]    Deleted %s\n", qrw::PrintableName(name));
  }
  text.flush();
}

json::Record jsonItem(const std::string& name, const NameOutcome& outcome) {
  json::Record item = json::Record::Item(
      "object", outcome.err.failed() ? json::Status::kFailed : json::Status::kOk);
  item.Text("key", name).Flag("deleted", outcome.err.ok() && !dryRun);
  if (outcome.size >= 0) {
    item.Number("size", outcome.size);
  } else {
    item.Null("size");
  }
  if (outcome.err.failed()) {
    item.Failure(outcome.err);
  }
  return item;
}

// Works through the names (delete_run.h) and reports each; true when every
// name was deleted (or, in a dry run, found).
bool deleteAll(qrw::PartnerS3Client& client, const std::vector<std::string>& names) {
  const std::string& bucketName = client.PartnerConfig.RestorationBucket;
  const qrw::s3::Bucket bucket = client.S3Client->S3.GetBucket(bucketName);
  json::Writer out(std::cout);
  // With --json the fixed text goes to standard error, line for line, as
  // qrw_upload and qrw_download write theirs.
  std::ostream& text = jsonLines ? std::cerr : std::cout;
  qrw::apps::NameTally tally;
  qrw::apps::DeleteRun run{bucket, names, qrw::s3::MaxConcurrencyFromEnvironment(), dryRun};
  qrw::apps::DeleteNames(run, [&](size_t i, const NameOutcome& outcome) {
    tally.Count(outcome.err.ok());
    printLine(text, names[i], outcome);
    if (jsonLines) {
      out.Item(jsonItem(names[i], outcome));
    }
    if (outcome.err.failed()) {
      client.Advise(outcome.err);  // on standard error, after the item's line
    }
  });
  // A JSON run stopped by a signal ends without a summary.
  if (jsonLines && !qrw::Interrupted()) {
    out.Summary(
        std::move(json::Record::Summary().Text("bucket", bucketName).Flag("dry_run", dryRun)));
  }
  if (dryRun) {
    text << qrw::Sprintf("Finished dry run. %d would be deleted, %d failed\n", tally.succeeded,
                         tally.failed)
         << std::flush;
    return tally.failed == 0;
  }
  return tally.Finish(text);
}

}  // namespace

int main(int argc, char** argv) {
  return qrw::apps::StorageMain(argc, argv, parseCommandLine, deleteAll, nullptr, &jsonLines);
}
