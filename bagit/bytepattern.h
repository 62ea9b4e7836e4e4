// Options for the regular expressions of the BagIt text formats (tag-file
// lines, tag-file names, manifest lines and names). The formats are handled
// as bytes, never decoded, so patterns match in Latin-1 mode, where every
// byte is one character. RE2's \s is then exactly tab, line feed, form feed,
// carriage return and space (not vertical tab); \S is any other byte.
#ifndef QRW_BAGIT_BYTEPATTERN_H_
#define QRW_BAGIT_BYTEPATTERN_H_

#include "platform/re2.h"

namespace qrw::bagit {

inline re2::RE2::Options BytePatternOptions() {
  re2::RE2::Options options;
  options.set_encoding(re2::RE2::Options::EncodingLatin1);
  options.set_log_errors(false);
  return options;
}

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_BYTEPATTERN_H_
