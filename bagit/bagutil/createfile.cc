/*
 * Runs the steps in order and stops at the first failure, without removing what was already made.
 */
#include "bagit/bagutil/createfile.h"

#include "platform/filepath.h"
#include "platform/fs.h"

namespace qrw::bagit {

Error CreateFileWith(const std::string& path, const std::function<Error(io::File&)>& write) {
  if (Error err = fs::MkdirAll(filepath::Dir(path), 0777); err.failed()) {
    return err;
  }
  Result<io::File> file = io::File::Create(path);
  if (!file.ok()) {
    return file.error();
  }
  if (Error err = write(file.value()); err.failed()) {
    return err;  // the file is closed by its destructor
  }
  // Closed here rather than by the destructor, so that an error in closing reaches the caller.
  return file->Close();
}

}  // namespace qrw::bagit
