// qrw_delete: removes named objects from the institution's restoration
// bucket. It never touches the receiving bucket.
//
//   qrw_delete [--config=pathToConfigFile] <file1>...<fileN>
//
// Each name is first asked for with a HEAD request: a name that is not in
// the bucket is a failure, not a delete of nothing.
//
// Exit status: 0 when every name was deleted, 1 when any delete failed or
// start-up failed, 2 on an option parse error.
#include <iostream>
#include <string>
#include <variant>
#include <vector>

#include "core/partner/partners3client.h"
#include "partner-apps/common/name_tally.h"
#include "partner-apps/common/startup.h"
#include "partner-apps/common/storage_program.h"
#include "platform/interrupt.h"
#include "platform/printable.h"
#include "platform/strformat.h"

namespace {

using qrw::apps::CommandLine;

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
  program.print_usage = printUsage;
  return qrw::apps::ParseStorageCommandLine(program, argv, std::cout, std::cerr);
}

// Asks whether `name` is in `bucket` before it is deleted: a delete of a
// name that is not there succeeds all the same, and a mistyped name would
// look done.
qrw::Error checkPresent(qrw::PartnerS3Client& client, const std::string& bucket,
                        const std::string& name) {
  qrw::Result<qrw::s3::Response> head = client.S3Client->Head(bucket, name);
  if (head.ok()) {
    return qrw::Error();
  }
  if (head.error().kind() == qrw::ErrorKind::kNotFound) {
    return qrw::Error::New(qrw::ErrorKind::kNotFound,
                           qrw::Sprintf("%s is not in bucket %s", qrw::PrintableName(name),
                                        bucket));
  }
  return head.error();
}

// Deletes each name in order; true when every delete succeeded.
bool deleteAll(qrw::PartnerS3Client& client, const std::vector<std::string>& names) {
  const std::string& bucket = client.PartnerConfig.RestorationBucket;
  qrw::apps::NameTally tally;
  for (const std::string& name : names) {
    if (qrw::Interrupted()) {
      break;  // nothing more is deleted; the program ends
    }
    qrw::Error err = checkPresent(client, bucket, name);
    if (!err) {
      err = client.Delete(bucket, name);
    }
    if (err) {
      std::cout << qrw::Sprintf(
          "[ERROR] File could not be deleted from S3 restoration bucket: %s\n",
          qrw::PrintableText(err.message()));
      client.Advise(err);
      tally.Count(false);
    } else {
      std::cout << qrw::Sprintf("[OK]    Deleted %s\n", qrw::PrintableName(name));
      tally.Count(true);
    }
  }
  return tally.Finish(std::cout);
}

}  // namespace

int main(int argc, char** argv) {
  return qrw::apps::StorageMain(argc, argv, parseCommandLine, deleteAll);
}
