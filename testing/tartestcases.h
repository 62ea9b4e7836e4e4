// Test support: hand-made tarred bags at the edges of the rules by which
// the repository unpacks tar entries, each with what validating it must
// give. Shared by the tests of the one-pass read and the seeds of its fuzz
// target.
#ifndef QRW_TESTING_TARTESTCASES_H_
#define QRW_TESTING_TARTESTCASES_H_

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "platform/digest.h"
#include "testing/testarchive.h"
#include "testing/testbag.h"

namespace qrw::testing {

struct RawTarCase {
  std::string name;    // the tar is miami.<name>.tar, its top folder miami.<name>
  std::string tar;     // its bytes
  bool valid = false;  // the verdict
  std::string reason;  // a part of the reason of a failure
  std::string hint;    // the line the one pass adds to unpacking's reason
  bool compared = true;  // also in the comparison with unpacking
};

// The bag's entries as hand-made blocks, those named in `replaced` (by
// their path in the bag) as given there instead.
inline std::string RawBag(const std::string& top, const BagFiles& files,
                          const std::map<std::string, std::string>& replaced = {}) {
  std::string tar;
  for (const tar::testing::TestEntry& e : BagEntries(top, files)) {
    const auto it = replaced.find(e.name.substr(top.size() + 1));
    tar += it != replaced.end() ? it->second
                                : tar::testing::RawEntry({e.name, e.type}, e.content);
  }
  return tar;
}

// A payload file as a pax sparse entry (format 0.1) of `realSize` bytes
// with the extents of `map` ("offset,size,..."), `stored` the bytes stored.
inline std::string RawSparse(const std::string& name, int64_t realSize, const std::string& map,
                             const std::string& stored) {
  using tar::testing::RawEntry;
  return tar::testing::RawPax({{"GNU.sparse.major", "0"},
                               {"GNU.sparse.minor", "1"},
                               {"GNU.sparse.name", name},
                               {"GNU.sparse.size", std::to_string(realSize)},
                               {"GNU.sparse.map", map}}) +
         RawEntry({"GNUSparseFile.0/a.txt", '0'}, stored);
}

// The cases; with `fixedTop`, every bag's top folder is named so instead
// (as the seeds of a fuzz target that names its tar file once).
inline std::vector<RawTarCase> RawTarCases(const std::string& fixedTop = "") {
  using tar::testing::RawEnd;
  using tar::testing::RawEntry;
  using tar::testing::RawHeader;
  const BagFiles good = GoodBagFiles();
  const std::string a = good.at("data/a.txt");
  std::vector<RawTarCase> cases;
  auto top = [&](const std::string& name) { return fixedTop.empty() ? "miami." + name : fixedTop; };
  auto add = [&](const std::string& name, const std::map<std::string, std::string>& replaced,
                 bool valid, std::string reason, std::string hint = "", std::string before = "",
                 std::string after = RawEnd(), const BagFiles* files = nullptr) {
    cases.push_back({name, before + RawBag(top(name), files ? *files : good, replaced) + after,
                     valid, std::move(reason), std::move(hint)});
  };
  // An unknown type flag is no regular file: the bag's only copy of a
  // listed file is skipped.
  add("type_z", {{"data/a.txt", RawEntry({top("type_z") + "/data/a.txt", 'Z'}, a)}}, false,
      "data/a.txt",
      "data/a.txt is stored in the tar as an entry of type 'Z', which the repository does not "
      "unpack; only regular files (type '0') are unpacked\n");
  // A regular file named like a folder holds a header as its content,
  // which is never read as an entry: data/secret.txt is not in the bag.
  const std::string inner = RawEntry({top("slash_file") + "/data/secret.txt", '0'}, "secret\n");
  BagFiles slash = good;
  slash["data/x"] = inner;
  slash["manifest-md5.txt"] = Md5ManifestOf(slash) + Md5Hex("secret\n") + " data/secret.txt\n";
  add("slash_file", {{"data/x", RawEntry({top("slash_file") + "/data/x/", '0'}, inner)}}, false,
      "data/secret.txt", "", "", RawEnd(), &slash);
  // A GNU dump of a directory, named unlike the bag, is no top folder.
  add("dump_dir", {}, true, "", "", RawEntry({"other/", 'D'}, "Ysome\n"));
  // Bytes after the closing blocks are no part of the archive.
  add("trailing_bytes", {}, true, "", "", "", RawEnd() + "1234567");
  // Garbage where an old GNU header keeps a sparse map, on a type 0 entry.
  RawHeader garbage(top("gnu_garbage") + "/data/a.txt", '0');
  garbage.gnuMagic = true;
  garbage.poke = {{386, std::string(96, '\x7f')}, {482, "\x01"}, {483, std::string(12, '\x37')}};
  add("gnu_garbage", {{"data/a.txt", RawEntry(garbage, a)}}, true, "");
  // A vendor's real size on a plain manifest says nothing about it.
  add("schily_realsize",
      {{"manifest-md5.txt",
        tar::testing::RawPax({{"SCHILY.realsize", "1099511627776"}}) +
            RawEntry({top("schily_realsize") + "/manifest-md5.txt", '0'},
                     good.at("manifest-md5.txt"))}},
      true, "");
  // A size no file has, which must not be added to an offset.
  RawHeader huge(top("huge_size") + "/data/a.txt", '0');
  huge.poke = {{124, std::string("\x80\0\0\0\x40\0\0\0\0\0\0\0", 12)}};
  add("huge_size", {{"data/a.txt", RawEntry(huge, a)}}, false,
      "Damaged tar archive: a header's size is out of range");
  // A NUL in a pax path, which no system call could take whole.
  const std::string nulPath = top("nul_path") + std::string("/data/a\0b", 9);
  add("nul_path",
      {{"data/a.txt", tar::testing::RawPax({{"path", nulPath}}) +
                          RawEntry({top("nul_path") + "/data/a.txt", '0'}, a)}},
      false, "pax extended header has a bad path value");
  // Sparse maps that cannot be right.
  struct BadMap {
    const char* name;
    int64_t size;
    const char* map;
    std::string stored;
    const char* why;
  };
  for (const BadMap& m :
       {BadMap{"map_order", 50, "10,1,0,1", "ab", "extents out of order or overlapping)"},
        BadMap{"map_overlap", 50, "0,5,3,2", std::string(7, 'x'),
               "extents out of order or overlapping)"},
        BadMap{"map_beyond", 50, "0,1,100,1", "ab", "an extent beyond the file's size)"},
        BadMap{"map_sum", 50, "0,1", "abcde",
               "its data sizes do not add up to the bytes stored)"}}) {
    const std::string name = top(m.name) + "/data/a.txt";
    add(m.name, {{"data/a.txt", RawSparse(name, m.size, m.map, m.stored)}}, false,
        "Damaged tar archive: the sparse map of " + name + " cannot be right (" + m.why);
  }
  return cases;
}

}  // namespace qrw::testing

#endif  // QRW_TESTING_TARTESTCASES_H_
