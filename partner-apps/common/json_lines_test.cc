#include "partner-apps/common/json_lines.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace qrw::apps::json {
namespace {

// The lines written, each parsed; a line that is not one JSON object fails.
std::vector<nlohmann::ordered_json> Parsed(const std::string& out) {
  std::vector<nlohmann::ordered_json> objects;
  std::istringstream lines(out);
  for (std::string line; std::getline(lines, line);) {
    nlohmann::ordered_json object = nlohmann::ordered_json::parse(line, nullptr, false);
    EXPECT_TRUE(object.is_object()) << line;
    objects.push_back(std::move(object));
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n');
  return objects;
}

TEST(JsonLinesTest, ItemsThenASummaryThatCountsThem) {
  std::ostringstream out;
  Writer writer(out);
  writer.Item(Record::Item("object", Status::kOk).Text("key", "a.tar").Number("size", 5));
  writer.Item(Record::Item("object", Status::kFailed)
                  .Text("key", "b.tar")
                  .Failure(Error::New(ErrorKind::kNotFound, "404 NoSuchKey: gone")
                               .WithReply(404, "NoSuchKey")));
  writer.Item(Record::Item("object", Status::kUnproven).Failure(Error::New("no proof")));
  writer.Summary(Record::Summary().Flag("truncated", true));

  const std::vector<nlohmann::ordered_json> objects = Parsed(out.str());
  ASSERT_EQ(objects.size(), 4u) << out.str();
  // Fields in the order they were added; no "error" on an ok item.
  EXPECT_EQ(objects[0].dump(), R"({"type":"object","status":"ok","key":"a.tar","size":5})");
  EXPECT_EQ(objects[1]["error"].dump(),
            R"({"kind":"not_found","message":"404 NoSuchKey: gone","http_status":404,)"
            R"("s3_code":"NoSuchKey"})");
  EXPECT_EQ(objects[2]["error"].dump(),
            R"({"kind":"other","message":"no proof","http_status":null,"s3_code":null})");
  EXPECT_EQ(objects[3].dump(), R"({"type":"summary","schema":1,"truncated":true,"ok":1,)"
                               R"("failed":1,"skipped":0,"unproven":1})");
}

// Any byte string comes back exactly: valid UTF-8 as it is (control
// characters escaped as JSON does, so a record stays on one line), other
// bytes through the base64 companion.
TEST(JsonLinesTest, TextsOfAnyBytesAreCarriedWithoutLoss) {
  std::vector<std::string> texts = {
      "caf\xC3\xA9 \xE6\x9D\xB1.tar",  // UTF-8 as it is
      "two\nlines\t\x1b[2J\x7f\"\\",   // control characters, quote, backslash
      "latin1 caf\xE9.tar",            // not UTF-8
      "\xED\xA0\x80 surrogate, \xC0\xAF overlong, \xF4\x90\x80\x80 too high",
      "",
      std::string("nul\0byte", 8),
  };
  // And a few hundred of random bytes, every control character among them.
  std::mt19937 random(29);
  for (int i = 0; i < 300; ++i) {
    std::string bytes(random() % 12, '\0');
    for (char& c : bytes) c = static_cast<char>(random() % (i % 2 == 0 ? 0x80 : 0x100));
    texts.push_back(bytes);
  }
  for (const std::string& text : texts) {
    std::ostringstream out;
    Writer writer(out);
    writer.Item(Record::Item("file", Status::kOk).Text("path", text).Texts("names", {"ok", text}));
    const std::string line = out.str();
    EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line";
    if (text.starts_with("caf\xC3\xA9")) {
      EXPECT_NE(line.find(text), std::string::npos) << "no escaping beyond JSON's";
    }
    const nlohmann::json object = Parsed(line).at(0);
    const bool valid = !object.contains("path_b64");
    if (valid) {
      EXPECT_EQ(object["path"], text);
      EXPECT_FALSE(object.contains("names_b64"));
    } else {
      EXPECT_NE(object["path"].get<std::string>().find("\xEF\xBF\xBD"), std::string::npos);
      EXPECT_EQ(object["names_b64"][0], nullptr);
      EXPECT_EQ(object["names_b64"][1], object["path_b64"]);
    }
    // Decoded with the test's own base64 reading: the exact bytes.
    auto decode = [](const std::string& b64) {
      static const std::string digits =
          "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
      std::string bytes;
      unsigned bits = 0;
      int count = 0;
      for (char c : b64) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<unsigned>(digits.find(c));
        if ((count += 6) >= 8) {
          bytes += static_cast<char>((bits >> (count -= 8)) & 0xFF);
        }
      }
      return bytes;
    };
    const std::string carried = valid ? object["path"].get<std::string>()
                                      : decode(object["path_b64"].get<std::string>());
    EXPECT_EQ(carried, text);
  }
}

// The lines of a report become a list; a final line feed ends the last line.
TEST(JsonLinesTest, LinesOfAText) {
  struct Case {
    std::string text;
    std::string list;
    std::string companions;  // "" when there is none
  };
  const std::vector<Case> cases = {
      {"", "[]", ""},
      {"one", R"(["one"])", ""},
      {"one\ntwo\n", R"(["one","two"])", ""},
      {"one\n\nthree\n\n", R"(["one","","three",""])", ""},
      {"ok\nbad \xFF\n", "[\"ok\",\"bad \xEF\xBF\xBD\"]", R"([null,"YmFkIP8="])"},
  };
  // A report of many lines comes whole, in order.
  std::string report;
  for (int i = 0; i < 20000; ++i) report += "  line " + std::to_string(i) + " \"quoted\"\n";
  std::ostringstream many;
  Writer(many).Item(Record::Item("bag", Status::kFailed).Lines("reasons", report));
  const nlohmann::json reasons = Parsed(many.str()).at(0)["reasons"];
  ASSERT_EQ(reasons.size(), 20000u);
  EXPECT_EQ(reasons[0], "  line 0 \"quoted\"");
  EXPECT_EQ(reasons[19999], "  line 19999 \"quoted\"");
  for (const Case& c : cases) {
    std::ostringstream out;
    Writer writer(out);
    writer.Item(Record::Item("bag", Status::kFailed).Lines("reasons", c.text));
    const nlohmann::json object = Parsed(out.str()).at(0);
    EXPECT_EQ(object["reasons"].dump(-1, ' ', false), c.list) << c.text;
    EXPECT_EQ(object.contains("reasons_b64") ? object["reasons_b64"].dump() : "", c.companions);
  }
}

// An error message that is not UTF-8 (it names a file) has its companion.
TEST(JsonLinesTest, ErrorMessageOfAnyBytes) {
  std::ostringstream out;
  Writer writer(out);
  writer.Item(Record::Item("file", Status::kFailed)
                  .Failure(Error::New(ErrorKind::kUnreadable, "open x\xFF: denied")));
  const nlohmann::json error = Parsed(out.str()).at(0)["error"];
  EXPECT_EQ(error["kind"], "unreadable");
  EXPECT_EQ(error["message_b64"], "b3BlbiB4/zogZGVuaWVk");
}

}  // namespace
}  // namespace qrw::apps::json
