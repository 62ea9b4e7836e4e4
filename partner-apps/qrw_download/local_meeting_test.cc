// Which path segments a file system that folds case or Unicode forms may
// take for one name: qrw_download keeps such names from being fetched at
// once.
#include "partner-apps/qrw_download/local_meeting.h"

#include <gtest/gtest.h>

namespace qrw::apps {
namespace {

TEST(LocalMeetingTest, SegmentsThatMayBeOneName) {
  struct Case {
    const char* a;
    const char* b;
    bool one;
  };
  for (const Case& c : std::vector<Case>{
           {"a.tar", "a.tar", true},
           {"a.tar", "A.TAR", true},
           {"a.tar", "b.tar", false},
           {"a.tar", "a.tar.old", false},
           {"caf\xc3\xa9.tar", "cafe\xcc\x81.tar", true},    // NFC and NFD
           {"\xe2\x84\xaas.tar", "k\xc5\xbf.tar", true},     // Kelvin sign and long s fold to "ks"
           {"stra\xc3\x9f" "e.tar", "STRASSE.tar", true},    // sharp s folds to "ss"
           {"a\xe2\x80\x8b" "b.tar", "ab.tar", true},        // an ignorable zero width space
           {"\xc3\xbc.tar", "\xc3\xbc.zip", false},
           {"x\xc3\xa9.tar", "y.tar", false},
       }) {
    EXPECT_EQ(MayBeOneName(c.a, c.b), c.one) << c.a << " " << c.b;
    EXPECT_EQ(MayBeOneName(c.b, c.a), c.one) << c.b << " " << c.a;
  }
}

}  // namespace
}  // namespace qrw::apps
