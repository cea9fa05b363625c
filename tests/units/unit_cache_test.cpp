// The compiled-unit cache through the two rules kinds: directory search,
// stamp refusals and their listing lines, the 16-slot round-robin cache, the
// out-of-memory retry, refusal of corrupted areas, release, and the code
// readers over a unit read from a built application file.
#include "units/unit_cache.h"

#include <cstring>
#include <array>
#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "interpreter/interpreter.h"
#include "support/app_builder.h"
#include "support/unit_builder.h"
#include "units/rules_units.h"
#include "units/unit_fixture.h"

namespace {

using fixture::AppBuilder;
using fixture::Bytes;
using fixture::RulesAreaLayout;
using fixture::RulesKind;
using fixture::RulesUnitSpec;
using korv::rules_units;
using korv::UnitInfo;
using korv::unit_caches;
using unit_test::OP_CALL_SUB;
using unit_test::OP_END;
using unit_test::OP_END_CONDITION;
using unit_test::OP_PUSH_CONST;
using unit_test::OP_PUSH_LITERAL;
using unit_test::OP_RETURN_SUB;

constexpr int kGenerationField = 40;
constexpr int kAnalysisField = 64;
constexpr uint64_t kStepStamp = 1003, kStepStamp2 = 2003;

// A unit whose rule list holds `marker`, so a test can tell which unit is current.
RulesUnitSpec unit(const std::string& name, int16_t step, int16_t marker,
                   uint64_t stamp = 5000) {
  RulesUnitSpec u;
  u.name = name;
  u.step = step;
  u.stamp = stamp;
  u.rule_list = {marker, 0};
  u.condition_code = {0, OP_END_CONDITION};
  u.action_code = {0, OP_END};
  return u;
}

class UnitCacheTest : public unit_test::UnitAreaTest {
 protected:
  UnitCacheTest() : UnitAreaTest(kStepStamp, kStepStamp2) {}
  void release_kinds() override {
    korv::free_generation_rules_cache();
    korv::free_analysis_rules_cache();
  }

  void open_generation(const std::vector<RulesUnitSpec>& units, RulesAreaLayout* area = nullptr,
                       int32_t entry_count = -1) {
    open_app({{kGenerationField,
               fixture::rules_unit_area(RulesKind::Generation, units, area, entry_count)}});
  }

  static int16_t load_gen(const std::string& name, int16_t step, UnitInfo* info = nullptr) {
    return load(korv::load_generation_rules, name, step, info);
  }
  // The marker of the current generation unit, or -1 without one.
  int current_marker() const {
    const int16_t* m = rules_units.generation.rule_list.at(0);
    return rules_units.generation.loaded && m != nullptr ? *m : -1;
  }
  const korv::UnitKindState& gen_state() const {
    return unit_caches.kinds[korv::UNIT_GENERATION_RULES];
  }
  std::string slot_name(int s) const {
    const korv::UnitCacheSlot& slot = gen_state().slots[s];
    return slot.used ? std::string(slot.name, static_cast<size_t>(slot.name_length)) : "-";
  }
  std::string slot_names() const {
    std::string out;
    for (int s = 0; s < korv::kUnitCacheSlots; ++s) out += slot_name(s) + " ";
    return out;
  }
};

// ---- A real unit and its code readers --------------------------------------------

// Every table filled with distinct values; the kind decides the edit records.
RulesUnitSpec full_unit(RulesKind kind) {
  RulesUnitSpec u;
  u.name = "RULES-1";
  u.step = 3;
  u.stamp = 0x1122334455667788ull;
  u.selectors = {{}, {5, 1, -2, 1, 3, 0x400}};
  fixture::Set set{};
  set[0] = 0x80000001u;
  set[7] = 0xDEADBEEFu;
  u.sorted_sets = {{}, {set, 7}};
  u.rule_list = {0, 1, 2, 0, -1};
  u.rules = {{}, {11, 21, 1, 3, 2, 0x8002}};
  if (kind == RulesKind::Generation) {
    fixture::GenerationEditSpec e;
    e.replacement = {1, 2, 3, 4, 5, 6, 7};
    e.match = {8, 9, 10, 11, 12, 13, 14};
    e.source = 15;
    e.start_count = 16;
    e.backward_count = 17;
    e.start_segment = 18;
    e.start_row = 19;
    e.end_segment = 20;
    e.end_row = 21;
    e.flags = 0x4001;
    u.generation_edits = {{}, e};
  } else {
    fixture::AnalysisEditSpec e;
    e.replacement = {1, 2, 3, 4, 5, 6, 7};
    e.match = {8, 9, 10, 11, 12, 13, 14};
    e.start_count = 15;
    e.length_count = 16;
    e.start_segment = 17;
    e.start_index = 18;
    e.end_segment = 19;
    e.end_index = 20;
    e.flags = 0x8100;
    u.analysis_edits = {{}, e};
  }
  u.rule_names = {{}};
  u.add_rule_name("FIRST-RULE", 1);
  // Condition code: push const, call sub with two parameters, end condition.
  u.condition_code = {0, OP_PUSH_CONST, 1, OP_CALL_SUB, 10, 2, 7, 8, OP_END_CONDITION};
  u.action_code = {0, OP_PUSH_LITERAL, 4, 5, OP_END};
  std::array<uint8_t, 32> cell{};
  for (int b = 0; b < 32; ++b) cell[b] = static_cast<uint8_t>(b + 1);
  u.constant_cells = {{}, cell};
  u.string_rows = {{}};
  u.add_string_constant("FOURTEEN-BYTES");         // row 1, exactly one row
  u.add_string_constant("A-TEXT-OF-THIRTY-BYTES-LONG!!");  // rows 2-4 (29 bytes)
  u.add_string_constant("");                       // row 5
  return u;
}

template <typename View, typename Rule, typename Edit>
void expect_full_unit(const View& v, RulesKind kind) {
  ASSERT_TRUE(v.loaded);
  ASSERT_EQ(v.selectors.count, 2);
  const korv::RuleSelector& s = *v.selectors.at(1);
  EXPECT_EQ(s.variable, 5);
  EXPECT_EQ(s.mask, 1);
  EXPECT_EQ(s.shift, -2);
  EXPECT_EQ(s.lo, 1);
  EXPECT_EQ(s.hi, 3);
  EXPECT_EQ(s.kind, 0x400);
  EXPECT_EQ(v.sorted_sets.at(1)->set.words[0], 0x80000001u);
  EXPECT_EQ(v.sorted_sets.at(1)->set.words[7], 0xDEADBEEFu);
  EXPECT_EQ(v.sorted_sets.at(1)->next, 7);
  ASSERT_EQ(v.rule_list.count, 5);
  EXPECT_EQ(*v.rule_list.at(4), -1);
  const Rule& r = *v.rules.at(1);
  EXPECT_EQ(r.condition_pc, 11);
  EXPECT_EQ(r.action_pc, 21);
  EXPECT_EQ(r.first_edit, 1);
  EXPECT_EQ(r.next_position, 3);
  EXPECT_EQ(r.last_edit, 2);
  EXPECT_EQ(static_cast<uint16_t>(r.flags), 0x8002);
  const Edit& e = *v.edits.at(1);
  EXPECT_EQ(e.replacement.variable, 1);
  EXPECT_EQ(e.replacement.length_aux, 7);
  EXPECT_EQ(e.match.variable, 8);
  EXPECT_EQ(e.match.length_aux, 14);
  if constexpr (std::is_same_v<Edit, korv::EditRecord>) {
    EXPECT_EQ(e.source, 15);
    EXPECT_EQ(e.backward_count, 17);
    EXPECT_EQ(e.end_constant_row, 21);
    EXPECT_EQ(e.flags, 0x4001);
  } else {
    EXPECT_EQ(e.start_count, 15);
    EXPECT_EQ(e.length_count, 16);
    EXPECT_EQ(e.end_pattern_index, 20);
    EXPECT_EQ(e.flags, 0x8100);
  }
  (void)kind;
  const korv::RuleNameEntry& n = *v.rule_names.at(1);
  EXPECT_EQ(n.rule, 1);
  ASSERT_GE(v.name_pool.count, n.name_offset + n.name_length);
  EXPECT_EQ(std::string(v.name_pool.items + n.name_offset, n.name_length), "FIRST-RULE");
  EXPECT_EQ(v.name_pool.count, 1024);  // whole blocks
}

struct KindCase {
  RulesKind kind;
  int field;
  void (*load)(const char*, int16_t, int16_t, int16_t*, UnitInfo*);
  korv::CodeReaderSlots condition, action;
};

const KindCase kKinds[] = {
    {RulesKind::Generation, kGenerationField, korv::load_generation_rules,
     korv::generation_condition_reader, korv::generation_action_reader},
    {RulesKind::Analysis, kAnalysisField, korv::load_analysis_rules,
     korv::analysis_condition_reader, korv::analysis_action_reader},
};

TEST_F(UnitCacheTest, RulesUnitIsReadWithEveryTableAndItsCodeThroughTheReaders) {
  for (const KindCase& k : kKinds) {
    SCOPED_TRACE(k.field);
    RulesAreaLayout area;
    const RulesUnitSpec u = full_unit(k.kind);
    open_app({{k.field, fixture::rules_unit_area(k.kind, {u}, &area)}});
    UnitInfo info;
    int16_t status = 99;
    k.load("RULES-1", 7, 3, &status, &info);
    ASSERT_EQ(status, 1);

    // The caller's record: last indexes as stored, the pool's third word, the stamp.
    EXPECT_EQ(info.stamp, 0x1122334455667788ull);
    const int32_t expected_last[] = {1, 1, 4, 1, 1, 1, 8, 4, 1, 5};
    for (int t = 0; t < 10; ++t) EXPECT_EQ(info.last_index[t], expected_last[t]) << t;
    EXPECT_EQ(info.last_index[korv::RULES_NAME_POOL], static_cast<int32_t>(u.name_pool.size()));

    if (k.kind == RulesKind::Generation) {
      expect_full_unit<korv::GenerationRulesView, korv::GenerationRule, korv::EditRecord>(
          rules_units.generation, k.kind);
    } else {
      expect_full_unit<korv::AnalysisRulesView, korv::AnalysisRule, korv::AnalysisEditRecord>(
          rules_units.analysis, k.kind);
    }

    // Condition code from position 1 (where a load leaves it): the
    // variable-length call is 3 + 2 words.
    int old = -1;
    const int32_t* insn = k.condition.fetch_instruction();
    EXPECT_EQ(insn[0], OP_PUSH_CONST);
    EXPECT_EQ(insn[1], 1);
    insn = k.condition.fetch_instruction();
    EXPECT_EQ(insn[0], OP_CALL_SUB);
    EXPECT_EQ(insn[4], 8);
    EXPECT_EQ(k.condition.fetch_instruction()[0], OP_END_CONDITION);
    k.condition.swap_code_position(1, &old);
    EXPECT_EQ(old, 9);
    // Past the end: the off-code instruction, and the position stays.
    k.condition.swap_code_position(9, &old);
    EXPECT_EQ(k.condition.fetch_instruction(), korv::off_code_instruction);
    k.condition.swap_code_position(1, &old);
    EXPECT_EQ(old, 9);

    // The action code has its own position.
    insn = k.action.fetch_instruction();
    EXPECT_EQ(insn[0], OP_PUSH_LITERAL);
    EXPECT_EQ(insn[2], 5);
    EXPECT_EQ(k.action.fetch_instruction()[0], OP_END);
    k.action.swap_code_position(0, &old);
    EXPECT_EQ(old, 5);

    const korv::ValueCell* cell = k.condition.constant_cell(0, 1);
    EXPECT_EQ(cell->bytes[0], 1);
    EXPECT_EQ(cell->bytes[31], 32);
    apptest::reset_all();
  }
}

// The interpreter runs a unit's code through the readers: a sub call jumps
// with swap_code_position and returns to the word after the call; code that
// runs off its end stops at the off-code instruction.
TEST_F(UnitCacheTest, TheInterpreterRunsRulesCodeThroughTheReaders) {
  RulesUnitSpec u = unit("RUN", 3, 1);
  u.condition_code = {0, OP_CALL_SUB, 5, 0, OP_END_CONDITION, OP_RETURN_SUB};
  u.action_code = {0, OP_CALL_SUB, 4, 0};  // calls a sub past the end of the code
  open_generation({u});
  ASSERT_EQ(load_gen("RUN", 3), 1);
  const korv::CodeOps condition =
      korv::make_code_ops(korv::generation_condition_reader, korv::absent_variable_class);
  const korv::CodeOps action =
      korv::make_code_ops(korv::generation_action_reader, korv::absent_variable_class);
  const struct {
    const korv::CodeOps* ops;
    const int32_t* pc;
    int32_t pc_after;
  } cases[] = {{&condition, &rules_units.generation.condition_pc, 5},
               {&action, &rules_units.generation.action_pc, 4}};
  for (const auto& c : cases) {
    korv::RunFrame frame;
    frame.resume_pos = 1;
    frame.code_base = 1;
    frame.saved_str_used = 1;
    korv::run_code(nullptr, 0, &frame, c.ops);
    EXPECT_EQ(frame.status, korv::RUN_STATUS_ENDED);
    EXPECT_EQ(frame.result, korv::TRUTH_TRUE);
    EXPECT_EQ(*c.pc, c.pc_after);
  }
}

TEST_F(UnitCacheTest, FetchStopsAtAnInstructionCutByTheEndOfTheCode) {
  RulesUnitSpec u = unit("CUT", 3, 1);
  u.condition_code = {0, OP_PUSH_LITERAL, 4};         // 3 words, 2 held
  u.action_code = {0, OP_CALL_SUB, 10, 3, 1, 2};      // 3 + 3 words, 5 held
  open_generation({u});
  ASSERT_EQ(load_gen("CUT", 3), 1);
  for (const korv::CodeReaderSlots& r :
       {korv::generation_condition_reader, korv::generation_action_reader}) {
    EXPECT_EQ(r.fetch_instruction(), korv::off_code_instruction);
    int old = -1;
    r.swap_code_position(1, &old);
    EXPECT_EQ(old, 1);
  }
}

TEST_F(UnitCacheTest, ConstantCellsOutsideTheTableReadEmpty) {
  RulesUnitSpec u = unit("CELLS", 3, 1);
  std::array<uint8_t, 32> cell;
  cell.fill(0xAB);
  u.constant_cells = {cell, cell};
  open_generation({u});
  ASSERT_EQ(load_gen("CELLS", 3), 1);
  const struct {
    int16_t segment, index;
    uint8_t byte;
  } cases[] = {{0, 0, 0xAB}, {0, 1, 0xAB}, {0, 2, 0}, {0, -1, 0}, {-1, 1, 0}, {1, 0, 0}};
  for (const auto& c : cases) {
    const korv::ValueCell* got = korv::get_generation_const_cell(c.segment, c.index);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->bytes[0], c.byte) << c.segment << "," << c.index;
    EXPECT_EQ(got->bytes[31], c.byte) << c.segment << "," << c.index;
  }
}

// String constants come out at exactly their length: never the rest of the
// last row, never a row past the table, never more than the text buffer.
TEST_F(UnitCacheTest, StringConstantsAreCopiedAtTheirLengthWithinTheirRows) {
  RulesUnitSpec u = unit("STRINGS", 3, 1);
  u.string_rows = {{}};
  u.add_string_constant("FOURTEEN-BYTES");                 // row 1
  u.add_string_constant("TWENTY-NINE-BYTES-OF-TEXT-XYZ");  // rows 2-4
  u.add_string_constant("");                                // row 5
  std::array<uint8_t, 16> negative{};
  negative[0] = 0xFF;
  negative[1] = 0xFF;  // length -1
  u.string_rows.push_back(negative);                        // row 6
  std::array<uint8_t, 16> claims_more{};
  claims_more[0] = 40;  // 40 bytes claimed, one row (14 bytes) held
  std::memcpy(claims_more.data() + 2, "LAST-ROW-BYTES", 14);
  u.string_rows.push_back(claims_more);                     // row 7, the last
  open_generation({u});
  ASSERT_EQ(load_gen("STRINGS", 3), 1);

  const struct {
    int16_t segment, row;
    int32_t max_text;  // characters of the text buffer
    std::string expected;
  } cases[] = {
      {0, 1, 8192, "FOURTEEN-BYTES"},
      {0, 2, 8192, "TWENTY-NINE-BYTES-OF-TEXT-XYZ"},
      {0, 5, 8192, ""},
      {0, 6, 8192, ""},
      {0, 7, 8192, "LAST-ROW-BYTES"},
      {0, 8, 8192, ""},
      {0, -1, 8192, ""},
      {1, 1, 8192, ""},
      {0, 2, 5, "TWENT"},
  };
  for (const auto& c : cases) {
    korv::tables.max_text_length = c.max_text;
    char out[64];
    std::memset(out, '#', sizeof out);
    int len = -1;
    korv::read_generation_const_string(c.segment, c.row, &len, out);
    EXPECT_EQ(std::string(out, len > 0 ? len : 0), c.expected) << c.row;
    EXPECT_EQ(out[c.expected.size()], '#') << "written past the length, row " << c.row;
  }
}

// ---- Directory search and stamps ---------------------------------------------------

TEST_F(UnitCacheTest, DirectorySearchMatchesNameLengthBytesAndStep) {
  // Ten units: entries 6 to 10 lie in the second directory block; the long
  // name does not fit the rest of name block 1, so it and OMEGA lie in block 2.
  const std::string long_name(1000, 'L');
  std::vector<RulesUnitSpec> units = {
      unit("", 3, 1),       unit("ALPHA", 3, 2), unit("ALPHA", 2, 3),   unit("ALPHB", 3, 4),
      unit("ALPHAX", 3, 5), unit("BETA", 1, 6),  unit("GAMMA", 3, 7),   unit("ALPHA", 1, 8),
      unit(long_name, 3, 9), unit("OMEGA", 3, 10),
  };
  RulesAreaLayout area;
  open_generation(units, &area);
  ASSERT_EQ(area.name_offsets[8], 1024);
  const struct {
    std::string name;
    int16_t step;
    int16_t status;
    int marker;
  } cases[] = {
      {"", 3, 1, 1},        {"ALPHA", 3, 1, 2}, {"ALPHA", 2, 1, 3},  {"ALPHB", 3, 1, 4},
      {"ALPHAX", 3, 1, 5},  {"GAMMA", 3, 1, 7}, {"ALPHA", 1, 1, 8},  {"ALPHA", 4, 0, -1},
      {"ALPH", 3, 0, -1},   {"", 2, 0, -1},     {"BETA", 3, 0, -1},  {"DELTA", 3, 0, -1},
      {long_name, 3, 1, 9}, {"OMEGA", 3, 1, 10}, {"ALPHA", 3, 1, 2},
  };
  for (const auto& c : cases) {
    korv::free_generation_rules_cache();
    EXPECT_EQ(load_gen(c.name, c.step), c.status) << c.name << "/" << c.step;
    EXPECT_EQ(current_marker(), c.marker) << c.name << "/" << c.step;
  }
}

TEST_F(UnitCacheTest, OlderStampsRefuseTheUnitWithAListingLine) {
  const struct {
    uint64_t stamp;
    int16_t status;
    std::string line;
  } cases[] = {
      {kStepStamp - 1, 0, "OLD:  LABEL-17-10\n"},
      {kStepStamp2 - 1, 0, "OLD:  LABEL-17-11\n"},
      {kStepStamp2, 1, ""},
      {~0ull, 1, ""},  // compared unsigned
  };
  for (const auto& c : cases) {
    open_generation({unit("OLD", 3, 1, c.stamp)});
    UnitInfo info;
    EXPECT_EQ(load_gen("OLD", 3, &info), c.status) << c.stamp;
    EXPECT_EQ(info.stamp, c.stamp);  // filled for a refused unit too
    EXPECT_EQ(rules_units.generation.loaded, c.status == 1);
    const std::string text = listing();
    if (c.line.empty()) {
      EXPECT_EQ(text.find("LABEL-17-1"), std::string::npos) << text;
    } else {
      EXPECT_NE(text.find(c.line), std::string::npos) << text;
    }
  }
}

TEST_F(UnitCacheTest, CachedUnitIsStillCheckedAndARefusalKeepsTheCurrentUnit) {
  open_generation({unit("A", 3, 1, 1500), unit("B", 3, 2)});
  ASSERT_EQ(load_gen("A", 3), 0);  // older than step_stamp_2 2003
  korv::run.step.step_stamp_2 = 0;
  ASSERT_EQ(load_gen("A", 3), 1);
  ASSERT_EQ(load_gen("B", 3), 1);
  korv::run.step.step_stamp_2 = kStepStamp2;
  EXPECT_EQ(load_gen("A", 3), 0);  // cached, but refused again
  EXPECT_EQ(current_marker(), 2);
  EXPECT_EQ(gen_state().units_read, 2);
  EXPECT_EQ(slot_names().substr(0, 4), "A B ");
}

TEST_F(UnitCacheTest, NoAreaOrNoFileReportsMinusTwoAndReadsNothing) {
  open_generation({unit("A", 3, 1)});
  ASSERT_EQ(load_gen("A", 3), 1);
  const int fd = korv::areas.app_file_fd;
  const int64_t offset = korv::areas.generation_rules_area_offset;
  const struct {
    int fd;
    int64_t offset;
    const char* what;
  } cases[] = {
      {-1, offset, "no application file"},
      {fd, 0, "area offset 0"},
      {fd, -1024, "negative area offset"},
      {fd, layout.file_size, "area at the end of the file"},
  };
  for (const auto& c : cases) {
    korv::free_generation_rules_cache();
    korv::areas.app_file_fd = c.fd;
    korv::areas.generation_rules_area_offset = c.offset;
    EXPECT_EQ(load_gen("A", 3), -2) << c.what;
    EXPECT_FALSE(gen_state().area_header_read) << c.what;
    EXPECT_FALSE(rules_units.generation.loaded) << c.what;
  }
  korv::areas.app_file_fd = fd;
  korv::areas.generation_rules_area_offset = offset;
  // The analysis kind has its own area, absent in this application.
  int16_t status = 99;
  UnitInfo info;
  korv::load_analysis_rules("A", 1, 3, &status, &info);
  EXPECT_EQ(status, -2);
}

// ---- The round-robin cache -----------------------------------------------------------

TEST_F(UnitCacheTest, SeventeenUnitsWrapTheCacheAndEvictTheOldest) {
  std::vector<RulesUnitSpec> units;
  for (int n = 1; n <= 17; ++n) units.push_back(unit("U" + std::to_string(n), 3, n));
  open_generation(units);
  for (int n = 1; n <= 16; ++n) ASSERT_EQ(load_gen("U" + std::to_string(n), 3), 1) << n;
  EXPECT_EQ(gen_state().unit_cache_last, 15);
  EXPECT_FALSE(gen_state().full);

  ASSERT_EQ(load_gen("U17", 3), 1);
  EXPECT_EQ(gen_state().unit_cache_last, 0);
  EXPECT_TRUE(gen_state().full);
  EXPECT_EQ(slot_name(0), "U17");
  EXPECT_EQ(current_marker(), 17);

  // U2 is still cached: swapped in without reading, positions back at 1.
  rules_units.generation.condition_pc = 40;
  ASSERT_EQ(load_gen("U2", 3), 1);
  EXPECT_EQ(gen_state().units_read, 17);
  EXPECT_EQ(current_marker(), 2);
  EXPECT_EQ(rules_units.generation.condition_pc, 1);
  EXPECT_EQ(rules_units.generation.action_pc, 1);

  // U1 was evicted: it is read again into slot 1, evicting U2, the current unit.
  ASSERT_EQ(load_gen("U1", 3), 1);
  EXPECT_EQ(gen_state().units_read, 18);
  EXPECT_EQ(slot_name(1), "U1");
  EXPECT_EQ(current_marker(), 1);
  EXPECT_EQ(load_gen("U2", 3), 1);
  EXPECT_EQ(slot_name(2), "U2");
  EXPECT_EQ(gen_state().units_read, 19);
}

TEST_F(UnitCacheTest, ACacheHitKeepsTheTablesReadAtLoadTime) {
  RulesAreaLayout area;
  open_generation({unit("A", 3, 1), unit("B", 3, 2)}, &area);
  ASSERT_EQ(load_gen("A", 3), 1);
  ASSERT_EQ(load_gen("B", 3), 1);
  // Rewrite A's rule list in the file: the cached tables do not change.
  patch_area(kGenerationField, 1024 * area.ranges[0][fixture::kRuleListTable].first_block,
             fixture::le16(99));
  ASSERT_EQ(load_gen("A", 3), 1);
  EXPECT_EQ(current_marker(), 1);
  // After a release the unit is read from the file again.
  korv::free_generation_rules_cache();
  ASSERT_EQ(load_gen("A", 3), 1);
  EXPECT_EQ(current_marker(), 99);
}

// ---- Out of memory --------------------------------------------------------------------

// The load of one unit allocates its name copy and then its eleven tables.
constexpr int kAllocationsPerUnit = 12;

TEST_F(UnitCacheTest, OutOfMemoryWithNothingElseCachedReportsMinusOne) {
  open_generation({unit("A", 3, 1), unit("B", 3, 2)});
  for (int nth = 1; nth <= kAllocationsPerUnit; ++nth) {
    korv::free_generation_rules_cache();
    apptest::StderrCapture errors;
    korv::set_allocation_failure(nth);
    EXPECT_EQ(load_gen("A", 3), -1) << nth;
    korv::set_allocation_failure(0);
    EXPECT_EQ(errors.finish(), "[94]\n") << nth;
    EXPECT_EQ(gen_state().unit_cache_last, -1) << nth;
    EXPECT_EQ(slot_names().substr(0, 2), "- ") << nth;
    EXPECT_FALSE(rules_units.generation.loaded) << nth;
    // Nothing is left half-made: the unit loads normally afterwards.
    EXPECT_EQ(load_gen("A", 3), 1) << nth;
    EXPECT_EQ(current_marker(), 1);
  }
}

TEST_F(UnitCacheTest, OutOfMemoryWithOtherUnitsCachedEmptiesTheCacheAndRetries) {
  std::vector<RulesUnitSpec> units;
  for (int n = 1; n <= 17; ++n) units.push_back(unit("U" + std::to_string(n), 3, n));
  open_generation(units);
  const struct {
    int cached;   // units loaded before
    int hit;      // unit made current again before the failing load (0: none)
  } setups[] = {{1, 0}, {3, 0}, {16, 0}, {16, 1}};
  for (const auto& setup : setups) {
    for (int nth = 1; nth <= kAllocationsPerUnit; ++nth) {
      SCOPED_TRACE(testing::Message() << setup.cached << " cached, failure " << nth);
      korv::free_generation_rules_cache();
      for (int n = 1; n <= setup.cached; ++n) ASSERT_EQ(load_gen("U" + std::to_string(n), 3), 1);
      if (setup.hit != 0) {
        ASSERT_EQ(load_gen("U" + std::to_string(setup.hit), 3), 1);
      }
      korv::set_allocation_failure(nth);
      EXPECT_EQ(load_gen("U17", 3), 1);
      korv::set_allocation_failure(0);
      EXPECT_EQ(slot_names(), "U17 - - - - - - - - - - - - - - - ");
      EXPECT_EQ(gen_state().unit_cache_last, 0);
      EXPECT_FALSE(gen_state().full);
      EXPECT_EQ(current_marker(), 17);
      // The next unit goes to slot 1.
      EXPECT_EQ(load_gen("U2", 3), 1);
      EXPECT_EQ(slot_name(1), "U2");
    }
  }
}

// ---- Corrupted areas -----------------------------------------------------------------

TEST_F(UnitCacheTest, CorruptedUnitsAreRefusedAndTheCacheStaysSound) {
  struct Case {
    const char* what;
    std::function<void(RulesUnitSpec&)> change;
  };
  const Case cases[] = {
      {"range past the end of the file",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kRuleTable] = {5000, 5000, 0}; }},
      {"negative first block",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kSelectorTable] = {-1, 3, 0}; }},
      {"first block after the last",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kRuleListTable] = {9, 8, 0}; }},
      {"code count beyond its blocks",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kConditionCodeTable] = {1, 1, 256}; }},
      {"code count at the int32 limit",
       [](RulesUnitSpec& u) {
         u.range_overrides[fixture::kActionCodeTable] = {1, 1, INT32_MAX};
       }},
      {"string rows beyond their blocks",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kStringRowTable] = {1, 2, 128}; }},
      {"16-bit table above 32767 elements",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kRuleListTable] = {1, 1, 40000}; }},
      {"negative count",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kRuleTable] = {1, 1, -5}; }},
      {"name pool past the end of the file",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kNamePoolTable] = {1, 9000, 0}; }},
      {"name pool ending before it starts",
       [](RulesUnitSpec& u) { u.range_overrides[fixture::kNamePoolTable] = {5, 2, 0}; }},
  };
  for (const Case& c : cases) {
    RulesUnitSpec bad = unit("BAD", 3, 9);
    c.change(bad);
    open_generation({unit("GOOD", 3, 1), bad});
    ASSERT_EQ(load_gen("GOOD", 3), 1) << c.what;
    EXPECT_EQ(load_gen("BAD", 3), 0) << c.what;
    EXPECT_EQ(current_marker(), 1) << c.what;
    EXPECT_EQ(gen_state().unit_cache_last, 0) << c.what;
    EXPECT_EQ(slot_names().substr(0, 7), "GOOD - ") << c.what;
    EXPECT_EQ(load_gen("GOOD", 3), 1) << c.what;
    EXPECT_EQ(gen_state().units_read, 1) << c.what;
  }
}

// A refused unit whose slot held the current unit: the current unit is gone
// with its slot, and nothing points at its released tables.
TEST_F(UnitCacheTest, RefusalAfterEvictingTheCurrentUnitLeavesNoCurrentUnit) {
  std::vector<RulesUnitSpec> units;
  for (int n = 1; n <= 16; ++n) units.push_back(unit("U" + std::to_string(n), 3, n));
  RulesUnitSpec bad = unit("BAD", 3, 99);
  bad.range_overrides[fixture::kActionCodeTable] = {1, 1, 100000};
  units.push_back(bad);
  open_generation(units);
  for (int n = 1; n <= 16; ++n) ASSERT_EQ(load_gen("U" + std::to_string(n), 3), 1);
  ASSERT_EQ(load_gen("U1", 3), 1);  // slot 0, the next to be reused
  EXPECT_EQ(load_gen("BAD", 3), 0);
  EXPECT_FALSE(rules_units.generation.loaded);
  EXPECT_EQ(rules_units.generation.rules.items, nullptr);
  EXPECT_EQ(korv::fetch_generation_condition_insn(), korv::off_code_instruction);
  EXPECT_EQ(slot_name(0), "-");
  EXPECT_EQ(load_gen("U2", 3), 1);
  EXPECT_EQ(current_marker(), 2);
}

TEST_F(UnitCacheTest, DirectoryAndNameFieldsOutsideTheirBlocksMatchNothing) {
  const RulesUnitSpec good = unit("NAME", 3, 1);
  struct Case {
    const char* what;
    int64_t entry_field;  // byte of entry 1 to patch
    Bytes value;
    int32_t entry_count;
  };
  const Case cases[] = {
      {"negative name offset", 0, fixture::le32(-4), -1},
      {"name running past its block", 0, fixture::le32(1022), -1},
      {"name block past the end of the file", 0, fixture::le32(50 * 1024 * 1024), -1},
      {"negative name length", 4, fixture::le16(-4), -1},
      {"entry count past the directory's end", 0, fixture::le32(0), 1 << 30},
  };
  for (const Case& c : cases) {
    RulesAreaLayout area;
    Bytes bytes = fixture::rules_unit_area(RulesKind::Generation, {good}, &area, c.entry_count);
    bytes.replace(static_cast<size_t>(area.entry_offsets[0] + c.entry_field), c.value.size(),
                  c.value);
    open_app({{kGenerationField, bytes}});
    const std::string name = c.entry_field == 4 ? "" : "NAME";
    const int16_t expected = c.entry_count > 0 ? 1 : 0;  // the first entry is still there
    EXPECT_EQ(load_gen(name, 3), expected) << c.what;
    EXPECT_EQ(load_gen("OTHER", 3), 0) << c.what;
  }
}

TEST_F(UnitCacheTest, AreaHeaderWithoutADirectoryHoldsNoUnit) {
  const struct {
    int64_t field;
    int32_t value;
    const char* what;
  } cases[] = {
      {16, 0, "directory in block 0"},
      {16, -3, "negative directory block"},
      {16, 1 << 30, "directory past the end of the file"},
      {0, -1, "negative entry count"},
  };
  for (const auto& c : cases) {
    Bytes bytes = fixture::rules_unit_area(RulesKind::Generation, {unit("A", 3, 1)});
    bytes.replace(static_cast<size_t>(c.field), 4, fixture::le32(c.value));
    open_app({{kGenerationField, bytes}});
    EXPECT_EQ(load_gen("A", 3), 0) << c.what;
    EXPECT_FALSE(rules_units.generation.loaded) << c.what;
  }
}

TEST_F(UnitCacheTest, TruncatedFileRefusesTheUnitsItCuts) {
  RulesAreaLayout area;
  AppBuilder app = fixture::standard_application(dir.path, &paths);
  app.unit_areas[kGenerationField] =
      fixture::rules_unit_area(RulesKind::Generation, {unit("A", 3, 1), unit("B", 3, 2)}, &area);
  fixture::Layout full;
  app.build(&full);
  // Cut the file inside B's tables; A's lie before the cut.
  const int64_t area_at = full.unit_areas.at(kGenerationField);
  app.truncate_to = area_at + 1024 * area.ranges[1][fixture::kRuleTable].first_block + 10;
  ASSERT_LT(app.truncate_to, full.file_size);
  open_app({}, &app);
  EXPECT_EQ(load_gen("A", 3), 1);
  EXPECT_EQ(load_gen("B", 3), 0);
  EXPECT_EQ(current_marker(), 1);
}

// ---- Release ---------------------------------------------------------------------------

TEST_F(UnitCacheTest, ReleaseEmptiesTheCacheAndRereadsTheAreaHeader) {
  open_generation({unit("A", 3, 1), unit("B", 3, 2)});
  ASSERT_EQ(load_gen("A", 3), 1);
  ASSERT_EQ(load_gen("B", 3), 1);
  int16_t status = 99;
  UnitInfo info;
  korv::free_generation_rules_cache();
  EXPECT_EQ(gen_state().unit_cache_last, -1);
  EXPECT_FALSE(gen_state().area_header_read);
  EXPECT_EQ(slot_names().substr(0, 4), "- - ");
  EXPECT_FALSE(rules_units.generation.loaded);
  EXPECT_EQ(korv::fetch_generation_action_insn(), korv::off_code_instruction);

  // The area header is read again: an entry count cut to 1 hides B.
  patch_area(kGenerationField, 0, fixture::le32(1));
  EXPECT_EQ(load_gen("B", 3), 0);
  EXPECT_EQ(load_gen("A", 3), 1);

  // free_unit_caches releases every kind that has loaded.
  korv::free_unit_caches();
  EXPECT_EQ(gen_state().unit_cache_last, -1);
  EXPECT_FALSE(rules_units.generation.loaded);
  (void)status;
  (void)info;
}

TEST_F(UnitCacheTest, TheTwoRulesKindsKeepSeparateCaches) {
  AppBuilder app = fixture::standard_application(dir.path, &paths);
  app.unit_areas[kGenerationField] =
      fixture::rules_unit_area(RulesKind::Generation, {unit("SAME", 3, 1)});
  RulesUnitSpec analysis = unit("SAME", 3, 2);
  analysis.analysis_edits = {{}, {}};
  app.unit_areas[kAnalysisField] = fixture::rules_unit_area(RulesKind::Analysis, {analysis});
  open_app({}, &app);
  int16_t status = 99;
  UnitInfo info;
  korv::load_analysis_rules("SAME", 4, 3, &status, &info);
  ASSERT_EQ(status, 1);
  ASSERT_EQ(load_gen("SAME", 3), 1);
  EXPECT_EQ(*rules_units.analysis.rule_list.at(0), 2);
  EXPECT_EQ(rules_units.analysis.edits.count, 2);
  EXPECT_EQ(current_marker(), 1);
  korv::free_analysis_rules_cache();
  EXPECT_FALSE(rules_units.analysis.loaded);
  EXPECT_EQ(current_marker(), 1);
  EXPECT_EQ(unit_caches.kinds[korv::UNIT_ANALYSIS_RULES].unit_cache_last, -1);
}

}  // namespace
