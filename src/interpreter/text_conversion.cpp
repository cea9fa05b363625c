// The text and value conversion handlers: OP_TEXT_SUBSTITUTE in its eight
// variants and three encodings, OP_PUSH_FILLED_TEXT, the number writers and
// readers, the value-name formatting and parsing against the dictionary,
// and the three key-interning forms.
//
// Operand words that a handler needs after a list-element operation (which
// may run nested code that leaves vm_insn elsewhere) are copied into
// operand_scratch first; the copies are what the handler reads afterwards.
#include "interpreter/text_conversion.h"

#include <cstring>

#include "forest/field_walk.h"
#include "forest/key_table.h"
#include "interpreter/loads_stores.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/references.h"
#include "interpreter/vm.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"

namespace korv {
namespace {

const CodeOps& ops() { return *vm.vm_code_ops; }

inline int32_t clamp_to(int32_t v, int32_t lo, int32_t hi) {
  return v < lo ? lo : (v > hi ? hi : v);
}

// Words 0 ... n - 1 of the current instruction into operand_scratch, which a
// nested run gives back.
void keep_operands(int n) {
  for (int i = 0; i < n && i < kOperandScratchWords; ++i) vm.operand_scratch[i] = vm.vm_insn[i];
}
inline int32_t kept_word(int i) {
  return i >= 0 && i < kOperandScratchWords ? vm.operand_scratch[i] : 0;
}
inline int16_t kept16(int i) { return static_cast<int16_t>(kept_word(i)); }

inline const ValueSet* or_empty(const ValueSet* s) { return s != nullptr ? s : &vm.empty_set; }

// set_constants[i]; the empty set for an index outside the table.
const ValueSet* set_constant(int64_t i) { return or_empty(dictionary.set_constants.at(i)); }

// ---- Texts of the string stack ------------------------------------------------------

struct Text {
  const uint8_t* bytes;
  int32_t length;
};

// The bytes of a string on the stack; a descriptor that does not lie inside
// the heap reads as an empty text.
Text heap_text(const StringDescriptor& d) {
  static const uint8_t kNone[1] = {0};
  const int32_t heap = string_heap_bytes();
  if (d.offset < 0 || d.length <= 0 || d.offset > heap || d.length > heap - d.offset) {
    return Text{kNone, 0};
  }
  return Text{reinterpret_cast<const uint8_t*>(string_heap()) + d.offset, d.length};
}

enum class Encoding { fixed, utf8, utf16 };

Encoding text_encoding() {
  if (tables.text_is_unicode != 0 && tables.char_width == 1) return Encoding::utf8;
  if (tables.text_is_unicode != 0 && tables.char_width == 2) return Encoding::utf16;
  return Encoding::fixed;
}
inline int32_t char_width() { return tables.char_width > 0 ? tables.char_width : 1; }

// Bytes of a UTF-8 character by its lead byte; 0 for a byte that cannot
// start a character. The 8-byte-cell forms take lead bytes of up to seven.
int32_t utf8_length(uint8_t lead, int32_t longest) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  if (longest >= 7) {
    if ((lead & 0xFC) == 0xF8) return 5;
    if ((lead & 0xFE) == 0xFC) return 6;
    if (lead == 0xFE) return 7;
  }
  return 0;
}

// A UTF-16 unit whose second byte is 0xD8-0xDB starts a surrogate pair.
inline bool starts_pair(const uint8_t* unit) { return unit[1] >= 0xD8 && unit[1] <= 0xDB; }

// Bytes of the character at t.bytes[at]: 0 when it cannot be taken (an
// invalid UTF-8 lead byte, or a UTF-8 character cut short by the end of
// the text). A UTF-16 character cut short is what is left of it.
int32_t char_length_at(Encoding e, const Text& t, int32_t at, int32_t longest) {
  const int32_t left = t.length - at;
  if (left <= 0) return 0;
  if (e == Encoding::utf8) {
    const int32_t n = utf8_length(t.bytes[at], longest);
    return n <= left ? n : 0;
  }
  if (e == Encoding::utf16) {
    if (left < 2) return left;
    return starts_pair(t.bytes + at) && left >= 4 ? 4 : 2;
  }
  return left < char_width() ? left : char_width();
}

// ---- Building a rewritten text ----------------------------------------------------------

// Bytes appended to text_buffer, refused as a whole once one piece does not fit.
struct Output {
  uint8_t* out;
  int32_t capacity;
  int32_t length = 0;
  bool overflow = false;
  void put(const uint8_t* p, int32_t n) {
    if (n <= 0 || overflow) return;
    if (n > capacity - length) {
      overflow = true;
      return;
    }
    std::memcpy(out + length, p, static_cast<size_t>(n));
    length += n;
  }
};

enum class Outcome { rewritten, unchanged };

// ---- Variants 0-2: occurrences of B replaced by C ----------------------------------------

inline bool matches_at(const Text& a, int32_t p, const Text& b) {
  return b.length == 0 || std::memcmp(a.bytes + p, b.bytes, static_cast<size_t>(b.length)) == 0;
}

Outcome replace_occurrences(int32_t variant, const Text& a, const Text& b, const Text& c,
                            Output* out) {
  // Candidates advance a character at a time; a UTF-8 text a byte at a time.
  const int32_t step = text_encoding() == Encoding::utf8 ? 1 : char_width();
  if (b.length > a.length) return Outcome::unchanged;
  const int32_t last = a.length - b.length;
  auto splice = [&](int32_t p) {
    out->put(a.bytes, p);
    out->put(c.bytes, c.length);
    out->put(a.bytes + p + b.length, a.length - p - b.length);
    return Outcome::rewritten;
  };
  if (variant == 0) {
    for (int32_t p = 0; p <= last; p += step) {
      if (matches_at(a, p, b)) return splice(p);
    }
    return Outcome::unchanged;
  }
  if (variant == 1) {
    for (int32_t p = last; p >= 0; p -= step) {
      if (matches_at(a, p, b)) return splice(p);
    }
    return Outcome::unchanged;
  }
  // Every occurrence, without overlaps. An empty B would match everywhere
  // without consuming A, so it replaces nothing.
  if (b.length == 0) return Outcome::unchanged;
  bool any = false;
  int32_t p = 0;
  while (p <= last) {
    if (matches_at(a, p, b)) {
      out->put(c.bytes, c.length);
      p += b.length;
      any = true;
    } else {
      const int32_t n = step < a.length - p ? step : a.length - p;
      out->put(a.bytes + p, n);
      p += n;
    }
  }
  out->put(a.bytes + p, a.length - p);
  return any ? Outcome::rewritten : Outcome::unchanged;
}

// ---- Variants 3-7 in fixed-width text ------------------------------------------------------

// Character index of the w-byte character ch among the n characters of
// list: the first equal one, or by binary search over a list sorted by
// unsigned bytes; -1 when absent.
int32_t find_character(const uint8_t* list, int32_t n, int32_t w, const uint8_t* ch, bool sorted) {
  if (!sorted) {
    for (int32_t i = 0; i < n; ++i) {
      const uint8_t* at = list + static_cast<int64_t>(i) * w;
      if (std::memcmp(at, ch, static_cast<size_t>(w)) == 0) return i;
    }
    return -1;
  }
  int32_t lo = 0, hi = n - 1;
  while (lo <= hi) {
    const int32_t mid = lo + (hi - lo) / 2;
    const int c = std::memcmp(ch, list + static_cast<int64_t>(mid) * w, static_cast<size_t>(w));
    if (c == 0) return mid;
    if (c < 0) {
      hi = mid - 1;
    } else {
      lo = mid + 1;
    }
  }
  return -1;
}

// Each character of A found in B becomes C's character at the same place;
// a character that is not found, or whose place C does not reach, stays,
// so the result always has A's length.
Outcome translate_fixed(int32_t variant, const Text& a, const Text& b, const Text& c, Output* out) {
  const int32_t w = char_width();
  const bool sorted = variant >= 6;
  const int32_t in_b = b.length / w;
  const int32_t in_c = c.length / w;
  int32_t p = 0;
  for (; p + w <= a.length; p += w) {
    const int32_t k = find_character(b.bytes, in_b, w, a.bytes + p, sorted);
    if (k >= 0 && k < in_c) {
      out->put(c.bytes + static_cast<int64_t>(k) * w, w);
    } else {
      out->put(a.bytes + p, w);
    }
  }
  out->put(a.bytes + p, a.length - p);
  return Outcome::rewritten;
}

// ---- Variants 3-7 in UTF-8 and UTF-16 ------------------------------------------------------

// A list of character cells: a character's bytes followed by zero bytes up
// to `width`.
struct Cells {
  const uint8_t* cells = nullptr;
  int32_t count = 0;
};

// A text given as a table of cells: its whole cells.
Cells given_cells(const Text& t, int32_t width) { return Cells{t.bytes, t.length / width}; }

// A text split into cells in `buffer` (capacity bytes). False on a
// character that cannot be taken and when the cells do not fit.
bool decode_cells(Encoding e, const Text& t, int32_t width, uint8_t* buffer, int32_t capacity,
                  Cells* cells) {
  int32_t count = 0;
  for (int32_t at = 0; at < t.length;) {
    const int32_t n = char_length_at(e, t, at, width == 8 ? 7 : 4);
    if (n == 0) return false;
    if (buffer == nullptr || static_cast<int64_t>(count + 1) * width > capacity) return false;
    uint8_t* cell = buffer + static_cast<int64_t>(count) * width;
    std::memset(cell, 0, static_cast<size_t>(width));
    std::memcpy(cell, t.bytes + at, static_cast<size_t>(n));
    ++count;
    at += n;
  }
  *cells = Cells{buffer, count};
  return true;
}

// The bytes of a cell as one character of the text: in UTF-8 up to its
// first zero byte, in UTF-16 one unit or a surrogate pair. 0 for an empty
// cell: a first byte of zero in UTF-8, a first unit of zero in UTF-16 (a
// UTF-16 character may well have a zero first byte, U+0100 for one).
int32_t cell_char_bytes(Encoding e, const uint8_t* cell, int32_t width) {
  if (e == Encoding::utf16) {
    if (cell[0] == 0 && cell[1] == 0) return 0;
    return starts_pair(cell) ? 4 : 2;
  }
  int32_t n = 0;
  while (n < width && cell[n] != 0) ++n;
  return n;
}

Outcome translate_unicode(Encoding e, int32_t variant, const Text& a, const Text& b, const Text& c,
                          Output* out) {
  const int32_t width = e == Encoding::utf8 && variant == 6 ? 8 : 4;
  const int32_t capacity = text_buffer_bytes();
  auto* b_buffer = reinterpret_cast<uint8_t*>(run.buffers.aux_text_buffer);
  auto* c_buffer = reinterpret_cast<uint8_t*>(run.buffers.array_result_buffer);
  Cells bc, cc;
  // Variants 4 and 6 give B as cells, 5 and 6 give C as cells; the others
  // give texts.
  if (variant == 4 || variant == 6) {
    bc = given_cells(b, width);
  } else if (!decode_cells(e, b, width, b_buffer, capacity, &bc)) {
    return Outcome::unchanged;
  }
  if (variant == 5 || variant == 6) {
    cc = given_cells(c, width);
  } else if (!decode_cells(e, c, width, c_buffer, capacity, &cc)) {
    return Outcome::unchanged;
  }
  uint8_t cell[8];
  for (int32_t at = 0; at < a.length;) {
    const int32_t n = char_length_at(e, a, at, width == 8 ? 7 : 4);
    if (n == 0) return Outcome::unchanged;
    std::memset(cell, 0, sizeof cell);
    std::memcpy(cell, a.bytes + at, static_cast<size_t>(n));
    at += n;
    const int32_t k = find_character(bc.cells, bc.count, width, cell, variant == 6);
    if (k < 0) {
      // Kept; a zero character is dropped.
      if (e == Encoding::utf16) {
        if (cell_char_bytes(e, cell, width) != 0) out->put(cell, n);
      } else {
        out->put(cell, cell_char_bytes(e, cell, width));
      }
    } else if (k < cc.count) {
      const uint8_t* replacement = cc.cells + static_cast<int64_t>(k) * width;
      out->put(replacement, cell_char_bytes(e, replacement, width));
    }
    // Found with no replacement: dropped.
  }
  return Outcome::rewritten;
}

// UTF-8 variant 7: the first occurrence of the cell sequence B in A (as
// 8-byte cells) replaced by the cell sequence C. B and C are tables of whole
// cells; bytes after the last whole cell are not part of them.
Outcome replace_cell_sequence(const Text& a, const Text& b, const Text& c, Output* out) {
  constexpr int32_t kWidth = 8;
  Cells ac;
  auto* buffer = reinterpret_cast<uint8_t*>(run.buffers.bulk_work_buffer);
  if (!decode_cells(Encoding::utf8, a, kWidth, buffer, text_buffer_bytes(), &ac)) {
    return Outcome::unchanged;
  }
  const Cells bc = given_cells(b, kWidth);
  const Cells cc = given_cells(c, kWidth);
  if (bc.count > ac.count) return Outcome::unchanged;
  int32_t found = -1;
  for (int32_t i = 0; i + bc.count <= ac.count; ++i) {
    if (bc.count == 0 || std::memcmp(ac.cells + static_cast<int64_t>(i) * kWidth, bc.cells,
                                     static_cast<size_t>(bc.count) * kWidth) == 0) {
      found = i;
      break;
    }
  }
  if (found < 0) return Outcome::unchanged;
  // Written back cell by cell: the lead byte and the bytes it announces.
  auto write = [&](const Cells& cells, int32_t from, int32_t to) {
    for (int32_t i = from; i < to; ++i) {
      const uint8_t* cell = cells.cells + static_cast<int64_t>(i) * kWidth;
      const int32_t n = utf8_length(cell[0], 7);
      if (n == 0) return false;
      out->put(cell, n);
    }
    return true;
  };
  if (!write(ac, 0, found) || !write(cc, 0, cc.count) || !write(ac, found + bc.count, ac.count)) {
    return Outcome::unchanged;
  }
  return Outcome::rewritten;
}

Outcome substitute(int32_t variant, const Text& a, const Text& b, const Text& c, Output* out) {
  if (variant >= 0 && variant <= 2) return replace_occurrences(variant, a, b, c, out);
  if (variant < 3 || variant > 7) return Outcome::unchanged;
  const Encoding e = text_encoding();
  if (e == Encoding::fixed) return translate_fixed(variant, a, b, c, out);
  if (e == Encoding::utf8 && variant == 7) return replace_cell_sequence(a, b, c, out);
  return translate_unicode(e, variant == 7 ? 6 : variant, a, b, c, out);
}

// ---- Value names ---------------------------------------------------------------------------

// Appends whole texts at the heap fill, for a string pushed when it is done.
struct NameWriter {
  char* dst;
  int32_t room;
  int32_t length = 0;
  bool full = false;
  bool put(const char* p, int32_t n) {
    if (full || n > room - length) {
      full = true;
      return false;
    }
    if (n > 0) std::memcpy(dst + length, p, static_cast<size_t>(n));
    length += n;
    return true;
  }
};

const AttributeDescriptor* descriptor(int64_t d) { return dictionary.attribute_descriptors.at(d); }
const ValueName* value_name(int64_t i) { return dictionary.value_names.at(i); }

void put_name(NameWriter* w, int32_t offset, int16_t length, const char* before, int32_t before_n) {
  const char* bytes = nullptr;
  const int32_t n = dictionary_name(offset, length, &bytes) ? length : 0;
  if (before_n > 0 && before_n + n > w->room - w->length) {
    w->full = true;
    return;
  }
  if (before_n > 0) w->put(before, before_n);
  w->put(bytes, n);
}

// The application's character 124, which joins flag names.
int32_t name_separator(char* out) {
  const int32_t width = char_width() <= 4 ? char_width() : 4;
  if (tables.ascii_char_table != nullptr) {
    std::memcpy(out, ascii_cell(124), static_cast<size_t>(width));
  } else {
    std::memset(out, 0, static_cast<size_t>(width));
    out[0] = 124;
  }
  return width;
}

inline int32_t non_negative_mod(int32_t v, int32_t m) { return ((v % m) + m) % m; }

bool name_equals(int32_t offset, int16_t length, const Text& t) {
  const char* bytes = nullptr;
  if (!dictionary_name(offset, length, &bytes)) length = 0;
  return length == t.length &&
         (length == 0 || std::memcmp(bytes, t.bytes, static_cast<size_t>(length)) == 0);
}

// Stores the four bytes of v at byte offset `at` of the cell, only those
// that fall inside it.
void store_bytes(ValueCell* cell, int64_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) {
    const int64_t k = at + i;
    if (k >= 0 && k < static_cast<int64_t>(sizeof cell->bytes)) {
      cell->bytes[k] = static_cast<uint8_t>(v >> (8 * i));
    }
  }
}

// The set of a value-name source: 0 a variable's column, 1 a list element
// (a negative operand is the handle), 2 a template cell, 3 a column and 4 a
// list element of the default object. Any other source reads the empty set.
ValueSet source_set(int32_t source, int32_t object, int16_t column) {
  switch (source) {
    case 0: {
      const VarDesc* desc = mapped_variable(object);
      if (is_absent_variable(desc)) return vm.empty_set;
      return *or_empty(ops().get_set(desc->handle, column));
    }
    case 1: {
      const int32_t handle = list_object_handle(object);
      return handle == kAbsentHandle ? vm.empty_set
                                     : *or_empty(ops().list_element_set(handle, column));
    }
    case 2:
      return *or_empty(get_template_set(static_cast<int16_t>(object), column));
    case 3:
      return *or_empty(ops().get_set(-1, column));
    case 4:
      return *or_empty(ops().list_element_set(-1, column));
    default:
      return vm.empty_set;
  }
}

// The reference step of a reference form: 0 and 1 from a variable, 2 from a
// template cell, 3 and 4 from the default object. False for another form.
bool reference_form(int32_t form, ReferenceSource* source) {
  switch (form) {
    case 0:
    case 1: *source = ReferenceSource::variable; return true;
    case 2: *source = ReferenceSource::template_cell; return true;
    case 3:
    case 4: *source = ReferenceSource::default_object; return true;
    default: return false;
  }
}

void mask_into_register(const ValueSet& v, int16_t mask) {
  const ValueSet* m = set_constant(mask);
  ValueSet& reg = reference_state.ref_register;
  for (int w = 0; w < 8; ++w) reg.words[w] = v.words[w] & m->words[w];
}

// ---- Keys ------------------------------------------------------------------------------------

// A new cell holding the node of the key text (0 for an empty or absent
// key), shifted when `shift` is not 0.
void push_key_node(const char* text, int32_t length, int16_t shift) {
  const int32_t node =
      text != nullptr && length > 0 && length <= INT16_MAX ? intern_key_node(text, length) : 0;
  ValueSet v = vm.empty_set;
  v.words[0] = static_cast<uint32_t>(node);
  if (shift != 0) shift_value_set(v.words, shift);
  push_set(&v);
}

// The text of a key source (the numbering of the value-name sources) in
// text_buffer; its length. May run nested code.
int32_t read_key_source(int32_t source, int32_t object, int16_t column) {
  TextSource s;
  s.column = column;
  switch (source) {
    case 0:
      s.handle = mapped_variable(object)->handle;
      break;
    case 1:
      s.kind = TextSourceKind::list_element;
      s.handle = list_object_handle(object);
      break;
    case 2:
      s.kind = TextSourceKind::template_cell;
      s.row = static_cast<int16_t>(object);
      break;
    case 3:
      s.handle = -1;
      break;
    case 4:
      s.kind = TextSourceKind::list_element;
      s.handle = -1;
      break;
    default:
      vm.vm_cur_len = 0;
      return 0;
  }
  load_source_text(s);
  return vm.vm_cur_len;
}

}  // namespace

// ---- format_value_names ------------------------------------------------------------------------

void format_value_names(int shift_word, int descriptor_word) {
  ValueSet& reg = reference_state.ref_register;
  const int16_t shift = kept16(shift_word);
  if (shift != 0) shift_value_set(reg.words, shift);
  int32_t room = 0;
  NameWriter w{string_push_area(&room), room};
  const AttributeDescriptor* d = descriptor(kept_word(descriptor_word));
  if (d != nullptr) {
    switch (d->kind) {
      case AK_FLAGS: {
        char separator[4];
        const int32_t separator_n = name_separator(separator);
        // Consecutive flags from bit_position on: word 0 holds the next 32,
        // and the register moves down a word when they are used up.
        int32_t b = non_negative_mod(d->bit_position, 32);
        for (int32_t j = 0; j < d->value_count && !w.full; ++j) {
          const ValueName* name = value_name(static_cast<int64_t>(d->first_value_name) + j);
          if (name == nullptr) break;
          if ((reg.words[0] & static_cast<uint32_t>(name->value)) != 0) {
            put_name(&w, name->name_offset, name->name_length, separator,
                     w.length > 0 ? separator_n : 0);
          }
          if (++b > 31) {
            shift_value_set(reg.words, 32);
            b = 0;
          }
        }
        break;
      }
      case AK_ENUM: {
        const int16_t i = static_cast<int16_t>(reg.words[0] - 1u);
        if (i >= 0 && i < d->value_count) {
          const ValueName* name = value_name(static_cast<int64_t>(d->first_value_name) + i);
          if (name != nullptr) put_name(&w, name->name_offset, name->name_length, nullptr, 0);
        }
        break;
      }
      case AK_SORTED_VALUE: {
        // The list of the descriptor whose names the field uses, as the
        // printers name it, so that a value read back from its name gives
        // that name again.
        const SortedName* name = sorted_value_name(*d, reg.words[0]);
        if (name != nullptr) put_name(&w, name->name_offset, name->name_length, nullptr, 0);
        break;
      }
      default:
        break;
    }
  }
  commit_string(w.length);
}

// ---- Text substitution -------------------------------------------------------------------------

// B and C (the top two strings) are popped; A, below them, becomes the
// result in place, or stays as it was when the variant does not apply, a
// text cannot be read as characters, or the result would not fit
// text_buffer or the heap from A's place on.
int op_text_substitute() {
  const int32_t variant = operand_word(1);
  const Text c = heap_text(pop_string());
  const Text b = heap_text(pop_string());
  if (vm.vm_str_top <= 0) push_string("", 0);
  const StringDescriptor a_desc = *top_string();
  const Text a = heap_text(a_desc);
  if (run.buffers.text_buffer == nullptr) return 0;
  Output out{reinterpret_cast<uint8_t*>(run.buffers.text_buffer), text_buffer_bytes()};
  if (substitute(variant, a, b, c, &out) != Outcome::rewritten || out.overflow) return 0;
  const int32_t from = clamp_to(a_desc.offset, 0, string_heap_bytes());
  if (out.length > string_heap_bytes() - from) return 0;
  pop_string();
  push_string(run.buffers.text_buffer, out.length);
  return 0;
}

// ---- Filled text ------------------------------------------------------------------------------

// A string of copies of the fill literal's first character, or of zero
// bytes. The length is w2 (source 0) or the popped int32 (source 1), from 0
// to max_text_length, then cut to the heap's room and down to whole
// characters; vm_cur_len takes the pushed length.
int op_push_filled_text() {
  const int32_t source = operand_word(1);
  int32_t length = 0;
  if (source == 0) {
    length = operand_word(2);
  } else if (source == 1) {
    length = cell_int32(top_cell());
    pop_cells(1);
  }
  length = clamp_to(length, 0, tables.max_text_length > 0 ? tables.max_text_length : 0);
  const Encoding e = text_encoding();
  const uint8_t* fill = nullptr;  // zero bytes
  int32_t fill_n = e == Encoding::utf8 ? 1 : (e == Encoding::utf16 ? 2 : char_width());
  if (operand16(4) != 0 && run.buffers.aux_text_buffer != nullptr) {
    int n = 0;
    ops().string_constant(operand16(3), operand16(4), &n, run.buffers.aux_text_buffer);
    const Text literal{reinterpret_cast<const uint8_t*>(run.buffers.aux_text_buffer),
                       clamp_to(n, 0, text_buffer_bytes())};
    const int32_t first = char_length_at(e, literal, 0, 4);
    // A literal too short for its first character fills with zeros.
    if (first > 0 && (e != Encoding::utf16 || first >= 2) &&
        (e != Encoding::fixed || first == char_width())) {
      fill = literal.bytes;
      fill_n = first;
    }
  }
  int32_t room = 0;
  char* dst = string_push_area(&room);
  if (length > room) length = room;
  const int32_t copies = length / fill_n;
  if (fill == nullptr) {
    std::memset(dst, 0, static_cast<size_t>(copies) * fill_n);
  } else {
    for (int32_t i = 0; i < copies; ++i) {
      std::memcpy(dst + static_cast<int64_t>(i) * fill_n, fill, static_cast<size_t>(fill_n));
    }
  }
  vm.vm_cur_len = commit_string(copies * fill_n);
  return 0;
}

// ---- Numbers ------------------------------------------------------------------------------------

int op_number_to_text() {
  const int32_t type = operand_word(1);
  const ValueCell value = *top_cell();
  pop_cells(1);
  char text[kMaxNumberTextChars * 4];
  int16_t n = 0;
  if (tables.char_width >= 1 && tables.char_width <= 4) {
    switch (type) {
      case 0: n = format_app_int(text, cell_int32(&value)); break;
      case 1: n = format_app_float(text, cell_float(&value)); break;
      case 2: n = format_app_double(text, cell_double(&value)); break;
      default: break;
    }
  }
  push_string(text, n);
  return 0;
}

// A text that does not parse, or that is longer than any number, leaves
// the new cell empty.
int op_text_to_number() {
  const int32_t type = operand_word(1);
  ValueCell* cell = push_cell();
  const Text t = heap_text(pop_string());
  if (t.length > INT16_MAX) return 0;
  const char* bytes = reinterpret_cast<const char*>(t.bytes);
  const auto n = static_cast<int16_t>(t.length);
  switch (type) {
    case 0: {
      int32_t v = 0;
      if (parse_app_int(bytes, n, &v) == 1) set_cell_int32(cell, v);
      break;
    }
    case 1: {
      float v = 0;
      if (parse_app_float(bytes, n, &v) == 1) set_cell_float(cell, v);
      break;
    }
    case 2: {
      double v = 0;
      if (parse_app_double(bytes, n, &v) == 1) set_cell_double(cell, v);
      break;
    }
    default:
      break;
  }
  return 0;
}

// ---- Value names --------------------------------------------------------------------------------

int op_value_names() {
  keep_operands(7);
  const ValueSet v = source_set(kept_word(1), kept_word(2), kept16(3));
  mask_into_register(v, kept16(4));
  format_value_names(5, 6);
  return 0;
}

int op_ref_value_names() {
  keep_operands(9);
  ReferenceSource source;
  ValueSet v = vm.empty_set;
  if (reference_form(kept_word(1), &source)) {
    const int32_t node = follow_node_reference(source, kept_word(2), kept16(3), kept16(4));
    const bool list = kept_word(1) == 1 || kept_word(1) == 4;
    v = *or_empty(list ? ops().list_element_set(node, kept16(5)) : ops().get_set(node, kept16(5)));
  }
  mask_into_register(v, kept16(6));
  format_value_names(7, 8);
  return 0;
}

// The popped string as a value of descriptor w1, in a new cell: a flag's
// mask in its 32-bit word, an enum value's four bytes at its byte, a sorted
// value (found by name in its list) shifted to the field's bit and stored
// at its byte. Bytes that would fall outside the cell are not stored.
int op_text_to_value() {
  const AttributeDescriptor* d = descriptor(operand_word(1));
  ValueCell* cell = push_cell();
  const Text t = heap_text(pop_string());
  if (d == nullptr) return 0;
  switch (d->kind) {
    case AK_FLAGS:
    case AK_ENUM:
      for (int32_t j = 0; j < d->value_count; ++j) {
        const ValueName* name = value_name(static_cast<int64_t>(d->first_value_name) + j);
        if (name == nullptr) break;
        if (!name_equals(name->name_offset, name->name_length, t)) continue;
        // A flag's word outside the set stores nothing.
        if (d->kind == AK_FLAGS && (name->position < 0 || name->position > 7)) break;
        const int64_t at = d->kind == AK_FLAGS ? int64_t{4} * name->position : name->position;
        store_bytes(cell, at, static_cast<uint32_t>(name->value));
        break;
      }
      break;
    case AK_SORTED_VALUE: {
      int32_t first = 0, count = 0;
      if (t.length > INT16_MAX || !sorted_value_list(*d, &first, &count)) break;
      // Rank positions first ... first + count - 1; the search clamps them
      // to the table.
      const int64_t hi = static_cast<int64_t>(first) + count - 1;
      const int32_t last =
          hi > INT32_MAX ? INT32_MAX : (hi < INT32_MIN ? INT32_MIN : static_cast<int32_t>(hi));
      uint32_t v = static_cast<uint32_t>(lookup_sorted_name(
          first, last, reinterpret_cast<const char*>(t.bytes), static_cast<int16_t>(t.length)));
      if (v == 0) break;
      const int32_t bit = d->bit_position % 8;
      if (bit > 0) v <<= bit;
      store_bytes(cell, d->bit_position / 8, v);
      break;
    }
    default:
      break;
  }
  return 0;
}

// ---- Key interning ------------------------------------------------------------------------------

int op_intern_key_literal() {
  char* buffer = run.buffers.text_buffer;
  int n = 0;
  if (buffer != nullptr) ops().string_constant(operand16(1), operand16(2), &n, buffer);
  push_key_node(buffer, clamp_to(n, 0, text_buffer_bytes()), 0);
  return 0;
}

int op_intern_key() {
  keep_operands(5);
  const int32_t n = read_key_source(kept_word(1), kept_word(2), kept16(3));
  push_key_node(run.buffers.text_buffer, n, kept16(4));
  return 0;
}

// The key is the text of column w5 of the referenced node in every form.
int op_ref_intern_key() {
  keep_operands(7);
  ReferenceSource source;
  int32_t n = 0;
  if (reference_form(kept_word(1), &source)) {
    const int32_t node = follow_node_reference(source, kept_word(2), kept16(3), kept16(4));
    load_source_text(TextSource{TextSourceKind::variable, node, kept16(5), 0});
    n = vm.vm_cur_len;
  }
  push_key_node(run.buffers.text_buffer, n, kept16(6));
  return 0;
}

}  // namespace korv
