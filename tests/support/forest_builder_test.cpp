// The dump writers of the fixture builder against texts derived by hand
// from the dump formats: the worked forest, tree bodies, every leaf kind,
// the field-tree walk, line breaks, the key section and both key-dump forms.
#include "support/forest_builder.h"

#include <gtest/gtest.h>

#include <string>

namespace fixture {
namespace {

// Built on the first call and kept until the program ends, so specs in each test can use it
// without lifetime concerns. Only the dictionary is kept from the application; the rest is dropped
// at once.
const DictionarySpec& standard_dictionary() {
  static const DictionarySpec d = standard_application("/nowhere").dictionary;
  return d;
}
const DictionarySpec& kinds() {
  static const DictionarySpec d = every_kind_dictionary();
  return d;
}
// Also used as a plain index into steps, as in LineBreaksPastTheColumnLimit, because the step
// tables keep a dummy at 0.
constexpr int kTrees = 2;  // the standard step "TREES"
constexpr int kKinds = 1;  // the every-kind step "KINDS"

TEST(ForestDumpText, WorkedForest) {
  // P with the leaf children C1 and C2, C1 an enumerated value.
  ForestSpec f(standard_dictionary(), kTrees);
  // add_node counts ids from 0 but the dump counts from 1, so p, c1 and c2 are written as 1, 2 and
  // 3.
  const NodeId p = f.add_node(), c1 = f.add_node(), c2 = f.add_node();
  f.node(c1).enumerated("CAT", "CAT", "NOUN");
  f.trees = {tree(p, {tree(c1), tree(c2)})};
  // A node without values still gets its line with empty parentheses, and an empty key list still
  // gets its line break before the closers.
  EXPECT_EQ(forest_dump_text(f),
            "FOREST(TREES,ROOTS([1]( 1 ( 2 , 3 ))),\n"
            "NODES(\n 1 (),\n 2 (CAT(NOUN)),\n 3 ()),\n"
            "KEYS(\n))\n");
}

TEST(ForestDumpText, TreeBodies) {
  struct Case {
    const char* name;
    std::vector<TreeNode> trees;  // over nodes 0..4, numbered in prefix order
    // A number is followed by a space and a closer follows the last child directly. In "( 3 ( 4
    // )), 5 )))" the two closers after 4 end the children of 3 and of 2; those after 5 end the
    // children of 1, the tree and ROOTS.
    std::string roots;            // the tree section after "ROOTS("
  } cases[] = {
      {"one node", {tree(0)}, "[1]( 1 )),\n"},
      {"nested first child", {tree(0, {tree(1, {tree(2)}), tree(3)})}, "[1]( 1 ( 2 ( 3 ), 4 ))),\n"},
      {"two closers in a row", {tree(0, {tree(1, {tree(2, {tree(3)})}), tree(4)})},
       "[1]( 1 ( 2 ( 3 ( 4 )), 5 ))),\n"},
      {"trees on lines of their own", {tree(0), tree(1, {tree(2)})}, "[1]( 1 )\n,[2]( 2 ( 3 ))),\n"},
      {"empty tree", {tree(0), tree(kNoNode)}, "[1]( 1 )\n,[2](EMPTY)),\n"},
      {"no trees", {}, "),\n"},
  };
  for (const Case& c : cases) {
    ForestSpec f(standard_dictionary(), kTrees);
    // All cases get five nodes even if their trees use fewer. The spare ones don't matter, as only
    // the tree section is compared.
    for (int i = 0; i < 5; ++i) f.add_node();
    f.trees = c.trees;
    const Bytes text = forest_dump_text(f);
    const std::string head = "FOREST(TREES,ROOTS(";
    // ASSERT, because the comparison after it starts at head.size() and means nothing if the head
    // differs.
    ASSERT_EQ(text.substr(0, head.size()), head) << c.name;
    EXPECT_EQ(text.substr(head.size(), c.roots.size()), c.roots) << c.name << "\n" << text;
  }
}

TEST(ForestDumpText, NumberingOfReferencesAndKeys) {
  // Tree nodes first, then what they reference breadth first, then key
  // nodes and their references; a key to no node of the dump is -99999.
  ForestSpec f(standard_dictionary(), kTrees);
  const NodeId root = f.add_node(), deep = f.add_node(), near = f.add_node(), keyed = f.add_node(),
               lost = f.add_node();
  f.node(root).ref("REF", "REF", near);
  f.node(near).ref("REF", "REF", deep);
  f.node(keyed).ref("REF", "REF", root);
  f.node(lost).integer("COUNT", "COUNT", 9);  // reached by nothing: not written
  f.trees = {tree(root)};
  // Given out of order on purpose: the dump sorts them, so "zz" comes last.
  f.keys = {{"zz", keyed}, {"a b(c", root}, {"none", kNoNode}};
  // Indexed by node id. deep has the lower id but gets 3, because near is one step from the root
  // and deep is two. lost keeps 0, which marks a node that is not written.
  EXPECT_EQ(f.dump_numbers(), (std::vector<int>{1, 3, 2, 4, 0}));
  EXPECT_EQ(forest_dump_text(f),
            "FOREST(TREES,ROOTS([1]( 1 )),\n"
            "NODES(\n 1 (REF(2 )),\n 2 (REF(3 )),\n 3 (),\n 4 (REF(1 ))),\n"
            "KEYS(a\\ b\\(c(1 ), none(-99999 ), zz(4 )\n))\n");
}

TEST(ForestDumpText, LeafKindsOfTheStandardStep) {
  ForestSpec f(standard_dictionary(), kTrees);
  const NodeId n = f.add_node(), other = f.add_node(), odd = f.add_node();
  f.node(n)
      .flags("FLAGS", "FLAGS", {"F-C", "F-A"})
      .enumerated("CAT", "CAT", "ADJ")
      .integer("COUNT", "COUNT", -5)
      .text("TEXT", "a b,(c)\\\n")
      .ref("REF", "REF", other)
      .sorted("WORD", "WORD", "MANGO");
  f.trees = {tree(n), tree(other)};
  const std::vector<int> numbers = f.dump_numbers();
  // Flags come out in bit order, not in the order given. In texts the separators, parentheses and
  // backslash get a backslash, and the line feed becomes \x0A. REF prints the dump number of
  // other, 2, not its id 1.
  EXPECT_EQ(node_value_list(f.node(n), 1, numbers),
            " 1 (FLAGS(F-A,F-C),CAT(ADJ),COUNT(-5 ),TEXT(a\\ b\\,\\(c\\)\\\\\\x0A),REF(2 ),WORD(MANGO))");
  // A value without a name, and a number 0 without digits.
  f.node(odd).bits("CAT", Set{9}).bits("WORD", Set{4});
  // odd is in no tree, so it has no number; passing 0 leaves just the two spaces that would
  // surround one.
  EXPECT_EQ(node_value_list(f.node(odd), 0, numbers), "  (CAT(?),WORD(?))");
}

TEST(ForestDumpText, EveryKindOfField) {
  ForestSpec f(kinds(), kKinds);
  const NodeId n = f.add_node(), a = f.add_node(), b = f.add_node();
  // MARK-D and MARK-E sit on both sides of a 32-bit word boundary, which checks that the flag walk
  // crosses it. The BLOB string needs its explicit length, as a plain literal would end at the
  // zero byte.
  f.node(n)
      .flags("FLAGS", "FLAGS", {"MARK-D", "MARK-E"})  // bits 31 and 32
      .enumerated("CAT", "CAT", "ADV")
      .integer("MEASURE", "LOW", -5)
      .integer("MEASURE", "HIGH", 7)
      .integer("MEASURE", "TOTAL", -100000)
      .text("NOTE", "x y")
      .enumerated("NOTE", "NOTE-TAG", "FINAL")
      .text_bytes("BLOB", std::string("A\xFF\x00", 3))
      .ref("REF", "REF", b)
      .ref("LINKS", "FIRST", a)
      .ref("LINKS", "THIRD", b)
      .sorted("WORD", "WORD", "KIWI,GOLD")
      .sorted("WORD", "ALTWORD", "FIG TREE")
      .real("SCORE", "SCORE", 1.5)
      .real32("RATIO", "RATIO", -0.75f);
  // As children of n, a and b become 2 and 3, the numbers expected in REF, FIRST and THIRD. SECOND
  // is never set and so is left out of the line.
  f.trees = {tree(n, {tree(a), tree(b)})};
  EXPECT_EQ(node_value_list(f.node(n), 1, f.dump_numbers()),
            " 1 (FLAGS(MARK-D,MARK-E),CAT(ADV),LOW(-5 ),HIGH(7 ),TOTAL(-100000 ),NOTE(x\\ y),NOTE-TAG(FINAL),"
            "BLOB(\\v41FF00),REF(3 ),FIRST(2 ),THIRD(3 )\n,WORD(KIWI\\,GOLD),ALTWORD(FIG\\ TREE),"
            "SCORE(0.15e+1 ),RATIO(-0.75 ))");  // the line passes 128 bytes at THIRD's close
}

TEST(ForestDumpText, FieldTreeWalk) {
  struct Case {
    const char* name;
    void (*fill)(NodeValues&);
    std::string items;
  } cases[] = {
      {"every child",
       [](NodeValues& v) {
         // PART is never set by name. The writer has to put it around EDGE and FACE, because their
         // bits lie inside its range.
         v.enumerated("SHAPE", "FORM", "BALL")
             .flags("SHAPE", "COLOR", {"RED", "BLUE"})
             .enumerated("SHAPE", "EDGE", "SOFT")
             .flags("SHAPE", "FACE", {"SIDE"})
             .enumerated("SHAPE", "SIZE", "LARGE");
       },
       "SHAPE(FORM(BALL),COLOR(RED,BLUE),PART(EDGE(SOFT),FACE(SIDE)),SIZE(LARGE))"},
      {"first child only", [](NodeValues& v) { v.enumerated("SHAPE", "FORM", "BOX"); }, "SHAPE(FORM(BOX))"},
      {"empty fields skipped", [](NodeValues& v) { v.flags("SHAPE", "FACE", {"TOP", "BACK"}); },
       "SHAPE(PART(FACE(TOP,BACK)))"},
      {"nested field closed before a later sibling",
       [](NodeValues& v) { v.enumerated("SHAPE", "EDGE", "SHARP").enumerated("SHAPE", "SIZE", "SMALL"); },
       "SHAPE(PART(EDGE(SHARP)),SIZE(SMALL))"},
      {"second variant", [](NodeValues& v) { v.enumerated("SHAPE", "FORM", "CONE").flags("SHAPE", "STAMP", {"SIGNED"}); },
       "SHAPE(FORM(CONE)),STAMP(SIGNED)"},
      {"variant alone", [](NodeValues& v) { v.flags("SHAPE", "STAMP", {"INKED", "SIGNED"}); }, "STAMP(INKED,SIGNED)"},
  };
  for (const Case& c : cases) {
    ForestSpec f(kinds(), kKinds);
    const NodeId n = f.add_node();
    c.fill(f.node(n));
    // The node is in no tree, so its number 1 is passed by hand; SHAPE holds no references, so the
    // number table isn't consulted for a value.
    EXPECT_EQ(node_value_list(f.node(n), 1, f.dump_numbers()), " 1 (" + c.items + ")") << c.name;
  }
}

TEST(ForestDumpText, LineBreaksPastTheColumnLimit) {
  // A tree line: the break comes before the first closer past 128 bytes.
  DictionarySpec long_step = standard_dictionary();
  // The step name is the only part of the tree line that can be lengthened freely. With 100 bytes
  // of it, the line reaches 129 bytes after " 3 ", one past the limit, so the break falls before
  // the closer.
  long_step.steps[kTrees].name = std::string(100, 'S');
  ForestSpec t(long_step, kTrees);
  const NodeId p = t.add_node(), c1 = t.add_node(), c2 = t.add_node();
  t.trees = {tree(p, {tree(c1), tree(c2)})};
  const Bytes text = forest_dump_text(t);
  const std::string roots = "FOREST(" + std::string(100, 'S') + ",ROOTS([1]( 1 ( 2 , 3 \n))),\n";
  EXPECT_EQ(text.substr(0, roots.size()), roots);

  // A value list: never inside a text, but after the separator that follows it.
  ForestSpec f(standard_dictionary(), kTrees);
  const NodeId n = f.add_node(), other = f.add_node();
  f.node(n).text("TEXT", std::string(120, 'a')).ref("REF", "REF", other).sorted("WORD", "WORD", "APPLE");
  f.trees = {tree(n), tree(other)};
  // The line already holds 129 bytes when the text ends, yet the break waits until the closer and
  // the comma are written.
  EXPECT_EQ(node_value_list(f.node(n), 1, f.dump_numbers()),
            " 1 (TEXT(" + std::string(120, 'a') + "),\nREF(2 ),WORD(APPLE))");

  // Flag names: the check stands before each name.
  DictionarySpec wide = standard_dictionary();
  wide.value_names[1].name = std::string(125, 'A');
  ForestSpec g(wide, kTrees);
  const NodeId m = g.add_node();
  g.node(m).flags("FLAGS", "FLAGS", {std::string(125, 'A'), "F-B"});
  // Before the first name the line has 10 bytes, so nothing breaks; before F-B it has 10 + 125 + 1
  // = 136, so the break goes in after the comma.
  EXPECT_EQ(node_value_list(g.node(m), 1, g.dump_numbers()), " 1 (FLAGS(" + std::string(125, 'A') + ",\nF-B))");

  // Keys: before the separator of the next entry and after each entry.
  ForestSpec k(standard_dictionary(), kTrees);
  const NodeId r = k.add_node();
  k.trees = {tree(r)};
  k.keys = {{std::string(130, 'k'), r}, {"m", r}};
  const Bytes keys = forest_dump_text(k);
  EXPECT_EQ(keys.substr(keys.find("KEYS(")),
            "KEYS(" + std::string(130, 'k') + "(1 )\n, m(1 )\n))\n");
}

TEST(KeyDumpText, EntriesInKeyOrderWithEmptyReferences) {
  KeyTableSpec t(standard_dictionary(), kTrees);
  // A reference set to kNoNode counts as present and is written as REF(), while "a b", which never
  // sets REF, shows none.
  t.add("pear").enumerated("CAT", "CAT", "VERB").ref("REF", "REF", kNoNode);
  t.add("a b").integer("COUNT", "COUNT", 3).text("TEXT", "x y");
  t.add("fig");
  EXPECT_EQ(key_dump_text(t), "KEYTABLE(TREES(a\\ b(COUNT(3 ),TEXT(x\\ y)),fig(),pear(CAT(VERB),REF())))\n");
  KeyTableSpec none(standard_dictionary(), kTrees);
  EXPECT_EQ(key_dump_text(none), "KEYTABLE(TREES())\n");
}

TEST(DumpKeys, KeyBeginningWithTheListCloseIsEscaped) {
  // As the first key, it would read as the end of an empty key list.
  ForestSpec f(standard_dictionary(), kTrees);
  const NodeId n = f.add_node();
  f.trees = {tree(n)};
  f.keys = {{")x", n}, {"))", n}};
  const Bytes forest = forest_dump_text(f);
  // Only a leading parenthesis gets the backslash: the second one of "))" stays bare.
  EXPECT_EQ(forest.substr(forest.find("KEYS(")), "KEYS(\\))(1 ), \\)x(1 )\n))\n");
  KeyTableSpec t(standard_dictionary(), kTrees);
  t.add(")");
  EXPECT_EQ(key_dump_text(t), "KEYTABLE(TREES(\\)()))\n");
}

TEST(KeyDumpBinary, RawStringsAndSetsWithoutReferenceWords) {
  KeyTableSpec t(standard_dictionary(), kTrees);
  t.add("k").flags("FLAGS", "FLAGS", {"F-A"}).text("TEXT", "abc").ref("REF", "REF", kNoNode);
  const std::string zero32(32, '\0');
  const std::string flags_set = std::string("\x01\x00\x00\x00", 4) + std::string(28, '\0');
  const std::string no_string("\x00\x00", 2);
  // All six attributes are written in slot order, set or not: a two-byte text length with the low
  // byte first, the text, a presence byte, then 32 set bytes if that byte is 1. That makes 35 + 3
  // + 3 + 6 + 35 + 3 = 85 bytes between the brackets.
  EXPECT_EQ(key_dump_binary(t), "KEYTABLE(TREES(k[" +
                                    no_string + "\x01" + flags_set +              // FLAGS
                                    no_string + std::string(1, '\0') +           // CAT
                                    no_string + std::string(1, '\0') +           // COUNT
                                    std::string("\x03\x00", 2) + "abc" + std::string(1, '\0') +  // TEXT
                                    no_string + "\x01" + zero32 +                // REF: word 0 cleared
                                    no_string + std::string(1, '\0') +           // WORD
                                    "]))\n");
}

TEST(DumpNumbers, ApplicationDigitsAndRealForm) {
  EXPECT_EQ(dump_int(-45), "-45");
  EXPECT_EQ(dump_int(0), "0");
  EXPECT_EQ(dump_int(-99999), "-99999");
  // The mantissa is brought to at least 0.1 and below 1, and the exponent is left out when it is
  // 0, as for 0.5.
  EXPECT_EQ(dump_double(1.5), "0.15e+1");
  EXPECT_EQ(dump_double(0.5), "0.5");
  EXPECT_EQ(dump_double(100), "0.1e+3");
  EXPECT_EQ(dump_double(0.0625), "0.625e-1");
  EXPECT_EQ(dump_float(-0.5f), "-0.5");
  // Both this and the next value are ordinary finite floats, so the dump's range is narrower than
  // the C++ type's: too large gives a marker, too small gives 0.
  EXPECT_EQ(dump_float(2e38f), "#OVERFLOW#");
  EXPECT_EQ(dump_float(-5e-38f), "0");
}

TEST(DumpFormatCells, WiderCharactersEncodeEveryPiece) {
  AppBuilder app = standard_application("/nowhere");
  app.char_width = 2;
  const DumpFormat f = DumpFormat::of(app);
  ForestSpec s(standard_dictionary(), kTrees);
  const NodeId n = s.add_node();
  s.node(n).integer("COUNT", "COUNT", -12);
  s.trees = {tree(n)};
  // The format goes to both calls, so numbers and text are produced for the same character width.
  EXPECT_EQ(node_value_list(s.node(n), 1, s.dump_numbers(f), f), encode_text(" 1 (COUNT(-12 ))", 2));
}

TEST(RandomForest, SameSeedSameForestAndEveryTreeWritten) {
  for (uint32_t seed : {1u, 2u, 77u}) {
    const ForestSpec a = random_forest(kinds(), kKinds, seed);
    const ForestSpec b = random_forest(kinds(), kKinds, seed);
    EXPECT_EQ(forest_dump_text(a), forest_dump_text(b)) << seed;
    const Bytes text = forest_dump_text(a);
    // Trees are numbered from 1, so finding the number of the last one shows that the writer got
    // to the end.
    EXPECT_NE(text.find("[" + std::to_string(a.trees.size()) + "]("), std::string::npos) << text;
    // The random text and key alphabets hold no question mark and blobs are written in hex, so one
    // could only stand for a value without a name.
    EXPECT_EQ(text.find('?'), std::string::npos) << "a value without a name:\n" << text;
  }
  // Guards against a generator that ignores its seed, which the comparisons above would not
  // notice.
  EXPECT_NE(forest_dump_text(random_forest(kinds(), kKinds, 1)), forest_dump_text(random_forest(kinds(), kKinds, 2)));
}

}  // namespace
}  // namespace fixture
