#include "partner-apps/qrw_download/local_meeting.h"

#include <algorithm>

#include "core/storage/localpath.h"
#include "platform/filepath.h"
#include "platform/fs.h"
#include "platform/strings.h"

namespace qrw::apps {
namespace {

// A path's segments, each as its pattern (patternOf).
using Segments = std::vector<std::string>;

// Where a name's file would be, as far as the file system tells now.
struct Spot {
  bool held = false;    // false: no local path holds the name; it meets none
  bool unsure = false;  // its path could not be resolved: it may meet any
  Segments written;     // the path as joined
  Segments resolved;    // with the links of its folders resolved
  // The deepest folder of the resolved path that exists, and the rest.
  fs::FileInfo anchor;
  bool anchored = false;
  Segments below;
};

// The segment as a pattern: ASCII bytes lower-cased, each run of other
// bytes one '\0', which stands for any characters.
std::string patternOf(std::string_view segment) {
  std::string out;
  for (unsigned char c : segment) {
    if (c >= 0x80) {
      if (out.empty() || out.back() != '\0') out.push_back('\0');
    } else {
      out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c));
    }
  }
  return out;
}

Segments segmentsOf(std::string_view path) {
  Segments out;
  for (std::string_view s : SplitAll(path, '/')) {
    if (!s.empty()) out.push_back(patternOf(s));
  }
  return out;
}

Spot spotOf(const PartnerS3Client& client, const std::string& key) {
  Spot spot;
  const Result<std::string> path = client.DownloadPath(key);
  if (!path.ok() || CheckLocalName(key).failed()) {
    return spot;
  }
  spot.held = true;
  const Result<std::string> resolved = ResolveInside(client.PartnerConfig.DownloadDir, path.value());
  if (!resolved.ok()) {
    spot.unsure = true;
    return spot;
  }
  spot.written = segmentsOf(path.value());
  spot.resolved = segmentsOf(resolved.value());
  std::string existing = resolved.value();
  for (;;) {
    const std::string dir = filepath::Dir(existing);
    spot.below.push_back(patternOf(filepath::Base(existing)));
    if (Result<fs::FileInfo> info = fs::Stat(dir); info.ok()) {
      spot.anchor = info.value();
      spot.anchored = true;
      break;
    }
    if (dir == existing || dir.empty()) break;
    existing = dir;
  }
  std::reverse(spot.below.begin(), spot.below.end());  // gathered from the end
  return spot;
}

// Whether some text matches both patterns. Without a wildcard on either
// side (ASCII names, nearly all) that is plain equality; every pair of a
// run's names is compared, so that case must stay cheap.
bool patternsMeet(const std::string& p, const std::string& q) {
  if (p.find('\0') == std::string::npos && q.find('\0') == std::string::npos) {
    return p == q;
  }
  // meets[i][j]: some text matches both p from i and q from j. A '\0' of
  // either side takes nothing, or the other side's next character (or its
  // wildcard, whose text it then shares).
  std::vector<std::vector<char>> meets(p.size() + 1, std::vector<char>(q.size() + 1, 0));
  meets[p.size()][q.size()] = 1;
  for (size_t i = p.size() + 1; i-- > 0;) {
    for (size_t j = q.size() + 1; j-- > 0;) {
      if (i == p.size() && j == q.size()) continue;
      bool m = false;
      if (i < p.size() && p[i] == '\0') m = meets[i + 1][j] || (j < q.size() && meets[i][j + 1]);
      if (!m && j < q.size() && q[j] == '\0') m = meets[i][j + 1] || (i < p.size() && meets[i + 1][j]);
      if (!m && i < p.size() && j < q.size() && p[i] != '\0' && q[j] != '\0') {
        m = p[i] == q[j] && meets[i + 1][j + 1];
      }
      meets[i][j] = m ? 1 : 0;
    }
  }
  return meets[0][0] != 0;
}

// Whether one path is the other or lies below it, segment by segment.
bool onOnePath(const Segments& a, const Segments& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    if (!patternsMeet(a[i], b[i])) return false;
  }
  return true;
}

bool mayMeet(const Spot& later, const Spot& earlier) {
  if (!later.held || !earlier.held) return false;
  if (later.unsure || earlier.unsure) return true;
  if (onOnePath(later.written, earlier.written) || onOnePath(later.resolved, earlier.resolved)) {
    return true;
  }
  return later.anchored && earlier.anchored && later.anchor.is_same_file(earlier.anchor) &&
         onOnePath(later.below, earlier.below);
}

}  // namespace

bool MayBeOneName(std::string_view a, std::string_view b) {
  return a == b || patternsMeet(patternOf(a), patternOf(b));
}

std::vector<std::vector<size_t>> EarlierNamesMet(const PartnerS3Client& client,
                                                 const std::vector<std::string>& names) {
  std::vector<Spot> spots;
  spots.reserve(names.size());
  for (const std::string& name : names) spots.push_back(spotOf(client, name));
  std::vector<std::vector<size_t>> met(names.size());
  for (size_t i = 0; i < names.size(); ++i) {
    for (size_t j = 0; j < i; ++j) {
      if (mayMeet(spots[i], spots[j])) met[i].push_back(j);
    }
  }
  return met;
}

}  // namespace qrw::apps
