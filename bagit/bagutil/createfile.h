// Writing one of a bag's own files (a manifest, a tag file) in its place:
// its folder made first, the file created or emptied, then written.
//
//   Error err = CreateFileWith("bag/manifest-md5.txt", [&](io::File& file) {
//     return file.Write(text.data(), text.size());
//   });
#ifndef QRW_BAGIT_BAGUTIL_CREATEFILE_H_
#define QRW_BAGIT_BAGUTIL_CREATEFILE_H_

#include <functional>
#include <string>

#include "platform/error.h"
#include "platform/io.h"

namespace qrw::bagit {

// Makes the folder of `path` with its missing parents (0777 less the
// umask), creates or truncates the file, has `write` write it and closes
// it. Fails with the first error of these steps, unchanged; a file whose
// writing failed is closed without a word more.
Error CreateFileWith(const std::string& path, const std::function<Error(io::File&)>& write);

}  // namespace qrw::bagit

#endif  // QRW_BAGIT_BAGUTIL_CREATEFILE_H_
