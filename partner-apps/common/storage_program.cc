// StorageMain, in a file of its own: it makes the S3 client, so only
// the four storage programs link the client and the network libraries
// behind it, and qrw_validate starts without loading them.

#include <iostream>

#include "core/partner/partnerconfig.h"
#include "core/partner/partners3client.h"
#include "partner-apps/common/storage_program.h"
#include "platform/interrupt.h"
#include "platform/process.h"

namespace qrw::apps {
namespace {

// The run once the command line is parsed (StorageMain's contract).
int RunStorageProgram(const std::variant<int, CommandLine>& parsed, bool logVerbose,
                      bool jsonOutput, const StorageWork& work) {
  std::ostream& says = jsonOutput ? std::cerr : std::cout;
  int status = kExitOk;
  if (const int* early = std::get_if<int>(&parsed)) {
    status = *early;
  } else if (Error err = MakeNonDumpable(); err.failed()) {
    status = ReportFatal(says, err);
  } else {
    const CommandLine& line = std::get<CommandLine>(parsed);
    if (std::optional<std::string> warning = ConfigFileAccessWarning(line.config_file)) {
      std::cerr << *warning << std::endl;
    }
    Result<PartnerS3Client> client =
        NewPartnerS3ClientFromConfigFile(line.config_file, logVerbose, &says);
    status = client.ok() ? WorkStatus(work(client.value(), line.names))
                         : ReportFatal(says, client.error());
  }
  // The work stopped at an interrupt and cleaned up after itself.
  if (Interrupted()) {
    ExitInterrupted();
  }
  std::cout.flush();
  return status;
}

}  // namespace

int StorageMain(int argc, char** argv, const StorageParser& parse, const StorageWork& work,
                const bool* logVerbose, const bool* jsonOutput) {
  InstallInterruptCleanup();
  std::variant<int, CommandLine> parsed = parse(Arguments(argc, argv));
  return RunStorageProgram(parsed, logVerbose != nullptr && *logVerbose,
                           jsonOutput != nullptr && *jsonOutput, work);
}

}  // namespace qrw::apps
