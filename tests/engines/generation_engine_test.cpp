// The generation rule engine on a small built generation rules unit: the
// frame loop, rule tries and finishes, selection of rule sets, the edit
// records, placement and compaction of segment texts, and the trace.
#include "engines/generation/engine.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "engines/generation/edits.h"
#include "engines/generation/segments.h"
#include "engines/generation/trace.h"
#include "engines/variable_store.h"
#include "forest/dump_fixture.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/listing.h"
#include "runtime/memory.h"
#include "runtime/run_state.h"
#include "support/grammar_builder.h"
#include "support/unit_builder.h"
#include "units/dictionary_units.h"
#include "units/rules_units.h"

namespace korv {
namespace {

using fixture::GenerationEditSpec;
using fixture::RuleSelectorSpec;
using fixture::RuleSpec;
using fixture::RulesUnitSpec;
using fixture::SortedSetSpec;

// Units are built for this step and looked up under it; load() also derives the two step stamps
// from it, 1003 and 2003.
constexpr int16_t kStep = 3;
// Also the width of one variable area: select_frame puts area 1 in cells 1 to 6 and area 2 in
// cells 7 to 12.
constexpr int16_t kAttributes = 6;  // the standard application's steps
// The word, output and heap buffers get three times this many bytes, the other work buffers just
// this many.
constexpr int32_t kMaxText = 8192;

// Condition code: position 1 pushes constant cell 0 (false) and ends the
// condition; position 4 ends it with nothing pushed (true).
constexpr int32_t kFalseCondition = 1;
constexpr int32_t kTrueCondition = 4;
// Takes its operand from the next code position, so the false condition is push, cell number, end,
// at positions 1 to 3.
constexpr int32_t OP_PUSH_CONST = 0;
constexpr int32_t OP_END_CONDITION = 162;
constexpr int32_t OP_END = 163;

// Number b goes to bit b % 32 of word b / 32: 40 becomes bit 8 of word 1. Duplicates do no harm,
// as the bits are or-ed in.
fixture::Set bits(std::initializer_list<int> numbers) {
  fixture::Set s{};
  for (int b : numbers) s[b / 32] |= 1u << (b % 32);
  return s;
}

// A unit with the two conditions, one action that does nothing, and the
// dummy element 0 of every table numbered from 1.
RulesUnitSpec base_unit(const std::string& name = "GEN") {
  RulesUnitSpec u;
  u.name = name;
  u.step = kStep;
  u.stamp = 5000;
  // Position 0 is a filler that keeps real code from starting at 0; the third value is the operand
  // of the push, not an instruction. The offsets must agree with kFalseCondition and
  // kTrueCondition.
  u.condition_code = {0, OP_PUSH_CONST, 0, OP_END_CONDITION, OP_END_CONDITION};
  u.action_code = {0, OP_END};
  u.constant_cells = {std::array<uint8_t, 32>{}};  // cell 0: false
  u.rules = {RuleSpec{}};
  u.generation_edits = {GenerationEditSpec{}};
  u.selectors = {RuleSelectorSpec{}};
  u.rule_names = {fixture::RuleNameSpec{}};
  return u;
}

// An edit that makes `text` the whole word (from position 0 to the end).
GenerationEditSpec set_word(RulesUnitSpec* u, const std::string& text) {
  // The start count stays at its default, so the part begins at position 0 and any earlier word is
  // replaced, however long it is.
  GenerationEditSpec e;
  e.flags = EDIT_WHOLE_END;
  // The constant is stored in this unit and the edit keeps just its two-part reference, so the
  // edit must be added to a rule of the same unit.
  const auto c = u->add_string_constant(text);
  e.replacement.start = c.first;
  e.replacement.start_aux = c.second;
  return e;
}

// An edit that appends `text` to the word (an empty part at its end).
GenerationEditSpec append_word(RulesUnitSpec* u, const std::string& text) {
  // Counting backward from the end with both counts at zero leaves start and end on the end of the
  // word. The replacement is therefore inserted there and nothing is removed, which lets the tests
  // see which rules added to a word.
  GenerationEditSpec e;
  e.flags = EDIT_BACKWARD | EDIT_COUNT_END;
  const auto c = u->add_string_constant(text);
  e.replacement.start = c.first;
  e.replacement.start_aux = c.second;
  return e;
}

// Adds a rule with these edits; returns its number.
int16_t add_rule(RulesUnitSpec* u, int32_t condition, uint16_t flags,
                 const std::vector<GenerationEditSpec>& edits, int16_t next_position = 0) {
  // Numbers follow the order of the calls. base_unit already holds the dummy rule 0, so the first
  // rule added is 1, and the rule lists in the tests rely on that. A condition of 0 serves for
  // rules that need no test, and a next position of 0 ends the chain.
  RuleSpec r;
  r.condition_pc = condition;
  r.action_pc = 1;
  r.flags = flags;
  r.next_position = next_position;
  if (!edits.empty()) {
    // A rule names its edits as an inclusive range, so they must lie side by side in the shared
    // table. Two edits added first to a base unit get numbers 1 and 2; a rule without edits keeps
    // the default range.
    r.first_edit = static_cast<int16_t>(u->generation_edits.size());
    for (const GenerationEditSpec& e : edits) u->generation_edits.push_back(e);
    r.last_edit = static_cast<int16_t>(u->generation_edits.size() - 1);
  }
  u->rules.push_back(r);
  return static_cast<int16_t>(u->rules.size() - 1);
}

class GenerationEngineTest : public ::testing::Test {
 protected:
  void TearDown() override {
    free_generation_rules_cache();
    free_generation_dictionary_cache();
    free_variable_store();
    reset_variable_store();
    reset_tree_store();
    reset_node_state();
    reset_generation_segments();
    reset_generation_trace();
    reset_interpreter();
    reset_listing();
    tables.text_is_unicode = 0;
    tables.char_width = 1;
    run.step = StepValues{};
    run.buffers = WorkBuffers{};
  }

  // Loads the standard application with these units, makes `current` the
  // current one, and gives the engine its buffers, a node and a fresh store.
  void load(const std::vector<RulesUnitSpec>& units, const std::string& current = "GEN",
            const fixture::DictionaryUnitSpec* dictionary = nullptr) {
    // The application is written into the fixture's own directory and the paths, among them that
    // of the listing, are kept for later reading.
    fixture::AppBuilder app = fixture::standard_application(loaded_.dir(), &paths_);
    if (dictionary != nullptr) {
      app.unit_areas[fixture::kGenerationDictionaryField] =
          fixture::decision_dictionary_area({*dictionary});
    }
    // Each trace keyword becomes its own number in angle brackets, so a test can look for "<107>"
    // in the listing whatever the real wording is.
    for (int k = 106; k <= 115; ++k) app.keywords[k] = "<" + std::to_string(k) + ">";
    app.keywords[2] = ".";
    app.unit_areas[fixture::rules_area_field(fixture::RulesKind::Generation)] =
        fixture::rules_unit_area(fixture::RulesKind::Generation, units);
    // A fatal assertion returns from the function it stands in, which is why this helper and the
    // others that use one return void.
    ASSERT_TRUE(loaded_.load(app));
    run.step.attribute_count = kAttributes;
    run.step.step_stamp = 1000 + kStep;
    run.step.step_stamp_2 = 2000 + kStep;
    make_current(current);
    // Tests without a dictionary have chains that end with no entry to go on with, and these make
    // the engine backtrack.
    if (dictionary != nullptr) {
      int16_t status = 0;
      UnitInfo info;
      load_generation_dictionary(dictionary->name.data(),
                                 static_cast<int16_t>(dictionary->name.size()), kStep, &status,
                                 &info);
      ASSERT_EQ(status, 1);
    }

    const size_t m = static_cast<size_t>(kMaxText);
    word_.assign(3 * m, '\0');
    output_.assign(3 * m, '\0');
    // The heap is 16 bytes larger than the capacity reported to the engine below.
    heap_.assign(3 * m + 16, '\0');
    text_.assign(m, '\0');
    aux_.assign(m, '\0');
    array_.assign(m, '\0');
    bulk_.assign(m, '\0');
    // The engine gets bare pointers, so the vectors must not be resized until the next load()
    // assigns them and sets the pointers again.
    run.buffers.word_buffer = word_.data();
    run.buffers.output_text = output_.data();
    run.buffers.output_text_capacity = 3 * kMaxText;
    run.buffers.vm_str_heap = heap_.data();
    run.buffers.str_heap_capacity = 3 * kMaxText;
    run.buffers.text_buffer = text_.data();
    run.buffers.aux_text_buffer = aux_.data();
    run.buffers.array_result_buffer = array_.data();
    run.buffers.bulk_work_buffer = bulk_.data();

    reset_tree_store();
    reset_node_state();
    // Each base is one page of its kind, and the marks set after the store is initialised use the
    // same three values, so both agree on where new records begin.
    tree_state.node_area_base = kNodeRecordsPerPage;
    tree_state.set_area_base = kTreeSetsPerPage;
    tree_state.chunk_area_base = kStringChunksPerPage;
    ASSERT_EQ(init_tree_store(), 1);
    set_tree_store_marks(kNodeRecordsPerPage, kTreeSetsPerPage, kStringChunksPerPage, 0);
    int32_t reference = 0;
    make_node(&node_, 0, &reference);
    // Attribute 0 is the text that the operand test reads back through a generation variable.
    write_node_attr_text(node_, 0, 3, "xyz");

    reset_interpreter();
    ASSERT_EQ(init_variable_store(), 1);
    reset_generation_segments();
    // Texts start at byte 1. The capacity tests count on it: "abc" and "de" then fill bytes 1 to 5
    // and leave the fill at 6.
    segments.output_text_fill = 1;
    // The name count leaves out dummy element 0. Both trace switches are on by default; a test
    // that wants others calls this again after load().
    set_generation_trace(kStep, static_cast<int16_t>(units[0].rule_names.size() - 1), 1, 1);
    open_listing("", 0, "", 0, "", 0, "", 0);
  }

  // Changes just the current rules unit. Segments, variables and the engine's lasting defaults
  // stay, which the test across several commands depends on.
  void make_current(const std::string& name) {
    int16_t status = 0;
    UnitInfo info;
    load_generation_rules(name.data(), static_cast<int16_t>(name.size()), kStep, &status, &info);
    ASSERT_EQ(status, 1) << name;
  }

  // A new generation command: the driver's start values.
  static void next_command() {
    // Forgets the finished segments but does not reset the engine, so a default that an earlier
    // command set is still in force.
    segments.segment_count = 0;
    segments.output_text_fill = 1;
    ASSERT_EQ(init_variable_store(), 1);
  }

  // Offset and length count bytes. Building the string from a length keeps zero bytes, so UTF-16
  // results can be compared as they are.
  static std::string segment_text(int i) {
    const TextSegment& s = segments.segment_table[i];
    return std::string(run.buffers.output_text + s.offset, static_cast<size_t>(s.length));
  }

  // The listing is closed first so that buffered lines reach the file. Call it after the run,
  // since the trace has nowhere to go until the next load() opens a listing again. Binary mode
  // keeps the line ends as written.
  std::string listing() {
    close_listing();
    std::ifstream in(paths_.listing, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
  }

  dump_test::LoadedApplication loaded_;
  fixture::StandardPaths paths_;
  // Made anew by load(); emitted segments must carry this reference.
  int32_t node_ = 0;
  std::vector<char> word_, output_, heap_, text_, aux_, array_, bulk_;
};

// ---- Edits -------------------------------------------------------------------------

struct EditCase {
  // The fields go into the edit record unchanged, and the flags decide which of them count. The
  // test stores all the constants every time, so a value that the flags do not call for must have
  // no effect.
  const char* name;
  std::string initial;
  uint16_t flags;
  // Characters from the beginning, or from the end with EDIT_BACKWARD, to where the part starts.
  int16_t start_count;
  int16_t count;           // +24: forward count of EDIT_COUNT_END
  int16_t backward_count;  // +32
  // The first is searched for with EDIT_FIND_START, the second with EDIT_FIND_END; the third is
  // what the part itself must equal when no flag fixes its end.
  std::string start_constant, end_constant, match_constant;
  std::string replacement;
  std::string expected;
  int encoding = 0;  // 0 fixed width, 8 UTF-8, 16 UTF-16
};

// Plain characters as UTF-16 units.
std::string u16(const std::string& ascii) {
  // The low byte comes first and a zero byte follows, so "bc" becomes 62 00 63 00. This holds for
  // plain ASCII input only.
  std::string out;
  for (char c : ascii) {
    out += c;
    out += '\0';
  }
  return out;
}
// The units are D83D and DE00, low byte first. The length 4 is given because the text holds a zero
// byte, at which a plain literal would be cut short.
const std::string kPair("\x3D\xD8\x00\xDE", 4);  // one character in two UTF-16 units

class EditTest : public GenerationEngineTest, public ::testing::WithParamInterface<EditCase> {};

// An edit that does not apply must leave the word as it was, so the failing cases expect their own
// initial text and still a successful run.
TEST_P(EditTest, EditsTheWord) {
  const EditCase& c = GetParam();
  RulesUnitSpec u = base_unit();
  GenerationEditSpec e;
  e.flags = c.flags;
  e.start_count = c.start_count;
  e.match.length = c.count;
  e.backward_count = c.backward_count;
  const auto sc = u.add_string_constant(c.start_constant);
  e.start_segment = sc.first;
  e.start_row = sc.second;
  const auto ec = u.add_string_constant(c.end_constant);
  e.end_segment = ec.first;
  e.end_row = ec.second;
  const auto mc = u.add_string_constant(c.match_constant);
  e.match.start = mc.first;
  e.match.start_aux = mc.second;
  const auto rc = u.add_string_constant(c.replacement);
  e.replacement.start = rc.first;
  e.replacement.start_aux = rc.second;
  // The word starts empty, so a first edit sets it to the initial text and the edit under test
  // then works on that. Edits run in this order.
  add_rule(&u, 0, GR_EMIT_WORD, {set_word(&u, c.initial), e});
  // A rule list holds sets of rule numbers, each closed by 0. Position 0 is a filler and the set
  // at position 1 is the one a run starts with.
  u.rule_list = {0, 1, 0};
  load({u});
  // Set after load() and before the run, because the edits count characters by these values:
  // one-byte units for UTF-8, two-byte units for UTF-16.
  tables.text_is_unicode = c.encoding != 0 ? 1 : 0;
  tables.char_width = c.encoding == 16 ? 2 : 1;
  ASSERT_EQ(run_generation_rules(node_), 1);
  EXPECT_EQ(segment_text(0), c.expected);
}

constexpr uint16_t B = EDIT_BACKWARD;
const std::string kE = "\xC3\xA9";  // two-byte UTF-8 character

// Columns follow the fields of EditCase. A forward part runs from the start towards the end, a
// backward one towards the beginning. In FindStartBackward the last "ab" of "abcab" is at 3, so
// bytes 0 to 2 give way and "Zab" is left. A constant found as the end belongs to the part:
// FindEndForward starts at 1, finds "d" at 3 and replaces "bcd", giving "aXef". FindEndBackward
// starts before the "f", finds "b" at 1 and replaces "bcde", giving "aXf".
INSTANTIATE_TEST_SUITE_P(
    Parts, EditTest,
    ::testing::Values(
        // The one-byte part at byte 1 of a three-byte text, three bytes in its place.
        EditCase{"GrowInside", "abc", EDIT_COUNT_END, 1, 1, 0, "", "", "", "XYZ", "aXYZc"},
        EditCase{"ShrinkInside", "abcdef", EDIT_COUNT_END, 1, 3, 0, "", "", "", "X", "aXef"},
        EditCase{"FindStartOnEmptyText", "", EDIT_FIND_START | EDIT_WHOLE_END, 0, 0, 0, "a", "",
                 "", "Q", ""},
        EditCase{"EmptyStartConstantAtZero", "abc", EDIT_FIND_START | EDIT_COUNT_END, 0, 0, 0, "",
                 "", "", "Q", "Qabc"},
        EditCase{"FindStartForward", "abcab", EDIT_FIND_START | EDIT_COUNT_END, 0, 1, 0, "ab", "",
                 "", "Z", "Zbcab"},
        EditCase{"FindStartBackward", "abcab", B | EDIT_FIND_START | EDIT_WHOLE_END, 0, 0, 0, "ab",
                 "", "", "Z", "Zab"},
        // "ab" would stand at 3 only by running past the end of "abca".
        EditCase{"BackwardStartNotPastEnd", "abca", B | EDIT_FIND_START | EDIT_WHOLE_END, 0, 0, 0,
                 "ab", "", "", "Z", "Zabca"},
        EditCase{"FindEndForward", "abcdef", EDIT_FIND_END, 1, 0, 0, "", "d", "", "X", "aXef"},
        EditCase{"FindEndForwardMissing", "abcdef", EDIT_FIND_END, 1, 0, 0, "", "q", "", "X",
                 "abcdef"},
        EditCase{"FindEndBackward", "abcdef", B | EDIT_FIND_END, 1, 0, 0, "", "b", "", "X", "aXf"},
        EditCase{"ConstantMatches", "abcdef", 0, 1, 0, 0, "", "", "bc", "Y", "aYdef"},
        EditCase{"ConstantDiffers", "abcdef", 0, 1, 0, 0, "", "", "bd", "Y", "abcdef"},
        EditCase{"ConstantBackward", "abcdef", B, 0, 0, 0, "", "", "ef", "Y", "abcdY"},
        EditCase{"ConstantBackwardBeforeStart", "ab", B, 0, 0, 0, "", "", "xab", "Y", "ab"},
        EditCase{"CountBackward", "abcdef", B | EDIT_COUNT_END, 0, 0, 2, "", "", "", "Y", "abcdY"},
        EditCase{"CountBackwardTooFew", "abcdef", B | EDIT_COUNT_END, 0, 0, 7, "", "", "", "Y",
                 "abcdef"},
        EditCase{"StartPastEnd", "abcdef", EDIT_WHOLE_END, 7, 0, 0, "", "", "", "Y", "abcdef"},
        EditCase{"StartBackwardBeforeZero", "abc", B | EDIT_WHOLE_END, 4, 0, 0, "", "", "", "Y",
                 "abc"},
        EditCase{"WholeEnd", "abcdef", EDIT_WHOLE_END, 2, 0, 0, "", "", "", "Y", "abY"},
        EditCase{"WholeEndBackward", "abcdef", B | EDIT_WHOLE_END, 2, 0, 0, "", "", "", "Y", "Yef"},
        EditCase{"Utf8CountForward", "a" + kE + "bc", EDIT_COUNT_END, 2, 1, 0, "", "", "", "X",
                 "a" + kE + "Xc", 8},
        EditCase{"Utf8CountBackward", "a" + kE + "bc", B | EDIT_COUNT_END, 2, 0, 1, "", "", "",
                 "E", "aEbc", 8},
        EditCase{"Utf8BackwardTooFew", "a" + kE, B | EDIT_WHOLE_END, 3, 0, 0, "", "", "", "E",
                 "a" + kE, 8},
        EditCase{"Utf16SurrogatePairForward", kPair + u16("bc"), EDIT_COUNT_END, 1, 1, 0, "", "",
                 "", u16("X"), kPair + u16("Xc"), 16},
        EditCase{"Utf16SurrogatePairBackward", u16("a") + kPair, B | EDIT_COUNT_END, 0, 0, 1, "",
                 "", "", u16("X"), u16("aX"), 16},
        // A start counted back past the beginning stops there in UTF-16.
        EditCase{"Utf16BackwardStartStopsAtZero", u16("ab"), B | EDIT_WHOLE_END, 5, 0, 0, "", "",
                 "", u16("Z"), u16("Zab"), 16},
        EditCase{"Utf16CountBackwardTooFew", u16("a"), B | EDIT_COUNT_END, 0, 0, 2, "", "", "",
                 u16("Z"), u16("a"), 16},
        // "\0b" stands at byte 1 only, which is inside a character.
        EditCase{"Utf16FindStartStepsByUnits", u16("ab") + "b", EDIT_FIND_START | EDIT_COUNT_END,
                 0, 1, 0, std::string("\0b", 2), "", "", u16("Z"), u16("ab") + "b", 16}),
    [](const ::testing::TestParamInfo<EditCase>& info) { return std::string(info.param.name); });

// The edits build on each other: "xqc" becomes "xyc" when "q" gives way to "y", then its "xy"
// matches and becomes "Q", leaving "Qc". The last edit finds no "yz" there and changes nothing. In
// another order the match would fail.
TEST_F(GenerationEngineTest, OperandsSelectFromVariables) {
  // The node's attribute 0 holds "xyz"; generation variable 1 is area 1.
  RulesUnitSpec u = base_unit();
  GenerationEditSpec replace;
  replace.flags = EDIT_COUNT_END | EDIT_REPLACE_OPERAND;
  replace.start_count = 1;
  replace.match.length = 1;
  replace.replacement = {1, 0, 0, 1, 0, 1, 0};  // character 1, one character: "y"
  GenerationEditSpec match;  // the part must be the node's "xy"
  match.flags = EDIT_MATCH_OPERAND;
  match.match = {1, 0, 0, 0, 0, 2, 0};
  const auto rc = u.add_string_constant("Q");
  match.replacement.start = rc.first;
  match.replacement.start_aux = rc.second;
  // The copy keeps the replacement "Q", so a match wrongly accepted here would turn "Qc" into "Q"
  // and show in the result.
  GenerationEditSpec mismatch = match;
  mismatch.match = {1, 0, 0, 1, 0, 2, 0};  // "yz": not at the start
  add_rule(&u, 0, GR_EMIT_WORD, {set_word(&u, "xqc"), replace, match, mismatch});
  u.rule_list = {0, 1, 0};
  load({u});
  ASSERT_EQ(run_generation_rules(node_), 1);
  EXPECT_EQ(segment_text(0), "Qc");
}

TEST_F(GenerationEngineTest, FileRequestReadsNothingElseOfTheRecord) {
  // Flags 0x0002 alone request nothing: the record is not an edit either.
  RulesUnitSpec u = base_unit();
  GenerationEditSpec request = set_word(&u, "lost");
  // The record still carries "lost" with a whole-word part, so treating it as an ordinary edit
  // would overwrite "kept".
  request.flags = 0x0002 | EDIT_WHOLE_END;
  add_rule(&u, 0, GR_EMIT_WORD, {set_word(&u, "kept"), request});
  u.rule_list = {0, 1, 0};
  load({u});
  ASSERT_EQ(run_generation_rules(node_), 1);
  EXPECT_EQ(segment_text(0), "kept");
}

// ---- Sources of earlier segments ------------------------------------------------------

struct SourceCase {
  const char* name;
  // Texts of the segments already finished, oldest first.
  std::vector<std::string> finished;
  // 1 is the latest finished segment and 2 the one before it. 11 and 12 count back in the same way
  // but skip empty segments. A source that leads to no segment makes the edit do nothing.
  int16_t source;
  std::vector<std::string> expected;
};

class SourceTest : public GenerationEngineTest,
                   public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourceTest, EditsTheSegmentCountedBack) {
  const SourceCase& c = GetParam();
  RulesUnitSpec u = base_unit();
  GenerationEditSpec e = set_word(&u, "Z");
  e.source = c.source;
  // The current segment comes out empty, so the only texts that can differ are those of the
  // earlier segments.
  add_rule(&u, 0, GR_EMIT_EMPTY, {e});
  u.rule_list = {0, 1, 0};
  load({u});
  for (size_t i = 0; i < c.finished.size(); ++i) {
    ASSERT_EQ(place_segment_text(static_cast<int16_t>(i), c.finished[i].data(),
                                 static_cast<int32_t>(c.finished[i].size())),
              1);
  }
  // Placing a text does not advance the count. It has to be set here, because the engine counts
  // sources back from it and uses it as the number of the current entry.
  segments.segment_count = static_cast<int16_t>(c.finished.size());
  const int32_t fill = segments.output_text_fill;
  ASSERT_EQ(run_generation_rules(node_), 1);
  for (size_t i = 0; i < c.expected.size(); ++i) EXPECT_EQ(segment_text(static_cast<int>(i)), c.expected[i]) << i;
  if (c.expected != c.finished) {
    // The new text lies at the old fill: the old one is a gap until a
    // compaction, which closes it and keeps every text.
    EXPECT_GE(segments.output_text_fill, fill + 1);
    ASSERT_EQ(compact_output_segments(), 1);
    int32_t total = 0;
    for (size_t i = 0; i < c.expected.size(); ++i) {
      EXPECT_EQ(segment_text(static_cast<int>(i)), c.expected[i]) << i;
      total += static_cast<int32_t>(c.expected[i].size());
    }
    // Compaction packs from byte 0, so the unused byte 1 start is given up too and the fill equals
    // the sum of the lengths: 2 for "Z" and "b". The emitted empty segment adds nothing.
    EXPECT_EQ(segments.output_text_fill, total);
  }
}

// NonEmptyThreeBack skips two empty entries and reaches "a" at entry 0; SecondNonEmptyMissing asks
// for one more non-empty text, finds none and leaves all three alone.
INSTANTIATE_TEST_SUITE_P(
    Sources, SourceTest,
    ::testing::Values(SourceCase{"ThirdOfTwo", {"a", "b"}, 3, {"a", "b"}},
                      SourceCase{"SecondOfTwo", {"a", "b"}, 2, {"Z", "b"}},
                      SourceCase{"FirstOfTwo", {"a", "b"}, 1, {"a", "Z"}},
                      SourceCase{"NonEmptyThreeBack", {"a", "", ""}, 11, {"Z", "", ""}},
                      SourceCase{"SecondNonEmptyMissing", {"a", "", ""}, 12, {"a", "", ""}},
                      SourceCase{"NoSuchSource", {"a"}, 22, {"a"}}),
    [](const ::testing::TestParamInfo<SourceCase>& info) { return std::string(info.param.name); });

TEST_F(GenerationEngineTest, SegmentEffectsStayWhenTheRuleIsBacktracked) {
  // Rule 1 edits the previous segment and marks the current one joined,
  // then its chain ends without a dictionary entry: the engine goes back,
  // rule 2 emits, and neither effect of rule 1 is undone.
  RulesUnitSpec u = base_unit();
  GenerationEditSpec e = set_word(&u, "Z");
  e.source = 1;
  // With no next position and no emit flag the chain ends here. The word is given up on the way
  // back, so "lost" must not stand before "B".
  add_rule(&u, 0, GR_JOIN_ON, {append_word(&u, "lost"), e});
  add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, "B")});
  u.rule_list = {0, 1, 2, 0};
  load({u});
  ASSERT_EQ(place_segment_text(0, "a", 1), 1);
  segments.segment_count = 1;
  ASSERT_EQ(run_generation_rules(node_), 1);
  EXPECT_EQ(segment_text(0), "Z");
  EXPECT_EQ(segment_text(1), "B");
  // Rule 2 has no join flag, so the mark can only have come from rule 1.
  EXPECT_EQ(segments.segment_table[1].flags, SEGMENT_NO_SEPARATOR);
}

// ---- Placement and compaction --------------------------------------------------------

TEST_F(GenerationEngineTest, CompactionLaysTextsOutInEntryOrder) {
  load({base_unit()});
  // Entry 0 "AAA" at 5, entry 1 "B" at 10, entry 2 "CC" at 2, gaps between.
  const std::string buffer = "..CC.AAA..B.";
  std::copy(buffer.begin(), buffer.end(), output_.begin());
  // The entries are deliberately out of buffer order and close together: writing "AAA" to bytes 0
  // to 2 covers the first "C" at byte 2, so a compaction that moved texts in place, entry by
  // entry, would spoil entry 2.
  segments.segment_table[0] = {5, 3, 0, 0};
  segments.segment_table[1] = {10, 1, 0, 0};
  segments.segment_table[2] = {2, 2, 0, 0};
  segments.segment_count = 3;
  segments.output_text_fill = 12;
  ASSERT_EQ(compact_output_segments(), 1);
  EXPECT_EQ(std::string(output_.data(), 6), "AAABCC");
  // Offsets are the running sum of the lengths before each entry: 0, then 3, then 3 + 1 = 4, with
  // the fill at 4 + 2 = 6.
  EXPECT_EQ(segments.segment_table[1].offset, 3);
  EXPECT_EQ(segments.segment_table[2].offset, 4);
  EXPECT_EQ(segments.output_text_fill, 6);
}

TEST_F(GenerationEngineTest, PlacementCompactsAndRefusesWhatCannotFit) {
  load({base_unit()});
  // Just the reported capacity shrinks; the vector behind it keeps its size. It must come after
  // load(), which sets the full capacity.
  run.buffers.output_text_capacity = 8;
  ASSERT_EQ(place_segment_text(0, "abc", 3), 1);
  ASSERT_EQ(place_segment_text(1, "de", 2), 1);
  segments.segment_count = 2;
  // A new text of entry 0 does not fit at the fill (6): the compaction
  // drops entry 0's old text and closes the gap.
  ASSERT_EQ(place_segment_text(0, "wxyz", 4), 1);
  // At the fill, 6 + 4 exceeds 8. Keeping the old "abc" would need 3 + 2 + 4 = 9 bytes, still too
  // many; without it "de" and "wxyz" take 6.
  EXPECT_EQ(segment_text(0), "wxyz");
  EXPECT_EQ(segment_text(1), "de");
  EXPECT_EQ(segments.output_text_fill, 6);
  // Three more bytes for the current entry fit nowhere: refused, not cut.
  EXPECT_EQ(place_segment_text(2, "123", 3), -1);
}

TEST_F(GenerationEngineTest, EmittingIntoAFullOutputTextFails) {
  RulesUnitSpec u = base_unit();
  add_rule(&u, 0, GR_EMIT_WORD, {set_word(&u, "abcdef")});
  u.rule_list = {0, 1, 0};
  load({u});
  run.buffers.output_text_capacity = 4;
  // -1 tells a lack of room from 0, which means that no rule path gave a segment. The count stays
  // at 0, so no half-made segment is left.
  EXPECT_EQ(run_generation_rules(node_), -1);
  EXPECT_EQ(segments.segment_count, 0);
}

// ---- Rules and frames --------------------------------------------------------------

TEST_F(GenerationEngineTest, EmptyFirstRuleSetGivesNothing) {
  RulesUnitSpec u = base_unit();
  // Position 1 holds the closing 0 at once, so the first set has no rule to try.
  u.rule_list = {0, 0};
  load({u});
  EXPECT_EQ(run_generation_rules(node_), 0);
  EXPECT_EQ(segments.segment_count, 0);
}

TEST_F(GenerationEngineTest, RulesOfASetAndTheirChains) {
  struct Case {
    const char* name;
    // Works as a plain function pointer because the lambdas capture nothing; each fills a fresh
    // base unit.
    void (*build)(RulesUnitSpec*);
    int16_t result;
    std::string word;
    int32_t flags = 0;
  };
  const Case cases[] = {
      {"FalseConditionTriesNext",
       [](RulesUnitSpec* u) {
         add_rule(u, kFalseCondition, GR_EMIT_WORD, {append_word(u, "A")});
         add_rule(u, kTrueCondition, GR_EMIT_WORD, {append_word(u, "B")});
         u->rule_list = {0, 1, 2, 0};
       },
       1, "B"},
      {"AllConditionsFalse",
       [](RulesUnitSpec* u) {
         add_rule(u, kFalseCondition, GR_EMIT_WORD, {append_word(u, "A")});
         u->rule_list = {0, 1, 0};
       },
       0, ""},
      {"ChainContinuesInTheFrame",
       [](RulesUnitSpec* u) {
         // The next position is an index into the rule list, not a rule number: entry 4 of the
         // list is rule 2. The word goes along, so "ab" and "c" make "abc".
         add_rule(u, 0, 0, {append_word(u, "ab")}, 4);
         add_rule(u, 0, GR_EMIT_WORD, {append_word(u, "c")});
         u->rule_list = {0, 1, 0, 0, 2, 0};
       },
       1, "abc"},
      // A chain that ends without a dictionary entry goes back to the frame
      // before the rule: its word is given up, the next rule starts afresh.
      {"ChainEndBacktracks",
       [](RulesUnitSpec* u) {
         // Had the word survived the way back, rule 2 would give "AB" instead of "B".
         add_rule(u, 0, 0, {append_word(u, "A")});
         add_rule(u, 0, GR_EMIT_WORD, {append_word(u, "B")});
         u->rule_list = {0, 1, 2, 0};
       },
       1, "B"},
      {"EmptyChainedSetBacktracks",
       [](RulesUnitSpec* u) {
         // Position 4 of this list is a closing 0, so the chained set is empty and the engine
         // returns to rule 2 of the first set.
         add_rule(u, 0, 0, {append_word(u, "A")}, 4);
         add_rule(u, 0, GR_EMIT_WORD, {append_word(u, "B")});
         u->rule_list = {0, 1, 2, 0, 0};
       },
       1, "B"},
      {"EmitWordWinsOverEmpty",
       [](RulesUnitSpec* u) {
         add_rule(u, 0, GR_EMIT_WORD | GR_EMIT_EMPTY, {append_word(u, "A")});
         u->rule_list = {0, 1, 0};
       },
       1, "A"},
      {"EmitEmpty",
       [](RulesUnitSpec* u) {
         add_rule(u, 0, GR_EMIT_EMPTY | GR_JOIN_ON, {append_word(u, "A")});
         u->rule_list = {0, 1, 0};
       },
       1, "", SEGMENT_NO_SEPARATOR},
      {"JoinOnThenOff",
       [](RulesUnitSpec* u) {
         // With both flags on one rule, off wins and the segment carries no flag.
         add_rule(u, 0, GR_EMIT_WORD | GR_JOIN_ON | GR_JOIN_OFF, {});
         u->rule_list = {0, 1, 0};
       },
       1, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesUnitSpec u = base_unit();
    c.build(&u);
    load({u});
    ASSERT_EQ(run_generation_rules(node_), c.result);
    if (c.result == 1) {
      EXPECT_EQ(segments.segment_count, 1);
      EXPECT_EQ(segment_text(0), c.word);
      EXPECT_EQ(segments.segment_table[0].node, node_);
      EXPECT_EQ(segments.segment_table[0].flags, c.flags);
    }
    // Each case loads an application of its own, so the global state is cleared before the next
    // one.
    TearDown();
  }
}

TEST_F(GenerationEngineTest, UnpagedStaysTheDefaultAcrossCommands) {
  std::vector<RulesUnitSpec> units;
  const std::pair<const char*, uint16_t> kinds[] = {
      {"ON", GR_UNPAGED_ON}, {"PLAIN", 0}, {"OFF", GR_UNPAGED_OFF}};
  for (const auto& k : kinds) {
    RulesUnitSpec u = base_unit(k.first);
    add_rule(&u, 0, static_cast<uint16_t>(GR_EMIT_EMPTY | k.second), {});
    u.rule_list = {0, 1, 0};
    units.push_back(u);
  }
  load(units, "PLAIN");
  // The order is the test: PLAIN sets neither flag and so shows the default left by the unit
  // before it, first none, then unpaged after ON, then none again after OFF.
  const std::pair<const char*, int32_t> steps[] = {
      {"PLAIN", 0}, {"ON", SEGMENT_UNPAGED}, {"PLAIN", SEGMENT_UNPAGED},
      {"OFF", 0},   {"PLAIN", 0}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.first);
    // The unit is switched before the command starts, and neither step may reset the lasting
    // default.
    make_current(s.first);
    next_command();
    ASSERT_EQ(run_generation_rules(node_), 1);
    EXPECT_EQ(segments.segment_table[0].flags, s.second);
  }
}

// A rule that always applies and chains back to its own set makes a frame
// per application for ever: under a memory ceiling the store runs out and
// the run ends with the store's message instead of taking the machine's
// memory.
using GenerationEngineDeathTest = GenerationEngineTest;
TEST_F(GenerationEngineDeathTest, ARuleChainingToItselfEndsWhenMemoryRunsOut) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RulesUnitSpec u = base_unit();
  add_rule(&u, 0, 0, {append_word(&u, "a")}, 1);
  u.rule_list = {0, 1, 0};
  load({u});
  EXPECT_EXIT(
      {
        set_allocation_ceiling(live_allocated_bytes() + (int64_t{4} << 20));
        run_generation_rules(node_);
        std::exit(0);
      },
      ::testing::ExitedWithCode(255), "\\[187\\]");
}

// ---- Selection of rule sets --------------------------------------------------------

// A frame at depth 1 whose frame variable 0 holds `value` and whose rule
// sets are still to be selected, as the dictionary search leaves one.
void select_frame(const fixture::Set& value) {
  FrameContext& f = variable_store.frame_context;
  f = FrameContext{};
  ValueSet set;
  // Eight words of 32 bits each hold the numbers 0 to 255.
  for (int w = 0; w < 8; ++w) set.words[w] = value[w];
  f.area1_base = 1;
  // Cells 1 to 12 cover both areas and are emptied first, so that frame variable 0 in cell 7 is
  // the only one with a value; it refers to set 1.
  for (int a = 1; a <= 2 * kAttributes; ++a) put_variable_store_cell(a, VariableCell{0, 0, 0});
  put_variable_store_cell(kAttributes + 1, VariableCell{1, 0, 0});
  put_variable_store_set(1, set);
  f.cell_top = 2 * kAttributes;
  f.set_top = 1;
  f.area2_source = kAttributes + 1;
  f.flags = FRAME_COPY_VARIABLES;
  // Zero marks the rule sets as not yet selected, which sends the frame loop to the selectors
  // first.
  f.rule_position = 0;
  variable_store.frame_depth = 1;
  // Takes no arguments and saves the shared frame context, so it has to follow all the assignments
  // above.
  save_frame_record();
}

TEST_F(GenerationEngineTest, SelectionTriesTheLaterPathFirst) {
  struct Case {
    const char* name;
    bool later_condition_true;
    // Last sorted set that selector 1 scans, inclusive.
    int16_t first_scan_hi;
    std::string word;
  };
  const Case cases[] = {
      {"LaterPath", true, 1, "B"},
      {"EarlierPathAfterLaterFails", false, 1, "A"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesUnitSpec u = base_unit();
    const int16_t a = add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, "A")});
    const int16_t b = add_rule(&u, c.later_condition_true ? kTrueCondition : kFalseCondition,
                               GR_EMIT_WORD, {append_word(&u, "B")});
    const int16_t x = add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, "C")});
    // The leading set is empty, since the frame gets its rule set from the selectors and not from
    // position 1.
    u.rule_list = {0, 0, a, 0, b, 0, x, 0};  // sets at 2, 4 and 6
    // Selector 1 scans entries 0 ... 1 (entry 2 also intersects the value
    // but lies outside its range); 2, 3 and 4 find the rule sets.
    u.selectors.push_back({0, 4, 0, 0, c.first_scan_hi, 0});
    u.selectors.push_back({0, 4, 0, 3, 3, RS_EXACT_RULE_SET});
    u.selectors.push_back({0, 4, 0, 4, 4, RS_EXACT_RULE_SET});
    u.selectors.push_back({0, 4, 0, 5, 5, RS_EXACT_RULE_SET});
    // Each entry pairs a set with its target: the first three name selectors, the last three rule
    // list positions. {0} and {1} both meet the value {0, 1}, which opens two paths. Selector 3,
    // the later, leads to set 4 and "B"; if that rule's condition fails, selector 2 leads to set 2
    // and "A". A "C" would mean the scan ran past its range.
    u.sorted_sets = {{bits({0}), 2}, {bits({1}), 3}, {bits({0, 1}), 4},
                     {bits({0, 1}), 2}, {bits({0, 1}), 4}, {bits({0, 1}), 6}};
    load({u});
    select_frame(bits({0, 1}));
    ASSERT_EQ(run_generation_frames(), 1);
    EXPECT_EQ(segment_text(0), c.word);
    TearDown();
  }
}

TEST_F(GenerationEngineTest, ExactSelectorsChainToARuleSet) {
  RulesUnitSpec u = base_unit();
  const int16_t a = add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, "A")});
  const int16_t b = add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, "B")});
  u.rule_list = {0, 0, a, 0, b, 0};
  // Selector 1 looks the masked value up among three sorted sets and goes
  // on at selector 2, which finds rule set 4 by the value shifted down.
  u.selectors.push_back({0, 4, 0, 0, 2, RS_EXACT_SELECTOR});
  // Shifting by 3 turns {3, 4} into {0, 1}, which stands at entry 4 and gives rule set 4, hence
  // "B".
  u.selectors.push_back({0, 4, 3, 3, 4, RS_EXACT_RULE_SET});
  u.sorted_sets = {{bits({0}), 1}, {bits({3, 4}), 2}, {bits({7}), 1},
                   {bits({1}), 2}, {bits({0, 1}), 4}};
  load({u});
  select_frame(bits({3, 4, 40}));  // the mask (cell 4: all bits) keeps 40 too
  // An exact lookup needs equal sets, unlike a scan, for which one common number is enough. The
  // frame is then built anew, since this run has used it up.
  ASSERT_EQ(run_generation_frames(), 0);  // {3, 4, 40} is not in the table
  select_frame(bits({3, 4}));
  ASSERT_EQ(run_generation_frames(), 1);
  EXPECT_EQ(segment_text(0), "B");
}

TEST_F(GenerationEngineTest, SelectionWithoutARuleSetBacktracks) {
  struct Case {
    const char* name;
    RuleSelectorSpec selector;
    SortedSetSpec entry;
  };
  // All the cases use the value {0}. The scan finds no common number with {9}; target 7 lies
  // beyond selector 1, the last one; {1} is not equal to {0}; position 0 is no rule set; and a
  // selector that names itself must be stopped instead of running forever.
  const Case cases[] = {
      {"ScanFindsNothing", {0, 4, 0, 0, 0, 0}, {bits({9}), 1}},
      {"ScanEndsAtNoSelector", {0, 4, 0, 0, 0, 0}, {bits({0}), 7}},
      {"ExactSetMissing", {0, 4, 0, 0, 0, RS_EXACT_RULE_SET}, {bits({1}), 1}},
      {"RuleSetAtPositionZero", {0, 4, 0, 0, 0, RS_EXACT_RULE_SET}, {bits({0}), 0}},
      {"SelectorLoop", {0, 4, 0, 0, 0, RS_EXACT_SELECTOR}, {bits({0}), 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesUnitSpec u = base_unit();
    // Would emit a segment if it were ever reached, so a count of 0 shows that no rule set was
    // selected.
    add_rule(&u, 0, GR_EMIT_WORD, {});
    u.rule_list = {0, 1, 0};
    u.selectors.push_back(c.selector);
    u.sorted_sets = {c.entry};
    load({u});
    select_frame(bits({0}));
    EXPECT_EQ(run_generation_frames(), 0);
    EXPECT_EQ(segments.segment_count, 0);
    EXPECT_NE(listing().find("<110>"), std::string::npos);
    TearDown();
  }
}

TEST_F(GenerationEngineTest, DictionaryEntriesBecomeFramesThatSelectRuleSets) {
  // The dictionary's root finds no entry and gives its default: one frame
  // with template row 1, whose frame variable 0 holds {2}.
  fixture::DictionaryUnitSpec dictionary;
  dictionary.name = "GDICT";
  dictionary.step = kStep;
  dictionary.stamp = 5000;
  fixture::DecisionNodeSpec root;
  root.mask = 4;
  root.kind = 128;
  // The low bound lies above the high one, so there are no keys to search and the root falls back
  // to its default entry, row 1.
  root.lo = 1;
  root.hi = 0;
  root.first = 1;
  root.count = 1;
  dictionary.nodes = {{}, root};
  dictionary.key_entries = {{}};
  // After dummy element 0 comes one template row of six cells, one for each attribute. Its first
  // cell refers to set 1, which is {2}.
  dictionary.entry_cells = {{}, {1, 0, 0}, {}, {}, {}, {}, {}};
  dictionary.entry_sets = {{}, bits({2})};
  dictionary.entry_chunks = {{}};

  RulesUnitSpec u = base_unit();
  const int16_t first = add_rule(&u, 0, 0, {append_word(&u, "x")});
  const int16_t second = add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, "y")});
  const int16_t other = add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, "z")});
  u.rule_list = {0, first, 0, second, 0, other, 0};
  u.selectors.push_back({0, 4, 0, 0, 1, RS_EXACT_RULE_SET});
  // {2} leads to list position 3, where the rule that adds "y" stands; the wrong entry would lead
  // to position 5 and "z".
  u.sorted_sets = {{bits({1}), 5}, {bits({2}), 3}};
  load({u}, "GEN", &dictionary);
  // Starts at position 1: the first rule adds "x" and its chain ends, and only then is the
  // dictionary asked for frames to go on with.
  ASSERT_EQ(run_generation_rules(node_), 1);
  // The entry's frame goes on with the word of the chain that found it.
  EXPECT_EQ(segment_text(0), "xy");
}

// ---- Trace ---------------------------------------------------------------------------

TEST_F(GenerationEngineTest, TraceNamesRulesAndWrapsLongWords) {
  RulesUnitSpec u = base_unit();
  add_rule(&u, kFalseCondition, GR_EMIT_WORD, {});
  // 130 characters do not fit one listing line: 116 go on the first, and the remaining 14 follow
  // on the next after 14 dots.
  add_rule(&u, 0, GR_EMIT_WORD, {append_word(&u, std::string(130, 'w'))});
  // Names must be added before load(), which passes their count to the trace. Rule 2 is left
  // unnamed on purpose, so its line has <108> directly after <107>.
  u.add_rule_name("FIRST", 1);
  u.rule_list = {0, 1, 2, 0};
  load({u});
  ASSERT_EQ(run_generation_rules(node_), 1);
  const std::string text = listing();
  EXPECT_NE(text.find("<106>"), std::string::npos);
  EXPECT_NE(text.find("<107>FIRST"), std::string::npos);
  EXPECT_NE(text.find("<111>"), std::string::npos);
  EXPECT_NE(text.find("<107><108>"), std::string::npos);
  EXPECT_NE(text.find("<112>"), std::string::npos);
  // 5 bytes of keyword and 116 of the word make the line longer than 120.
  EXPECT_NE(text.find("<115>" + std::string(116, 'w') + "\n" + std::string(14, '.') +
                      std::string(14, 'w') + "\n"),
            std::string::npos)
      << text;
}

TEST_F(GenerationEngineTest, TraceShowsChainedWordsAndEmptyPiecesUnderTheirFlags) {
  struct Case {
    const char* name;
    uint8_t word_trace, rule_trace;
    bool words, rules;
  };
  const Case cases[] = {
      {"Both", 1, 1, true, true},
      {"WordsOnly", 1, 0, true, false},
      {"Neither", 0, 0, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RulesUnitSpec u = base_unit();
    // Chains to list position 3, where rule 2 emits an empty segment. The word "ab" is thus never
    // emitted, and its trace line can only come from the chain.
    add_rule(&u, 0, 0, {append_word(&u, "ab")}, 3);
    add_rule(&u, 0, GR_EMIT_EMPTY, {});
    u.rule_list = {0, 1, 0, 2, 0};
    load({u});
    // Must follow load(), which switches both traces on.
    set_generation_trace(kStep, 0, c.word_trace, c.rule_trace);
    ASSERT_EQ(run_generation_rules(node_), 1);
    const std::string text = listing();
    // <106> and <114> depend on the word switch, <107> and the chained word after <113> on the
    // rule switch, so WordsOnly has to show the first pair without the second.
    EXPECT_EQ(text.find("<106>") != std::string::npos, c.words);
    EXPECT_EQ(text.find("<114>") != std::string::npos, c.words);
    EXPECT_EQ(text.find("<113>ab\n") != std::string::npos, c.rules);
    EXPECT_EQ(text.find("<107>") != std::string::npos, c.rules);
    TearDown();
  }
}

}  // namespace
}  // namespace korv
