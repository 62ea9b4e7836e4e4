// qrw_list: shows what lies in the institution's receiving or restoration
// bucket, one row per object: last-modified time, ETag (the MD5 of objects
// stored in one put), size and name.
//
//   qrw_list [--config=pathToConfigFile] --bucket=<restoration|receiving> [--limit=100]
//
// A name holding a control character or a byte outside UTF-8 is shown
// escaped (PrintableName), so that every object keeps to its one row.
//
// With --json, standard output holds JSON Lines instead (json_lines.h): one
// object per listed object, then a summary that says whether the limit cut
// the listing; the opening line and an "Error: " line go to standard error,
// and a failed listing is the summary's error.
//
// Exit status: 0 when the listing came back (an empty bucket included), 1
// when it failed or start-up failed, 2 on an option parse error or an
// argument besides the options.
#include <cstdint>
#include <iostream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/partner/partners3client.h"
#include "partner-apps/common/json_lines.h"
#include "partner-apps/common/startup.h"
#include "partner-apps/common/storage_program.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace {

using qrw::apps::CommandLine;

// Option values, set once by parseCommandLine.
std::string bucket;
int64_t limit = 100;
bool jsonLines = false;

constexpr char kUsage[] = R"(
qrw_list [--config=pathToConfigFile] --bucket=<restoration|receiving> [--limit=100]

Lists the contents of your Quarrow receiving bucket or restoration bucket.

You may omit the --config option to use the default config file in your
home directory (~/.quarrow_partner.conf).

The bucket option names the bucket to list and must be either restoration
or receiving. Without it, qrw_list lists the restoration bucket.

The limit option gives the maximum number of items to list. The default
is 100.

All output goes to standard output. The output includes the name, size,
ETag and last-modified date of each file.

For files under 5GB, the ETag is the file's md5 checksum. For larger
files, the ETag is a digest of the md5 sums of the parts of the multipart
upload, and it does not match the md5 checksum of the file as it was
before upload. For more information on how S3 computes the ETags of large
files, see
https://docs.aws.amazon.com/AmazonS3/latest/userguide/checking-object-integrity.html
)";

void printUsage(std::ostream& out) { out << kUsage << "\n" << qrw::apps::kConfigHelp << "\n"; }

std::optional<std::string> checkOptions() {
  if (bucket != "receiving" && bucket != "restoration") {
    return std::string("bucket must be either receiving or restoration\n");
  }
  if (limit <= 0) {
    return qrw::Sprintf("No point in listing %d items. I quit!\n", limit);
  }
  return std::nullopt;
}

std::variant<int, CommandLine> parseCommandLine(const std::vector<std::string>& argv) {
  qrw::apps::StorageProgram program;
  program.name = "qrw_list";
  // "qrw_list receiving" is refused: the bucket is chosen with --bucket.
  program.takes_names = false;
  program.declare_options = [](qrw::FlagSet& flags) {
    flags.StringVar(&bucket, "bucket", "restoration",
                    "The bucket to list: receiving or restoration");
    flags.IntVar(&limit, "limit", 100, "Max number of items to list");
    flags.BoolVar(&jsonLines, "json", false,
                  "Write the listing as JSON Lines, one object per item and a summary");
  };
  program.json_output = &jsonLines;
  program.print_usage = printUsage;
  program.check_options = checkOptions;
  return qrw::apps::ParseStorageCommandLine(program, argv, std::cout, std::cerr);
}

// The ETag without its first two double quotes (any further ones stay).
std::string md5Text(std::string etag) {
  for (int removed = 0; removed < 2; removed++) {
    size_t quote = etag.find('"');
    if (quote == std::string::npos) {
      break;
    }
    etag.erase(quote, 1);
  }
  return etag;
}

void printItems(const std::vector<qrw::S3Key>& keys) {
  std::cout << qrw::Sprintf("%-24s  %-32s  %-16s  %s\n", "LastModified", "ETag", "Size", "File");
  for (const qrw::S3Key& key : keys) {
    // A peer's texts are shown as names are: nothing in a row drives the
    // terminal.
    std::cout << qrw::Sprintf("%-24s  %-32s  %-16d  %s\n", qrw::PrintableName(key.LastModified),
                              qrw::PrintableName(md5Text(key.ETag)), key.Size,
                              qrw::PrintableName(key.Key));
  }
}

// The listing as JSON Lines: an object per entry and the summary, which
// holds the error of a listing that failed (and "truncated" false).
void writeItems(const std::string& bucketName,
                const qrw::Result<std::vector<qrw::S3Key>>& keys, bool truncated) {
  namespace json = qrw::apps::json;
  json::Writer out(std::cout);
  json::Record summary = json::Record::Summary();
  summary.Text("bucket", bucketName);
  if (!keys.ok()) {
    out.Summary(std::move(summary.Flag("truncated", false).Failure(keys.error())));
    return;
  }
  for (const qrw::S3Key& key : keys.value()) {
    out.Item(json::Record::Item("object", json::Status::kOk)
                 .Text("key", key.Key)
                 .Number("size", key.Size)
                 .Text("etag", json::StoredETag(key.ETag))
                 .Text("last_modified", key.LastModified)
                 .Text("storage_class", key.StorageClass));
  }
  out.Summary(std::move(summary.Flag("truncated", truncated)));
}

// Lists the chosen bucket; true when the listing came back. There are no
// names: the start-up refuses them.
bool listBucket(qrw::PartnerS3Client& client, const std::vector<std::string>& /*names*/) {
  const std::string& bucketName = bucket == "receiving" ? client.PartnerConfig.ReceivingBucket
                                                        : client.PartnerConfig.RestorationBucket;
  // With --json, the lines of the fixed text that are not the listing go
  // to standard error.
  std::ostream& says = jsonLines ? std::cerr : std::cout;
  says << qrw::Sprintf("Listing up to %d items from bucket %s\n", limit, bucketName) << std::flush;
  bool truncated = false;
  qrw::Result<std::vector<qrw::S3Key>> keys = client.List(bucketName, limit, &truncated);
  if (!keys.ok()) {
    says << qrw::Sprintf("Error: %s\n", qrw::PrintableText(keys.error().message())) << std::flush;
    client.Advise(keys.error());
  }
  if (jsonLines) {
    writeItems(bucketName, keys, truncated);
    return keys.ok();
  }
  if (!keys.ok()) {
    return false;
  }
  if (keys->empty() && !truncated) {
    std::cout << qrw::Sprintf("Bucket %s is empty\n", bucket);
    return true;
  }
  printItems(keys.value());
  if (truncated) {
    std::cout.flush();
    std::cerr << qrw::Sprintf("Only %d objects are listed: the limit of %d left the bucket's "
                              "others out. To see more, give a larger limit: --limit=N.\n",
                              keys->size(), limit);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  return qrw::apps::StorageMain(argc, argv, parseCommandLine, listBucket, nullptr, &jsonLines);
}
