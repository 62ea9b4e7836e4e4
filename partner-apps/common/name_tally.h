// The count of a storage program's names that succeeded and that failed,
// and the closing line that reports it, as qrw_download and qrw_delete end.
#ifndef QRW_PARTNER_APPS_COMMON_NAME_TALLY_H_
#define QRW_PARTNER_APPS_COMMON_NAME_TALLY_H_

#include <ostream>

namespace qrw::apps {

struct NameTally {
  int succeeded = 0;
  int failed = 0;

  void Count(bool ok) { ++(ok ? succeeded : failed); }
  // Writes "Finished. N succeeded, M failed\n"; true when none failed.
  bool Finish(std::ostream& out) const;
};

}  // namespace qrw::apps

#endif  // QRW_PARTNER_APPS_COMMON_NAME_TALLY_H_
