/*
 * Turns unit descriptions held in vectors into the byte image of an area made of 1024-byte blocks.
 * Callers first fill a unit spec, directly or through the add methods, which append to the unit's
 * own pools and return or record positions in them; an area function then reads the finished
 * specs. Both area layouts reserve a zeroed directory, append each unit's tables, and patch the
 * directory entries into the finished bytes, because an entry holds ranges known only once its
 * tables are placed. The tree grammar puts its directory before the names and numbers entries from
 * 0. The two dictionary functions share one template, which puts the names first and numbers
 * entries from 1.
 */
#include "support/grammar_builder.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace fixture {
namespace {

constexpr int kBlock = 1024;

// The argument's type alone decides how many bytes are written, so callers pass fields in their
// exact width and write padding as int16_t{0}. Shifting gives the same bytes on any host. A
// negative value is sign-extended to 64 bits and then cut to its own width: int16_t -2 gives FE
// FF.
template <typename T>
void put_le(Bytes& out, T v) {
  for (size_t b = 0; b < sizeof(T); ++b) {
    out += static_cast<char>((static_cast<uint64_t>(v) >> (8 * b)) & 0xFF);
  }
}

// The element width follows from T, so the element size a caller hands to add_table beside these
// bytes must equal sizeof(T): 2 for the flag and slot tables, 4 for the int32 ones.
template <typename T>
Bytes words_bytes(const std::vector<T>& values) {
  Bytes out;
  for (T v : values) put_le(out, v);
  return out;
}

template <size_t N>
Bytes word_rows_bytes(const std::vector<std::array<int32_t, N>>& rows) {
  Bytes out;
  for (const auto& r : rows) {
    for (int32_t v : r) put_le(out, v);
  }
  return out;
}

template <size_t N>
Bytes byte_rows_bytes(const std::vector<std::array<uint8_t, N>>& rows) {
  Bytes out;
  for (const auto& r : rows) out.append(reinterpret_cast<const char*>(r.data()), N);
  return out;
}

Bytes sets_bytes(const std::vector<Set>& sets) {
  Bytes out;
  for (const Set& s : sets) {
    for (uint32_t w : s) put_le(out, w);
  }
  return out;
}

// An override replaces all three words of the range, but only in the directory entry. The table
// stays where it was written, and the ranges reported in the layout remain the built ones, so a
// test can compare the two.
Bytes range_bytes(const TableRange& r, int k, const std::map<int, Range3>& overrides) {
  Range3 w = {r.first_block, r.last_block, r.last_index};
  if (auto it = overrides.find(k); it != overrides.end()) w = it->second;
  Bytes out;
  for (int32_t v : w) put_le(out, v);
  return out;
}

// A whole-block table whose third range word is its byte length.
TableRange add_pool(AreaWriter& area, const Bytes& bytes) {
  TableRange r = area.add_blocks(bytes);
  // The length is that of the pool as given, without block padding; an empty pool therefore has 0
  // here, not the -1 of an empty element table.
  r.last_index = static_cast<int32_t>(bytes.size());
  return r;
}

// Packs names into blocks (one that does not fit the rest of a block starts
// the next); gives each name's byte offset from the first byte of the first
// name block.
Bytes pack_names(const std::vector<Bytes>& names, std::vector<int32_t>* offsets) {
  Bytes out;
  for (const Bytes& name : names) {
    const size_t used = out.size() % kBlock;
    // The gap is filled with zeros and belongs to no name. After a 1000-byte name, a 100-byte one
    // does not fit the remaining 24 bytes, so it starts at offset 1024; a 24-byte one would still
    // fit exactly. Names must be at most 1024 bytes for the rule to hold.
    if (used + name.size() > kBlock) out.resize(out.size() + (kBlock - used), '\0');
    offsets->push_back(static_cast<int32_t>(out.size()));
    out += name;
  }
  return out;
}

void add_named(std::vector<NamedValueSpec>& records, Bytes& pool, const Bytes& text,
               int32_t value) {
  // The record must be made before the pool grows, since the pool's size at this moment is the
  // offset at which the text will start.
  records.push_back({static_cast<int32_t>(pool.size()), static_cast<int16_t>(text.size()), value});
  pool += text;
}

Bytes named_bytes(const std::vector<NamedValueSpec>& records) {
  Bytes out;
  for (const auto& r : records) {
    put_le(out, r.name_offset);
    put_le(out, r.name_length);
    // Fills the two bytes after the int16 length, so that the value lies at +8 and the record
    // takes 12 bytes.
    put_le(out, int16_t{0});
    put_le(out, r.value);
  }
  return out;
}

// Areas with a 1-based directory named from block 1: block 0, the names,
// the directory blocks, then each unit's tables from `write_tables`.
template <typename Unit, typename WriteTables, typename EntryHead>
Bytes numbered_area(const std::vector<Unit>& units, int entry_size, int per_block,
                    int ranges_at, DictionaryAreaLayout* layout, int32_t entry_count,
                    WriteTables write_tables, EntryHead entry_head) {
  DictionaryAreaLayout out;
  AreaWriter area;
  std::vector<Bytes> names;
  for (const Unit& u : units) names.push_back(u.name);
  std::vector<int32_t> name_offsets;
  area.add_blocks(pack_names(names, &name_offsets));

  // Entry numbers start at 1, so the highest one equals the unit count and needs block count /
  // per_block. With 5 entries to a block, 4 units fit one block, while 5 units need a second one
  // for entry 5 at its position 0. No units still give one block.
  const int32_t directory_blocks = static_cast<int32_t>(units.size()) / per_block + 1;
  // Read before the directory is appended, so the block count is the index of the directory's
  // first block.
  out.first_directory_block = area.block_count();
  area.add_blocks(Bytes(static_cast<size_t>(directory_blocks) * kBlock, '\0'));
  // A count of 0 or more is written as it stands, even when it differs from the number of units; a
  // negative one selects the real number. The directory's size and the entries follow the units in
  // either case.
  area.put32(0, entry_count >= 0 ? entry_count : static_cast<int32_t>(units.size()));
  area.put32(16, out.first_directory_block);

  // Finished entries wait here with their area offsets until the last table is written.
  std::vector<std::pair<int64_t, Bytes>> entries;
  for (size_t n = 0; n < units.size(); ++n) {
    const Unit& u = units[n];
    const std::vector<TableRange> r = write_tables(area, u);
    out.ranges.push_back(r);
    const int64_t i = static_cast<int64_t>(n) + 1;
    // With 184-byte entries, 5 to a block, and the directory at block 2, the first unit (entry 1)
    // lands at 2 * 1024 + 184 = 2232, and the fifth (entry 5) at 3 * 1024 = 3072.
    const int64_t at =
        (out.first_directory_block + i / per_block) * kBlock + (i % per_block) * entry_size;
    out.entry_offsets.push_back(at);
    Bytes fields = entry_head(u, name_offsets[n]);
    // Pads the head with zeros up to the first range. The head must not be longer than ranges_at,
    // or this resize would cut it.
    fields.resize(static_cast<size_t>(ranges_at), '\0');
    for (size_t k = 0; k < r.size(); ++k) {
      // The position in the vector from write_tables is the table number, both for the place in
      // the entry and for the override lookup.
      fields += range_bytes(r[k], static_cast<int>(k), u.range_overrides);
    }
    fields.resize(static_cast<size_t>(entry_size), '\0');
    entries.emplace_back(at, fields);
  }
  Bytes bytes = area.bytes();
  // Each entry replaces the same number of reserved zero bytes, so no block after it moves.
  for (const auto& [at, fields] : entries) {
    bytes.replace(static_cast<size_t>(at), fields.size(), fields);
  }
  if (layout != nullptr) *layout = out;
  return bytes;
}

// The text in 16-byte rows, the last one zero-padded.
void append_rows(std::vector<Row16>& rows, const Bytes& text) {
  // An empty text adds no row at all, unlike a string constant, which takes at least one.
  for (size_t at = 0; at < text.size(); at += 16) {
    Row16 row{};
    std::memcpy(row.data(), text.data() + at, std::min<size_t>(16, text.size() - at));
    rows.push_back(row);
  }
}

}  // namespace

std::pair<int16_t, int16_t> append_string_constant(std::vector<Row16>& rows, const Bytes& text) {
  const size_t first = rows.size();
  size_t at = 0;
  // The body runs before the test so that an empty text still gets a row, with length 0. A 20-byte
  // text takes two rows: the length and 14 bytes in the first, then 6 bytes in the second, whose
  // bytes 0-1 stay zero.
  do {
    Row16 row{};
    if (at == 0) {
      row[0] = static_cast<uint8_t>(text.size() & 0xFF);
      row[1] = static_cast<uint8_t>((text.size() >> 8) & 0xFF);
    }
    const size_t n = std::min<size_t>(14, text.size() - at);
    std::memcpy(row.data() + 2, text.data() + at, n);
    rows.push_back(row);
    at += n;
  } while (at < text.size());
  // The row number is split because an int16 ends at 32767: row 40000 becomes segment 1, row 7232.
  return {static_cast<int16_t>(first / 32768), static_cast<int16_t>(first % 32768)};
}

// ---- Tree grammar ---------------------------------------------------------------

void TreeGrammarUnitSpec::add_start_entry(const Bytes& text, int32_t value) {
  add_named(start_entries, name_pool, text, value);
}

void TreeGrammarUnitSpec::add_parameter(const Bytes& text, int32_t value) {
  add_named(parameter_names, name_pool, text, value);
}

void TreeGrammarUnitSpec::add_entry_label(const Bytes& text, int32_t first_key,
                                          int32_t second_key) {
  // Labels share the unit's name pool with start entries and parameters, so the offset depends on
  // everything added before. As there, the record comes before the append.
  entry_labels.push_back({static_cast<int32_t>(name_pool.size()),
                          static_cast<int16_t>(text.size()), first_key, second_key});
  name_pool += text;
}

Bytes tree_grammar_area(const std::vector<TreeGrammarUnitSpec>& units, GrammarAreaLayout* layout,
                        int32_t entry_count, int32_t version) {
  // Two entries take 864 bytes of a block; the rest of each directory block stays zero.
  constexpr int kEntrySize = 432;
  GrammarAreaLayout out;
  AreaWriter area;
  area.put32(0, entry_count >= 0 ? entry_count : static_cast<int32_t>(units.size()));
  area.put32(32, version);

  // Directory: blocks 1 ... (n + 1) / 2 (at least one).
  const size_t directory_blocks = std::max<size_t>(1, (units.size() + 1) / 2);
  area.add_blocks(Bytes(directory_blocks * kBlock, '\0'));

  // Name blocks: offsets counted from the first name block, turned into
  // (block, offset in block).
  std::vector<Bytes> names;
  for (const auto& u : units) names.push_back(u.name);
  std::vector<int32_t> offsets;
  // Taken between adding the directory and adding the names, so it names the block that offset 0
  // of the packed names falls in.
  const int32_t first_name_block = area.block_count();
  area.add_blocks(pack_names(names, &offsets));

  std::vector<std::pair<int64_t, Bytes>> entries;
  for (size_t n = 0; n < units.size(); ++n) {
    const TreeGrammarUnitSpec& u = units[n];
    // The array starts without set values; the assignments below must cover every number from 0 to
    // 30, because the loop over kGrammarTableCount writes them all.
    std::array<TableRange, kGrammarTableCount> r;
    r[kControlTable] = area.add_table(word_rows_bytes(u.control_entries), 28);
    r[kContinuationTable] = area.add_table(word_rows_bytes(u.continuations), 16);
    r[kDecisionTable] = area.add_table(word_rows_bytes(u.decisions), 8);
    r[kRuleItemTable] = area.add_table(word_rows_bytes(u.rule_items), 12);
    // The seven state tables take numbers 4 to 10 in the order of state_words.
    for (int k = 0; k < 7; ++k) {
      r[kStateTargetTable + k] = area.add_table(words_bytes(u.state_words[k]), 4);
    }
    r[kStateFlagsTable] = area.add_table(words_bytes(u.state_flags), 2);
    r[kStateFlags2Table] = area.add_table(words_bytes(u.state_flags2), 2);
    r[kStateListTable] = area.add_table(words_bytes(u.state_lists), 4);
    r[kPathListTable] = area.add_table(words_bytes(u.path_lists), 4);
    r[kStateElementTable] = area.add_table(words_bytes(u.state_elements), 4);
    r[kBindingSlotTable] = area.add_table(words_bytes(u.binding_slots), 2);
    Bytes rules;
    for (const auto& g : u.rules) {
      put_le(rules, g.name_key);
      put_le(rules, g.item);
      put_le(rules, g.condition);
      put_le(rules, g.binding_count);
      put_le(rules, int16_t{0});
    }
    r[kGrammarRuleTable] = area.add_table(rules, 16);
    r[kStartStateTable] = area.add_table(word_rows_bytes(u.rule_start_states), 64);
    r[kConditionPositionTable] = area.add_table(words_bytes(u.condition_positions), 4);
    Bytes outputs;
    for (const auto& o : u.rewrite_outputs) {
      put_le(outputs, o.flags);
      put_le(outputs, o.element);
      put_le(outputs, o.binding);
      put_le(outputs, o.element_to);
      put_le(outputs, o.list);
    }
    r[kRewriteOutputTable] = area.add_table(outputs, 12);
    r[kOperandStreamTable] = area.add_table(words_bytes(u.operand_stream), 4);
    r[kRuleTripleTable] = area.add_table(word_rows_bytes(u.rule_triples), 12);
    r[kGrammarConditionCodeTable] = area.add_table(words_bytes(u.condition_code), 4);
    r[kGrammarActionCodeTable] = area.add_table(words_bytes(u.action_code), 4);
    r[kGrammarConstantTable] = area.add_table(byte_rows_bytes(u.constant_cells), 32);
    r[kGrammarStringTable] = area.add_table(byte_rows_bytes(u.string_rows), 16);
    r[kStartEntryTable] = area.add_table(named_bytes(u.start_entries), 12);
    r[kParameterTable] = area.add_table(named_bytes(u.parameter_names), 12);
    Bytes labels;
    for (const auto& l : u.entry_labels) {
      put_le(labels, l.name_offset);
      put_le(labels, l.name_length);
      put_le(labels, int16_t{0});
      put_le(labels, l.first_key);
      put_le(labels, l.second_key);
    }
    r[kEntryLabelTable] = area.add_table(labels, 16);
    r[kGrammarNamePoolTable] = add_pool(area, u.name_pool);
    out.ranges.push_back(r);

    // An offset of 1064 from the first name block becomes the block after it, at offset 40. Since
    // packing keeps a name within one block, this pair is enough to find all of it.
    const int32_t name_block = first_name_block + offsets[n] / kBlock;
    out.name_blocks.push_back(name_block);
    // Unit 3 goes to block 1 + 3 / 2 = 2 at position 1, that is byte 2 * 1024 + 432 = 2480.
    const int64_t at = (1 + static_cast<int64_t>(n) / 2) * kBlock + (n % 2) * kEntrySize;
    out.entry_offsets.push_back(at);
    // Nothing pads this entry at the end, so the field widths must add up by themselves: the stamp
    // starts at 16, the ranges at 48, and 31 ranges of 12 bytes reach 420, where the three cache
    // words complete 432. Changing the type of one field shifts all that follow it.
    Bytes fields;
    put_le(fields, name_block);
    put_le(fields, offsets[n] % kBlock);
    put_le(fields, static_cast<int16_t>(u.name.size()));
    put_le(fields, u.step);
    fields += Bytes(4, '\0');
    put_le(fields, u.stamp);
    fields += Bytes(24, '\0');
    for (int k = 0; k < kGrammarTableCount; ++k) fields += range_bytes(r[k], k, u.range_overrides);
    put_le(fields, u.cond_cache_row_bytes);
    put_le(fields, u.cond_cache_dim_b);
    put_le(fields, u.cond_cache_dim_a);
    entries.emplace_back(at, fields);
  }
  Bytes bytes = area.bytes();
  for (const auto& [at, fields] : entries) {
    bytes.replace(static_cast<size_t>(at), fields.size(), fields);
  }
  if (layout != nullptr) *layout = out;
  return bytes;
}

// ---- Dictionary units --------------------------------------------------------------

int32_t DictionaryUnitSpec::add_text_key(const Bytes& text) {
  const int32_t first = static_cast<int32_t>(key_units.size());
  // A 40-byte text takes two units, the second with 8 bytes of text and 24 zeros. The text key
  // keeps the true length of 40, which tells text from padding. An empty text adds a key of length
  // 0 and no unit.
  for (size_t at = 0; at < text.size(); at += 32) {
    Row32 unit{};
    std::memcpy(unit.data(), text.data() + at, std::min<size_t>(32, text.size() - at));
    key_units.push_back(unit);
  }
  text_keys.push_back({first, static_cast<int32_t>(text.size())});
  return static_cast<int32_t>(text_keys.size()) - 1;
}

int32_t DictionaryUnitSpec::add_entry_text(const Bytes& text) {
  // Only the position is returned; the byte length is not kept here, so the caller records it with
  // the first chunk in an entry cell.
  const int32_t first = static_cast<int32_t>(entry_chunks.size());
  append_rows(entry_chunks, text);
  return first;
}

Bytes decision_dictionary_area(const std::vector<DictionaryUnitSpec>& units,
                               DictionaryAreaLayout* layout, int32_t entry_count) {
  auto tables = [](AreaWriter& area, const DictionaryUnitSpec& u) {
    Bytes nodes;
    for (const auto& d : u.nodes) {
      put_le(nodes, d.variable);
      put_le(nodes, d.mask);
      put_le(nodes, d.shift);
      put_le(nodes, d.kind);
      for (int32_t v : {d.next, d.lo, d.hi, d.first, d.count}) put_le(nodes, v);
    }
    // The order of this list is the table numbering. A braced list is also evaluated from left to
    // right, so the tables are appended to the area in that order.
    return std::vector<TableRange>{
        area.add_table(nodes, 28),
        area.add_table(word_rows_bytes(u.key_entries), 12),
        area.add_table(word_rows_bytes(u.text_keys), 8),
        area.add_table(byte_rows_bytes(u.key_units), 32),
        area.add_table(word_rows_bytes(u.result_entries), 12),
        area.add_table(word_rows_bytes(u.procedures), 12),
        area.add_table(words_bytes(u.condition_code), 4),
        area.add_table(words_bytes(u.procedure_code), 4),
        area.add_table(word_rows_bytes(u.entry_cells), 12),
        area.add_table(sets_bytes(u.entry_sets), 32),
        area.add_table(byte_rows_bytes(u.entry_chunks), 16),
        area.add_table(byte_rows_bytes(u.constant_cells), 32),
        area.add_table(byte_rows_bytes(u.string_rows), 16),
    };
  };
  // Gives 16 bytes; numbered_area adds the 12 unused ones before the ranges.
  auto head = [](const DictionaryUnitSpec& u, int32_t name_offset) {
    Bytes f;
    put_le(f, name_offset);
    put_le(f, static_cast<int16_t>(u.name.size()));
    put_le(f, u.step);
    put_le(f, u.stamp);
    return f;
  };
  // The 13 ranges from +28 take 156 bytes and end exactly at 184, so no padding follows them.
  return numbered_area(units, 184, 5, 28, layout, entry_count, tables, head);
}

Bytes text_dictionary_area(const std::vector<TextDictionaryUnitSpec>& units,
                           DictionaryAreaLayout* layout, int32_t entry_count) {
  auto tables = [](AreaWriter& area, const TextDictionaryUnitSpec& u) {
    Bytes nodes, sets, groups;
    for (const auto& m : u.nodes) {
      // The zero in fourth place is the unused word at +6, which puts lo at +8, hi at +10 and the
      // int32 at +12.
      for (int16_t v : {m.variable, m.kind, m.mask, int16_t{0}, m.lo, m.hi}) put_le(nodes, v);
      put_le(nodes, m.template_base);
    }
    for (const auto& s : u.set_entries) {
      sets += sets_bytes({s.set});
      put_le(sets, s.next);
      sets += Bytes(6, '\0');
    }
    for (const auto& g : u.length_groups) {
      put_le(groups, g.entry_count);
      put_le(groups, g.first_entry);
      put_le(groups, g.length);
      put_le(groups, int16_t{0});
    }
    return std::vector<TableRange>{
        area.add_table(nodes, 16),
        area.add_table(sets, 40),
        area.add_table(groups, 12),
        area.add_table(word_rows_bytes(u.text_entries), 20),
        add_pool(area, u.entry_texts),
        area.add_table(word_rows_bytes(u.entry_cells), 12),
        area.add_table(sets_bytes(u.entry_sets), 32),
        area.add_table(byte_rows_bytes(u.entry_chunks), 16),
    };
  };
  auto head = [](const TextDictionaryUnitSpec& u, int32_t name_offset) {
    Bytes f;
    put_le(f, name_offset);
    put_le(f, static_cast<int16_t>(u.name.size()));
    put_le(f, u.step);
    put_le(f, u.direction_word);
    // Six zero bytes after the direction word bring the stamp to +16.
    f += Bytes(6, '\0');
    put_le(f, u.stamp);
    return f;
  };
  // The 8 ranges from +36 end at 132; the final resize in numbered_area supplies the last 4 bytes
  // of the 136.
  return numbered_area(units, 136, 7, 36, layout, entry_count, tables, head);
}

int32_t add_sibling_pattern(TreeGrammarUnitSpec& unit, const std::vector<int32_t>& arc_conditions,
                            int16_t first_slot) {
  const auto k = static_cast<int32_t>(arc_conditions.size());
  auto size = static_cast<int32_t>(unit.state_flags.size());
  for (const std::vector<int32_t>& w : unit.state_words) size = std::max(size, static_cast<int32_t>(w.size()));
  // Rounds up to a multiple of 4, as the start state requires, and leaves states 0 to 3 to no
  // pattern, so a zero link cannot be mistaken for a pattern state. Empty tables give base 4, a
  // size of 17 gives 20.
  const int32_t base = std::max<int32_t>(4, (size + 3) / 4 * 4);
  // Four states for the start and final group, four for each element and four for the group
  // holding the last state. The total stays a multiple of 4, so another pattern added next begins
  // right behind it.
  const int32_t total = base + 4 + 4 * k + 4;
  for (std::vector<int32_t>& w : unit.state_words) w.resize(static_cast<size_t>(total), 0);
  unit.state_flags.resize(static_cast<size_t>(total), 0);
  unit.state_flags2.resize(static_cast<size_t>(total), 0);
  unit.state_elements.resize(static_cast<size_t>(total), 0);
  // New states get -1 because 0 is a real slot number; only element states are given a slot below.
  unit.binding_slots.resize(static_cast<size_t>(total), -1);
  // Tables 4 ... 10 in order: targets, max counts, partners, arc
  // conditions, pending conditions, close states, back links.
  std::vector<int32_t>& targets = unit.state_words[0];
  std::vector<int32_t>& partners = unit.state_words[2];
  std::vector<int32_t>& arcs = unit.state_words[3];
  std::vector<int32_t>& back_links = unit.state_words[6];
  const int32_t start = base, final_state = base + 2, last = base + 4 + 4 * k + 1;
  auto element = [&](int32_t i) { return base + 4 + 4 * i; };
  // With two elements and base 4 the targets run 4 -> 8 -> 9 -> 12 -> 13 -> 17 -> 6. With no
  // elements the start state leads straight to the last state.
  targets[start] = k > 0 ? element(0) : last;
  for (int32_t i = 0; i < k; ++i) {
    const int32_t e = element(i);
    targets[e] = e + 1;
    targets[e + 1] = i + 1 < k ? element(i + 1) : last;
    arcs[e] = arc_conditions[static_cast<size_t>(i)];
    unit.state_elements[e] = i;
    unit.binding_slots[e] = static_cast<int16_t>(first_slot + i);
    // The chain runs backwards, from the final state to the last element and on to the first,
    // whose link keeps the 0 it was filled with and so ends the chain. In the example above, 6
    // links to 12 and 12 to 8.
    if (i > 0) back_links[e] = element(i - 1);
  }
  targets[last] = final_state;
  unit.state_flags[last] = 0x8000;
  // For the final state this table holds the number of elements, not an element index as it does
  // for the element states.
  unit.state_elements[final_state] = k;
  if (k > 0) back_links[final_state] = element(k - 1);
  partners[start] = final_state;
  return start;
}

}  // namespace fixture
