// A bag's fetch file (fetch.txt): the payload files that are not in the bag
// yet and where to get them, one "<URL> <LENGTH> <PATH>" line each. The URL
// is an absolute URI (a scheme, then ':') without white space, LENGTH the
// file's size in octets or "-" when unknown, and PATH, the rest of the line,
// the file's path relative to the bag: inside "data/", neither absolute nor
// holding a ".." element. Fields are parted by spaces or tabs.
//
//   FetchFile fetch = ParseFetchFile(text);
//   for (const FetchEntry& e : fetch.Entries) { ... e.Path ... }
//   for (const Error& err : fetch.Problems) { ... "line 2 ..." ... }
#ifndef QRW_BAGIT_FETCHFILE_H_
#define QRW_BAGIT_FETCHFILE_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace qrw::bagit {

struct FetchEntry {
  int64_t Line = 0;                // numbered from 1
  std::string Url;
  std::optional<uint64_t> Length;  // absent for "-"
  std::string Path;                // as written
};

struct FetchFile {
  // The lines that are well-formed, in file order.
  std::vector<FetchEntry> Entries;
  // One per line that is not, in file order, each naming its line:
  //   "line <n> is not of the form <URL> <LENGTH> <PATH>"
  //   "line <n> has the URL '<url>', which is no absolute URI"
  //   "line <n> has the length '<length>', which is neither a number nor '-'"
  //   "line <n> has the path <path>, which is absolute"
  //   "line <n> has the path <path>, which holds a '..' element"
  //   "line <n> has the path <path>, which is not inside data/"
  // and last the line reader's error when the reading stopped early (a line
  // longer than kMaxLineLength). Texts from the file are shown as they
  // stand; callers escape them for display.
  ErrorList Problems;
};

// Parses the text of a fetch file. A carriage return before a line feed is
// dropped, as for every tag file.
FetchFile ParseFetchFile(std::string_view text);

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_FETCHFILE_H_
