// What the kinds of compiled unit share beyond the unit cache: the bounded
// view of a table of the current unit, the records more than one kind
// keeps (string-constant rows, sorted-set entries), the field decoders and
// table layouts their directories' ranges are read with, and the bodies of
// the code readers (CodeOps slots 0-3) over a unit's code words, constant
// cells and string rows. The kinds' modules (rules_units.h,
// dictionary_units.h, tree_grammar_unit.h) differ only in which unit's
// tables and which code position their readers use.
#pragma once

#include <cstdint>
#include <cstring>

#include "interpreter/interpreter.h"
#include "runtime/area_table.h"
#include "runtime/byte_reader.h"
#include "runtime/text.h"
#include "units/unit_cache.h"

namespace korv {

// ---- Views --------------------------------------------------------------------------

// A table of the current unit: `count` records, element i read through at()
// (null outside the table).
template <typename T>
struct UnitSpan {
  const T* items = nullptr;
  int32_t count = 0;
  const T* at(int64_t i) const { return i >= 0 && i < count ? &items[i] : nullptr; }
};

// Table k of a unit's tables as records of T.
template <typename T>
UnitSpan<T> span_of(const UnitTables* t, int k) {
  return UnitSpan<T>{static_cast<const T*>(t->table[k]), t->count[k]};
}

// ---- Records of more than one kind ------------------------------------------------

// 16 bytes of a string constant: bytes 0-1 of a constant's first row hold
// its int16 length, bytes 2-15 of every row 14 bytes of its text.
struct StringConstantRow {
  uint8_t bytes[16];
};

// A set and where a search goes on when a value is in it (the rules'
// sorted sets, the text dictionary's set entries).
struct SortedSetEntry {
  ValueSet set = {};
  int16_t next = 0;  // a selector number, or a rule-list position
};

// ---- Field decoders -------------------------------------------------------------------

// The int16 / int32 field at `offset` of an element (0 outside it).
inline int16_t i16_at(const ByteReader& e, int64_t offset) {
  int16_t v = 0;
  e.i16(offset, &v);
  return v;
}

inline int32_t i32_at(const ByteReader& e, int64_t offset) {
  int32_t v = 0;
  e.i32(offset, &v);
  return v;
}

// Records made of consecutive int32 fields.
template <typename T, int N>
void decode_words(const ByteReader& e, void* record) {
  static_assert(sizeof(T) == 4 * N);
  int32_t words[N];
  for (int w = 0; w < N; ++w) words[w] = i32_at(e, 4 * w);
  std::memcpy(record, words, sizeof words);
}

void decode_int16(const ByteReader& e, void* record);
void decode_uint16(const ByteReader& e, void* record);  // 16-bit flag words
void decode_int32(const ByteReader& e, void* record);
void decode_value_set(const ByteReader& e, void* record);        // eight uint32 words
void decode_sorted_set_entry(const ByteReader& e, void* record);  // a set, then int16 next

// ---- Table layouts of more than one kind ------------------------------------------------

// Code words and other int32 tables with 32-bit counts.
inline constexpr UnitTableLayout int32_table_layout = {4, sizeof(int32_t),
                                                       kMaxLongTableElements, decode_int32};
inline constexpr UnitTableLayout constant_cell_table_layout = {32, sizeof(ValueCell),
                                                               kMaxLongTableElements, nullptr};
inline constexpr UnitTableLayout string_row_table_layout = {16, sizeof(StringConstantRow),
                                                            kMaxLongTableElements, nullptr};
inline constexpr UnitTableLayout rule_triple_table_layout = {
    12, sizeof(RuleTriple), kMaxLongTableElements, decode_words<RuleTriple, 3>};
// Sorted sets are numbered by int16 fields, so they hold at most 32767 elements.
inline constexpr UnitTableLayout sorted_set_table_layout = {
    40, sizeof(SortedSetEntry), kMaxShortTableElements, decode_sorted_set_entry};
// Bytes addressed by offset (a name pool, the entry texts), read as whole blocks.
inline constexpr UnitTableLayout byte_pool_table_layout = {0, 1, kMaxLongTableElements,
                                                           nullptr};

// ---- Code-reader bodies (CodeOps slots 0-3) --------------------------------------------

// Slot 0: *old_pos_out gets the reader's position, which becomes new_pos.
void swap_unit_position(int32_t* position, int new_pos, int* old_pos_out);

// Slot 1: the instruction at *pc of the code words, *pc moved past it (the
// off-code instruction outside the code).
inline const int32_t* fetch_unit_instruction(const UnitSpan<int32_t>& code, int32_t* pc) {
  return fetch_code_instruction(code.items, code.count, pc);
}

// The decoded form of a reader's code (interpreter.h, DecodedCode), kept in
// step with the kind's current unit: follow_unit_code is called whenever a
// unit becomes current, with its code, the reader's position and its
// constant cells; the code is decoded then (4 bytes a word), unless it is
// the code already decoded (the same unit made current again). When the
// entries cannot be allocated the struct holds none and runs fetch through
// slot 1. drop_unit_code gives the entries back when the kind's current
// unit goes away (its slot reused, or the kind's cache released).
void follow_unit_code(DecodedCode* decoded, const UnitSpan<int32_t>& code, int32_t* position,
                      const UnitSpan<ValueCell>& cells);
void drop_unit_code(DecodedCode* decoded);

// Slot 2: constant cell segment x 32768 + index, or an empty cell outside
// the table.
const ValueCell* unit_constant_cell(const UnitSpan<ValueCell>& cells, int16_t segment,
                                    int16_t index);

// Slot 3: copy_string_constant over the unit's string rows, bounded by the
// text-buffer size.
void read_unit_string_constant(const UnitSpan<StringConstantRow>& rows, int16_t segment,
                               int16_t row, int* len_out, char* dst);

// The string-constant copy shared by every kind's slot 3 (rows of 16 bytes,
// constant (segment, row) at row segment x 32768 + row): at most `capacity`
// bytes are written; *len_out gets the bytes written.
void copy_string_constant(const StringConstantRow* rows, int32_t row_count, int16_t segment,
                          int16_t row, int32_t capacity, int* len_out, char* dst);

}  // namespace korv
