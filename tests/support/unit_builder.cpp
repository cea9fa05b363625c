/*
 * Lays out rules units as the bytes of one block-structured area: names first, then a zeroed
 * directory, then each unit's tables. Small serializers turn the spec structs into packed
 * elements, and the area writer places them and reports the block range each table took. Those
 * ranges are known only after the tables are placed, so the directory entries are collected along
 * the way and written over the reserved zeros at the end. The element sizes passed to the writer
 * must match what the serializers emit.
 */
#include "support/unit_builder.h"

#include <algorithm>
#include <cstring>

namespace fixture {
namespace {

constexpr int kBlock = 1024;
constexpr int kEntrySize = 160;
// Six entries take 960 bytes, so the last 64 of a directory block stay zero.
constexpr int kEntriesPerBlock = 6;
constexpr int kRangesAt = 28;  // table range k at 28 + 12 k of an entry

void put16(Bytes& out, int16_t v) { out += le16(v); }
void put32(Bytes& out, int32_t v) { out += le32(v); }

// Seven int16 fields, 14 bytes; the order in the list is the stored order.
void put_operand(Bytes& out, const SubstringOperandSpec& o) {
  for (int16_t v : {o.variable, o.column, o.mode, o.start, o.start_aux, o.length, o.length_aux}) {
    put16(out, v);
  }
}

Bytes selectors_bytes(const RulesUnitSpec& u) {
  Bytes out;
  for (const auto& s : u.selectors) {
    for (int16_t v : {s.variable, s.mask, s.shift, s.lo, s.hi, s.kind}) put16(out, v);
  }
  return out;
}

Bytes sorted_sets_bytes(const RulesUnitSpec& u) {
  Bytes out;
  for (const auto& s : u.sorted_sets) {
    for (uint32_t w : s.set) put32(out, static_cast<int32_t>(w));
    put16(out, s.next);
    out += Bytes(6, '\0');
  }
  return out;
}

Bytes int16_bytes(const std::vector<int16_t>& values) {
  Bytes out;
  for (int16_t v : values) put16(out, v);
  return out;
}

Bytes int32_bytes(const std::vector<int32_t>& values) {
  Bytes out;
  for (int32_t v : values) put32(out, v);
  return out;
}

Bytes rules_bytes(const RulesUnitSpec& u) {
  Bytes out;
  for (const auto& r : u.rules) {
    put32(out, r.condition_pc);
    put32(out, r.action_pc);
    for (int16_t v : {r.first_edit, r.next_position, r.last_edit, static_cast<int16_t>(r.flags)}) {
      put16(out, v);
    }
  }
  return out;
}

// After two 14-byte operands a generation edit has eight more int16 fields (44 bytes) and an
// analysis edit seven (42), the sizes rules_unit_area() passes as edit_size.
Bytes edits_bytes(RulesKind kind, const RulesUnitSpec& u) {
  Bytes out;
  if (kind == RulesKind::Generation) {
    for (const auto& e : u.generation_edits) {
      put_operand(out, e.replacement);
      put_operand(out, e.match);
      for (int16_t v : {e.source, e.start_count, e.backward_count, e.start_segment, e.start_row,
                        e.end_segment, e.end_row, static_cast<int16_t>(e.flags)}) {
        put16(out, v);
      }
    }
  } else {
    for (const auto& e : u.analysis_edits) {
      put_operand(out, e.replacement);
      put_operand(out, e.match);
      for (int16_t v : {e.start_count, e.length_count, e.start_segment, e.start_index,
                        e.end_segment, e.end_index, static_cast<int16_t>(e.flags)}) {
        put16(out, v);
      }
    }
  }
  return out;
}

Bytes rule_names_bytes(const RulesUnitSpec& u) {
  Bytes out;
  for (const auto& n : u.rule_names) {
    put32(out, n.name_offset);
    put16(out, n.name_length);
    put16(out, n.rule);
  }
  return out;
}

template <size_t N>
Bytes rows_bytes(const std::vector<std::array<uint8_t, N>>& rows) {
  Bytes out;
  for (const auto& r : rows) out.append(reinterpret_cast<const char*>(r.data()), N);
  return out;
}

}  // namespace

std::pair<int16_t, int16_t> RulesUnitSpec::add_string_constant(const Bytes& text) {
  const size_t first = string_rows.size();
  size_t at = 0;
  // Runs at least once, so an empty text still gets a row, with length 0. A text of 20 bytes takes
  // two rows, 14 bytes and then 6.
  do {
    std::array<uint8_t, 16> row{};
    if (at == 0) {
      const Bytes len = le16(static_cast<int16_t>(text.size()));
      std::memcpy(row.data(), len.data(), 2);
    }
    const size_t n = std::min<size_t>(14, text.size() - at);
    std::memcpy(row.data() + 2, text.data() + at, n);
    string_rows.push_back(row);
    at += n;
  } while (at < text.size());
  // Row 32770 is returned as (1, 2), which keeps the row part within an int16.
  return {static_cast<int16_t>(first / 32768), static_cast<int16_t>(first % 32768)};
}

void RulesUnitSpec::add_rule_name(const Bytes& text, int16_t rule) {
  // The offset is the pool size before the append: after AB, the name CDE gets offset 2.
  rule_names.push_back({static_cast<int32_t>(name_pool.size()),
                        static_cast<int16_t>(text.size()), rule});
  name_pool += text;
}

int rules_area_field(RulesKind kind) { return kind == RulesKind::Generation ? 40 : 64; }

Bytes rules_unit_area(RulesKind kind, const std::vector<RulesUnitSpec>& units,
                      RulesAreaLayout* layout, int32_t entry_count) {
  RulesAreaLayout out;
  AreaWriter area;

  // Names from block 1, packed; one that does not fit the rest of a block
  // starts the next one.
  Bytes names;
  for (const auto& u : units) {
    const size_t used = names.size() % kBlock;
    // With 1000 bytes used, a 30-byte name is preceded by 24 zeros and lands at offset 1024.
    if (used + u.name.size() > kBlock) names.resize(names.size() + (kBlock - used), '\0');
    out.name_offsets.push_back(static_cast<int32_t>(names.size()));
    names += u.name;
  }
  area.add_blocks(names);

  // Directory blocks: entries 1 ... n, so n / 6 + 1 blocks.
  const int32_t directory_blocks = static_cast<int32_t>(units.size()) / kEntriesPerBlock + 1;
  out.first_directory_block = area.block_count();
  area.add_blocks(Bytes(static_cast<size_t>(directory_blocks) * kBlock, '\0'));
  // A count given by the caller changes only this word; the directory is still sized and filled
  // for all units.
  area.put32(0, entry_count >= 0 ? entry_count : static_cast<int32_t>(units.size()));
  area.put32(16, out.first_directory_block);

  const int edit_size = kind == RulesKind::Generation ? 44 : 42;
  std::vector<std::pair<int64_t, Bytes>> entries;  // directory entries, written last
  for (size_t n = 0; n < units.size(); ++n) {
    const RulesUnitSpec& u = units[n];
    std::array<TableRange, kRulesTableCount> r;
    r[kSelectorTable] = area.add_table(selectors_bytes(u), 12);
    r[kSortedSetTable] = area.add_table(sorted_sets_bytes(u), 40);
    r[kRuleListTable] = area.add_table(int16_bytes(u.rule_list), 2);
    r[kRuleTable] = area.add_table(rules_bytes(u), 16);
    r[kEditTable] = area.add_table(edits_bytes(kind, u), edit_size);
    r[kRuleNameTable] = area.add_table(rule_names_bytes(u), 8);
    r[kConditionCodeTable] = area.add_table(int32_bytes(u.condition_code), 4);
    r[kActionCodeTable] = area.add_table(int32_bytes(u.action_code), 4);
    r[kConstantCellTable] = area.add_table(rows_bytes(u.constant_cells), 32);
    r[kStringRowTable] = area.add_table(rows_bytes(u.string_rows), 16);
    r[kNamePoolTable] = area.add_blocks(u.name_pool);
    // The pool has no elements to index, so its byte length replaces the last index that
    // add_blocks() returned.
    r[kNamePoolTable].last_index = static_cast<int32_t>(u.name_pool.size());
    // Stored before the overrides are applied, so the layout reports where the tables really are.
    out.ranges.push_back(r);

    const int64_t i = static_cast<int64_t>(n) + 1;
    // Entry 1 is at byte 160 of the first directory block; entry 6 gives 6 / 6 = 1 and 6 % 6 = 0,
    // the start of the second.
    const int64_t entry = (out.first_directory_block + i / kEntriesPerBlock) * kBlock +
                          (i % kEntriesPerBlock) * kEntrySize;
    out.entry_offsets.push_back(entry);
    // These fields take 28 bytes; with eleven ranges of 12 bytes the entry fills its 160 exactly.
    Bytes fields = le32(out.name_offsets[n]) + le16(static_cast<int16_t>(u.name.size())) +
                   le16(u.step) + le64(static_cast<int64_t>(u.stamp)) + Bytes(12, '\0');
    for (int k = 0; k < kRulesTableCount; ++k) {
      std::array<int32_t, 3> w = {r[k].first_block, r[k].last_block, r[k].last_index};
      if (auto it = u.range_overrides.find(k); it != u.range_overrides.end()) w = it->second;
      for (int32_t v : w) fields += le32(v);
    }
    entries.emplace_back(entry, fields);
  }
  Bytes bytes = area.bytes();
  for (const auto& [at, fields] : entries) {
    // Replaces as many bytes as it writes, so later offsets do not shift.
    bytes.replace(static_cast<size_t>(at), fields.size(), fields);
  }
  if (layout != nullptr) *layout = out;
  return bytes;
}

}  // namespace fixture
