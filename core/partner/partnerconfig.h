// The partner configuration file: name = value lines naming the S3
// credentials, the receiving and restoration buckets and the local download
// directory. Keys are matched without regard to case; unknown names are
// recorded as warnings; "#" starts a comment line. Every storage program loads
// the file and validates it before it talks to S3.
#ifndef QRW_CORE_PARTNER_PARTNERCONFIG_H_
#define QRW_CORE_PARTNER_PARTNERCONFIG_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "platform/io.h"

namespace qrw {

class PartnerConfig {
 public:
  std::string AwsAccessKeyId;
  std::string AwsSecretAccessKey;
  std::string ReceivingBucket;
  std::string RestorationBucket;
  std::string DownloadDir;
  // Not a setting of the file: the session token of temporary credentials,
  // taken from AWS_SESSION_TOKEN when the key pair is the environment's.
  std::string AwsSessionToken;
  // Not settings either: whether AwsAccessKeyId came from AWS_ACCESS_KEY_ID,
  // and AwsSecretAccessKey from AWS_SECRET_ACCESS_KEY.
  bool AccessKeyFromEnvironment = false;
  bool SecretFromEnvironment = false;

  // Cleans name and value and stores the value under the matching key, or
  // records an "Invalid setting" warning.
  void addSetting(std::string_view name, std::string_view value);
  void addWarning(std::string message);

  // The recorded warnings, then one text for each empty setting.
  std::vector<std::string> Warnings() const;

  // What a user should hear about the file as read, one line each (no line
  // feed) for standard error: each name that is no setting, with the
  // setting nearest to it ("RestoreBucket" -> "RestorationBucket"), and a
  // DownloadDir that is a relative path. Neither stops a program. The
  // values are never shown: a mistyped name may hold the secret key.
  std::vector<std::string> ReadingWarnings() const;

  // Fills empty credentials from AWS_ACCESS_KEY_ID / AWS_SECRET_ACCESS_KEY,
  // and, when the key pair is the environment's, AwsSessionToken from
  // AWS_SESSION_TOKEN.
  void LoadAwsFromEnv();

  // Checks that every setting is present (credentials possibly from the
  // environment) and creates DownloadDir with its parents; the first failure.
  Error Validate();

  // Expands "~/" in DownloadDir; leaves it as it is when that fails.
  void ExpandFilePaths();

 private:
  friend Result<PartnerConfig> parsePartnerConfig(io::Reader& file);

  std::vector<std::string> warnings;
  std::vector<std::string> unknownNameWarnings;  // in file order
};

// The example key of the sample configuration file and of the help text.
inline constexpr char kSampleAccessKeyId[] = "AKIAEXAMPLEKEYID1234";

// The setting whose name is nearest to `name` (case, dashes, underscores
// and quotes aside), or "" when none is near.
std::string NearestSetting(std::string_view name);

// Opens, reads and closes the file.
Result<PartnerConfig> LoadPartnerConfig(const std::string& configFile);

// A warning for a configuration file that users other than its owner may
// read or change (it may hold the secret key), naming the file, its mode and
// the fix, as one line without a line feed. None when only the owner has
// access, or when the file's status cannot be read: opening it reports that.
std::optional<std::string> ConfigFileAccessWarning(const std::string& configFile);

// A warning for a download directory that users other than its owner may
// write without the sticky bit: they could rename a download's file away
// and put one of theirs at its name. One line without a line feed, naming
// the directory, its mode and the fix; none otherwise, and none when its
// status cannot be read.
std::optional<std::string> DownloadDirAccessWarning(const std::string& downloadDir);

// Reads configuration lines from `file` to its end. A UTF-8 byte-order mark
// at the start of the file is skipped.
Result<PartnerConfig> parsePartnerConfig(io::Reader& file);

// White space trimmed, then one pair of matching single or double quotes
// removed.
std::string CleanString(std::string_view text);

// Replaces the first "~/" in `path` by the current user's home directory and
// "/"; a path without "~" comes back unchanged.
Result<std::string> ExpandTilde(const std::string& path);

// False only when the file system says the path does not exist.
bool FileExists(const std::string& path);

// The current user's home directory: $HOME when set, else the user database.
Result<std::string> HomeDirectory();

}  // namespace qrw

#endif  // QRW_CORE_PARTNER_PARTNERCONFIG_H_
