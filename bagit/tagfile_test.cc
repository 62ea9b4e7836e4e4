/*
 * Pins down the tag-file format from both sides: the exact bytes written, including where lines
 * wrap, and the fields and messages that reading yields. Formatting and parsing are tested on
 * strings in memory, while creation, reading back and the name rule use a temporary directory.
 * Some expected values record places where text does not come back unchanged, such as the extra
 * space after a wrapped first word, so a change to the writer or the parser alone can break the
 * tests that use both.
 */
#include "bagit/tagfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testing/bagit_test_util.h"

namespace qrw::bagit {
namespace {

using ::testing::ElementsAre;
using testing::Messages;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Parses text held in memory. The result owns its strings, so it may outlive the reader.
ParsedTagFields Parse(const std::string& text) {
  io::StringReader reader(text, 7);
  return parseTagFields(reader);
}

// Flattens fields into pairs in their order, repeats included, so that a whole list can be
// compared at once.
std::vector<std::pair<std::string, std::string>> Pairs(const std::vector<TagField>& fields) {
  std::vector<std::pair<std::string, std::string>> pairs;
  for (const TagField& f : fields) {
    pairs.emplace_back(f.Label(), f.Value());
  }
  return pairs;
}

using P = std::pair<std::string, std::string>;

TEST(FormatFieldTest, ExactTextAtTheWrappingBoundaries) {
  // Word lengths on either side of the limit of 79: 3 + 76 and 6 + 73 just fit, while 3 + 77 and 6
  // + 74 do not. After the 76-byte word the counter stands at 80, which is why even the single
  // letter "b" wraps.
  const std::string a76(76, 'a'), a77(77, 'a'), c73(73, 'c'), c74(74, 'c'), w100(100, 'w');
  const struct {
    std::string key, value, want;
  } cases[] = {
      {"BagIt-Version", "0.97", "BagIt-Version:  0.97"},
      {"Empty", "", "Empty:  "},
      {"K", "a  b", "K:  a  b"},  // runs of spaces survive
      {"K", "tab\there\nlf", "K:  tab\there\nlf"},
      // The label line may reach 80 bytes: counter 3 plus a 76-byte word is 79.
      {"K", a76, "K:  " + a76},
      // One byte more and the word moves to a continuation line.
      {"K", a77, "K: \n    " + a77},
      {"Label", w100, "Label: \n    " + w100},
      // Continuation lines count their line feed: after "    b" (counter 6)
      // a 73-byte word still fits (79 bytes on the line), a 74-byte one not.
      {"K", a76 + " b " + c73 + " d", "K:  " + a76 + "\n    b " + c73 + "\n    d"},
      {"K", a76 + " b " + c74, "K:  " + a76 + "\n    b\n    " + c74},
  };
  for (const auto& c : cases) {
    std::string got = formatField(c.key, c.value);
    EXPECT_EQ(got, c.want) << c.key << ": " << c.value;
    // Starts at the first line feed, so the label line, which may reach 80 bytes, is not measured.
    // Each length excludes the line feeds at both ends, and the last line runs to the end of the
    // text.
    for (size_t start = got.find('\n'); start != std::string::npos;) {
      size_t end = got.find('\n', start + 1);
      size_t line_length = (end == std::string::npos ? got.size() : end) - start - 1;
      // Words are not split, so these two overflow even a line of their own: four spaces plus 77
      // bytes make 81.
      if (c.value.find(w100) == std::string::npos && c.value.find(a77) == std::string::npos) {
        EXPECT_LE(line_length, 79u) << "continuation line of " << got;
      }
      start = end;
    }
  }
}

TEST(TagFileTest, CreateWritesWhatToStringSaysAndReadsBack) {
  TempDir dir;
  Result<TagFile> tf = NewTagFile(dir / "bag-info.txt");
  ASSERT_TRUE(tf.ok()) << tf.error().message();
  std::string long_value;
  for (int i = 0; i < 60; ++i) {
    // Words are parted by single spaces with none in front. Such a value survives wrapping,
    // because the parser trims the indent of a continuation line and joins it with one space.
    long_value += (i ? " " : "") + std::string("word") + std::to_string(i);
  }
  tf->Data.AddField(TagField("BagIt-Version", "0.97"));
  tf->Data.AddField(TagField("Empty", ""));
  tf->Data.AddField(TagField("Description", long_value));
  // The repeated label shows that fields are neither merged nor reordered.
  tf->Data.AddField(TagField("Description", "again"));
  ASSERT_FALSE(tf->Create().failed());

  std::string text = ReadFile(dir / "bag-info.txt");
  EXPECT_EQ(text, tf->ToString());
  // The first line takes 21 bytes with its line feed and the second 9, which leaves six bytes of
  // "Description".
  EXPECT_EQ(text.substr(0, 36), "BagIt-Version:  0.97\nEmpty:  \nDescri");
  // The sixty words come to over 400 bytes, so the field has to wrap.
  EXPECT_NE(text.find("\n    word"), std::string::npos) << text;

  ReadTagFileResult read = ReadTagFile(dir / "bag-info.txt");
  ASSERT_TRUE(read.tagfile.has_value());
  EXPECT_THAT(read.errors, ::testing::IsEmpty());
  EXPECT_THAT(Pairs(read.tagfile->Data.Fields()),
              ElementsAre(P("BagIt-Version", "0.97"), P("Empty", ""), P("Description", long_value),
                          P("Description", "again")));
  EXPECT_EQ(read.tagfile->Name(), dir / "bag-info.txt");
}

TEST(TagFileTest, LongFirstWordReadsBackWithOneLeadingSpace) {
  TempDir dir;
  // "sub" does not exist; the call succeeds because the path is resolved by its text alone before
  // the directory is looked up.
  Result<TagFile> tf = NewTagFile(dir.path() + "//sub/../x.txt");
  ASSERT_TRUE(tf.ok()) << tf.error().message();
  EXPECT_EQ(tf->Name(), dir / "x.txt");
  tf->Data.AddField(TagField("Label", std::string(100, 'w')));
  ASSERT_FALSE(tf->Create().failed());
  ReadTagFileResult read = ReadTagFile(dir / "x.txt");
  ASSERT_TRUE(read.tagfile.has_value());
  // The counter is 7 after "Label: ", and 7 + 100 passes 79, so the word starts on a continuation
  // line. Reading first gives the label an empty value, then appends a space and the word.
  EXPECT_THAT(Pairs(read.tagfile->Data.Fields()), ElementsAre(P("Label", " " + std::string(100, 'w'))));
}

TEST(TagFileTest, EmptyListWritesEmptyFileAndCreateMakesDirectories) {
  TempDir dir;
  WriteFile(dir / "t.txt", "");
  Result<TagFile> tf = NewTagFile(dir / "t.txt");
  ASSERT_TRUE(tf.ok());
  // The directory was needed only while NewTagFile checked the name. Create does not repeat that
  // check and has to make the directory again.
  ASSERT_FALSE(fs::RemoveAll(dir.path()).failed());  // the directory goes away again
  ASSERT_FALSE(tf->Create().failed());
  EXPECT_EQ(ReadFile(dir / "t.txt"), "");
  EXPECT_EQ(testing::PermissionBits(dir.path()), testing::Umasked(0777));
}

TEST(TagFileTest, CreateReportsFailures) {
  TempDir dir;
  WriteFile(dir / "t.txt", "");
  Result<TagFile> tf = NewTagFile(dir / "t.txt");
  ASSERT_TRUE(tf.ok());
  ASSERT_FALSE(fs::RemoveAll(dir / "t.txt").failed());
  // The name check looks at the parent directory only, so the tag file was accepted earlier and
  // the obstacle shows up when Create opens the path.
  ASSERT_FALSE(fs::MkdirAll(dir / "t.txt", 0777).failed());  // a directory where the file goes
  Error err = tf->Create();
  EXPECT_EQ(err.message(), "open " + (dir / "t.txt") + ": Is a directory");
}

// Covers how lines are told apart. A blank line is an empty continuation, so "A: x" followed by
// one becomes "x ". Text before the first label is dropped, and ": colon" has no label and extends
// the field above. "B:2" lacks whitespace after the colon and "C : 3" has it before the colon, so
// neither matches, yet the lines around them are kept. Only spaces are trimmed, which is why tabs
// and form feeds stay in the values.
TEST(TagFileParseTest, LinesAndContinuations) {
  const struct {
    std::string text;
    std::vector<P> fields;
    std::vector<std::string> errors;
  } cases[] = {
      {"", {}, {}},
      {"Label:\n", {P("Label", "")}, {}},
      {"Label:", {P("Label", "")}, {}},
      {"A:  1  \nB:2\nC : 3\nD: 4\n",
       {P("A", "1"), P("D", "4")},
       {"Unable to parse tag data from line: B:2", "Unable to parse tag data from line: C : 3"}},
      {"a:b: c\n", {P("ab:", "c")}, {}},
      {"A: x\n\nB: y\n   \n", {P("A", "x "), P("B", "y ")}, {}},
      {"  before\nA: x\n    more words  \n: colon\n", {P("A", "x more words colon")}, {}},
      {"A: 1\nA: 2\n", {P("A", "1"), P("A", "2")}, {}},
      {"A: 1\r\nB: two\r\n  three\r\n", {P("A", "1"), P("B", "two three")}, {}},
      // \s is tab, line feed, form feed, carriage return and space; not \v.
      {"T:\tx\t\nF:\fy\n", {P("T", "\tx\t"), P("F", "\fy")}, {}},
      {"V:\vx\n", {}, {"Unable to parse tag data from line: V:\vx"}},
      {"Bad\n", {}, {"Unable to parse tag data from line: Bad"}},
      {"\xff\xfe: \xc3\n", {P("\xff\xfe", "\xc3")}, {}},
  };
  for (const auto& c : cases) {
    ParsedTagFields parsed = Parse(c.text);
    EXPECT_EQ(Pairs(parsed.fields), c.fields) << c.text;
    // The messages are compared as a whole list, so an unexpected extra error fails the case too.
    EXPECT_EQ(Messages(parsed.errors), c.errors) << c.text;
  }
}

TEST(TagFileParseTest, LineLimitIs64KiB) {
  // "A: " takes three bytes, so the line is exactly kMaxLineLength long without its line feed and
  // must be accepted.
  std::string longest(kMaxLineLength - 3, 'x');
  ParsedTagFields ok = Parse("A: " + longest + "\nB: b\n");
  EXPECT_THAT(Pairs(ok.fields), ElementsAre(P("A", longest), P("B", "b")));
  EXPECT_THAT(ok.errors, ::testing::IsEmpty());

  // The added "y" puts the third line one byte over the limit. Reading stops there: "C" is never
  // seen, but the field still open at that point is kept with its continuation.
  ParsedTagFields too_long = Parse("A: a\n  more\nB: " + longest + "y\nC: c\n");
  EXPECT_THAT(Pairs(too_long.fields), ElementsAre(P("A", "a more")));
  ASSERT_EQ(too_long.errors.size(), 1u);
  EXPECT_EQ(too_long.errors[0].message(), "line 3 is longer than 65535 bytes");
}

TEST(TagFieldListTest, RemoveField) {
  TagFieldList list;
  list.SetFields({TagField("a", "1"), TagField("b", "2"), TagField("c", "3")});
  // The nearest positions outside a list of three, one on each side; the size check below shows
  // that neither call removed anything.
  for (int bad : {-1, 3}) {
    EXPECT_EQ(list.RemoveField(bad).message(), "Invalid index for TagField");
  }
  EXPECT_EQ(list.Fields().size(), 3u);
  ASSERT_FALSE(list.RemoveField(0).failed());
  EXPECT_THAT(Pairs(list.Fields()), ElementsAre(P("b", "2"), P("c", "3")));
  // After the first removal "c" has moved from position 2 to 1, so this takes "c" and leaves "b".
  ASSERT_FALSE(list.RemoveField(1).failed());
  EXPECT_THAT(Pairs(list.Fields()), ElementsAre(P("b", "2")));
}

TEST(TagFileTest, NameRule) {
  TempDir dir;
  const std::string kRule = "Tagfiles must end in .txt and contain at least 1 letter.  Provided: ";
  EXPECT_EQ(NewTagFile(dir / "bag-info").error().message(), kRule + "bag-info");
  // The ending must be the last thing in the name; ".txt" in the middle does not count.
  EXPECT_EQ(NewTagFile(dir / "bag-info.txt.bak").error().message(), kRule + "bag-info.txt.bak");
  // The ending rule wins over a missing directory.
  EXPECT_EQ(NewTagFile(dir / "missing/x.dat").error().message(), kRule + "x.dat");
  // With a good ending, the failed lookup of the directory is what gets reported.
  EXPECT_EQ(NewTagFile(dir / "missing/x.txt").error().message(),
            "stat " + (dir / "missing") + ": No such file or directory");
  // Nothing has to stand before the ending.
  EXPECT_TRUE(NewTagFile(dir / ".txt").ok());
  Result<TagFile> tf = NewTagFile(dir / "y.txt");
  ASSERT_TRUE(tf.ok());
  EXPECT_TRUE(tf->Data.Fields().empty());
}

TEST(TagFileTest, ReadTagFileFailures) {
  TempDir dir;
  // The name is acceptable, so the only error is the one from opening the file.
  ReadTagFileResult missing = ReadTagFile(dir / "none.txt");
  EXPECT_FALSE(missing.tagfile.has_value());
  EXPECT_THAT(Messages(missing.errors),
              ElementsAre("open " + (dir / "none.txt") + ": No such file or directory"));

  // The file has to exist here: opening comes before the name check, and an absent file would give
  // the open error instead.
  WriteFile(dir / "info.dat", "A: 1\n");
  ReadTagFileResult bad_name = ReadTagFile(dir / "info.dat");
  EXPECT_FALSE(bad_name.tagfile.has_value());
  ASSERT_EQ(bad_name.errors.size(), 1u);
  EXPECT_THAT(bad_name.errors[0].message(), ::testing::HasSubstr("Provided: info.dat"));

  // The bad line sits between two good ones to show that it is reported and skipped without ending
  // the reading.
  WriteFile(dir / "info.txt", "A: 1\nbroken\nB: 2\n");
  ReadTagFileResult partly = ReadTagFile(dir / "info.txt");
  ASSERT_TRUE(partly.tagfile.has_value());
  EXPECT_THAT(Pairs(partly.tagfile->Data.Fields()), ElementsAre(P("A", "1"), P("B", "2")));
  EXPECT_THAT(Messages(partly.errors), ElementsAre("Unable to parse tag data from line: broken"));
}

}  // namespace
}  // namespace qrw::bagit
