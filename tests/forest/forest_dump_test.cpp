#include "forest/forest_dump.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "forest/dump_fixture.h"
#include "forest/dump_scanner.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "support/forest_builder.h"

namespace korv {
namespace {

constexpr int32_t kNodeBase = 2 * kNodeRecordsPerPage;
constexpr int32_t kSetBase = 2 * kTreeSetsPerPage;
constexpr int32_t kChunkBase = 2 * kStringChunksPerPage;

class ForestDumpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(use(dump_test::dump_application(app_.dir()))); }
  void TearDown() override { reset_store(); }

  // Loads the application and starts an empty store as start-up does.
  bool use(const fixture::AppBuilder& app) {
    app_builder_ = app;
    format_ = fixture::DumpFormat::of(app);
    if (!app_.load(app)) return false;
    reset_store();
    return true;
  }
  void reset_store() { dump_test::start_empty_forest(kNodeBase, kSetBase, kChunkBase); }

  // Loads the dump text; the resulting step (-1 on failure). *err: what
  // was written on standard error.
  int16_t load(const std::string& text, std::string* err = nullptr) {
    const std::string path = app_.write("in.dump", text);
    testing::internal::CaptureStderr();
    load_forest_text(&run.current_step, path.c_str(), app_.counts());
    const std::string e = testing::internal::GetCapturedStderr();
    if (err != nullptr) *err = e;
    return run.current_step;
  }
  // Dumps the current forest and returns the file's text.
  std::string dump(int16_t step) {
    const std::string path = app_.scratch("out.dump");
    EXPECT_EQ(dump_forest_text(step, path.c_str()), 1);
    return app_.read("out.dump");
  }
  static std::vector<int32_t> tree(int16_t i) {
    const SequenceSpan span = run.forest.sequence_table[i];
    std::vector<int32_t> out;
    select_sequence(i, span.first);
    for (int32_t p = span.first; p <= span.last && span.first > 0; ++p) {
      read_sequence_value();
      out.push_back(tree_state.value_register);
    }
    return out;
  }
  // The record of dump number n under the current step's width.
  static int32_t record(int32_t n) { return kNodeBase + (n - 1) * (run.step.attribute_count + 1); }
  static uint32_t word(int32_t node, int16_t a, int i = 0) { return get_node_attr_set(node, a)->words[i]; }
  std::string text_of(int32_t node, int16_t a) {
    std::vector<char> buf(app_.work_text().size());
    int n = 0;
    read_node_attr_text(node, a, &n, buf.data());
    return std::string(buf.data(), static_cast<size_t>(n));
  }

  // The load of `text` with the one-byte fast paths on or off (the class
  // tables, the tokens told inside the first half, the direct cells of the
  // nodes the load has just cleared), after
  // `before` (when not empty) was loaded into the same store: the step, the
  // messages with their positions, the forest's and the store's tops, and
  // the dump written back.
  std::string load_result(const std::string& before, const std::string& text, bool fast) {
    reset_store();
    if (!before.empty()) load(before);
    dump_scanner.use_class_tables = fast;
    std::string err;
    const int16_t step = load(text, &err);
    dump_scanner.use_class_tables = true;
    std::string out = std::to_string(step) + " " + err + " tops";
    for (const int32_t top : run.forest.base_tops) out += " " + std::to_string(top);
    int32_t tops[4] = {};
    get_tree_store_tops(&tops[0], &tops[1], &tops[2], &tops[3]);
    for (const int32_t top : tops) out += " " + std::to_string(top);
    return out + "\n" + (step > 0 ? dump(step) : "");
  }

  dump_test::LoadedApplication app_;
  fixture::AppBuilder app_builder_;
  fixture::DumpFormat format_;
};

// The dump of the standard application's P(C1, C2) in which C1 is a noun.
const std::string kSmallDump =
    "FOREST(TREES,ROOTS([1]( 1 ( 2 , 3 ))),\n"
    "NODES(\n 1 (),\n 2 (CAT(NOUN)),\n 3 ()),\n"
    "KEYS(\n))\n";

TEST_F(ForestDumpTest, SmallDumpLoadsWhereARelayoutPutsItAndDumpsBack) {
  ASSERT_EQ(load(kSmallDump), 2);
  EXPECT_EQ(run.step.attribute_count, 6);
  EXPECT_EQ(run.forest.sequence_count, 1);
  const int32_t P = kNodeBase, C1 = kNodeBase + 7, C2 = kNodeBase + 14;
  EXPECT_EQ(tree(0), (std::vector<int32_t>{P, C1, -1, C2, -1, -1}));
  EXPECT_EQ(word(C1, 1), 1u);
  EXPECT_EQ(word(P, 1), 0u);
  // The tops are past the loaded nodes, and a new node goes after them.
  EXPECT_EQ(run.forest.base_tops[0], kNodeBase + 21);
  EXPECT_EQ(node_state.node_top, kNodeBase + 21);
  EXPECT_EQ(node_state.node_mark, kNodeBase + 21);
  int32_t made = 0, ref = 0;
  make_node(&made, 0, &ref);
  EXPECT_EQ(made, kNodeBase + 21);
  EXPECT_EQ(dump(2), kSmallDump);
}

// Template reference words name nodes of the forest that a load replaces:
// they are cleared, while the templates' other values stay.
TEST_F(ForestDumpTest, LoadClearsTheStepsTemplateReferences) {
  ASSERT_EQ(load(kSmallDump), 2);
  get_template_set_writable(1, 4)->words[0] = static_cast<uint32_t>(kNodeBase + 7);
  get_template_set_writable(1, 4)->words[1] = 77;  // beyond the reference capacity
  ASSERT_EQ(load(kSmallDump), 2);
  EXPECT_EQ(get_template_set(1, 4)->words[0], 0u);
  EXPECT_EQ(get_template_set(1, 4)->words[1], 77u);
  EXPECT_EQ(get_template_set(1, 1)->words[0], 2u);  // the step's CAT template value
}

TEST_F(ForestDumpTest, HandWrittenForms) {
  struct Case {
    const char* what;
    std::string text;
    std::vector<int32_t> tree0;  // dump numbers, -1 closers
  } cases[] = {
      {"one-node tree", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()),KEYS())", {1, -1}},
      {"deeper nesting and blanks anywhere",
       "FOREST ( TREES , ROOTS ( [1] ( 1 ( 2 ( 3 ) , 4 ) ) ) ,\n\tNODES ( 1 ( ) , 2 ( ) , 3 ( ) , 4 ( ) ) ) ",
       {1, 2, 3, -1, -1, 4, -1, -1}},
      {"node section empty: the key section is not read",
       "FOREST(TREES,ROOTS([1]( 1 )),NODES()garbage", {1, -1}},
  };
  for (const Case& c : cases) {
    reset_store();
    std::string err;
    ASSERT_EQ(load(c.text, &err), 2) << c.what << ": " << err;
    std::vector<int32_t> want;
    for (int32_t v : c.tree0) want.push_back(v < 0 ? -1 : record(v));
    EXPECT_EQ(tree(0), want) << c.what;
  }
}

TEST_F(ForestDumpTest, ValuesOfTheStandardKinds) {
  ASSERT_EQ(load("FOREST(OUTPUT,ROOTS([1]( 1 , 2 )),NODES(\n"
                 " 1 (FLAGS(F-C,F-A),CAT(VERB),COUNT(-5 ),TEXT(a\\ b\\)c),REF( 2 ),WORD(MANGO)),\n"
                 " 2 (TEXT(first),REF( -99999 ),TEXT(second))),KEYS())"),
            3);
  const int32_t n1 = record(1), n2 = record(2);
  EXPECT_EQ(word(n1, 0), 5u);            // flags in whatever order
  EXPECT_EQ(word(n1, 1), 2u);
  EXPECT_EQ(word(n1, 2), 0xFFFBu);       // -5 cut to its 16-bit field
  EXPECT_EQ(text_of(n1, 3), "a b)c");
  EXPECT_EQ(word(n1, 4), static_cast<uint32_t>(n2));
  EXPECT_EQ(word(n1, 5), 3u);
  EXPECT_EQ(text_of(n2, 3), "second");   // a later text item replaces the string
  EXPECT_EQ(word(n2, 4), 0xFFFFFFFFu);   // a node not in the dump: no reference
  EXPECT_EQ(run.forest.sequence_count, 1);
}

TEST_F(ForestDumpTest, EmptyTreeReadsBackAsNoTree) {
  const std::string text =
      "FOREST(TREES,ROOTS([1]( 1 )\n,[2](EMPTY)),\nNODES(\n 1 ()),\nKEYS(\n))\n";
  ASSERT_EQ(load(text), 2);
  EXPECT_EQ(run.forest.sequence_count, 2);
  EXPECT_EQ(run.forest.sequence_table[1].first, 0);
  EXPECT_EQ(dump(2), text);
}

// Every attribute kind, through the independent dump encoder: the dump it
// gives loads, and dumping the loaded forest gives the same bytes.
class ForestRoundTripTest : public ForestDumpTest {
 protected:
  void SetUp() override {
    fixture::AppBuilder app = fixture::every_kind_application(app_.dir());
    app.keywords[59] = "\\v";
    ASSERT_TRUE(use(app));
  }
  void round_trip(const fixture::ForestSpec& forest, const std::string& what) {
    const std::string text = fixture::forest_dump_text(forest, format_);
    reset_store();
    std::string err;
    ASSERT_EQ(load(text, &err), forest.layout().step()) << what << "\n" << text << err;
    EXPECT_EQ(dump(static_cast<int16_t>(forest.layout().step())), text) << what;
  }
};

TEST_F(ForestRoundTripTest, EveryKindByHand) {
  fixture::ForestSpec f(app_builder_.dictionary, 1);
  const fixture::NodeId root = f.add_node(), leaf = f.add_node(), other = f.add_node(),
                        only_key = f.add_node();
  f.node(root)
      .flags("FLAGS", "", {"MARK-A", "MARK-E", "MARK-H"})
      .enumerated("CAT", "", "ADV")
      .integer("MEASURE", "LOW", -5)
      .integer("MEASURE", "HIGH", 7)
      .integer("MEASURE", "TOTAL", -100000)
      .text("NOTE", "a (note), with\\ escapes\n")
      .enumerated("NOTE", "NOTE-TAG", "FINAL")
      .text_bytes("BLOB", std::string("\x00\x7F\xFF(", 4))
      .ref("REF", "", other)
      .ref("LINKS", "FIRST", leaf)
      .ref("LINKS", "THIRD", fixture::kNoNode)
      .sorted("WORD", "", "FIG TREE")
      .sorted("WORD", "ALTWORD", "KIWI,GOLD")
      .real("SCORE", "", -2.5)
      .real32("RATIO", "", 0.125f)
      .enumerated("SHAPE", "EDGE", "SOFT")
      .flags("SHAPE", "FACE", {"BACK", "TOP"})
      .enumerated("SHAPE", "SIZE", "LARGE")
      .flags("SHAPE", "STAMP", {"SIGNED"});
  f.node(leaf).enumerated("SHAPE", "FORM", "CONE").flags("SHAPE", "COLOR", {"GREEN", "DARK"});
  f.node(only_key).integer("MEASURE", "LOW", -32768).integer("MEASURE", "TOTAL", INT32_MIN);
  f.trees = {fixture::tree(root, {fixture::tree(leaf)}), fixture::tree(leaf)};
  f.keys = {{"key one", only_key}, {"(a[b\\", root}, {"gone", fixture::kNoNode}};
  round_trip(f, "by hand");

  // The negative 16-bit value stays in its own field.
  const std::vector<int> numbers = f.dump_numbers(format_);
  const int32_t r = record(numbers[static_cast<size_t>(root)]);
  EXPECT_EQ(word(r, 2, 0), 0x0007FFFBu);
  EXPECT_EQ(word(r, 2, 1), static_cast<uint32_t>(-100000));
  EXPECT_EQ(key_table.key_count, 3);
}

TEST_F(ForestRoundTripTest, RandomForests) {
  const fixture::RandomForestOptions wide = dump_test::shared_forests(6, 6, 8);
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    for (int step : {1, 2}) {
      const fixture::RandomForestOptions options = seed % 2 == 0 ? wide : fixture::RandomForestOptions{};
      fixture::ForestSpec forest = fixture::random_forest(app_builder_.dictionary, step, seed, options);
      // A key that begins with ')' is written escaped (see the test below).
      for (fixture::KeyEntrySpec& k : forest.keys) {
        if (!k.key.empty() && k.key[0] == ')') k.key[0] = '_';
      }
      round_trip(forest, "seed " + std::to_string(seed) + " step " + std::to_string(step));
    }
  }
}

// A first key that begins with the list close would end the key list
// early; the writer escapes its first character so that the dump reads back.
TEST_F(ForestDumpTest, KeyBeginningWithListCloseReadsBack) {
  ASSERT_EQ(load("FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()),KEYS(\\))x( 1 ), \\)( 1 )))"), 2);
  ASSERT_EQ(key_table.key_count, 2);
  const std::string text = dump(2);
  EXPECT_NE(text.find("KEYS(\\)(1 ), \\))x(1 )"), std::string::npos) << text;
  reset_store();
  ASSERT_EQ(load(text), 2);
  EXPECT_EQ(key_table.key_count, 2);
  EXPECT_EQ(get_key_entry(0)->node, kNodeBase);
  EXPECT_EQ(dump(2), text);
}

// A dump of another step than the forest's: the forest is relayouted to the
// dump's step and emptied, the keys it had keep their keys but no node, and
// afterwards the current step is the dump's.
TEST_F(ForestRoundTripTest, LoadOverAForestOfAnotherStep) {
  fixture::ForestSpec first(app_builder_.dictionary, 1);
  const fixture::NodeId a = first.add_node(), b = first.add_node();
  first.node(a).integer("MEASURE", "LOW", 3);
  first.trees = {fixture::tree(a)};
  first.keys = {{"old", b}, {"shared", a}};
  ASSERT_EQ(load(fixture::forest_dump_text(first, format_)), 1);
  ASSERT_EQ(key_table.key_count, 2);

  fixture::ForestSpec second(app_builder_.dictionary, 2);
  const fixture::NodeId c = second.add_node();
  second.node(c).enumerated("CAT", "", "VERB");
  second.trees = {fixture::tree(c), fixture::tree(c)};
  second.keys = {{"shared", c}};
  std::string err;
  ASSERT_EQ(load(fixture::forest_dump_text(second, format_), &err), 2) << err;
  EXPECT_EQ(run.step.attribute_count, app_builder_.dictionary.steps[2].attribute_count);
  EXPECT_EQ(run.forest.sequence_count, 2);
  ASSERT_EQ(key_table.key_count, 2);
  for (int32_t i = 0; i < 2; ++i) {
    const KeyEntry* e = get_key_entry(i);
    const std::string key(get_key_bytes(e->offset), static_cast<size_t>(e->length));
    EXPECT_EQ(e->node, key == "shared" ? kNodeBase : 0) << key;
  }
  EXPECT_EQ(node_state.node_top, run.forest.base_tops[0]);
}

// Values that the dump cannot name are written as keyword 53, and such a
// dump does not load.
TEST_F(ForestDumpTest, ValueAboveItsCountIsWrittenUnnamedAndRefused) {
  ASSERT_EQ(load("FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CAT(NOUN),WORD(APPLE))),KEYS())"), 2);
  get_node_attr_set_for_write(kNodeBase, 1)->words[0] = 7;
  get_node_attr_set_for_write(kNodeBase, 5)->words[0] = 9;
  const std::string text = dump(2);
  EXPECT_NE(text.find("CAT(?)"), std::string::npos) << text;
  EXPECT_NE(text.find("WORD(?)"), std::string::npos) << text;
  reset_store();
  std::string err;
  EXPECT_EQ(load(text, &err), -1);
  EXPECT_EQ(err, "[134]\n1\n");
}

// Broken dumps fail with their message and exit value, never by reading
// or writing outside what they describe.
TEST_F(ForestDumpTest, BrokenDumpsFailWithTheirMessage) {
  const std::string nodes = ",NODES( 1 ()),KEYS())";
  std::string seventeen = "FOREST(TREES,ROOTS([1]( 1 )";
  for (int i = 2; i <= 17; ++i) seventeen += ",[" + std::to_string(i) + "]( 1 )";
  const struct {
    const char* what;
    std::string text;
    std::string err;
  } cases[] = {
      {"not a dump", "TREE(TREES,", "[128]\n0\n[108]\n"},
      {"no step name", "FOREST( ,", "[160]\n8\n[108]\n"},
      {"unknown step", "FOREST(LEAVES,ROOTS([1]( 1 ))" + nodes, "[141]\n"},
      {"no tree section", "FOREST(TREES,ROOT([1]( 1 ))" + nodes, "[128]\n0\n"},
      {"tree number 0", "FOREST(TREES,ROOTS([1]( 0 ))" + nodes, "[129]\n0\n"},
      {"negative tree number", "FOREST(TREES,ROOTS([1]( -3 ))" + nodes, "[129]\n0\n"},
      {"tree number too large", "FOREST(TREES,ROOTS([1]( 999999999 ))" + nodes, "[129]\n0\n"},
      {"bad tree punctuation", "FOREST(TREES,ROOTS([1]( 1 ( 2 ] ))" + nodes, "[130]\n0\n"},
      {"seventeen trees", seventeen + ")" + nodes, "[130]\n0\n"},
      {"no node section", "FOREST(TREES,ROOTS([1]( 1 )),NODS( 1 ()))", "[131]\n0\n"},
      {"node without list", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 CAT))", "[131]\n1\n"},
      {"node number 0", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 0 ()))", "[132]\n0\n"},
      {"unknown item", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (SIZE(3 ))))", "[133]\n1\n"},
      {"item without list", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CAT NOUN)))", "[133]\n1\n"},
      {"unknown name", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CAT(PEAR))))", "[134]\n1\n"},
      {"flag then junk", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (FLAGS(F-A F-B))))", "[134]\n1\n"},
      {"bad integer", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (COUNT(x))))", "[134]\n1\n"},
      {"unknown sorted name", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (WORD(PEAR))))", "[134]\n1\n"},
      {"reference to node 0", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (REF( 0 ))))", "[134]\n1\n"},
      {"empty text", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (TEXT())))", "[160]\n44\n"},
      {"node section not closed", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()]", "[135]\n1\n"},
      {"no key section word", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()),KEY())", "[135]\n1\n"},
      {"empty key", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()),KEYS((1 ))", "[146]\n47\n[158]\n"},
      {"key without number", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()),KEYS(k(x)))", "[159]\n0\n"},
      {"key node 0", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()),KEYS(k( 0 )))", "[159]\n0\n"},
      {"file not closed", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 ()),KEYS(k( 1 ))]", "[135]\n0\n"},
      {"no tree bracket", "FOREST(TREES,ROOTS(", "[128]\n0\n"},
      {"cut in a value", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CAT(NO", "[134]\n1\n"},
  };
  for (const auto& c : cases) {
    reset_store();
    std::string err;
    EXPECT_EQ(load(c.text, &err), -1) << c.what;
    EXPECT_EQ(err, c.err) << c.what;
    EXPECT_EQ(dump_scanner.fd, -1) << c.what;
  }
  reset_store();
  std::string err;
  const std::string missing = app_.file("missing.dump");
  testing::internal::CaptureStderr();
  load_forest_text(&run.current_step, missing.c_str(), app_.counts());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[106]\n[108]\n");
  EXPECT_EQ(run.current_step, -1);
}

// Every cut of a good dump before its last keyword fails cleanly, and says
// so with a message.
TEST_F(ForestRoundTripTest, EveryTruncationFails) {
  const fixture::ForestSpec forest = fixture::random_forest(app_builder_.dictionary, 1, 7);
  const std::string text = fixture::forest_dump_text(forest, format_);
  const size_t end = text.rfind(')');
  ASSERT_NE(end, std::string::npos);
  for (size_t n = 0; n < end; ++n) {
    reset_store();
    std::string err;
    EXPECT_EQ(load(text.substr(0, n), &err), -1) << n << ": " << text.substr(0, n);
    EXPECT_NE(err, "") << n << ": " << text.substr(0, n);
  }
}

// Any one byte of a good dump replaced by punctuation, a digit, a minus or
// a letter: the load either succeeds or fails cleanly with the scan file
// closed; nothing is read or written outside the store (run it under the
// sanitizers).
TEST_F(ForestRoundTripTest, CorruptedBytesLoadOrFailCleanly) {
  fixture::RandomForestOptions small;
  small.max_trees = 2;
  small.max_depth = 2;
  small.max_children = 2;
  small.extra_nodes = 1;
  small.max_keys = 2;
  const std::string text =
      fixture::forest_dump_text(fixture::random_forest(app_builder_.dictionary, 1, 3, small), format_);
  for (size_t at = 0; at < text.size(); ++at) {
    for (char c : {')', '(', ',', '[', ']', '9', '-', 'Q', ' '}) {
      if (text[at] == c) continue;
      std::string bad = text;
      bad[at] = c;
      reset_store();
      const int16_t step = load(bad);
      EXPECT_TRUE(step == -1 || step == 1) << at << " " << c;
      EXPECT_EQ(dump_scanner.fd, -1) << at << " " << c;
    }
  }
}

// A forest whose dump takes several of the scanner's 64 KiB reads and
// several fills of the writer's buffer reads back and dumps to the same
// bytes.
TEST_F(ForestRoundTripTest, DumpLargerThanTheBlocksRoundTrips) {
  fixture::RandomForestOptions large;
  large.max_trees = 16;
  large.max_depth = 5;
  large.max_children = 6;
  large.extra_nodes = 40;
  large.max_keys = 40;
  const fixture::ForestSpec forest = fixture::random_forest(app_builder_.dictionary, 1, 11, large);
  const std::string text = fixture::forest_dump_text(forest, format_);
  ASSERT_GT(text.size(), 3u * kScanReadBytes);
  round_trip(forest, "large");
}

// The scanner classes one-byte characters by tables; with the tables off it
// compares every character with the keyword and character tables, and the
// loader writes every node through the general node writers. Both give the
// same load, the same messages and the same byte positions, on good dumps,
// broken ones and dumps cut at the edges of the 64 KiB reads and of the
// 512-byte halves.
TEST_F(ForestDumpTest, ClassTablesAndByteComparisonsAgree) {
  std::string big = "FOREST(TREES,ROOTS([1]( 1 )),\nNODES(\n 1 (CAT(NOUN),COUNT(-12 ),WORD(ZEBRA))";
  for (int n = 2; n <= 20000; ++n) {
    big += ",\n " + std::to_string(n) + " (FLAGS(F-A,F-C),TEXT(t" + std::to_string(n) + "\\ x))";
  }
  const std::string good_big = big + "),\nKEYS(\n))\n";
  const std::string bad_text = big + ",\n 20001 (TEXT())),KEYS())";
  const std::string bad_key = big + "),KEYS((1 ))";
  std::vector<std::pair<std::string, std::string>> cases = {
      {"small", kSmallDump},
      {"large", good_big},
      {"empty text after 64 KiB", bad_text},
      {"empty key after 64 KiB", bad_key},
      {"bad integer", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (COUNT(1-2 ))))"},
      {"sign only", "FOREST(TREES,ROOTS([1]( + )),NODES( 1 ()))"},
      {"unknown name", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CAT(PEAR))))"},
  };
  for (const size_t cut : {size_t{511}, size_t{512}, size_t{1024}, size_t{65535}, size_t{65536},
                           size_t{65537}, size_t{66048}, size_t{131072}, size_t{131073}}) {
    cases.push_back({"cut at " + std::to_string(cut), good_big.substr(0, cut)});
  }
  // Nodes out of order, read twice, or with items that need a second pass
  // over the attributes, also over a forest already in the store (whose
  // records the nodes below the highest one read are not cleared of).
  const std::string kOrders =
      "FOREST(TREES,ROOTS([1]( 1 ( 2 , 3 ))),NODES(\n 3 (TEXT(t3),CAT(NOUN),FLAGS(F-B),CAT(VERB),FLAGS(F-A),"
      "TEXT(u)),\n 1 (),\n"
      " 2 (WORD(ZEBRA),CAT(VERB),TEXT(b),TEXT(cc),FLAGS(F-B)),\n 2 (COUNT(5 ),FLAGS(F-A))),KEYS(\n))\n";
  std::vector<std::pair<std::string, std::string>> over = {
      {"out of order, twice, second passes", kOrders},
      {"a name that another one begins", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CATX(NOUN))))"},
      {"a name without its open", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CAT NOUN)))"},
      {"a pass without an item", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (CAT(NOUN),CAT(VERB),x)))"},
      {"a number without its end", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (COUNT(12"},
      {"a sign alone", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (COUNT(- ))))"},
      {"a number with a second sign", "FOREST(TREES,ROOTS([1]( 1 )),NODES( 1 (COUNT(--1 ))))"},
  };
  for (const auto& [what, text] : over) {
    cases.push_back({what, text});
    cases.push_back({what + ", over a loaded forest", text});
  }
  for (const auto& [what, text] : cases) {
    const std::string before = what.find("over a loaded forest") != std::string::npos ? good_big : "";
    EXPECT_EQ(load_result(before, text, true), load_result(before, text, false)) << what;
  }
  // The positions reported far into the file are the file's own.
  reset_store();
  std::string err;
  EXPECT_EQ(load(bad_text, &err), -1);
  EXPECT_EQ(err, "[160]\n" + std::to_string(bad_text.rfind("TEXT(") + 5) + "\n");
  reset_store();
  EXPECT_EQ(load(bad_key, &err), -1);
  EXPECT_EQ(err, "[146]\n" + std::to_string(bad_key.rfind("KEYS(") + 5) + "\n[158]\n");
  reset_store();
  EXPECT_EQ(load(good_big, &err), 2) << err;
}

// The same comparison over every kind of field (nested fields, flags,
// reals, hex texts, escapes, references), in a random forest of several
// 64 KiB reads: cut at every byte around the edges of a half and of a read,
// so that names, numbers, blanks and escapes stand across them at each
// offset, and broken at places far into the file.
TEST_F(ForestRoundTripTest, FastPathsAgreeOnEveryKind) {
  fixture::RandomForestOptions large = dump_test::shared_forests(6, 40, 40);
  large.max_depth = 5;
  large.value_percent = 90;
  const fixture::ForestSpec forest = fixture::random_forest(app_builder_.dictionary, 1, 23, large);
  const std::string text = fixture::forest_dump_text(forest, format_);
  ASSERT_GT(text.size(), 2u * kScanReadBytes + 2048);
  std::vector<std::pair<std::string, std::string>> cases = {{"whole", text}};
  for (const size_t edge : {size_t{1024}, size_t{kScanReadBytes}, size_t{2 * kScanReadBytes + 512}}) {
    for (size_t cut = edge - 40; cut <= edge + 40; ++cut) {
      cases.push_back({"cut at " + std::to_string(cut), text.substr(0, cut)});
    }
  }
  // Broken tokens after the first read: an item's open, a digit, a name,
  // and a run of blanks longer than a half before a node number.
  const auto broken = [&](const std::string& what, const std::string& token, size_t from,
                          const std::string& by) {
    const size_t at = text.find(token, from);
    ASSERT_NE(at, std::string::npos) << what;
    std::string t = text;
    t.replace(at, token.size(), by);
    cases.push_back({what, t});
  };
  broken("open replaced", "(", kScanReadBytes + 300, ")");
  broken("sign inside a number", "1", kScanReadBytes + 700, "-");
  broken("unknown name", "CAT(", kScanReadBytes + 100, "CAX(");
  broken("blanks across the halves", ",\n", kScanReadBytes + 900, ",\n" + std::string(700, ' '));
  broken("text cut by a blank", "NOTE(", kScanReadBytes + 200, "NOTE( ");
  EXPECT_EQ(load_result("", text, true).substr(0, 2), "1 ");
  for (const auto& [what, t] : cases) {
    EXPECT_EQ(load_result("", t, true), load_result("", t, false)) << what;
  }
}

TEST_F(ForestDumpTest, WriteFailuresAreReported) {
  ASSERT_EQ(load(kSmallDump), 2);
  const struct {
    const char* what;
    std::string path;
  } cases[] = {{"missing directory", app_.file("no/such/dir.dump")}, {"a directory", app_.dir()}};
  for (const auto& c : cases) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(dump_forest_text(2, c.path.c_str()), 0) << c.what;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "[98]\n") << c.what;
  }

  // A symbolic link at the path is not followed, so its target survives.
  const std::string target = app_.write("target.txt", "keep me");
  const std::string link = app_.scratch("link.dump");
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(dump_forest_text(2, link.c_str()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[98]\n");
  EXPECT_EQ(app_.read("target.txt"), "keep me");

  // A disk that fills up: writes past the file-size limit fail.
  struct rlimit old_limit;
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
  struct rlimit small = old_limit;
  small.rlim_cur = 20;
  void (*old_handler)(int) = signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string full = app_.scratch("full.dump");
  testing::internal::CaptureStderr();
  const int32_t status = dump_forest_text(2, full.c_str());
  setrlimit(RLIMIT_FSIZE, &old_limit);
  signal(SIGXFSZ, old_handler);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[98]\n");
  EXPECT_EQ(status, 0);

  // A good dump replaces an existing file and keeps the file's mode.
  const std::string path = app_.write("existing.dump", std::string(5000, 'x'));
  ASSERT_EQ(chmod(path.c_str(), 0640), 0);
  EXPECT_EQ(dump_forest_text(2, path.c_str()), 1);
  EXPECT_EQ(app_.read("existing.dump"), kSmallDump);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// Long trees and value lists are broken into lines past 128 bytes, at the
// places where the reader skips the break as a blank.
TEST_F(ForestDumpTest, LongLinesAreBroken) {
  std::string text = "FOREST(TREES,ROOTS([1]( 1 (";
  std::string nodes = "NODES(\n 1 ()";
  for (int n = 2; n <= 60; ++n) {
    text += (n > 2 ? " ," : "") + std::string(" ") + std::to_string(n);
    nodes += ",\n " + std::to_string(n) + " (FLAGS(F-A,F-B,F-C),CAT(ADJ),COUNT(-32768 ),TEXT(" +
             std::string(150, 'x') + "),WORD(ZEBRA))";
  }
  text += " ))),\n" + nodes + "),\nKEYS(\n))\n";
  ASSERT_EQ(load(text), 2);
  const std::string out = dump(2);
  size_t longest = 0, start = 0;
  for (size_t at = out.find('\n'); at != std::string::npos; at = out.find('\n', start)) {
    const std::string line = out.substr(start, at - start);
    if (line.find("TEXT(") == std::string::npos) longest = std::max(longest, line.size());
    start = at + 1;
  }
  EXPECT_LE(longest, 140u) << out;
  reset_store();
  ASSERT_EQ(load(out), 2);
  EXPECT_EQ(dump(2), out);
}

}  // namespace
}  // namespace korv
