/*
 * Feeds fetch texts to ParseFetchFile and compares the entries and the exact problem messages, in
 * order. One test covers accepted forms, one gives malformed lines that fail different checks, and
 * one shows that an overlong line ends the reading while the earlier entry stays.
 */
#include "bagit/fetchfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "bagit/linereader.h"
#include "testing/bagit_test_util.h"

namespace qrw::bagit {
namespace {

using ::testing::ElementsAre;
using testing::Messages;

TEST(FetchFileTest, ReadsWellFormedLines) {
  // The second line parts its fields with a space and a tab, holds two spaces inside its path and
  // ends in a carriage return; the third has no line feed at its end.
  FetchFile fetch = ParseFetchFile(
      "https://example.edu/big.bin 1048576 data/big.bin\n"
      "s3://quarrow/x -\tdata/two  words.txt\r\n"
      "urn:x-quarrow:1 0 ./data/sub//empty");
  EXPECT_THAT(Messages(fetch.Problems), ElementsAre());
  ASSERT_EQ(fetch.Entries.size(), 3u);
  EXPECT_EQ(fetch.Entries[0].Url, "https://example.edu/big.bin");
  EXPECT_EQ(fetch.Entries[0].Length, 1048576u);
  EXPECT_EQ(fetch.Entries[0].Path, "data/big.bin");
  EXPECT_EQ(fetch.Entries[1].Length, std::nullopt);
  EXPECT_EQ(fetch.Entries[1].Path, "data/two  words.txt");  // the rest of the line
  EXPECT_EQ(fetch.Entries[2].Line, 3);
  EXPECT_EQ(fetch.Entries[2].Path, "./data/sub//empty");
}

TEST(FetchFileTest, EachMalformedLineIsAProblemOfItsOwn) {
  FetchFile fetch = ParseFetchFile(
      "https://example.edu/a 1 data/a\n"
      "\n"
      "https://example.edu/b 12\n"
      "data/c 12 data/c\n"
      "https://example.edu/d 12k data/d\n"
      "https://example.edu/e +12 data/e\n"
      "https://example.edu/f 1 /data/f\n"
      "https://example.edu/g 1 data/../../g\n"
      "https://example.edu/h 1 data/..\n"
      "https://example.edu/i 1 bagit.txt\n"
      "https://example.edu/j 1 data\n"
      "https://example.edu/k 1 data/k\n");
  // The eighth line's path would also clean to one outside data/, so its message shows that the
  // '..' check comes first.
  EXPECT_THAT(Messages(fetch.Problems),
              ElementsAre("line 2 is not of the form <URL> <LENGTH> <PATH>",
                          "line 3 is not of the form <URL> <LENGTH> <PATH>",
                          "line 4 has the URL 'data/c', which is no absolute URI",
                          "line 5 has the length '12k', which is neither a number nor '-'",
                          "line 6 has the length '+12', which is neither a number nor '-'",
                          "line 7 has the path /data/f, which is absolute",
                          "line 8 has the path data/../../g, which holds a '..' element",
                          "line 9 has the path data/.., which holds a '..' element",
                          "line 10 has the path bagit.txt, which is not inside data/",
                          "line 11 has the path data, which is not inside data/"));
  // The first and the twelfth line are well-formed, so the second entry proves that parsing goes
  // on after ten problems.
  ASSERT_EQ(fetch.Entries.size(), 2u);
  EXPECT_EQ(fetch.Entries[1].Path, "data/k");
}

TEST(FetchFileTest, OverlongLineStopsTheReading) {
  // One byte over the limit makes 65536 bytes, which fill the reader's buffer before a line feed
  // is found.
  FetchFile fetch = ParseFetchFile("https://example.edu/a 1 data/a\n" +
                                   std::string(kMaxLineLength + 1, 'x') + "\n");
  EXPECT_EQ(fetch.Entries.size(), 1u);
  EXPECT_THAT(Messages(fetch.Problems), ElementsAre("line 2 is longer than 65535 bytes"));
}

}  // namespace
}  // namespace qrw::bagit
