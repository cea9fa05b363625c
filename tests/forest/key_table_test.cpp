#include "forest/key_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"

namespace korv {
namespace {

constexpr int16_t kAttributes = 2;
constexpr int32_t kNodeBase = kNodeRecordsPerPage;

// Key order: bytes compared unsigned, a proper prefix first.
bool key_less(const std::string& a, const std::string& b) {
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const auto x = static_cast<uint8_t>(a[i]), y = static_cast<uint8_t>(b[i]);
    if (x != y) return x < y;
  }
  return a.size() < b.size();
}

class KeyTableTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    tables.char_width = 1;
    tables.max_text_length = 64;
    run.step = StepValues{};
    run.step.attribute_count = kAttributes;
    tree_state.node_area_base = kNodeBase;
    tree_state.set_area_base = kTreeSetsPerPage;
    tree_state.chunk_area_base = kStringChunksPerPage;
    ASSERT_EQ(init_tree_store(), 1);
    set_tree_store_marks(kNodeBase, kTreeSetsPerPage, kStringChunksPerPage, 0);
    key_table.create_missing_keys = 1;
  }
  void TearDown() override {
    reset_tree_store();
    reset_node_state();
    reset_key_table();
    tables.max_text_length = 0;
    run.step = StepValues{};
  }

  static int32_t node_of(const std::string& key) {
    return intern_key_node(key.data(), static_cast<int32_t>(key.size()));
  }
  static int32_t append(const std::string& key) {
    return intern_key_node_append(key.data(), static_cast<int32_t>(key.size()));
  }
  // The keys in table order, each checked against its stored length.
  static std::vector<std::string> keys_in_order() {
    std::vector<std::string> out;
    rewind_key_table();
    while (const KeyEntry* e = next_key_entry()) {
      const KeyEntry entry = *e;
      out.emplace_back(get_key_bytes(entry.offset), static_cast<size_t>(entry.length));
    }
    return out;
  }
};

TEST_F(KeyTableTest, KeysSortByUnsignedBytesWithPrefixesFirst) {
  const std::vector<std::string> keys = {"AB", "A", "\xE9t\xE9", "zebra", "\x7A", "B", "ABC", "\x01", "AA"};
  std::map<std::string, int32_t> nodes;
  for (const std::string& k : keys) {
    const int32_t top = node_state.node_top;
    const int32_t n = node_of(k);
    EXPECT_EQ(n, top) << k;
    EXPECT_EQ(node_state.node_top, top + kAttributes + 1);
    nodes[k] = n;
  }
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), key_less);
  EXPECT_EQ(keys_in_order(), sorted);
  ASSERT_EQ(sorted[0], "\x01");
  EXPECT_EQ(sorted.back(), "\xE9t\xE9");  // 0xE9 after 0x7A
  // Each key is found again with its own node; nothing more is made.
  const int32_t top = node_state.node_top;
  for (const std::string& k : keys) EXPECT_EQ(node_of(k), nodes[k]) << k;
  EXPECT_EQ(node_state.node_top, top);
  EXPECT_EQ(key_table.key_count, static_cast<int32_t>(keys.size()));
  // A new node is empty.
  const NodeRecord r = *get_node_record(nodes["A"]);
  EXPECT_EQ(r.next_version, 0);
  EXPECT_EQ(get_node_attr_set(nodes["A"], 0)->words[0], 0u);
}

// Enough keys to fill several entry pages (341 to a page), inserted in a
// random order so that entries are shifted across page ends; then the keys
// added last are trimmed away, whatever their place in the order.
TEST_F(KeyTableTest, ManyKeysStaySortedAndTrimRemovesTheNewest) {
  std::vector<std::string> keys;
  for (int i = 0; i < 1200; ++i) keys.push_back("key-" + std::to_string(i * 7919 % 100003));
  std::shuffle(keys.begin(), keys.end(), std::mt19937(12345));
  constexpr int32_t kKept = 700;
  int32_t byte_top_at_kept = 0;
  for (int32_t i = 0; i < static_cast<int32_t>(keys.size()); ++i) {
    if (i == kKept) byte_top_at_kept = key_table.key_byte_top;
    ASSERT_GT(node_of(keys[i]), 0);
  }
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end(), key_less);
  EXPECT_EQ(keys_in_order(), sorted);

  trim_key_table(kKept);
  EXPECT_EQ(key_table.key_count, kKept);
  EXPECT_EQ(key_table.key_byte_top, byte_top_at_kept);
  std::vector<std::string> kept(keys.begin(), keys.begin() + kKept);
  std::sort(kept.begin(), kept.end(), key_less);
  EXPECT_EQ(keys_in_order(), kept);
  key_table.create_missing_keys = 0;
  EXPECT_EQ(node_of(keys[kKept]), 0);
  EXPECT_GT(node_of(keys[kKept - 1]), 0);

  trim_key_table(0);
  EXPECT_EQ(key_table.key_count, 0);
  EXPECT_EQ(key_table.key_byte_top, 0);
  EXPECT_TRUE(keys_in_order().empty());
}

TEST_F(KeyTableTest, LongKeysAreCutTo2048Bytes) {
  const std::string first = std::string(2048, 'k') + std::string(952, 'a');
  const std::string second = std::string(2048, 'k') + "b";
  const int32_t n = node_of(first);
  EXPECT_EQ(key_table.key_byte_top, 2048);
  EXPECT_EQ(node_of(second), n);
  EXPECT_EQ(append(second), n);
  const char* stored = nullptr;
  EXPECT_EQ(intern_key(second.data(), static_cast<int32_t>(second.size()), &stored)->node, n);
  EXPECT_EQ(key_table.key_count, 1);
  EXPECT_EQ(get_key_entry(0)->length, 2048);
  // A key of exactly the cut's bytes is the same key.
  EXPECT_EQ(node_of(std::string(2048, 'k')), n);
}

TEST_F(KeyTableTest, KeysNeverCrossAPageOfKeyBytes) {
  enum Path { kNode, kAppend, kEntry };
  for (Path path : {kNode, kAppend, kEntry}) {
    SCOPED_TRACE(path);
    reset_key_table();
    key_table.create_missing_keys = 1;
    key_table.key_byte_top = 4090;
    const std::string key = "0123456789";
    if (path == kNode) node_of(key);
    if (path == kAppend) append(key);
    const char* stored = nullptr;
    if (path == kEntry) intern_key(key.data(), 10, &stored);
    EXPECT_EQ(get_key_entry(0)->offset, 4096);
    EXPECT_EQ(key_table.key_byte_top, 4106);
    EXPECT_EQ(keys_in_order(), std::vector<std::string>{key});
    // A key that fits the page's end exactly stays on it.
    key_table.key_byte_top = 8192 - 6;
    node_of("fits!!");
    EXPECT_EQ(key_table.key_byte_top, 8192);
  }
}

TEST_F(KeyTableTest, MissesWithoutCreationAndRefusedLengthsChangeNothing) {
  node_of("present");
  const int32_t top = node_state.node_top, count = key_table.key_count, bytes = key_table.key_byte_top;
  key_table.create_missing_keys = 0;
  EXPECT_EQ(node_of("absent"), 0);
  EXPECT_EQ(append("absent"), 0);  // sorts before the last entry
  EXPECT_EQ(append("zzz"), 0);     // sorts after it
  key_table.create_missing_keys = 1;
  for (int32_t length : {0, -1, -32768}) {
    SCOPED_TRACE(length);
    EXPECT_EQ(intern_key_node("xyz", length), 0);
    EXPECT_EQ(intern_key_node_append("xyz", length), 0);
    const char* stored = "unset";
    EXPECT_EQ(intern_key("xyz", length, &stored), nullptr);
    EXPECT_EQ(stored, nullptr);
  }
  EXPECT_EQ(node_state.node_top, top);
  EXPECT_EQ(key_table.key_count, count);
  EXPECT_EQ(key_table.key_byte_top, bytes);
}

TEST_F(KeyTableTest, InternKeyInsertsAnEntryWithoutANode) {
  const int32_t top = node_state.node_top;
  const char* stored = nullptr;
  KeyEntry* e = intern_key("mid", 3, &stored);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->node, 0);
  EXPECT_EQ(std::string(stored, 3), "mid");
  EXPECT_EQ(node_state.node_top, top);
  // An entry without a node, or with a value that names no record (as a
  // damaged dump can leave), is no node for rule code.
  EXPECT_EQ(node_of("mid"), 0);
  e->node = -99999;
  EXPECT_EQ(node_of("mid"), 0);
  EXPECT_EQ(append("mid"), 0);
  e = intern_key("mid", 3, &stored);
  e->node = 4242;  // the forest loader sets the node
  EXPECT_EQ(node_of("mid"), 4242);
  EXPECT_EQ(intern_key("a", 1, &stored)->node, 0);
  EXPECT_EQ(keys_in_order(), (std::vector<std::string>{"a", "mid"}));
  EXPECT_EQ(node_state.node_top, top);
}

TEST_F(KeyTableTest, AppendPathForSortedKeysFallsBackForOthers) {
  const int32_t b = append("b");
  const int32_t d = append("d");
  EXPECT_EQ(append("d"), d);
  const int32_t c = append("c");  // before the last entry: inserted in place
  const int32_t e = append("e");
  EXPECT_EQ(keys_in_order(), (std::vector<std::string>{"b", "c", "d", "e"}));
  EXPECT_EQ(node_of("b"), b);
  EXPECT_EQ(node_of("c"), c);
  EXPECT_EQ(node_of("e"), e);
  EXPECT_EQ(e, c + kAttributes + 1);
}

TEST_F(KeyTableTest, IterationEndsUntilRewound) {
  for (const char* k : {"x", "y"}) node_of(k);
  rewind_key_table();
  EXPECT_NE(next_key_entry(), nullptr);
  EXPECT_NE(next_key_entry(), nullptr);
  EXPECT_EQ(next_key_entry(), nullptr);
  EXPECT_EQ(next_key_entry(), nullptr);
  rewind_key_table();
  const KeyEntry* first = next_key_entry();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(std::string(get_key_bytes(first->offset), 1), "x");
  EXPECT_EQ(get_key_entry(2), nullptr);
  EXPECT_EQ(get_key_entry(-1), nullptr);

  clear_key_table();
  EXPECT_EQ(key_table.key_count, 0);
  EXPECT_EQ(key_table.key_byte_top, 0);
  EXPECT_EQ(key_table.key_cursor, 0);
  EXPECT_EQ(next_key_entry(), nullptr);
}

// A key node made while rule code has a scratch row keeps the row just
// beyond the next node, with its values.
TEST_F(KeyTableTest, NewKeyNodesMoveTheScratchRowUp) {
  for (bool appended : {false, true}) {
    SCOPED_TRACE(appended);
    remove_scratch_row();
    get_node_attr_set_for_write(kScratchNode, 0)->words[0] = 0x5C;
    write_node_attr_text(kScratchNode, 1, 7, "scratch");
    const int32_t n = appended ? append("zz" + std::to_string(appended)) : node_of("k");
    EXPECT_EQ(get_node_attr_set(kScratchNode, 0)->words[0], 0x5Cu);
    std::vector<char> out(64);
    int length = 0;
    read_node_attr_text(kScratchNode, 1, &length, out.data());
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(length)), "scratch");
    // The key's node itself is empty.
    EXPECT_EQ(get_node_attr_set(n, 0)->words[0], 0u);
    get_node_attr_text_length(n, 1, &length);
    EXPECT_EQ(length, 0);
  }
}

}  // namespace
}  // namespace korv
