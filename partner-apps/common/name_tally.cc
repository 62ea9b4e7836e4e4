/*
 * Turns the two counts into a closing line and a verdict; an empty tally passes.
 */
#include "partner-apps/common/name_tally.h"

#include "platform/strformat.h"

namespace qrw::apps {

bool NameTally::Finish(std::ostream& out) const {
  out << Sprintf("Finished. %d succeeded, %d failed\n", succeeded, failed);
  return failed == 0;
}

}  // namespace qrw::apps
