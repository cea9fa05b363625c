// Compiled-unit areas for the fixture builder: the generation-rules area
// (header field +40) and the analysis-rules area (+64), written from the
// documented area format, independently of the loaders in src/:
//
// - block 0: int32 entry count at +0, int32 first directory block at +16;
// - name blocks from block 1: a unit name is stored at an offset counted
//   from the first byte of block 1 and never crosses a block;
// - directory blocks: 160-byte entries numbered 1 ... count, entry i in
//   block (first directory block + i / 6) at position i mod 6 (position 0 of
//   the first directory block holds no entry); an entry is {int32 name
//   offset, int16 name length, int16 step, uint64 stamp, 12 unused bytes,
//   eleven 12-byte table ranges {first block, last block, last index}};
// - then each unit's eleven tables, each on fresh blocks, elements packed
//   floor(1024 / element size) to a block; the name pool (table 10) as whole
//   blocks, the third word of its range holding the pool's byte length.
//
// Put the result in AppBuilder::unit_areas[40] or [64]:
//   RulesUnitSpec unit; unit.name = "GEN"; unit.step = 3; ...
//   app.unit_areas[40] = rules_unit_area(RulesKind::Generation, {unit});
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/app_builder.h"

namespace fixture {

enum class RulesKind { Generation, Analysis };

// Table numbers of a rules unit, in the order of the directory entry's ranges.
enum RulesTableNumber {
  kSelectorTable = 0,      // 12 bytes
  kSortedSetTable = 1,     // 40 bytes
  kRuleListTable = 2,      // int16
  kRuleTable = 3,          // 16 bytes
  kEditTable = 4,          // 44 bytes (generation) or 42 (analysis)
  kRuleNameTable = 5,      // 8 bytes
  kConditionCodeTable = 6, // int32
  kActionCodeTable = 7,    // int32
  kConstantCellTable = 8,  // 32 bytes
  kStringRowTable = 9,     // 16 bytes
  kNamePoolTable = 10,     // whole blocks
  kRulesTableCount = 11,
};

struct RuleSelectorSpec {
  int16_t variable = 0, mask = 0, shift = 0, lo = 0, hi = 0, kind = 0;
};

struct SortedSetSpec {
  Set set{};
  int16_t next = 0;  // the 6 bytes after it are written as zeros
};

struct RuleSpec {
  int32_t condition_pc = 0, action_pc = 0;
  int16_t first_edit = 0, next_position = 0, last_edit = 0;
  uint16_t flags = 0;
};

struct SubstringOperandSpec {
  int16_t variable = 0, column = 0, mode = 0, start = 0, start_aux = 0, length = 0,
          length_aux = 0;
};

// 44 bytes: two operands, then source, start count, backward count, start
// constant (segment, row), end constant (segment, row), flags.
struct GenerationEditSpec {
  SubstringOperandSpec replacement, match;
  int16_t source = 0, start_count = 0, backward_count = 0;
  int16_t start_segment = 0, start_row = 0, end_segment = 0, end_row = 0;
  uint16_t flags = 0;
};

// 42 bytes: two operands, then start count, length count, start pattern
// (segment, index), end pattern (segment, index), flags.
struct AnalysisEditSpec {
  SubstringOperandSpec replacement, match;
  int16_t start_count = 0, length_count = 0;
  int16_t start_segment = 0, start_index = 0, end_segment = 0, end_index = 0;
  uint16_t flags = 0;
};

struct RuleNameSpec {
  int32_t name_offset = 0;  // in the unit's name pool
  int16_t name_length = 0;
  int16_t rule = 0;
};

// One rules unit. Every table lists its elements from element 0 on, as
// stored; an empty table is written as one zeroed block with last index -1.
// Only the edit list of the unit's own kind is written.
struct RulesUnitSpec {
  Bytes name;  // as stored: the bytes a request must give
  int16_t step = 0;
  uint64_t stamp = 0;
  std::vector<RuleSelectorSpec> selectors;
  std::vector<SortedSetSpec> sorted_sets;
  std::vector<int16_t> rule_list;
  std::vector<RuleSpec> rules;
  std::vector<GenerationEditSpec> generation_edits;
  std::vector<AnalysisEditSpec> analysis_edits;
  std::vector<RuleNameSpec> rule_names;
  std::vector<int32_t> condition_code;
  std::vector<int32_t> action_code;
  std::vector<std::array<uint8_t, 32>> constant_cells;
  std::vector<std::array<uint8_t, 16>> string_rows;
  Bytes name_pool;
  // Ranges written in place of the built ones, by table number: {first
  // block, last block, last index} relative to the area.
  std::map<int, std::array<int32_t, 3>> range_overrides;

  // Appends a string constant as rows: the first holds the int16 length in
  // bytes 0-1 and the first 14 bytes in bytes 2-15, each further row 14 more
  // bytes in its bytes 2-15 (bytes 0-1 zero), the last one zero-padded; a
  // text of n bytes takes max(1, ceil(n / 14)) rows. Returns (segment, row):
  // the first row's number is segment x 32768 + row.
  std::pair<int16_t, int16_t> add_string_constant(const Bytes& text);
  // Appends the rule's name to the pool and a rule-name entry for it.
  void add_rule_name(const Bytes& text, int16_t rule);
};

// Where rules_unit_area() put things, as byte offsets and block numbers
// within the area.
struct RulesAreaLayout {
  int32_t first_directory_block = 0;
  std::vector<int64_t> entry_offsets;  // entry i at entry_offsets[i - 1]
  std::vector<int32_t> name_offsets;   // unit u's name offset as written in its entry
  std::vector<std::array<TableRange, kRulesTableCount>> ranges;  // per unit, as built
};

// The area of the given units, entries 1 ... n in the order given. The
// entry count written is `entry_count` when it is not -1.
Bytes rules_unit_area(RulesKind kind, const std::vector<RulesUnitSpec>& units,
                      RulesAreaLayout* layout = nullptr, int32_t entry_count = -1);

// Header field of the kind's area (40 or 64), the key for AppBuilder::unit_areas.
int rules_area_field(RulesKind kind);

}  // namespace fixture
