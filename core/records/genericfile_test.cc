/*
 * Covers the GenericFile record: taking its identifier and URI apart, looking up checksums and
 * events, and both JSON forms, together with the event type check of PremisEvent. The JSON tests
 * compare whole strings, so they fix member names, member order, null handling and time format all
 * at once. Fields left at their defaults show up in those strings as empty text, 0 or the zero
 * time.
 */
#include "core/records/genericfile.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace qrw {
namespace {

GenericFile WithIdentifier(std::string identifier) {
  GenericFile gf;
  gf.Identifier = std::move(identifier);
  return gf;
}

TEST(GenericFileTest, IdentifierPieces) {
  GenericFile gf = WithIdentifier("example.edu/miami.bag/data/docs/a.txt");
  EXPECT_EQ(gf.InstitutionId().value(), "example.edu");
  EXPECT_EQ(gf.BagName().value(), "miami.bag");
  EXPECT_EQ(gf.OriginalPath().value(), "data/docs/a.txt");

  // Pieces are taken by position alone: without a bag name in the identifier, "data" itself comes
  // back as the bag.
  gf = WithIdentifier("example.edu/data/docs/a.txt");
  EXPECT_EQ(gf.InstitutionId().value(), "example.edu");
  EXPECT_EQ(gf.BagName().value(), "data");
  EXPECT_EQ(gf.OriginalPath().value(), "data/docs/a.txt");

  // Only the first "/data/" splits.
  gf = WithIdentifier("a/b/data/x/data/y.txt");
  EXPECT_EQ(gf.OriginalPath().value(), "data/x/data/y.txt");
}

TEST(GenericFileTest, InvalidIdentifiers) {
  GenericFile gf = WithIdentifier("nodelimiters");
  // The three accessors share one message, which quotes the identifier.
  const std::string want = "GenericFile identifier 'nodelimiters' is not valid";
  EXPECT_EQ(gf.InstitutionId().error().message(), want);
  EXPECT_EQ(gf.BagName().error().message(), want);
  EXPECT_EQ(gf.OriginalPath().error().message(), want);

  // Having two pieces is enough for institution and bag, but OriginalPath also needs "/data/"
  // somewhere.
  gf = WithIdentifier("a/b/c.txt");
  EXPECT_TRUE(gf.InstitutionId().ok());
  EXPECT_TRUE(gf.BagName().ok());
  EXPECT_EQ(gf.OriginalPath().error().message(),
            "GenericFile identifier 'a/b/c.txt' is not valid");
}

TEST(GenericFileTest, PreservationStorageFileName) {
  GenericFile gf;
  gf.URI = "https://s3.amazonaws.com/bucket/0a1b-uuid";
  EXPECT_EQ(gf.PreservationStorageFileName().value(), "0a1b-uuid");
  // A trailing slash counts as a valid URI with an empty name; only a URI without any slash is an
  // error.
  gf.URI = "https://s3.amazonaws.com/bucket/";
  EXPECT_EQ(gf.PreservationStorageFileName().value(), "");
  gf.URI = "no-slash";
  EXPECT_EQ(gf.PreservationStorageFileName().error().message(),
            "Cannot get preservation storage file name because GenericFile has an invalid URI");
}

TEST(GenericFileTest, LookupsSkipEmptyEntriesAndMatchExactly) {
  GenericFile gf;
  auto upper = std::make_shared<ChecksumAttribute>(ChecksumAttribute{"SHA256", {}, "AA"});
  auto first = std::make_shared<ChecksumAttribute>(ChecksumAttribute{"sha256", {}, "first"});
  auto second = std::make_shared<ChecksumAttribute>(ChecksumAttribute{"sha256", {}, "second"});
  // The null and the "SHA256" entry come first, so the lookup has to step over both. Comparing
  // shared pointers below shows that the very object from the list is returned, not a copy.
  gf.ChecksumAttributes = {nullptr, upper, first, second};
  EXPECT_EQ(gf.GetChecksum("sha256"), first);
  EXPECT_EQ(gf.GetChecksum("md5"), nullptr);

  PremisEvent a;
  a.EventType = "ingest";
  a.Detail = "one";
  PremisEvent b = a;
  b.Detail = "two";
  PremisEvent c;
  // Differs from "ingest" by case only. FindEventsByType leaves it out, whereas EventTypeValid
  // would accept it.
  c.EventType = "Ingest";
  gf.Events = {std::make_shared<PremisEvent>(a), nullptr, std::make_shared<PremisEvent>(c),
               std::make_shared<PremisEvent>(b)};
  std::vector<PremisEvent> found = gf.FindEventsByType("ingest");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Detail, "one");
  EXPECT_EQ(found[1].Detail, "two");
  // Copies: changing one leaves the record alone.
  found[0].Detail = "changed";
  EXPECT_EQ(gf.Events[0]->Detail, "one");
  EXPECT_TRUE(gf.FindEventsByType("fixity_check").empty());
}

TEST(GenericFileTest, SerializeForPellamWithoutChecksums) {
  GenericFile gf;
  gf.Id = "should-not-appear";
  gf.Identifier = "miami/miami.bag/data/a.txt";
  gf.Format = "text/plain";
  gf.URI = "https://s3.amazonaws.com/b/k";
  // This is 5 * 2^30, too large for 32 bits, so a narrowed size would show in the text.
  gf.Size = 5368709120;
  // Id and one event are set only to show that neither reaches the output.
  gf.Events = {std::make_shared<PremisEvent>()};
  EXPECT_EQ(gf.SerializeForPellam().value(),
            R"({"checksum_attributes":null,"created":"0001-01-01T00:00:00Z",)"
            R"("file_format":"text/plain","identifier":"miami/miami.bag/data/a.txt",)"
            R"("modified":"0001-01-01T00:00:00Z","size":5368709120,)"
            R"("uri":"https://s3.amazonaws.com/b/k"})");
}

TEST(GenericFileTest, SerializeForPellamWithChecksums) {
  GenericFile gf;
  // A quarter of a second is printed as ".25", with its trailing zeros dropped.
  gf.Created = Timestamp::FromUnix(1700000000, 250000000);
  // The same second as Created, but four hours west: 22:13:20 in UTC becomes 18:13:20-04:00.
  gf.Modified = Timestamp::FromUnix(1700000000, 0, -4 * 3600);
  gf.ChecksumAttributes = {
      std::make_shared<ChecksumAttribute>(
          ChecksumAttribute{"md5", Timestamp::FromUnix(0, 0), "d41d8cd98f00b204e9800998ecf8427e"}),
      nullptr};
  EXPECT_EQ(gf.SerializeForPellam().value(),
            R"({"checksum_attributes":[{"algorithm":"md5","datetime":"1970-01-01T00:00:00Z",)"
            R"("digest":"d41d8cd98f00b204e9800998ecf8427e"},null],)"
            R"("created":"2023-11-14T22:13:20.25Z","file_format":"","identifier":"",)"
            R"("modified":"2023-11-14T18:13:20-04:00","size":0,"uri":""})");
}

TEST(GenericFileTest, SerializeForPellamReturnsEncoderErrors) {
  GenericFile gf;
  // The byte 0xff cannot occur in UTF-8. Only the failure is checked, since the wording comes from
  // the JSON library.
  gf.Identifier = "bad\xff utf-8";
  EXPECT_TRUE(gf.SerializeForPellam().error().failed());
  // With the text valid again, the year is the only reason left to fail.
  gf.Identifier = "";
  // One second after 9999-12-31T23:59:59Z.
  gf.Modified = Timestamp::FromUnix(253402300800, 0);  // year 10000
  EXPECT_EQ(gf.SerializeForPellam().error().message(),
            "cannot encode a timestamp as JSON: year outside of range [0,9999]");
}

TEST(GenericFileTest, ToMapForBulkSave) {
  GenericFile gf;
  gf.Id = "id-left-out";
  gf.Identifier = "a/b/data/c";
  gf.Size = 7;
  gf.ChecksumAttributes = {std::make_shared<ChecksumAttribute>(ChecksumAttribute{"sha256", {}, "ab"})};
  PremisEvent e;
  e.Identifier = "u-1";
  e.EventType = "ingest";
  gf.Events = {std::make_shared<PremisEvent>(e), nullptr};

  std::map<std::string, nlohmann::ordered_json> m = gf.ToMapForBulkSave();
  ASSERT_EQ(m.size(), 8u);
  // Looking up m["id"] instead would insert a null entry and so add a ninth key to the dump below.
  EXPECT_EQ(m.count("id"), 0u);
  EXPECT_EQ(m["identifier"], "a/b/data/c");
  EXPECT_EQ(m["size"], 7);
  EXPECT_EQ(m["created"], "0001-01-01T00:00:00Z");
  // The outer keys come out sorted by the map, while the nested objects keep field order:
  // "identifier" stands before "type", and "detail" after "date_time".
  EXPECT_EQ(nlohmann::ordered_json(m).dump(),
            R"({"checksum":[{"algorithm":"sha256","datetime":"0001-01-01T00:00:00Z","digest":"ab"}],)"
            R"("created":"0001-01-01T00:00:00Z","file_format":"","identifier":"a/b/data/c",)"
            R"("modified":"0001-01-01T00:00:00Z","premisEvents":[{"identifier":"u-1",)"
            R"("type":"ingest","date_time":"0001-01-01T00:00:00Z","detail":"","outcome":"",)"
            R"("outcome_detail":"","object":"","agent":"","outcome_information":""},null],)"
            R"("size":7,"uri":""})");

  // Emptied lists turn into null values, but their keys stay in the map.
  gf.ChecksumAttributes.clear();
  gf.Events.clear();
  m = gf.ToMapForBulkSave();
  EXPECT_TRUE(m["checksum"].is_null());
  EXPECT_TRUE(m["premisEvents"].is_null());
}

TEST(PremisEventTest, EventTypes) {
  EXPECT_EQ(EventTypes(),
            (std::vector<std::string>{"ingest", "validation", "fixity_generation", "fixity_check",
                                      "identifier_assignment", "quarentine", "delete_action"}));
  // Case is ignored, yet the spelling must be that of the list, so "quarantine" is refused. Spaces
  // are not trimmed, which rules out "ingest ".
  struct Case {
    const char* type;
    bool valid;
  } cases[] = {{"Fixity_Check", true}, {"quarentine", true},  {"DELETE_ACTION", true},
               {"quarantine", false},  {"ingest ", false},    {"", false}};
  for (const Case& c : cases) {
    PremisEvent e;
    e.EventType = c.type;
    EXPECT_EQ(e.EventTypeValid(), c.valid) << c.type;
  }
}

}  // namespace
}  // namespace qrw
