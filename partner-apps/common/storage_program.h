// The run of a storage program once its command line is parsed: the one
// place that makes the partner S3 client. In a file of its own so that only
// the four storage programs link the client and the network libraries
// behind it.
#ifndef QRW_PARTNER_APPS_COMMON_STORAGE_PROGRAM_H_
#define QRW_PARTNER_APPS_COMMON_STORAGE_PROGRAM_H_

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "partner-apps/common/startup.h"

namespace qrw {
class PartnerS3Client;
}  // namespace qrw

namespace qrw::apps {

// A storage program's work over its names with the partner S3 client; true
// when everything it was asked for succeeded.
using StorageWork =
    std::function<bool(PartnerS3Client& client, const std::vector<std::string>& names)>;

// A storage program's parse of its arguments (program path first).
using StorageParser =
    std::function<std::variant<int, CommandLine>(const std::vector<std::string>& argv)>;

// The whole of a storage program's main: installs the interrupt handling
// (SIGINT, SIGTERM, SIGHUP) before anything else and parses the arguments
// with `parse`. Then ends with the start-up status, or makes the process
// non-dumpable (no core file, no reading of its memory by other processes:
// it is about to hold the credentials), warns on standard error when the
// configuration file is open to other users, builds the partner S3 client
// from the configuration file (a "[FATAL] " line when either fails) and runs
// `work`. Standard output is flushed; returns the exit status. When an
// interrupt stopped the work, the program ends here with 128 + the signal's
// number. *logVerbose, when given, is read after the parse, since an option
// sets it; so is *jsonOutput (the program's --json), which sends the
// "[FATAL] " line and the client's report to standard error instead.
int StorageMain(int argc, char** argv, const StorageParser& parse, const StorageWork& work,
                const bool* logVerbose = nullptr, const bool* jsonOutput = nullptr);

}  // namespace qrw::apps

#endif  // QRW_PARTNER_APPS_COMMON_STORAGE_PROGRAM_H_
