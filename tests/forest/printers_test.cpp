#include "forest/printers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "forest/key_dump.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "printer_fixture.h"
#include "runtime/text.h"
#include "support/forest_builder.h"

namespace korv {
namespace {

using printer_test::blanks;
using printer_test::lines_of;
using namespace printer_test;

class PrinterTest : public ForestTest {
 protected:
  int16_t attrs[2] = {0, 0};
  int16_t descs[2] = {0, 0};

  void select(const std::string& name1, const std::string& name2) {
    attrs[0] = static_cast<int16_t>(name1.size());
    descs[0] = static_cast<int16_t>(name2.size());
    resolve_print_attributes(name1.data(), name2.data(), 1, attrs, descs);
  }
  std::string print(uint8_t enabled = 1, uint8_t node_section = 0) {
    return listed([&] {
      set_forest_print_options(enabled, node_section);
      print_forest(1, attrs, descs, &forest);
    });
  }
  std::string tree_line(const std::string& body, int t = 1) {
    return blanks(20) + "T" + std::to_string(t) + ":  " + body + "\n";
  }
  // The attribute block of a node of the standard step: `values` gives the
  // text after "NAME= " for the attributes that are not empty.
  static std::string block(const std::string& prefix, const std::vector<std::string>& values) {
    static const char* names[] = {"FLAGS", "CAT", "COUNT", "TEXT", "REF", "WORD"};
    std::string out;
    for (int a = 0; a < 6; ++a) {
      std::string line = a == 0 ? prefix : "";
      line += blanks(line.size() < 24 ? 24 - line.size() : 0);
      out += line + names[a] + "= " + values[static_cast<size_t>(a)] + ".\n";
    }
    return out;
  }
  static bool chains_restored(std::initializer_list<int32_t> nodes) {
    for (int32_t n : nodes) {
      if (get_node_record(n)->next_version != 0) return false;
    }
    return true;
  }
};

TEST_F(PrinterTest, TreeLinesNumberNodesOnceAndShowEmptyTrees) {
  const int32_t p = new_node(), c1 = new_node(), c2 = new_node();
  set_word(p, CAT, 1);
  set_word(c1, CAT, 2);
  set_word(c2, CAT, 3);
  tree(0, {p, c1, -1, c2, -1, -1});
  tree(1, {});
  tree(2, {c1, -1});
  // The key section needs the node section: without it no key is listed.
  printers.forest_print_mode = 1;
  key_table.create_missing_keys = 1;
  intern_key_node("K", 1);
  select("CAT.CAT", "");

  EXPECT_EQ(print(0), "");
  EXPECT_EQ(print(), tree_line("<1=1>NOUN(<2=2>VERB,<3=3>ADJ)") + "\nEMPTY\n\n" +
                         tree_line("<1=2>VERB", 3) + "\n");
  EXPECT_TRUE(chains_restored({p, c1, c2}));
}

TEST_F(PrinterTest, SelectionsOfTheTreeLines) {
  struct Case {
    const char* name1;
    const char* name2;
    int16_t expected[4];  // attributes[0], attributes[1], descriptors[0], descriptors[1]
    uint32_t cat, word;
    const char* text;
    const char* shown;
  } cases[] = {
      {"CAT.CAT", "WORD.WORD", {1, 5, 2, 6}, 1, 2, "", "NOUN.ZEBRA"},
      {"CAT.CAT", "WORD.WORD", {1, 5, 2, 6}, 5, 2, "", ""},  // first out of range: neither
      {"CAT.CAT", "WORD.WORD", {1, 5, 2, 6}, 1, 0, "", "NOUN"},
      {"CAT.CAT", "WORD.WORD", {1, 5, 2, 6}, 1, 4, "", "NOUN"},
      {"TEXT.TEXT", "CAT.CAT", {3, 1, 4, 2}, 1, 0, "", "NOUN"},  // empty text: no separator
      {"TEXT.TEXT", "CAT.CAT", {3, 1, 4, 2}, 1, 0, "a b", "a\\ b.NOUN"},
      {"CAT", "CAT", {1, 0, 2, 0}, 2, 0, "", "VERB"},  // group from name 1, field from name 2
      {"CAT", "WORD", {0, 0, 0, 0}, 2, 0, "", ""},
      {"CAT.CAT", "WORD", {1, 0, 2, 0}, 3, 3, "", "ADJ"},
      {"CAT.CAT", "CAT.NOPE", {1, 0, 2, 0}, 1, 0, "", "NOUN"},
      {"NOPE.CAT", "CAT.CAT", {0, 0, 0, 0}, 1, 0, "", ""},
      {"CAT.CA", "", {0, 0, 0, 0}, 1, 0, "", ""},
      {"WORD.WORD", "", {5, 0, 6, 0}, 0, 3, "", "MANGO"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name1) + " / " + c.name2);
    select(c.name1, c.name2);
    EXPECT_EQ(attrs[0], c.expected[0]);
    EXPECT_EQ(attrs[1], c.expected[1]);
    EXPECT_EQ(descs[0], c.expected[2]);
    EXPECT_EQ(descs[1], c.expected[3]);
    const int32_t n = new_node();
    if (c.cat != 0) set_word(n, CAT, c.cat);
    if (c.word != 0) set_word(n, WORD, c.word);
    set_text(n, TEXT, c.text);
    tree(0, {n, -1});
    EXPECT_EQ(print(), tree_line(std::string("<1=1>") + c.shown) + "\n");
  }
}

// Referenced nodes get negative numbers and are listed after the tree
// nodes; a reference to a listed node shows its number.
TEST_F(PrinterTest, NodeSectionListsReferencedNodes) {
  const int32_t p = new_node(), c = new_node(), x = new_node();
  set_word(p, CAT, 1);
  set_word(p, REF, static_cast<uint32_t>(x));
  set_word(c, REF, static_cast<uint32_t>(x));
  set_word(x, REF, static_cast<uint32_t>(p));
  set_text(x, TEXT, "hi");
  tree(0, {p, c, -1, -1});

  const std::string expected =
      tree_line("<1=1>(<2=2>)") + "\n\nNODES\n\n" +
      block(blanks(19) + "1|", {"", "CAT(NOUN)", "", "", "REF(#3)", ""}) + "\n" +
      block(blanks(19) + "2|", {"", "", "", "", "REF(#3)", ""}) + "\n" +
      block(blanks(18) + "#3|", {"", "", "", "TEXT(hi)", "REF(1)", ""}) + "END\n\n";
  EXPECT_EQ(print(1, 1), expected);
  EXPECT_TRUE(chains_restored({p, c, x}));
  // The listing does not change the forest: a second one is the same.
  EXPECT_EQ(print(1, 1), expected);
}

TEST_F(PrinterTest, KeySectionAfterTheNodeSection) {
  const int32_t p = new_node();
  tree(0, {p, -1});
  key_table.create_missing_keys = 1;
  const int32_t y = intern_key_node("k2", 2);
  const char* stored = nullptr;
  intern_key("k 1", 3, &stored)->node = p;
  const int32_t z = new_node();
  set_word(y, REF, static_cast<uint32_t>(z));
  printers.forest_print_mode = 1;

  const std::string empty = "";
  const std::string expected =
      tree_line("<1=1>") + "\n\nNODES\n\n" + block(blanks(19) + "1|", {"", "", "", "", "", ""}) +
      // A listed key node shows its number only.
      "\n\n" + blanks(17) + "'k\\ 1'|  1 \n" +
      "\n" + block(blanks(17) + "'k2'|  ", {"", "", "", "", "REF(#2)", ""}) +
      "\n" + block(blanks(18) + "#2|", {"", "", "", "", "", ""}) + "END\n\n";
  EXPECT_EQ(print(1, 1), expected);
  EXPECT_TRUE(chains_restored({p, y, z}));
}

// Right after a forest load the store's node top lies at the working-area
// base while the nodes reach up to base_tops[0]: the numbering must still
// lie above them.
TEST_F(PrinterTest, NumberingLiesAboveALoadedForest) {
  const int32_t p = new_node(), c = new_node(), x = new_node();
  set_word(p, CAT, 2);
  set_word(c, REF, static_cast<uint32_t>(x));
  set_word(x, CAT, 3);
  tree(0, {p, c, -1, -1});
  const std::string running = print(1, 1);

  close_forest();
  const int32_t top = node_state.node_top;
  node_state.node_top = node_state.scratch_row_end = tree_state.node_area_base;
  EXPECT_EQ(print(1, 1), running);
  node_state.node_top = node_state.scratch_row_end = top;
  EXPECT_EQ(print(1, 1), running);
}

// Nested field trees, several variants of one attribute, flags across a
// word boundary and reals, on a node loaded from a key-table dump written
// from a description.
TEST_F(PrinterTest, FieldTreesOfEveryKind) {
  fixture::AppBuilder app = fixture::every_kind_application(env.dir());
  use_listing_keywords(app);
  ASSERT_TRUE(start(app));
  fixture::KeyTableSpec table(app.dictionary, 1);
  table.add("k")
      .flags("FLAGS", "FLAGS", {"MARK-A", "MARK-H"})
      .integer("MEASURE", "LOW", 5)
      .integer("MEASURE", "HIGH", -3)
      .integer("MEASURE", "TOTAL", 7)
      .text("NOTE", "hi")
      .enumerated("NOTE", "NOTE-TAG", "FINAL")
      .sorted("WORD", "ALTWORD", "FIG TREE")
      .real("SCORE", "SCORE", 1.5)
      .enumerated("SHAPE", "FORM", "BOX")
      .flags("SHAPE", "COLOR", {"RED", "DARK"})
      .enumerated("SHAPE", "EDGE", "SHARP")
      .enumerated("SHAPE", "SIZE", "LARGE")
      .flags("SHAPE", "STAMP", {"SIGNED"});
  const std::string file = env.write("k.dump", fixture::key_dump_binary(table, fixture::DumpFormat::of(app)));
  int16_t step = 1;
  const char* mode = "REPLACE";
  load_key_table_text(&step, file.c_str(), env.counts(), mode, 7);
  ASSERT_EQ(step, 1);
  const int32_t node = get_key_entry(0)->node;

  char digits[64];
  const std::string score(digits, static_cast<size_t>(format_app_double(digits, 1.5)));
  const std::string expected = std::string("P") + blanks(23) + "FLAGS= FLAGS(MARK-A,MARK-H).\n" +
                               blanks(24) + "CAT= .\n" +
                               blanks(24) + "MEASURE= LOW(5); HIGH(-3); TOTAL(7).\n" +
                               blanks(24) + "NOTE= NOTE(hi); NOTE-TAG(FINAL).\n" +
                               blanks(24) + "BLOB= .\n" +
                               blanks(24) + "REF= .\n" +
                               blanks(24) + "LINKS= .\n" +
                               blanks(24) + "WORD= ALTWORD(FIG\\ TREE).\n" +
                               blanks(24) + "SCORE= SCORE(" + score + ").\n" +
                               blanks(24) + "RATIO= .\n" +
                               blanks(24) +
                               "SHAPE= SHAPE(FORM(BOX),COLOR(RED,DARK),PART(EDGE(SHARP)),SIZE(LARGE)); "
                               "STAMP(SIGNED).\n";
  EXPECT_EQ(listed([&] {
              print_attributes(node, 1, "P", 1, get_node_attr_set, read_node_attr_text, nullptr);
            }),
            expected);
}

// print_attributes with accessors of its own, as the engines' traces call it.
ValueSet g_sets[6];
std::string g_text;
int16_t g_text_attribute = TEXT;

TEST_F(PrinterTest, AttributeValuesByKind) {
  const auto get_set = [](int32_t, int16_t a) -> const ValueSet* { return &g_sets[a]; };
  const auto read_text = [](int32_t, int16_t a, int* length, char* dst) {
    *length = a == g_text_attribute ? static_cast<int>(g_text.size()) : 0;
    if (*length > 0) std::memcpy(dst, g_text.data(), g_text.size());
  };
  double d = 1.5;
  float f = 2.5f;
  uint32_t dw[2], fw;
  std::memcpy(dw, &d, sizeof d);
  std::memcpy(&fw, &f, sizeof f);
  char digits[128];
  const std::string d_text(digits, static_cast<size_t>(format_app_double(digits, d)));
  const std::string f_text(digits, static_cast<size_t>(format_app_float(digits, f)));

  struct Case {
    int16_t attribute;
    int16_t kind;  // replaces the descriptor's kind when not 0
    int16_t mask;  // replaces its mask index when not 0
    uint32_t word0, word1;
    std::string text;
    std::string shown;
  } cases[] = {
      {FLAGS, 0, 0, 1 | 4, 0, "", "FLAGS(F-A,F-C)"},
      {FLAGS, 0, 0, 8, 0, "", "FLAGS()"},
      {CAT, 0, 0, 2, 0, "", "CAT(VERB)"},
      {CAT, 0, 0, 200, 0, "", "CAT(?E)"},
      {COUNT, 0, 0, 0xFFFB, 0, "", "COUNT(-5)"},
      {COUNT, 0, 0, 7, 0, "", "COUNT(7)"},
      {WORD, 0, 0, 3, 0, "", "WORD(MANGO)"},
      {WORD, 0, 0, 4, 0, "", "WORD(?S)"},
      {REF, 0, 0, 700, 0, "", "REF(#)"},  // no counter: no number
      {TEXT, 0, 0, 0, 0, "a)b", "TEXT(a\\)b)"},
      {TEXT, 0, 0, 0, 0, "", ""},
      {COUNT, 1, 0, 7, 0, "", "COUNT(?K)"},
      {COUNT, AK_DOUBLE, 4, dw[0], dw[1], "", "COUNT(" + d_text + ")"},
      {COUNT, AK_FLOAT, 3, fw, 0, "", "COUNT(" + f_text + ")"},
      // A text item and a set item of one attribute.
      {CAT, AK_TEXT, 0, 1, 0, "xy", "CAT(xy); CAT(?K)"},
  };
  const char* names[] = {"FLAGS", "CAT", "COUNT", "TEXT", "REF", "WORD"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    AttributeDescriptor* desc = dictionary.attribute_descriptors.at(c.attribute + 1);
    const AttributeDescriptor saved = *desc;
    if (c.kind != 0) desc->kind = c.kind;
    if (c.mask != 0) desc->mask_index = c.mask;
    for (ValueSet& s : g_sets) s = {};
    g_sets[c.attribute].words[0] = c.word0;
    g_sets[c.attribute].words[1] = c.word1;
    g_text = c.text;
    g_text_attribute = c.attribute;
    const std::string out =
        listed([&] { print_attributes(0, 1, "P", 1, get_set, read_text, nullptr); });
    *desc = saved;
    const std::vector<std::string> lines = lines_of(out);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0].substr(0, 24), "P" + blanks(23));
    EXPECT_EQ(lines[static_cast<size_t>(c.attribute)].substr(24),
              std::string(names[c.attribute]) + "= " + c.shown + ".");
  }
}

// Long texts, long trees and names longer than any line wrap onto
// continuation lines; nothing is cut and no line outgrows its buffer.
TEST_F(PrinterTest, LongValuesWrapOntoContinuationLines) {
  fixture::AppBuilder app = printer_application(env.dir());
  const std::string long_name(10000, 'Q');
  app.dictionary.value_names[4].name = long_name;  // CAT value 1
  ASSERT_TRUE(start(app));
  const auto count = [](const std::string& s, char ch) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), ch));
  };

  // A text of 300 characters in the node section: wrapped before 113 characters.
  const int32_t n = new_node();
  set_text(n, TEXT, std::string(300, 'x'));
  tree(0, {n, -1});
  std::vector<std::string> lines = lines_of(print(1, 1));
  size_t continuations = 0;
  for (const std::string& line : lines) {
    EXPECT_LE(line.size(), 113u);
    if (line.find('x') != std::string::npos && line.find("TEXT") == std::string::npos) {
      EXPECT_EQ(line.substr(0, 37), blanks(36) + "x");
      ++continuations;
    }
  }
  EXPECT_EQ(continuations, 3u);
  EXPECT_EQ(count(print(1, 1), 'x'), 300u);

  // A chain of 60 nodes: structure keywords wrap past 110 characters.
  std::vector<int32_t> chain;
  for (int i = 0; i < 60; ++i) chain.push_back(new_node());
  for (int i = 0; i < 60; ++i) chain.push_back(-1);
  tree(0, chain);
  lines = lines_of(print());
  EXPECT_GT(lines.size(), 3u);
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_LE(lines[i].size(), 116u) << lines[i];
    if (i > 0 && !lines[i].empty()) {
      EXPECT_EQ(lines[i].substr(0, 25), blanks(25));
    }
  }
  EXPECT_EQ(count(print(), '<'), 60u);

  // A value name of 10000 bytes, on a tree line and in the node section.
  const int32_t m = new_node();
  set_word(m, CAT, 1);
  tree(0, {m, -1});
  select("CAT.CAT", "");
  const std::string out = print(1, 1);
  EXPECT_EQ(count(out, 'Q'), 2 * long_name.size());
  for (const std::string& line : lines_of(out)) EXPECT_LE(line.size(), 8192u);
}

}  // namespace
}  // namespace korv
