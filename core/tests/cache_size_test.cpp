/*
 * Checks how the sizes of three cache levels are worked out from a directory tree of small text
 * files, down to the parsing of one size text and the trimmed reading of one file. A temporary
 * tree is written for each case, `detect` runs on its root, and the tree is removed when the case
 * ends. The last test calls `cache_sizes()`, which takes no tree, so it can only compare the
 * levels with each other and not with fixed numbers.
 */
#include "kol/util/cache_size.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <thread>

namespace kol {
namespace {

namespace fs = std::filesystem;

// A fixture tree shaped like the sysfs cache directory: entry name -> (file -> contents).
class SysfsTree {
 public:
  using Entry = std::map<std::string, std::string>;
  explicit SysfsTree(const std::map<std::string, Entry>& entries) {
    // The process id keeps apart test programs running at once, the counter the trees within one
    // program. The counter is a plain int, so trees must be built from one thread at a time.
    root_ = fs::temp_directory_path() / ("kol-cache-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    fs::create_directories(root_);
    for (const auto& [name, files] : entries) {
      fs::create_directories(root_ / name);
      for (const auto& [file, text] : files) std::ofstream(root_ / name / file, std::ios::binary) << text;
    }
  }
  ~SysfsTree() { fs::remove_all(root_); }
  const fs::path& root() const { return root_; }

 private:
  static inline int counter_ = 0;
  fs::path root_;
};

// Every text ends in a newline, so a case built with this helper passes only if detection trims
// what it reads.
SysfsTree::Entry cache(const std::string& level, const std::string& type, const std::string& size) {
  return {{"level", level + "\n"}, {"type", type + "\n"}, {"size", size + "\n"}};
}

TEST(CacheSizes, DetectionFromFixtureTrees) {
  struct Case {
    const char* what;
    std::map<std::string, SysfsTree::Entry> entries;
    CacheSizes expected;
  };
  // Expected sizes are in bytes. A level with no usable entry takes its default of 32768, 262144
  // or 1048576, and each level is then raised to at least the one below: a 512K first level gives
  // 524288 and lifts the second from 262144 to 524288, while the third already exceeds it.
  const Case cases[] = {
      {"typical, instruction cache ignored",
       {{"index0", cache("1", "Data", "32K")},
        {"index1", cache("1", "Instruction", "48K")},
        {"index2", cache("2", "Unified", "1024K")},
        {"index3", cache("3", "Unified", "8192K")}},
       {32768, 1048576, 8388608}},
      {"only an instruction cache", {{"index0", cache("1", "Instruction", "64K")}}, {32768, 262144, 1048576}},
      {"large l1 raises l2", {{"index0", cache("1", "Data", "512K")}}, {524288, 524288, 1048576}},
      {"small l2 stays", {{"index2", cache("2", "Unified", "64K")}}, {32768, 65536, 1048576}},
      {"unified l1 counts", {{"index0", cache("1", "Unified", "64K")}}, {65536, 262144, 1048576}},
      {"type is case-sensitive", {{"index0", cache("1", "data", "64K")}}, {32768, 262144, 1048576}},
      {"3G fits, l3 raised by nothing", {{"index3", cache("3", "Unified", "3G")}}, {32768, 262144, 3221225472u}},
      {"4G is skipped", {{"index3", cache("3", "Unified", "4G")}}, {32768, 262144, 1048576}},
      {"level 256 skipped", {{"index2", cache("256", "Unified", "64K")}}, {32768, 262144, 1048576}},
      {"level not a number", {{"index2", cache("two", "Unified", "64K")}}, {32768, 262144, 1048576}},
      {"other levels ignored", {{"index4", cache("4", "Unified", "64M")}}, {32768, 262144, 1048576}},
      {"missing type: level 1 ineffective",
       {{"index0", {{"level", "1"}, {"size", "64K"}}}, {"index2", {{"level", "2"}, {"size", "4M"}}}},
       {32768, 4194304, 4194304}},
      {"any name starting with index", {{"indexfoo", cache("2", "Unified", "512K")}}, {32768, 524288, 1048576}},
      {"other names ignored", {{"cpu0", cache("2", "Unified", "512K")}, {"inde", cache("2", "Unified", "512K")}},
       {32768, 262144, 1048576}},
      {"file too large for the cap", {{"index2", cache("2", "Unified", std::string(8192, ' ') + "512K")}},
       {32768, 262144, 1048576}},
      {"invalid utf-8 size file", {{"index2", cache("2", "Unified", "512K\xff")}}, {32768, 262144, 1048576}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    SysfsTree tree(c.entries);
    EXPECT_EQ(detect(tree.root()), c.expected);
  }
  // A directory that does not exist gives the three defaults, not a failure.
  EXPECT_EQ(detect("/nonexistent/kol/cache"), (CacheSizes{32768, 262144, 1048576}));
}

TEST(CacheSizes, SizeTexts) {
  struct Case {
    std::string text;
    std::optional<std::uint32_t> size;
  };
  // The limit is what 32 bits hold: 3G is 3221225472 and fits, while 4G is 4294967296, one past
  // the largest value. White space is dropped at the ends but refused between number and unit.
  const Case cases[] = {
      {" \t48K \n", 49152}, {"+32k", 32768},      {"512", 512},          {"2m", 2097152},
      {"1G", 1073741824},   {"3G", 3221225472u},  {"4G", std::nullopt},  {"1.5M", std::nullopt},
      {"K", std::nullopt},  {"-1K", std::nullopt}, {"32 K", std::nullopt}, {"", std::nullopt},
      {"4294967295", 4294967295u}, {"4294967296", std::nullopt}, {"12KB", std::nullopt}, {"+", std::nullopt},
      {"\u00a048K\u3000", 49152},  // Unicode white space is trimmed too
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(linux::parse_size(c.text), c.size);
  }
}

TEST(CacheSizes, ReadTrimmed) {
  // The byte c3 opens a two-byte UTF-8 sequence that never ends, so that file is refused. An empty
  // file still counts as read and gives an empty text, distinct from no value.
  SysfsTree tree({{"e", {{"ok", "  Data\n"}, {"bad", "Da\xc3"}, {"empty", ""}}}});
  EXPECT_EQ(linux::read_trimmed(tree.root() / "e" / "ok"), "Data");
  EXPECT_EQ(linux::read_trimmed(tree.root() / "e" / "bad"), std::nullopt);
  EXPECT_EQ(linux::read_trimmed(tree.root() / "e" / "empty"), "");
  EXPECT_EQ(linux::read_trimmed(tree.root() / "e" / "missing"), std::nullopt);
  EXPECT_EQ(linux::read_trimmed(tree.root() / "e"), std::nullopt);  // a directory
}

TEST(CacheSizesConcurrency, DetectedOnceAndNonDecreasing) {
  // Each thread writes its own slot, and the joins come before the slots are read, so no lock is
  // needed. Equal addresses show that the racing first calls all got the same object.
  const CacheSizes* seen[4] = {};
  std::vector<std::thread> threads;
  for (auto& s : seen) threads.emplace_back([&s] { s = &cache_sizes(); });
  for (auto& t : threads) t.join();
  for (const CacheSizes* s : seen) EXPECT_EQ(s, seen[0]);
  EXPECT_LE(seen[0]->l1, seen[0]->l2);
  EXPECT_LE(seen[0]->l2, seen[0]->l3);
}

}  // namespace
}  // namespace kol
