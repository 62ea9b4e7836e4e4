// Which names of one qrw_download run may land on one local file, so that
// the run never fetches two such names at once.
//
// Two names meet when one's file is the other's, or is a folder on the
// other's path (a download of "a" and one of "a/b.tar" cannot both stand).
// Their paths may spell that differently: a symbolic link in a folder (the
// paths are compared with links resolved, and as written), a file system
// that folds case or Unicode forms or ignores some characters ("A.tar" and
// "a.tar"), or a folder mounted twice (the deepest folder that exists is
// compared by its identity). The comparison errs on the side of meeting:
// ASCII letters are compared without case, and any run of other bytes may
// stand for any characters, so that no file system's folding is missed. A
// name whose path cannot be resolved now (a link that leads nowhere) may
// meet any earlier name. Names that no local path can hold (refused before
// anything is fetched) meet none.
//
// Whether the later of two such names is then refused is decided as one
// name at a time decides it (PartnerS3Client::DownloadFile, against the
// files of earlier downloads), once the earlier one has ended.
#ifndef QRW_PARTNER_APPS_QRW_DOWNLOAD_LOCAL_MEETING_H_
#define QRW_PARTNER_APPS_QRW_DOWNLOAD_LOCAL_MEETING_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "core/partner/partners3client.h"

namespace qrw::apps {

// For each name, the earlier names (their places, in order) it may meet.
// Looks at the file system as it is now; changes nothing.
std::vector<std::vector<size_t>> EarlierNamesMet(const PartnerS3Client& client,
                                                 const std::vector<std::string>& names);

// Whether some name could be spelt both `a` and `b` by a file system that
// folds case or Unicode forms (one path segment each).
bool MayBeOneName(std::string_view a, std::string_view b);

}  // namespace qrw::apps

#endif  // QRW_PARTNER_APPS_QRW_DOWNLOAD_LOCAL_MEETING_H_
