#include "forest/key_dump.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "forest/dump_scanner.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "printer_fixture.h"
#include "support/forest_builder.h"

namespace korv {
namespace {

using namespace printer_test;

using Words = std::array<uint32_t, 8>;

// One key as the loaders leave it: the key and, per attribute, the set and
// the text of the newest version of its node.
struct KeySnapshot {
  std::string key;
  std::vector<Words> sets;
  std::vector<std::string> texts;
  bool operator==(const KeySnapshot&) const = default;
};

void PrintTo(const KeySnapshot& k, std::ostream* os) {
  *os << "{" << k.key << ":";
  for (size_t a = 0; a < k.sets.size(); ++a) {
    *os << " [" << std::hex << k.sets[a][0] << " " << k.sets[a][1] << std::dec << " '"
        << k.texts[a] << "']";
  }
  *os << "}";
}

class KeyDumpTest : public ForestTest {
 protected:
  std::string path() { return env.scratch("keys.dump"); }

  static int32_t key(const std::string& k) {
    key_table.create_missing_keys = 1;
    const int32_t n = intern_key_node(k.data(), static_cast<int32_t>(k.size()));
    key_table.create_missing_keys = 0;
    return n;
  }
  std::string dump(uint8_t binary, int32_t expected_status = KEY_DUMP_OK) {
    EXPECT_EQ(dump_key_table_text(1, path().c_str(), binary), expected_status);
    return env.read("keys.dump");
  }
  // Loads the file at `file` and returns the step the load leaves; the
  // messages it printed go to *err.
  int16_t load(const std::string& file, const std::string& mode = "REPLACE", int16_t step = 1,
               std::string* err = nullptr) {
    testing::internal::CaptureStderr();
    load_key_table_text(&step, file.c_str(), env.counts(), mode.data(),
                        static_cast<int16_t>(mode.size()));
    const std::string messages = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = messages;
    return step;
  }
  int16_t load_text(const std::string& bytes, std::string* err = nullptr) {
    return load(env.write("crafted.dump", bytes), "REPLACE", 1, err);
  }

  static std::vector<KeySnapshot> snapshot() {
    std::vector<KeySnapshot> out;
    std::vector<char> text(static_cast<size_t>(tables.max_text_length));
    for (int32_t i = 0; i < key_table.key_count; ++i) {
      const KeyEntry e = *get_key_entry(i);
      KeySnapshot k;
      k.key.assign(get_key_bytes(e.offset), static_cast<size_t>(e.length));
      const int32_t n = newest_node_version(e.node);
      for (int16_t a = 0; a < run.step.attribute_count; ++a) {
        Words w;
        const ValueSet* s = get_node_attr_set(n, a);
        std::copy(std::begin(s->words), std::end(s->words), w.begin());
        k.sets.push_back(w);
        int len = 0;
        read_node_attr_text(n, a, &len, text.data());
        k.texts.emplace_back(text.data(), static_cast<size_t>(len));
      }
      out.push_back(k);
    }
    return out;
  }

  // Four keys (two that need escapes, one whose node has no value) with
  // a value of every kind of the standard step; a node reference too when
  // asked (a dump does not carry it).
  void fill_table(bool with_reference = true) {
    const int32_t apple = key("apple");
    set_word(apple, FLAGS, 1 | 4);
    set_word(apple, CAT, 2);
    set_word(apple, COUNT, 0xFFFB);  // -5 in its 16 bits
    set_text(apple, TEXT, "a b)c");
    if (with_reference) set_word(apple, REF, static_cast<uint32_t>(apple));
    set_word(apple, WORD, 3);
    set_word(key("b key"), CAT, 1);
    key("c");
    // The first key: it begins with the list close.
    set_word(key(")p"), CAT, 3);
  }
  // What the loaders give for fill_table's keys: the same values, the node
  // references gone.
  static std::vector<KeySnapshot> without_references(std::vector<KeySnapshot> keys) {
    for (KeySnapshot& k : keys) k.sets[REF] = {};
    return keys;
  }
};

TEST_F(KeyDumpTest, TextFormWritesValuesByName) {
  fill_table();
  EXPECT_EQ(dump(0),
            "KEYTABLE(ANALYSE(\\)p(CAT(ADJ)),apple(FLAGS(F-A,F-C),CAT(VERB),COUNT(-5 ),TEXT(a\\ b\\)c),REF(),"
            "WORD(MANGO)),b\\ key(CAT(NOUN)),c()))\n");
}

// dump -> load -> dump gives the same bytes, and the loaded table holds the
// same keys and values as the first; node references read back as 0.
TEST_F(KeyDumpTest, BothFormsRoundTrip) {
  for (uint8_t binary : {0, 1}) {
    for (bool with_reference : {false, true}) {
      SCOPED_TRACE(std::string(binary ? "binary" : "text") + (with_reference ? " with reference" : ""));
      ASSERT_TRUE(fresh_forest());
      fill_table(with_reference);
      const std::vector<KeySnapshot> before = without_references(snapshot());
      const std::string first = dump(binary);
      const std::string file = env.write("first.dump", first);

      ASSERT_TRUE(fresh_forest());
      EXPECT_EQ(load(file), 1);
      EXPECT_EQ(snapshot(), before);
      if (!with_reference) {
        EXPECT_EQ(dump(binary), first);
      }
      // The new nodes lie below the forest's tops.
      EXPECT_EQ(run.forest.base_tops[0], node_state.node_top);
      EXPECT_EQ(run.forest.base_tops[3], 4);
      EXPECT_EQ(key_table.create_missing_keys, 0);
    }
  }
}

// Dumps written from descriptions of random tables over a dictionary with a
// field of every kind (nested field trees, flags across a word boundary,
// hex texts, reals, escaped sorted names) load to the same key nodes in
// both forms, and dump again to the very same bytes.
TEST_F(KeyDumpTest, DescribedTablesOfEveryKindRoundTrip) {
  const fixture::AppBuilder app = fixture::every_kind_application(env.dir());
  ASSERT_TRUE(start(app));
  const fixture::DumpFormat format = fixture::DumpFormat::of(app);
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    const fixture::KeyTableSpec table = fixture::random_key_table(app.dictionary, 1, seed);
    std::vector<KeySnapshot> loaded[2];
    for (uint8_t binary : {0, 1}) {
      const std::string bytes =
          binary ? fixture::key_dump_binary(table, format) : fixture::key_dump_text(table, format);
      SCOPED_TRACE("seed " + std::to_string(seed) + (binary ? " binary" : " text") + ": " + bytes);
      ASSERT_TRUE(fresh_forest());
      std::string err;
      ASSERT_EQ(load(env.write("described.dump", bytes), "REPLACE", 1, &err), 1) << err;
      loaded[binary] = snapshot();
      EXPECT_EQ(dump(binary), bytes);
    }
    EXPECT_EQ(loaded[0], loaded[1]) << "seed " << seed;
  }
}

TEST_F(KeyDumpTest, EmptyTableDumpsToAFileThatLoads) {
  for (uint8_t binary : {0, 1}) {
    ASSERT_TRUE(fresh_forest());
    const std::string first = dump(binary);
    EXPECT_EQ(first, "KEYTABLE(ANALYSE())\n");
    key("stale");
    EXPECT_EQ(load(env.write("empty.dump", first)), 1);
    EXPECT_EQ(key_table.key_count, 0);
  }
}

// Keys already in the table keep their nodes: a binary block replaces the
// string and the set (a string of length 0 leaves the string), text items
// are ORed into the sets. Replace mode starts from an empty table.
TEST_F(KeyDumpTest, AddModeMergesIntoExistingKeys) {
  struct Case {
    uint8_t binary;
    const char* mode;
    uint32_t cat;
    const char* text;
  } cases[] = {
      {0, "ADD", 1 | 2, "new"},
      {1, "ADD", 2, "new"},
      {0, "REPLACE", 2, "new"},
      {1, "REPLACE", 2, "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.binary ? "binary " : "text ") + c.mode);
    ASSERT_TRUE(fresh_forest());
    const int32_t k = key("k");
    set_word(k, CAT, 2);
    set_text(k, TEXT, "new");
    const std::string file = env.write("new.dump", dump(c.binary));

    ASSERT_TRUE(fresh_forest());
    const int32_t old = key("k");
    set_word(old, CAT, 1);
    set_text(old, TEXT, "old");
    key("other");
    EXPECT_EQ(load(file, c.mode), 1);
    EXPECT_EQ(key_table.key_count, std::string(c.mode) == "ADD" ? 2 : 1);
    const std::vector<KeySnapshot> keys = snapshot();
    ASSERT_FALSE(keys.empty());
    EXPECT_EQ(keys[0].key, "k");
    EXPECT_EQ(keys[0].sets[CAT][0], c.cat);
    EXPECT_EQ(keys[0].texts[TEXT], c.text);
  }

  // A binary string of length 0 leaves the node's string as it was.
  ASSERT_TRUE(fresh_forest());
  set_word(key("k"), CAT, 2);
  const std::string file = env.write("no-text.dump", dump(1));
  ASSERT_TRUE(fresh_forest());
  set_text(key("k"), TEXT, "kept");
  EXPECT_EQ(load(file, "ADD"), 1);
  EXPECT_EQ(snapshot()[0].texts[TEXT], "kept");

  // A key in the table without a node gets one for the values read.
  ASSERT_TRUE(fresh_forest());
  const char* stored = nullptr;
  intern_key("k", 1, &stored);
  EXPECT_EQ(load(file, "ADD"), 1);
  EXPECT_NE(get_key_entry(0)->node, 0);
  EXPECT_EQ(snapshot()[0].sets[CAT][0], 2u);
}

TEST_F(KeyDumpTest, ModeWordAndMissingFile) {
  const std::string file = env.write("one.dump", (key("k"), dump(0)));
  struct Case {
    const char* mode;
    const char* file;
    int16_t step;          // what the load leaves
    int32_t keys;          // keys afterwards
    const char* messages;  // on standard error
  } cases[] = {
      {"ADX", file.c_str(), -1, 1, "[157]\n"},
      {"ADDS", file.c_str(), -1, 1, "[157]\n"},
      {"", file.c_str(), -1, 1, "[157]\n"},
      {"ADD", "/nonexistent/keys.dump", 1, 1, "[155]\n"},
      // Replace mode empties the table even when the file then cannot be opened.
      {"REPLACE", "/nonexistent/keys.dump", 1, 0, "[155]\n"},
      {"ADD", file.c_str(), 1, 1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.file);
    ASSERT_TRUE(fresh_forest());
    key("k");
    std::string err;
    EXPECT_EQ(load(c.file, c.mode, 1, &err), c.step);
    EXPECT_EQ(key_table.key_count, c.keys);
    EXPECT_EQ(err, c.messages);
  }
}

// A dump of another step relayouts the forest to that step first.
TEST_F(KeyDumpTest, DumpOfAnotherStepSwitchesTheForest) {
  set_word(key("k"), CAT, 3);
  const std::string file = env.scratch("step2.dump");
  ASSERT_EQ(dump_key_table_text(2, file.c_str(), 0), KEY_DUMP_OK);
  EXPECT_EQ(env.read("step2.dump").substr(0, 15), "KEYTABLE(TREES(");
  const int32_t listed = new_node();
  tree(0, {listed, -1});
  run.forest = forest;
  EXPECT_EQ(load(file, "ADD"), 2);
  EXPECT_EQ(run.step.step_stamp, 1002u);
  EXPECT_EQ(run.forest.sequence_count, 1);
  ASSERT_EQ(key_table.key_count, 1);
  EXPECT_EQ(snapshot()[0].sets[CAT][0], 3u);
}

TEST_F(KeyDumpTest, FilesThatCannotBeWritten) {
  key("k");
  for (const char* file : {"/nonexistent/keys.dump", "/dev/full"}) {
    SCOPED_TRACE(file);
    testing::internal::CaptureStderr();
    EXPECT_EQ(dump_key_table_text(1, file, 0), KEY_DUMP_FAILED);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[144]\n");
  }
}

// A string whose length does not fit the binary form's 16-bit field makes
// the binary dump fail instead of writing a block that reads back wrong.
TEST_F(KeyDumpTest, BinaryStringLongerThanItsLengthField) {
  fixture::AppBuilder app = printer_application(env.dir());
  app.max_text_length = 40000;
  ASSERT_TRUE(start(app));
  set_text(key("k"), TEXT, std::string(33000, 'x'));
  testing::internal::CaptureStderr();
  EXPECT_EQ(dump_key_table_text(1, path().c_str(), 1), KEY_DUMP_FAILED);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[144]\n");
}

// Long keys and texts cross the output buffer and the scan window whole.
TEST_F(KeyDumpTest, LongKeysAndTextsRoundTrip) {
  for (uint8_t binary : {0, 1}) {
    SCOPED_TRACE(binary ? "binary" : "text");
    ASSERT_TRUE(fresh_forest());
    const std::string blanks_key(kMaxKeyLength, ' ');
    set_text(key(blanks_key), TEXT, std::string(5000, ')'));
    set_text(key("z"), TEXT, std::string(300, 'y'));
    const std::vector<KeySnapshot> before = snapshot();
    const std::string first = dump(binary);
    ASSERT_TRUE(fresh_forest());
    EXPECT_EQ(load(env.write("long.dump", first)), 1);
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(dump(binary), first);
  }
}

// Broken files end the load with *step -1 and their message, and never
// read past what the file holds.
TEST_F(KeyDumpTest, BrokenDumpsFailCleanly) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* messages;
  } cases[] = {
      {"wrong first word", "KEYTABLX(ANALYSE())\n", "[145]\n0\n[155]\n"},
      {"unknown step", "KEYTABLE(NOPE())\n", "[156]\n"},
      {"no name matches in the value list", "KEYTABLE(ANALYSE(k(NOPE(1))))\n", "[147]\n1\n"},
      {"a value that is no name", "KEYTABLE(ANALYSE(k(CAT(NONE))))\n", "[134]\n1\n"},
      {"an integer that is no number", "KEYTABLE(ANALYSE(k(COUNT(x))))\n", "[134]\n1\n"},
      {"an item without its open", "KEYTABLE(ANALYSE(k(CAT NOUN)))\n", "[133]\n1\n"},
      {"entries not closed", "KEYTABLE(ANALYSE(k()k()))\n", "[148]\n0\n"},
      {"file not closed", "KEYTABLE(ANALYSE(k())", "[148]\n0\n"},
      {"cut inside a value list", "KEYTABLE(ANALYSE(k(CAT(NOUN)", "[133]\n1\n"},
      {"cut in the key list", "KEYTABLE(ANALYSE(k(),", "[155]\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(fresh_forest());
    std::string err;
    EXPECT_EQ(load_text(c.bytes, &err), -1);
    EXPECT_EQ(err, c.messages);
  }

  // Every cut of a valid dump before its final line end fails with a
  // message; a binary string length beyond the work buffer, or negative, is
  // refused.
  for (uint8_t binary : {0, 1}) {
    ASSERT_TRUE(fresh_forest());
    fill_table();
    const std::string whole = dump(binary);
    for (size_t cut = 0; cut + 1 < whole.size(); ++cut) {
      SCOPED_TRACE(cut);
      ASSERT_TRUE(fresh_forest());
      std::string err;
      EXPECT_EQ(load_text(whole.substr(0, cut), &err), -1);
      EXPECT_NE(err, "");
    }
    if (binary == 0) continue;
    const size_t length_at = std::string("KEYTABLE(ANALYSE(\\)p[").size();
    for (const char* length : {"\x01\x21", "\xff\xff"}) {  // 8449 > 8192 bytes, -1
      std::string bad = whole;
      bad.replace(length_at, 2, length, 2);
      std::string err;
      ASSERT_TRUE(fresh_forest());
      EXPECT_EQ(load_text(bad, &err), -1);
      EXPECT_EQ(err, "[155]\n");
    }
  }
}

}  // namespace
}  // namespace korv
