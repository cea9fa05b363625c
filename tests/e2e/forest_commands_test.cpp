// The forest commands run as a program: a forest dump loaded (which opens
// the second phase of the script), relaid into another step and saved; key
// tables saved and loaded in both forms; and the errors of these commands.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "e2e/standard_program.h"
#include "support/app_builder.h"
#include "support/forest_builder.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"
#include "support/word_units.h"
#include "support/process.h"

namespace {

using fixture::ForestSpec;
using fixture::Script;
using fixture::tree;

// These are the bytes steady_elapsed puts in place of a closing time line. An expected standard
// error is the command's messages followed by this text, so a run that reports nothing is compared
// with it alone.
const char kElapsed[] = "time 0m0s\n";

// The standard application's steps: 1 ANALYSE, 2 TREES, 3 OUTPUT.
constexpr int kStepAnalyse = 1;
// The layout that forests are saved into. It has to stay in agreement with the name "TREES" in the
// scripts, because the expected dumps are built from the number and the program is given the name.
constexpr int kStepTrees = 2;

// The fixture adds one forest to what its base class provides. Tests write that forest out as the
// program's input and build it again, for the step saved into, as the expected output, so both
// sides of a comparison come from one description.
class ForestCommandsTest : public e2e::StandardProgramTest {
 protected:
  // Two trees: a root with two children, one of them referring to the
  // other, and a single node with a key.
  ForestSpec sample_forest(int step) const {
    // The step is the only thing that differs between two calls. Contents, node order and keys are
    // the same, so a difference between a saved file and the expected dump comes from the
    // program's load or save.
    ForestSpec f(app_.dictionary, step);
    // The nodes are all created before any is filled in, because the reference in `right` and the
    // tree shapes below need the ids that add_node returns.
    const auto root = f.add_node();
    const auto left = f.add_node();
    const auto right = f.add_node();
    const auto single = f.add_node();
    f.node(root).text("TEXT", "root text").enumerated("CAT", "CAT", "NOUN");
    // The attributes are spread over the nodes so that one forest takes text, enumerated, integer,
    // flag, reference and sorted values through a load and a save; the integer is negative so that
    // its sign is carried too.
    f.node(left).integer("COUNT", "COUNT", -7).flags("FLAGS", "FLAGS", {"F-A", "F-C"});
    // The reference crosses from one child to its sibling, so it must still name the same node
    // after the forest is relaid or compacted.
    f.node(right).ref("REF", "REF", left).sorted("WORD", "WORD", "ZEBRA");
    f.node(single).text("TEXT", "alone");
    // Parent and child links exist only here; add_node alone places a node in no tree. Tests that
    // pass a tree number or count rely on there being exactly two trees.
    f.trees = {tree(root, {tree(left), tree(right)}), tree(single)};
    // The key refers to the root of the second tree. The key table expected after a save therefore
    // has one entry, "key-one", with that node's text "alone".
    f.keys = {{"key-one", single}};
    return f;
  }


};

TEST_F(ForestCommandsTest, LoadRelayoutAndSave) {
  // An assertion rather than an expectation: without the input file the load would fail with its
  // own messages and hide the real cause.
  ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(sample_forest(kStepAnalyse))));
  Outcome r = run(Script()
                      .command(13)
                      .f(dir_.file("in.forest"))
                      .command(15)
                      .f(dir_.file("out.forest"))
                      .c("TREES")
                      .end());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  // Every attribute of the standard steps is the same definition, so the
  // saved forest is the loaded one in the layout of step TREES.
  EXPECT_EQ(dir_.read("out.forest"), fixture::forest_dump_text(sample_forest(kStepTrees)));
}

// Saving into the step the forest is in compacts it where it lies; the
// commands after it see the same forest: saved again into the same step,
// into another step, its key table saved, and loaded back.
TEST_F(ForestCommandsTest, SavesIntoTheSameStepAndTheCommandsAfterThem) {
  ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(sample_forest(kStepAnalyse))));
  // The expected key table is built for ANALYSE because the script saves the keys before its first
  // save into TREES, while the forest is still in the step it was loaded in.
  fixture::KeyTableSpec keys(app_.dictionary, kStepAnalyse);
  keys.add("key-one").text("TEXT", "alone");
  // The order matters. Two saves into ANALYSE show that compacting leaves a forest that can be
  // saved again, the key save follows while that step is current, and the two TREES saves repeat
  // the check after a change of step. The last load takes the program's own first output, so the
  // final save tests that file as input.
  Outcome r = run(Script()
                      .command(13)
                      .f(dir_.file("in.forest"))
                      .command(15)
                      .f(dir_.file("same1.forest"))
                      .c("ANALYSE")
                      .command(15)
                      .f(dir_.file("same2.forest"))
                      .c("ANALYSE")
                      .command(20)
                      .c("")
                      .f("keys.txt")
                      .command(15)
                      .f(dir_.file("trees.forest"))
                      .c("TREES")
                      .command(15)
                      .f(dir_.file("trees2.forest"))
                      .c("TREES")
                      .command(13)
                      .f(dir_.file("same1.forest"))
                      .command(15)
                      .f(dir_.file("again.forest"))
                      .c("ANALYSE")
                      .end());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  const std::string analyse = fixture::forest_dump_text(sample_forest(kStepAnalyse));
  const std::string trees = fixture::forest_dump_text(sample_forest(kStepTrees));
  EXPECT_EQ(dir_.read("same1.forest"), analyse);
  EXPECT_EQ(dir_.read("same2.forest"), analyse);
  EXPECT_EQ(dir_.read("keys.txt"), fixture::key_dump_text(keys));
  EXPECT_EQ(dir_.read("trees.forest"), trees);
  EXPECT_EQ(dir_.read("trees2.forest"), trees);
  EXPECT_EQ(dir_.read("again.forest"), analyse);
}

TEST_F(ForestCommandsTest, KeyTablesSavedAndLoadedInBothForms) {
  ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(sample_forest(kStepAnalyse))));
  // These keys are unlike the forest's own "key-one". Since the first key save must equal this
  // table exactly, it also shows that loading with REPLACE leaves no earlier key behind.
  fixture::KeyTableSpec keys(app_.dictionary, kStepAnalyse);
  keys.add("alpha").text("TEXT", "first").enumerated("CAT", "CAT", "VERB");
  keys.add("beta").integer("COUNT", "COUNT", 12);
  ASSERT_TRUE(dir_.write("keys.txt", fixture::key_dump_text(keys)));
  // The table goes from text to memory, out again as text and as binary, then back in from the
  // binary file and out as text. Only the save names the form; the load command is written the
  // same way for both files.
  Outcome r = run(Script()
                      .command(13)
                      .f(dir_.file("in.forest"))
                      .command(21)
                      .c("REPLACE")
                      .f("keys.txt")
                      .command(20)
                      .c("")
                      .f("again.txt")
                      .command(20)
                      .c("BINARY")
                      .f("again.bin")
                      .command(21)
                      .c("REPLACE")
                      .f("again.bin")
                      .command(20)
                      .c("")
                      .f("third.txt")
                      .end());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  EXPECT_EQ(dir_.read("again.txt"), fixture::key_dump_text(keys));
  // The binary file is compared with bytes built from the same table, not just read back, so a
  // save and a load that share the same mistake would still be noticed.
  EXPECT_EQ(dir_.read("again.bin"), fixture::key_dump_binary(keys));
  EXPECT_EQ(dir_.read("third.txt"), fixture::key_dump_text(keys));
}

TEST_F(ForestCommandsTest, SecondPhaseEndsAndOutputPath) {
  ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(sample_forest(kStepAnalyse))));
  struct Case {
    const char* name;
    Script script;
    int status;
    std::string err;
  };
  const Case cases[] = {
      {"output path in phase 2",
       Script().command(13).f(dir_.file("in.forest")).command(18).f("%D%B.gen").end(), 0,
       kElapsed},
      {"script text ends between commands", Script().command(13).f(dir_.file("in.forest")), 0,
       kElapsed},
      {"script text ends inside a keyword",
       Script().command(13).f(dir_.file("in.forest")).line().raw("'SAV"), 255,
       std::string("[118] line 2\n") + kElapsed},
      {"analysis in phase 2",
       Script().command(13).f(dir_.file("in.forest")).command(12), 255,
       std::string("[118] line 2\n") + kElapsed},
  };
  for (const Case& c : cases) {
    Outcome r = run(c.script);
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
}

TEST_F(ForestCommandsTest, TransformWithoutItsGrammarUnitGoesOnAndPrintsTheResult) {
  ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(sample_forest(kStepAnalyse))));
  // A tree-grammar area without units: the step's unit is not found, the
  // run goes on with the forest relaid into the target step, and the
  // print-after flag lists it.
  app_.unit_areas[72] = fixture::empty_tree_grammar_area(4);
  // The number 2 is the count of trees, matching the two in the sample forest. The two true flags
  // near the end are followed by three more strings and two more flags; the transform script in
  // CommandErrors sets both to false and has no such arguments.
  Outcome r = run(Script()
                      .command(13)
                      .f(dir_.file("in.forest"))
                      .command(14)
                      .c("grammar")
                      .c("")
                      .c("TREES")
                      .c("start")
                      .c("TEXT")
                      .c("")
                      .l(2)
                      .b(false)
                      .c("")
                      .c("")
                      .b(false)
                      .c("")
                      .c("")
                      .b(true)
                      .b(true)
                      .c("")
                      .c("")
                      .c("")
                      .b(false)
                      .b(false)
                      .command(15)
                      .f(dir_.file("out.forest"))
                      .c("TREES")
                      .end());
  // The missing grammar unit is reported but does not fail the run, unlike a missing rules unit
  // for analysis or generation, which ends with status 255. The save after the transform therefore
  // still runs.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, std::string("[110]\n") + kElapsed);
  EXPECT_EQ(dir_.read("out.forest"), fixture::forest_dump_text(sample_forest(kStepTrees)));
  const std::string listing = fixture::read_file(paths_.listing);
  // No title file: each opening writes the empty title's line end.
  const std::string missing = "\nHEADING-16-4grammar\nInput: input.txt\n\ngrammar:  LABEL-17-17\n";
  // This has to stop the test on a mismatch: the substr below starts at missing.size() and would
  // throw if the listing were shorter than that.
  ASSERT_EQ(listing.substr(0, missing.size()), missing) << listing;
  const std::string result = listing.substr(missing.size());
  // Position 0 means the result's heading follows the missing-unit lines directly. The two
  // searches after it leave the printed layout open and look for one text from the first tree and
  // the key of the second.
  EXPECT_EQ(result.find("\nHEADING-16-5grammar\nInput: input.txt\n\n"), 0u) << listing;
  EXPECT_NE(result.find("root text"), std::string::npos) << listing;
  EXPECT_NE(result.find("key-one"), std::string::npos) << listing;
}

// The root's text "sentence" must not reach the output: only the two leaves give words, written in
// tree order with one space between them and a line end after the last.
TEST_F(ForestCommandsTest, GenerateWritesTheLeavesWords) {
  ForestSpec f(app_.dictionary, kStepAnalyse);
  const auto root = f.add_node();
  const auto first = f.add_node();
  const auto second = f.add_node();
  f.node(root).text("TEXT", "sentence");
  f.node(first).text("TEXT", "Hello");
  f.node(second).text("TEXT", "world");
  f.trees = {tree(root, {tree(first), tree(second)})};
  ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(f)));
  // The units go into the application before run is called, and the names "WORDS" and "GDICT" in
  // the script must match the ones this helper installs.
  fixture::add_word_generation_units(&app_, 3, 3);  // step OUTPUT, attribute TEXT
  Outcome r = run(Script()
                      .command(13)
                      .f(dir_.file("in.forest"))
                      .command(18)
                      .f(dir_.file("words.out"))
                      .command(16)
                      .c("WORDS")
                      .c("GDICT")
                      .c("OUTPUT")
                      .l(1)
                      .b(false)
                      .b(false)
                      .b(false)
                      .end());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  EXPECT_EQ(dir_.read("words.out"), "Hello world\n");
}

TEST_F(ForestCommandsTest, AnalysisBuildsTreeOneFromTheInputText) {
  // An analysis rules unit without rules and a text dictionary with one
  // leaf: every segment of the input becomes an input node under the root
  // of tree 1. The forest is then saved and the result listing printed.
  fixture::RulesUnitSpec rules;
  // The script selects units by name, so "AR" here and "TD" below must equal its first two
  // arguments, and both units carry the step it names, ANALYSE.
  rules.name = "AR";
  rules.step = kStepAnalyse;
  rules.stamp = 5000;
  rules.sorted_sets = {fixture::SortedSetSpec{{}, 3}, fixture::SortedSetSpec{{}, 7}};
  app_.unit_areas[fixture::rules_area_field(fixture::RulesKind::Analysis)] =
      fixture::rules_unit_area(fixture::RulesKind::Analysis, {rules});
  fixture::TextDictionaryUnitSpec text;
  text.name = "TD";
  text.step = kStepAnalyse;
  text.stamp = 5000;
  text.direction_word = 0x0101;
  fixture::MatcherNodeSpec leaf;
  leaf.kind = 0x4000;
  leaf.lo = 1;
  text.nodes = {fixture::MatcherNodeSpec{}, leaf};
  app_.unit_areas[fixture::kTextDictionaryField] = fixture::text_dictionary_area({text});
  dir_.write("input.txt", "abc");
  // Of the four flags only the third, print after, is on. It is what makes the result listing
  // appear, which the last check looks for by its heading.
  Outcome r = run(Script()
                      .command(12)
                      .c("AR")
                      .c("TD")
                      .c("")
                      .c("ANALYSE")
                      .b(false)
                      .b(false)
                      .b(true)
                      .b(false)
                      .command(15)
                      .f(dir_.file("analysed.forest"))
                      .c("ANALYSE")
                      .end());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, kElapsed);
  const std::string dump = dir_.read("analysed.forest");
  // A rfind limited to position 0 is a prefix test. It fixes tree 1 with root node 1 and input
  // node 2 below it, and leaves the rest of the dump open.
  EXPECT_EQ(dump.rfind("FOREST(ANALYSE,ROOTS([1]( 1 ( 2 ", 0), 0u) << dump;
  const std::string listing = fixture::read_file(paths_.listing);
  EXPECT_NE(listing.find("HEADING-16-3AR"), std::string::npos) << listing;
}

TEST_F(ForestCommandsTest, CommandErrors) {
  ASSERT_TRUE(dir_.write("in.forest", fixture::forest_dump_text(sample_forest(kStepAnalyse))));
  const std::string load = dir_.file("in.forest");
  // Builds a transform command without an end, so that its text can be appended to a script that
  // has already loaded a forest. Only the tree count and target step vary; the cases add the line
  // break before it themselves.
  auto transform = [](int trees, const std::string& step) {
    return Script()
        .command(14)
        .c("grammar")
        .c("")
        .c(step)
        .c("start")
        .c("")
        .c("")
        .l(trees)
        .b(false)
        .c("")
        .c("")
        .b(false)
        .c("")
        .c("")
        .b(false)
        .b(false);
  };
  struct Case {
    const char* name;
    Script script;
    std::string err;
  };
  // Tree counts 0 and 17 are both refused with [114], while a count of 1 gets past that check and
  // fails on the step name with [151]. The generation case asks for tree 3 of a forest that has
  // two. A forest dump that cannot be opened gives two messages, the others one.
  const Case cases[] = {
      {"missing forest dump", Script().command(13).f(dir_.file("none.forest")).end(),
       "[106]\n[108]\n"},
      {"save to an unwritable path",
       Script().command(13).f(load).command(15).f(dir_.file("no/such/dir/x")).c("TREES").end(),
       "[98]\n"},
      {"save into an unknown step",
       Script().command(13).f(load).command(15).f(dir_.file("x")).c("NOSTEP").end(),
       "[123] line 2\n"},
      {"bad key dump form word",
       Script().command(13).f(load).command(20).c("OCTAL").f("k").end(), "[149] line 2\n"},
      {"transform with no tree",
       Script().command(13).f(load).raw("\n").raw(transform(0, "TREES").text()).end(),
       "[114]\n"},
      {"transform with 17 trees",
       Script().command(13).f(load).raw("\n").raw(transform(17, "TREES").text()).end(),
       "[114]\n"},
      {"transform into an unknown step",
       Script().command(13).f(load).raw("\n").raw(transform(1, "NOSTEP").text()).end(),
       "[151]\n"},
      {"generate a tree the forest does not have",
       Script()
           .command(13)
           .f(load)
           .command(16)
           .c("rules")
           .c("dict")
           .c("OUTPUT")
           .l(3)
           .b(false)
           .b(false)
           .b(false)
           .end(),
       "[115]\n"},
  };
  // There is no status in the table because all these errors end the run with 255. The time line
  // is still expected after the messages, so it closes a failed run as well.
  for (const Case& c : cases) {
    Outcome r = run(c.script);
    EXPECT_EQ(r.status, 255) << c.name;
    EXPECT_EQ(r.err, c.err + kElapsed) << c.name;
  }
}

}  // namespace
