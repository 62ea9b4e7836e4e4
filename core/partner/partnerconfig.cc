/*
 * Reads a file of name=value lines into a PartnerConfig, fills missing keys from the environment
 * and checks the result. LoadPartnerConfig opens the file; parsePartnerConfig takes lines from a
 * LineReader and hands each setting to addSetting. A line without "=" ends the parse with an
 * error, while an unknown name only leaves warnings, with the nearest setting as a hint. ShownLine
 * and ShownName decide how much of such a line or name is shown. Validate is the later step that
 * completes the settings and creates the download folder.
 */
#include "core/partner/partnerconfig.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/environment.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/printable.h"
#include "platform/strformat.h"
#include "platform/strings.h"

namespace qrw {
namespace {

// The result is a view into the given text, so that text must outlive it. A text of blanks alone
// gives an empty view.
std::string_view TrimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) {
    return {};
  }
  size_t end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

// Splits a stream into lines at line feeds, dropping a carriage return
// before the line feed.
class LineReader {
 public:
  explicit LineReader(io::Reader& src) : src_(src) {}

  // False at the end of the stream; *err is set on a read error.
  bool Next(std::string* line, Error* err) {
    // Each round first looks for a whole line in the buffer and reads another chunk only when
    // there is none, so a line may span several chunks.
    for (;;) {
      size_t nl = buffer_.find('\n', pos_);
      if (nl != std::string::npos) {
        Take(nl, 1, line);
        return true;
      }
      if (eof_) {
        // A stream that ends in a line feed gives no extra empty line after it, while text after
        // the last line feed still counts as a line.
        if (pos_ >= buffer_.size()) {
          return false;
        }
        Take(buffer_.size(), 0, line);
        return true;
      }
      // Lines already handed out are dropped only here, before a read, and not once per line; what
      // stays is the start of the unfinished line.
      buffer_.erase(0, pos_);
      pos_ = 0;
      char chunk[8192];
      Result<size_t> n = src_.Read(chunk, sizeof chunk);
      if (!n.ok()) {
        *err = n.error();
        return false;
      }
      if (n.value() == 0) {
        eof_ = true;
      } else {
        buffer_.append(chunk, n.value());
      }
    }
  }

 private:
  // `skip` is 1 to step over the line feed and 0 at the end of the stream. For "a=1\r\nb" the line
  // feed is at 4: the line becomes "a=1" and pos_ moves to 5.
  void Take(size_t end, size_t skip, std::string* line) {
    line->assign(buffer_, pos_, end - pos_);
    if (!line->empty() && line->back() == '\r') {
      line->pop_back();
    }
    pos_ = end + skip;
  }

  // Held by reference: the reader must outlive the LineReader.
  io::Reader& src_;
  std::string buffer_;
  // The first byte of buffer_ not handed out yet.
  size_t pos_ = 0;
  bool eof_ = false;
};

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr char kSecretNotShown[] = "[secret not shown]";

// The name a line begins with, as written: after a byte-order mark, the
// run of letters, digits, quotes, dashes and underscores (so up to the
// first blank, ":" or "=").
std::string_view LineName(std::string_view line) {
  if (line.starts_with(kByteOrderMark)) {
    line.remove_prefix(kByteOrderMark.size());
  }
  // The cast to unsigned char is needed because isalnum is undefined for negative values, which
  // bytes above 127 have where char is signed.
  size_t end = 0;
  while (end < line.size() &&
         (std::isalnum(static_cast<unsigned char>(line[end])) != 0 ||
          std::string_view("'\"-_").find(line[end]) != std::string_view::npos)) {
    ++end;
  }
  return line.substr(0, end);
}

// The name lowered, without quotes, dashes and underscores:
// "AWS_SECRET_ACCESS_KEY", "'AwsSecretAccessKey'" and "Aws-Secret-Access-Key"
// all become "awssecretaccesskey".
std::string FoldedName(std::string_view name) {
  std::string out;
  for (char c : name) {
    if (std::string_view("'\"-_").find(c) == std::string_view::npos) {
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
  }
  return out;
}

// Only the name at the start of the line counts: "My-Secret: x" names a secret,
// "ReceivingBucket=secret" does not.
bool NamesSecret(std::string_view line) {
  return FoldedName(LineName(line)).find("secret") != std::string::npos;
}

// The text of a refused line as an error may show it. A line that names a
// secret holds the secret (its "=" forgotten, or a colon in its place), and
// the line after one naming a secret may be the rest of a secret wrapped
// onto two lines: neither may reach the console. The name is kept only when
// it is the secret key's own, so that no part of a secret glued to some
// other name is shown.
std::string ShownLine(std::string_view line, bool afterSecretLine) {
  if (afterSecretLine) {
    return kSecretNotShown;
  }
  if (!NamesSecret(line)) {
    return std::string(line);
  }
  std::string_view name = LineName(line);
  // "AwsSecretAccessKey: abc" is shown as its name and the placeholder. In "AwsSecretAccessKeyabc"
  // the name runs on into the value, the folded text differs, and only the placeholder is shown.
  if (FoldedName(name) == "awssecretaccesskey") {
    return std::string(name) + " " + kSecretNotShown;
  }
  return kSecretNotShown;
}

// The five settings, as the help text spells them.
constexpr std::string_view kSettingNames[] = {"AwsAccessKeyId", "AwsSecretAccessKey",
                                              "ReceivingBucket", "RestorationBucket",
                                              "DownloadDir"};

// The edit distance of two texts (insertions, deletions, substitutions).
size_t EditDistance(std::string_view a, std::string_view b) {
  // A single row replaces the whole table: after round i, row[j] is the distance between the first
  // i characters of `a` and the first j of `b`. `diagonal` keeps the previous round's value at j -
  // 1, which has been overwritten by then. For "ab" and "b" the row goes from 0 1 to 1 1 to 2 1,
  // so the distance is 1.
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) {
    row[j] = j;
  }
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The name of a line that is no setting, as a warning may show it: no
// part of a secret that the name may hold (see ShownLine), and no control
// bytes.
std::string ShownName(std::string_view name, bool afterSecretLine) {
  if (afterSecretLine) {
    return kSecretNotShown;
  }
  // A difference means that more text follows the name, as in "AwsSecretAccessKey: abc", where a
  // later "=" made all of it the name. Only the part before the colon is shown then.
  if (NamesSecret(name) && LineName(name) != name) {
    return std::string(LineName(name)) + " " + kSecretNotShown;
  }
  constexpr size_t kShownBytes = 64;  // a whole line glued into a name is no name
  if (name.size() > kShownBytes) {
    return PrintableName(std::string(name.substr(0, kShownBytes))) + "...";
  }
  return PrintableName(std::string(name));
}

std::string UnknownNameWarning(int line, std::string_view name, bool afterSecretLine) {
  const std::string shown = ShownName(name, afterSecretLine);
  // After a line naming a secret no hint is looked for, as the text may be the rest of that
  // secret. For a name that itself speaks of a secret only its leading part is compared, so that
  // what follows does not add to the distance.
  const std::string nearest =
      afterSecretLine ? "" : NearestSetting(NamesSecret(name) ? LineName(name) : name);
  if (!nearest.empty()) {
    return Sprintf("Warning: line %d of the config file names %s, which is no setting. Did you "
                   "mean %s?",
                   line, shown, nearest);
  }
  return Sprintf("Warning: line %d of the config file names %s, which is no setting. The "
                 "settings are AwsAccessKeyId, AwsSecretAccessKey, ReceivingBucket, "
                 "RestorationBucket and DownloadDir.",
                 line, shown);
}

}  // namespace

// Compares folded names without blanks and returns the closest setting, or an empty string when
// none is near. "RecievingBucket" is 2 edits from ReceivingBucket, and 2 * 3 <= 15 accepts it.
// "DownloadDirectory" is 6 edits from DownloadDir, too many for its 17 characters (18 > 17), but
// it contains the setting's name and is accepted for that.
std::string NearestSetting(std::string_view name) {
  std::string folded = FoldedName(name);
  std::erase(folded, ' ');
  std::string best;
  size_t bestDistance = std::string::npos;
  for (std::string_view setting : kSettingNames) {
    const std::string target = FoldedName(setting);
    const size_t distance = EditDistance(folded, target);
    const size_t longer = std::max(folded.size(), target.size());
    // At least four characters are asked for, or a short piece such as "aws" or "key" would match
    // by being part of a setting's name.
    const bool contains = folded.size() >= 4 && (folded.find(target) != std::string::npos ||
                                                 target.find(folded) != std::string::npos);
    // Among several candidates the smallest distance wins, and the earlier setting on a tie.
    // "Bucket" is part of two names, 9 edits from ReceivingBucket and 11 from RestorationBucket,
    // so the first is suggested.
    if ((distance * 3 <= longer || contains) && distance < bestDistance) {
      best = setting;
      bestDistance = distance;
    }
  }
  return best;
}

// Trims the text, then takes off one pair of matching quotes; blanks inside the quotes stay, and
// so does a second pair within the first.
std::string CleanString(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() >= 2 && ((s.front() == '\'' && s.back() == '\'') ||
                        (s.front() == '"' && s.back() == '"'))) {
    s = s.substr(1, s.size() - 2);
  }
  // A lone quote character is left as it is.
  return std::string(s);
}

// Names match whatever their case, but unlike in NearestSetting dashes and underscores count, so
// "Aws-Access-Key-Id" is unknown here. A name given twice keeps its last value, and an empty value
// is the same as a missing setting.
void PartnerConfig::addSetting(std::string_view name, std::string_view value) {
  std::string key = CleanString(name);
  std::string val = CleanString(value);
  std::string lowered = AsciiLower(key);
  if (lowered == "awsaccesskeyid") {
    AwsAccessKeyId = val;
  } else if (lowered == "awssecretaccesskey") {
    AwsSecretAccessKey = val;
  } else if (lowered == "receivingbucket") {
    ReceivingBucket = val;
  } else if (lowered == "restorationbucket") {
    RestorationBucket = val;
  } else if (lowered == "downloaddir") {
    DownloadDir = val;
  } else {
    addWarning(Sprintf("Invalid setting: %s = %s", key, val));
  }
}

void PartnerConfig::addWarning(std::string message) { warnings.push_back(std::move(message)); }

// The lines on missing settings are worked out at each call and not stored, so they follow the
// current values: a key filled in by LoadAwsFromEnv is no longer reported.
std::vector<std::string> PartnerConfig::Warnings() const {
  std::vector<std::string> out = warnings;
  if (AwsAccessKeyId.empty()) {
    out.emplace_back(
        "AwsAccessKeyId is missing. This setting is required only for copying files to and "
        "from S3. You may set this in the environment instead of in the config file if you "
        "prefer.");
  }
  if (AwsSecretAccessKey.empty()) {
    out.emplace_back(
        "AwsSecretAccessKey is missing. This setting is required only for copying files to "
        "and from S3. You may set this in the environment instead of in the config file if "
        "you prefer.");
  }
  if (ReceivingBucket.empty()) {
    out.emplace_back(
        "ReceivingBucket is missing. This setting is required for uploading files to S3.");
  }
  if (RestorationBucket.empty()) {
    out.emplace_back(
        "RestorationBucket is missing. This setting is required for downloading restored "
        "files from S3.");
  }
  if (DownloadDir.empty()) {
    out.emplace_back(
        "DownloadDir is missing. This setting is required for downloading restored files "
        "from S3.");
  }
  return out;
}

// Relies on ExpandFilePaths having run, as it has after parsePartnerConfig; before that a
// DownloadDir of "~/x" would count as relative.
std::vector<std::string> PartnerConfig::ReadingWarnings() const {
  std::vector<std::string> out = unknownNameWarnings;
  if (!DownloadDir.empty() && !filepath::IsAbs(DownloadDir)) {
    out.push_back(Sprintf("Warning: DownloadDir %s is a relative path, so it lies in whatever "
                          "folder a program is run from. Give an absolute path (\"~/\" stands "
                          "for your home directory).",
                          DownloadDir));
  }
  return out;
}

// Fills only what is empty, so values from the config file win over the environment. The two flags
// tell which of the keys were found in the environment.
void PartnerConfig::LoadAwsFromEnv() {
  const std::string envKey = Getenv("AWS_ACCESS_KEY_ID");
  const std::string envSecret = Getenv("AWS_SECRET_ACCESS_KEY");
  if (AwsAccessKeyId.empty()) {
    AwsAccessKeyId = envKey;
    AccessKeyFromEnvironment = !envKey.empty();
  }
  if (AwsSecretAccessKey.empty()) {
    AwsSecretAccessKey = envSecret;
    SecretFromEnvironment = !envSecret.empty();
  }
  // A session token is valid only with the key pair it was issued with.
  if (!envKey.empty() && AwsAccessKeyId == envKey && AwsSecretAccessKey == envSecret) {
    // Both halves must equal the environment's pair. With another key id from the config file and
    // only the secret taken from the environment, the token is left alone; a file that spells out
    // the very same pair does get it.
    AwsSessionToken = Getenv("AWS_SESSION_TOKEN");
  }
}

void PartnerConfig::ExpandFilePaths() {
  Result<std::string> expanded = ExpandTilde(DownloadDir);
  // When the home directory cannot be found, the path stays as written.
  if (expanded.ok()) {
    DownloadDir = expanded.value();
  }
}

// Changes the config as well as checking it, and returns the first problem found. The path is
// expanded first, or a folder named "~" would be asked for below; the environment is read before
// the keys are checked. With both keys already set, the environment and its session token are not
// looked at.
Error PartnerConfig::Validate() {
  ExpandFilePaths();
  if (AwsAccessKeyId.empty() || AwsSecretAccessKey.empty()) {
    LoadAwsFromEnv();
  }
  if (AwsAccessKeyId.empty()) {
    return Error::New(
        "AWS_ACCESS_KEY_ID is missing. This should be set in the config file as "
        "AwsAccessKeyId or in the environment as AWS_ACCESS_KEY_ID.");
  }
  if (AwsSecretAccessKey.empty()) {
    return Error::New(
        "AWS_SECRET_ACCESS_KEY is missing. This should be set in the config file as "
        "AwsSecretAccessKey or in the environment as AWS_SECRET_ACCESS_KEY.");
  }
  if (ReceivingBucket.empty()) {
    return Error::New("Config file setting ReceivingBucket is missing.");
  }
  if (RestorationBucket.empty()) {
    return Error::New("Config file setting RestorationBucket is missing.");
  }
  if (DownloadDir.empty()) {
    return Error::New("Config file setting DownloadDir is missing.");
  }
  // Comes last, so that a config with a setting missing creates no folder.
  if (Error err = fs::MkdirAll(DownloadDir, 0755); err.failed()) {
    return Errorf("Cannot created DownloadDir '%s': %v", DownloadDir, err);
  }
  return {};
}

Result<PartnerConfig> parsePartnerConfig(io::Reader& file) {
  PartnerConfig config;
  LineReader lines(file);
  std::string line;
  Error read_error;
  bool afterSecretLine = false;  // the line before named a secret
  for (int number = 1;; ++number, afterSecretLine = NamesSecret(TrimSpace(line))) {
    if (!lines.Next(&line, &read_error)) {
      if (read_error.failed()) {
        return read_error;
      }
      config.ExpandFilePaths();
      return config;
    }
    std::string_view trimmed = TrimSpace(line);
    // The mark has to go before the tests below, or a "#" behind it would not be seen as a comment
    // and a first setting would have an unknown name.
    if (number == 1 && trimmed.starts_with(kByteOrderMark)) {
      trimmed = TrimSpace(trimmed.substr(kByteOrderMark.size()));  // an editor's, not a name's
    }
    if (trimmed.empty() || trimmed.front() == '#') {
      continue;
    }
    // The first "=" divides the line; later ones belong to the value, so "a=b=c" gives "b=c".
    size_t eq = trimmed.find('=');
    if (eq == std::string_view::npos) {
      return Errorf(
          "Line %d is not valid. It should contain a #comment or name=value setting.\n"
          "Actual line: %s",
          number, ShownLine(trimmed, afterSecretLine));
    }
    // addSetting records a warning exactly when the name is no setting.
    const size_t known = config.warnings.size();
    config.addSetting(trimmed.substr(0, eq), trimmed.substr(eq + 1));
    if (config.warnings.size() > known) {
      config.unknownNameWarnings.push_back(
          UnknownNameWarning(number, CleanString(trimmed.substr(0, eq)), afterSecretLine));
    }
  }
}

Result<PartnerConfig> LoadPartnerConfig(const std::string& configFile) {
  Result<io::File> file = io::File::Open(configFile);
  if (!file.ok()) {
    return Errorf("Cannot open config file: %v", file.error());
  }
  return parsePartnerConfig(file.value());
}

// A file's permission bits as chmod takes them: "0644".
static std::string modeText(mode_t mode) {
  // The mask leaves at most four octal digits, which fit with the closing zero byte; it also drops
  // the file type, so 0100644 becomes "0644".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

std::optional<std::string> ConfigFileAccessWarning(const std::string& configFile) {
  Result<fs::FileInfo> info = fs::Stat(configFile);
  constexpr mode_t kGroupAndOthers = 077;
  // One bit for group or others is enough: 0640 gives a warning (0640 & 077 = 040), 0600 none. A
  // file that cannot be examined gives none either.
  if (!info.ok() || !info->is_regular() || (info->mode & kGroupAndOthers) == 0) {
    return std::nullopt;
  }
  return Sprintf(
      "Warning: the config file %s is open to other users (mode %s), and it may hold "
      "your secret key. Make it yours alone: chmod 600 %s",
      configFile, modeText(info->mode), configFile);
}

std::optional<std::string> DownloadDirAccessWarning(const std::string& downloadDir) {
  Result<fs::FileInfo> info = fs::Stat(downloadDir);
  constexpr mode_t kWritableByOthers = 022;
  constexpr mode_t kSticky = 01000;
  // 0775 gives a warning (0775 & 022 = 020), 0755 does not. A sticky folder such as one of mode
  // 1777 is left out, because there users cannot rename or remove files that belong to others.
  if (!info.ok() || !info->is_dir() || (info->mode & kWritableByOthers) == 0 ||
      (info->mode & kSticky) != 0) {
    return std::nullopt;
  }
  return Sprintf(
      "Warning: the download directory %s may be written by other users (mode %s), who could "
      "put files of theirs in place of what is downloaded. Make it yours alone: chmod go-w %s",
      downloadDir, modeText(info->mode), downloadDir);
}

// HOME wins when it is set and not empty; otherwise the user database is asked for the effective
// user.
Result<std::string> HomeDirectory() {
  std::string home = Getenv("HOME");
  if (!home.empty()) {
    return home;
  }
  uid_t uid = geteuid();
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system names no size, and the fixed size is used then.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  int rc = getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
  // getpwuid_r returns 0 for an unknown user as well and tells it only by a null result, so both
  // are checked.
  if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] == '\0') {
    return Errorf("user: unknown userid %d", static_cast<int64_t>(uid));
  }
  // pw_dir points into `buf`, which ends with this function, so the text is copied out.
  return std::string(found->pw_dir);
}

Result<std::string> ExpandTilde(const std::string& path) {
  // The home directory is looked up only when there is a tilde, so other paths work even where it
  // cannot be found.
  if (path.find('~') == std::string::npos) {
    return path;
  }
  Result<std::string> home = HomeDirectory();
  if (!home.ok()) {
    return home.error();
  }
  std::string out = path;
  // "~/dl" becomes "/home/u/dl" when the home directory is /home/u. A lone "~" or "~bob" has no
  // "~/" and comes back unchanged.
  size_t pos = out.find("~/");
  if (pos != std::string::npos) {
    out.replace(pos, 2, home.value() + "/");
  }
  return out;
}

// Only a clear "does not exist" counts as absent; a path that cannot be examined for another
// reason, such as missing permission, is reported as existing.
bool FileExists(const std::string& path) {
  Result<fs::FileInfo> info = fs::Stat(path);
  return info.ok() || !fs::IsNotExist(info.error());
}

}  // namespace qrw
