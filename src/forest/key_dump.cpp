#include "forest/key_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "forest/dump_scanner.h"
#include "forest/field_walk.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/relayout.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"

namespace korv {

namespace {

// Keywords of the dump files.
constexpr int16_t kKwBracketOpen = 48, kKwBracketClose = 49;
constexpr int16_t kKwListOpen = 50, kKwListClose = 51, kKwListSeparator = 52;
constexpr int16_t kKwNoName = 53;
constexpr int16_t kKwKeyTableDump = 60;
constexpr int16_t kKwItemClose = 84, kKwItemSeparator = 85;

// Messages of the key-table dump.
constexpr int16_t kMsgNotCreated = MSG_KEY_DUMP_NOT_CREATED;  // 144
constexpr int16_t kMsgBadHeader = 145, kMsgBadKey = 146, kMsgEmptyPass = 147;
constexpr int16_t kMsgBadEnd = 148, kMsgNotRead = 155, kMsgNoStep = 156, kMsgBadMode = 157;
constexpr int16_t kMsgBadBlock = 131, kMsgBadItem = 133, kMsgBadValue = 134;

constexpr int32_t kBufferBytes = 1024;
constexpr int32_t kPieceBytes = 512;
constexpr int32_t kLineBytes = 128;
constexpr int32_t kSetBytes = 32;
constexpr int32_t kMaxReferenceWords = 8;
constexpr int32_t kCharScratch = 64;
constexpr int32_t kNumberScratch = kMaxNumberTextChars * 4 + 8;

int char_width() { return tables.char_width > 0 ? tables.char_width : 1; }
int32_t work_capacity() {
  return tables.max_text_length > 0 ? tables.max_text_length * char_width() : 0;
}

// The words of an attribute's set that hold node references (at most the
// eight words of a set).
int32_t reference_words(const StepDescriptor& s, int16_t a) {
  if (static_cast<int32_t>(s.first_slot) + a > s.last_slot) return 0;
  const StepAttributeSlot* slot =
      dictionary.step_attribute_slots.at(static_cast<int32_t>(s.first_slot) + a);
  if (slot == nullptr || slot->reference_capacity <= 0) return 0;
  return slot->reference_capacity < kMaxReferenceWords ? slot->reference_capacity
                                                       : kMaxReferenceWords;
}

const AttributeDef* attribute_def(const StepDescriptor& s, int16_t a) {
  if (static_cast<int32_t>(s.first_slot) + a > s.last_slot) return nullptr;
  const StepAttributeSlot* slot =
      dictionary.step_attribute_slots.at(static_cast<int32_t>(s.first_slot) + a);
  if (slot == nullptr) return nullptr;
  return dictionary.attribute_defs.at(slot->definition & 0xFFFF);
}

// The attributes every node of the step has (its cells).
int16_t attribute_count(const StepDescriptor& s) {
  return s.attribute_count > 0 ? s.attribute_count : 0;
}

const char* name_of(int32_t offset, int16_t length, int32_t* n) {
  const char* bytes = nullptr;
  if (length > 0 && dictionary_name(offset, length, &bytes)) {
    *n = length;
    return bytes;
  }
  *n = 0;
  return "";
}

// ---- Writing ------------------------------------------------------------------

// The writer's output: a 1024-byte buffer written to the file in 512-byte
// pieces, and the byte count of the current line. Appends of any length go
// through piece by piece; the first write that does not go through whole
// marks the dump failed.
struct DumpOut {
  int fd = -1;
  char buffer[kBufferBytes];
  int32_t used = 0;
  int32_t column = 0;
  bool failed = false;

  void write_bytes(const char* p, int32_t n) {
    while (n > 0 && !failed) {
      const ssize_t w = ::write(fd, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        failed = true;
        return;
      }
      p += w;
      n -= static_cast<int32_t>(w);
    }
  }
  void put(const char* p, int32_t n) {
    column += n > 0 ? n : 0;
    while (n > 0) {
      int32_t room = kBufferBytes - used;
      const int32_t take = n < room ? n : room;
      std::memcpy(buffer + used, p, static_cast<size_t>(take));
      used += take;
      p += take;
      n -= take;
      while (used > kPieceBytes) {
        write_bytes(buffer, kPieceBytes);
        std::memmove(buffer, buffer + kPieceBytes, static_cast<size_t>(used - kPieceBytes));
        used -= kPieceBytes;
      }
    }
  }
  void keyword(int16_t k) { put(keyword_text(k), keyword_length(k)); }
  // A line break at an allowed place once the line holds more than 128 bytes.
  void break_if_long() {
    if (column > kLineBytes) {
      keyword(KW_LINE_END);
      column = keyword_length(KW_LINE_END);
    }
  }
  void flush() {
    write_bytes(buffer, used);
    used = 0;
  }
};

// Writes the set items of one attribute as the value list shows them.
class ValueListSink : public FieldSink {
 public:
  ValueListSink(DumpOut& out, bool* any_item, bool* after_separator)
      : out_(out), any_item_(any_item), after_separator_(after_separator) {}

  void begin_variant(bool) override {
    if (*any_item_) {
      out_.keyword(kKwItemSeparator);
      out_.break_if_long();
      *after_separator_ = true;
    }
    *any_item_ = true;
  }
  void open_field(int16_t d) override {
    if (!*after_separator_) out_.break_if_long();
    const AttributeDescriptor* x = field_descriptor(d);
    if (x != nullptr) {
      int32_t n = 0;
      const char* name = name_of(x->name_offset, x->name_length, &n);
      out_.put(name, n);
    }
    out_.keyword(kKwListOpen);
    *after_separator_ = false;
  }
  void separator() override {
    out_.keyword(kKwItemSeparator);
    *after_separator_ = true;
  }
  void close_field() override {
    out_.keyword(kKwItemClose);
    out_.break_if_long();
    *after_separator_ = false;
  }
  void leaf(int16_t d, const ValueSet& value) override {
    const AttributeDescriptor* L = field_descriptor(d);
    if (L == nullptr) {
      out_.keyword(kKwNoName);
      return;
    }
    const ValueSet v = field_value(*L, value);
    const uint32_t word0 = v.words[0];
    char digits[kNumberScratch];
    switch (L->kind) {
      case AK_ENUM: {
        const ValueName* vn = nullptr;
        if (word0 >= 1 && L->value_count > 0 && word0 <= static_cast<uint32_t>(L->value_count)) {
          vn = dictionary.value_names.at(static_cast<int64_t>(L->first_value_name) + word0 - 1);
        }
        if (vn == nullptr) {
          out_.keyword(kKwNoName);
          break;
        }
        out_.break_if_long();
        int32_t n = 0;
        const char* name = name_of(vn->name_offset, vn->name_length, &n);
        out_.put(name, n);
        break;
      }
      case AK_SORTED_VALUE: {
        const SortedName* sn = sorted_value_name(*L, word0);
        if (sn == nullptr) {
          out_.keyword(kKwNoName);
          break;
        }
        int32_t n = 0;
        const char* name = name_of(sn->name_offset, sn->name_length, &n);
        const int cw = char_width();
        char escaped[kCharScratch];
        for (int32_t i = 0; i + cw <= n; i += cw) {
          out_.put(escaped, format_char_escaped(escaped, name + i));
        }
        break;
      }
      case AK_FLAGS: {
        bool first_flag = true;
        for_each_set_flag(*L, value, [&](int32_t index) {
          const ValueName* vn = dictionary.value_names.at(index);
          if (!first_flag) out_.keyword(kKwItemSeparator);
          first_flag = false;
          out_.break_if_long();
          int32_t n = 0;
          const char* name = name_of(vn->name_offset, vn->name_length, &n);
          out_.put(name, n);
        });
        break;
      }
      case AK_NODE_REF:
        // A key-table dump carries no node references: the field stays empty.
        break;
      case AK_INTEGER: {
        int32_t n = static_cast<int32_t>(word0);
        if (L->bit_width == 16) n = static_cast<int16_t>(word0 & 0xFFFF);
        out_.put(digits, format_app_int(digits, n));
        out_.keyword(KW_BLANK);
        break;
      }
      case AK_DOUBLE: {
        double x;
        std::memcpy(&x, v.words, sizeof x);
        out_.put(digits, format_app_double(digits, x));
        out_.keyword(KW_BLANK);
        break;
      }
      case AK_FLOAT: {
        float x;
        std::memcpy(&x, v.words, sizeof x);
        out_.put(digits, format_app_float(digits, x));
        out_.keyword(KW_BLANK);
        break;
      }
      default:
        out_.keyword(kKwNoName);
    }
  }

 private:
  DumpOut& out_;
  bool* any_item_;
  bool* after_separator_;
};

// One node's value list without its number part: kw50, the items of the
// step's attributes, kw84.
void write_key_node_text(DumpOut& out, int32_t node, const StepDescriptor& s, char* text) {
  out.keyword(kKwListOpen);
  out.break_if_long();
  bool any_item = false;
  bool after_separator = true;
  const int16_t w = attribute_count(s);
  for (int16_t a = 0; a < w; ++a) {
    const AttributeDef* A = attribute_def(s, a);
    if (A == nullptr) continue;
    const AttributeDescriptor* first = field_descriptor(A->first_descriptor);
    if (first != nullptr && (first->kind == AK_TEXT || first->kind == AK_HEX_TEXT)) {
      int len = 0;
      read_node_attr_text(node, a, &len, text);
      if (len > work_capacity()) len = work_capacity();
      if (len > 0) {
        if (any_item) {
          out.keyword(kKwItemSeparator);
          out.break_if_long();
          after_separator = true;
        }
        if (!after_separator) out.break_if_long();
        int32_t n = 0;
        const char* name = name_of(first->name_offset, first->name_length, &n);
        out.put(name, n);
        out.keyword(kKwListOpen);
        const int cw = char_width();
        char escaped[kCharScratch];
        if (first->kind == AK_HEX_TEXT) {
          out.put(ascii_cell(92), cw);
          out.put(ascii_cell(118), cw);
        }
        for (int i = 0; i + cw <= len; i += cw) {
          const int16_t m = first->kind == AK_TEXT ? format_char_escaped(escaped, text + i)
                                                   : format_char_hex(escaped, text + i);
          out.put(escaped, m);
        }
        out.keyword(kKwItemClose);
        any_item = true;
        after_separator = false;
      }
    }
    const ValueSet set = *get_node_attr_set(node, a);
    ValueListSink sink(out, &any_item, &after_separator);
    walk_attribute_set(*A, set, sink);
  }
  out.keyword(kKwItemClose);
}

// One node's binary block. False when a string is too long for its
// 16-bit length field.
bool write_key_node_binary(DumpOut& out, int32_t node, const StepDescriptor& s, char* text) {
  out.keyword(kKwBracketOpen);
  const int16_t w = attribute_count(s);
  for (int16_t a = 0; a < w; ++a) {
    int len = 0;
    read_node_attr_text(node, a, &len, text);
    if (len > work_capacity()) len = work_capacity();
    if (len < 0) len = 0;
    if (len > INT16_MAX) return false;
    uint8_t field[kSetBytes];
    store_le16(field, static_cast<uint16_t>(len));
    out.put(reinterpret_cast<const char*>(field), 2);
    out.put(text, len);
    ValueSet set = *get_node_attr_set(node, a);
    if (set_is_empty(set)) {
      const char flag = 0;
      out.put(&flag, 1);
      continue;
    }
    const char flag = 1;
    out.put(&flag, 1);
    for (int32_t i = 0; i < reference_words(s, a); ++i) set.words[i] = 0;
    for (int i = 0; i < 8; ++i) store_le32(field + 4 * i, set.words[i]);
    out.put(reinterpret_cast<const char*>(field), kSetBytes);
  }
  out.keyword(kKwBracketClose);
  return true;
}

// ---- Reading ------------------------------------------------------------------

// What a failed step of the reader reports once it has given up.
constexpr int32_t kReadFailed = -1;

struct Reader {
  const StepDescriptor* step = nullptr;
  int16_t w = 0;
  int32_t entry = 0;  // the entry being read, for the messages
};

// Fails the load with message (value) when errors are reported; the scan
// file is closed.
int32_t fail(int16_t message, int32_t value) {
  abort_scan_file(message, value);
  return kReadFailed;
}
int32_t fail_silently() {
  close_scan_file();
  return kReadFailed;
}
// The same for the messages that carry no value.
int32_t fail_plain(int16_t message) {
  close_scan_file();
  if (dump_scanner.scan_report_errors != 0) print_message(message);
  return kReadFailed;
}

// peek_scan_name for a dictionary name; 1 for an empty name.
int32_t peek_name(int16_t a, int16_t b, int32_t offset, int16_t length) {
  int32_t n = 0;
  const char* name = name_of(offset, length, &n);
  if (n == 0) return 1;
  return peek_scan_name(a, b, static_cast<int16_t>(n), name);
}

// Places a value read for descriptor d at its bits of W: the value's set
// moved up to the field's position and kept to the field's mask, so a value
// wider than its field cannot reach a neighbouring field.
void place_value(ValueSet* W, const AttributeDescriptor& d, const ValueSet& value) {
  ValueSet v = value;
  if (d.bit_position != 0) shift_value_set(v.words, static_cast<int16_t>(-d.bit_position));
  const ValueSet& mask = descriptor_mask(d);
  for (int i = 0; i < 8; ++i) W->words[i] |= v.words[i] & mask.words[i];
}

// ORs a value name's value into W: four bytes at byte `position` (enum) or
// the 32-bit word `position` (flags).
void or_value_name(ValueSet* W, const ValueName& vn, bool flags) {
  uint8_t bytes[kSetBytes];
  for (int i = 0; i < 8; ++i) store_le32(bytes + 4 * i, W->words[i]);
  const uint32_t v = static_cast<uint32_t>(vn.value);
  const int32_t at = flags ? vn.position * 4 : vn.position;
  for (int i = 0; i < 4; ++i) {
    if (at + i >= 0 && at + i < kSetBytes) bytes[at + i] |= static_cast<uint8_t>(v >> (8 * i));
  }
  ByteReader r(bytes, sizeof bytes);
  for (int i = 0; i < 8; ++i) r.u32(4 * i, &W->words[i]);
}

// The value step of the nested reading for field X: 1 a value was read,
// 0 no value name matched, kReadFailed on failure.
int32_t read_value_names(const Reader& rd, const AttributeDescriptor& X, ValueSet* W) {
  const bool flags = X.kind == AK_FLAGS;
  const int32_t count = X.value_count > 0 ? X.value_count : 0;
  if (!flags) {
    for (int32_t i = 0; i < count; ++i) {
      const ValueName* vn = dictionary.value_names.at(static_cast<int64_t>(X.first_value_name) + i);
      if (vn == nullptr) break;
      const int32_t r = peek_name(kKwListClose, 0, vn->name_offset, vn->name_length);
      if (r < 0) return fail_silently();
      if (r == 0) {
        skip_scan_bytes(vn->name_length);
        or_value_name(W, *vn, false);
        return 1;
      }
    }
    return 0;
  }
  // Flags may stand in any order: the search goes round the names once
  // since the start or since the last flag read.
  int32_t misses = 0;
  for (int32_t i = 0; count > 0 && misses < count; i = (i + 1) % count) {
    const ValueName* vn = dictionary.value_names.at(static_cast<int64_t>(X.first_value_name) + i);
    if (vn == nullptr) {
      ++misses;
      continue;
    }
    const int32_t r = peek_name(kKwListClose, kKwListSeparator, vn->name_offset, vn->name_length);
    if (r < 0) return fail_silently();
    if (r != 0) {
      ++misses;
      continue;
    }
    skip_scan_bytes(vn->name_length);
    or_value_name(W, *vn, true);
    misses = 0;
    const int32_t close = peek_scan_keyword(kKwListClose);
    if (close < 0) return fail_silently();
    if (close == 0) return 1;
    const int32_t sep = peek_scan_keyword(kKwListSeparator);
    if (sep < 0) return fail_silently();
    if (sep != 0) return fail(kMsgBadValue, rd.entry);
    skip_scan_keyword(kKwListSeparator);
  }
  return 0;
}

// Nested reading of an enumeration or flags item of descriptor d (index
// di) of attribute A. *last_opened is the last nested field opened.
int32_t read_nested(const Reader& rd, const AttributeDef& A, int16_t di, ValueSet* W,
                    int32_t* last_opened) {
  const AttributeDescriptor* D = field_descriptor(di);
  const AttributeDescriptor* X = D;
  int32_t depth = 0;
  *last_opened = di;
  for (;;) {
    const int32_t got = read_value_names(rd, *X, W);
    if (got < 0) return kReadFailed;
    bool to_nested = false;
    if (got == 1) {
      if (depth == 0) return 0;
      for (;;) {
        const int32_t r = peek_scan_keyword(kKwListClose);
        if (r < 0) return fail_silently();
        if (r != 0 || depth == 0) break;
        skip_scan_keyword(kKwListClose);
        --depth;
      }
      const int32_t sep = peek_scan_keyword(kKwListSeparator);
      if (sep < 0) return fail_silently();
      if (sep != 0) return 0;
      skip_scan_keyword(kKwListSeparator);
      to_nested = true;
    } else if (depth == 0) {
      to_nested = true;
    } else {
      for (;;) {
        const int32_t r = peek_scan_keyword(kKwListClose);
        if (r < 0) return fail_silently();
        if (r != 0) break;
        skip_scan_keyword(kKwListClose);
        if (--depth == 0) return 0;
      }
      const int32_t sep = peek_scan_keyword(kKwListSeparator);
      if (sep < 0) return fail_silently();
      if (sep == 0) skip_scan_keyword(kKwListSeparator);
      to_nested = true;
    }
    if (!to_nested) return 0;
    // A nested field of d: a later descriptor of the attribute within d's bits.
    bool opened = false;
    for (int32_t k = di + 1; k <= A.last_descriptor; ++k) {
      const AttributeDescriptor* K = field_descriptor(k);
      if (K == nullptr) break;
      if (K->bit_position >= static_cast<int32_t>(D->bit_position) + D->bit_width) {
        return fail(kMsgBadValue, rd.entry);
      }
      const int32_t r = peek_name(kKwListOpen, 0, K->name_offset, K->name_length);
      if (r < 0) return fail_silently();
      if (r == 0) {
        skip_scan_bytes(K->name_length);
        if (expect_scan_keyword(kKwListOpen, kMsgBadValue, rd.entry) < 0) return kReadFailed;
        ++depth;
        X = K;
        *last_opened = k;
        opened = true;
        break;
      }
    }
    if (!opened) return fail(kMsgBadValue, rd.entry);
  }
}

// The content of one item of descriptor d (index di) of attribute a.
int32_t read_content(const Reader& rd, int32_t node, int16_t a, const AttributeDef& A, int16_t di,
                     ValueSet* W, int32_t* last_opened) {
  const AttributeDescriptor& d = *field_descriptor(di);
  *last_opened = di;
  ValueSet value = {};
  int16_t length = 0;
  switch (d.kind) {
    case AK_TEXT:
    case AK_HEX_TEXT: {
      const int32_t r = d.kind == AK_TEXT ? read_scan_text_value(&length, kKwListClose)
                                          : read_scan_hex_value(&length, kKwListClose);
      if (r < 0) {
        print_message(kMsgNotRead);
        return kReadFailed;
      }
      write_node_attr_text(node, a, length, run.buffers.work_text);
      return 0;
    }
    case AK_NODE_REF: {
      // The writer leaves reference fields empty; a key-table dump names no
      // node, so a number here has nothing to refer to and is not kept.
      int32_t m = 0;
      return read_scan_count(&m, kMsgBadValue, rd.entry) < 0 ? kReadFailed : 0;
    }
    case AK_INTEGER: {
      int32_t v = 0;
      if (read_scan_integer(&v, kMsgBadValue, rd.entry) < 0) return kReadFailed;
      value.words[0] = static_cast<uint32_t>(v);
      break;
    }
    case AK_DOUBLE: {
      double v = 0;
      if (read_scan_double(&v, kMsgBadValue, rd.entry) < 0) return kReadFailed;
      std::memcpy(value.words, &v, sizeof v);
      break;
    }
    case AK_FLOAT: {
      float v = 0;
      if (read_scan_float(&v, kMsgBadValue, rd.entry) < 0) return kReadFailed;
      std::memcpy(value.words, &v, sizeof v);
      break;
    }
    case AK_SORTED_VALUE: {
      int32_t lo = 0, count = 0;
      if (!sorted_value_list(d, &lo, &count)) return fail(kMsgBadValue, rd.entry);
      int32_t v = 0;
      if (read_scan_named_value(lo, lo + count - 1, &v, kMsgBadValue, rd.entry) < 0) {
        return kReadFailed;
      }
      value.words[0] = static_cast<uint32_t>(v);
      break;
    }
    case AK_ENUM:
    case AK_FLAGS:
      return read_nested(rd, A, di, W, last_opened);
    default:
      return 0;  // no content: the item's close follows at once
  }
  place_value(W, d, value);
  return 0;
}

void store_set(int32_t node, int16_t a, const ValueSet& W) {
  if (!set_is_empty(W)) *get_node_attr_set_for_write(node, a) = W;
}

// The passes over the attributes of one value list, after its kw50, up to
// and including its closing kw51.
int32_t read_value_list(const Reader& rd, int32_t node) {
  for (;;) {
    bool read_item = false;
    for (int16_t a = 0; a < rd.w; ++a) {
      const AttributeDef* A = attribute_def(*rd.step, a);
      if (A == nullptr) continue;
      ValueSet W = *get_node_attr_set(node, a);
      bool changed = false;
      int32_t d = A->first_descriptor;
      while (d <= A->last_descriptor) {
        const AttributeDescriptor* D = field_descriptor(d);
        if (D == nullptr) break;
        const int32_t r = peek_name(kKwListOpen, 0, D->name_offset, D->name_length);
        if (r < 0) return fail_silently();
        if (r != 0) {
          ++d;
          continue;
        }
        skip_scan_bytes(D->name_length);
        if (expect_scan_keyword(kKwListOpen, kMsgBadItem, rd.entry) < 0) return kReadFailed;
        int32_t last = d;
        if (read_content(rd, node, a, *A, static_cast<int16_t>(d), &W, &last) < 0) {
          return kReadFailed;
        }
        if (expect_scan_keyword(kKwListClose, kMsgBadItem, rd.entry) < 0) return kReadFailed;
        read_item = changed = true;
        const int32_t close = peek_scan_keyword(kKwListClose);
        if (close < 0) return fail_silently();
        if (close == 0) {
          if (changed) store_set(node, a, W);
          skip_scan_keyword(kKwListClose);
          return 0;
        }
        if (expect_scan_keyword(kKwListSeparator, kMsgBadItem, rd.entry) < 0) return kReadFailed;
        d = last + 1;
      }
      if (changed) store_set(node, a, W);
    }
    const int32_t close = peek_scan_keyword(kKwListClose);
    if (close < 0) return fail_silently();
    if (close == 0) {
      skip_scan_keyword(kKwListClose);
      return 0;
    }
    if (!read_item) return fail(kMsgEmptyPass, rd.entry);
  }
}

// A binary block after its kw48, up to and including its kw49.
int32_t read_binary_block(const Reader& rd, int32_t node) {
  char* text = run.buffers.work_text;
  for (int16_t a = 0; a < rd.w; ++a) {
    uint8_t field[kSetBytes];
    if (read_scan_bytes(reinterpret_cast<char*>(field), 2) < 0) return fail_plain(kMsgNotRead);
    const int32_t length = static_cast<int16_t>(field[0] | field[1] << 8);
    // A length that the work buffer cannot hold (or a negative one) is no
    // string this program wrote.
    if (length < 0 || length > work_capacity()) return fail_plain(kMsgNotRead);
    if (length > 0) {
      if (read_scan_bytes(text, length) < 0) return fail_plain(kMsgNotRead);
      write_node_attr_text(node, a, length, text);
    }
    char flag = 0;
    if (read_scan_bytes(&flag, 1) < 0) return fail_plain(kMsgNotRead);
    if (flag == 0) continue;
    if (read_scan_bytes(reinterpret_cast<char*>(field), kSetBytes) < 0) {
      return fail_plain(kMsgNotRead);
    }
    ValueSet set;
    ByteReader r(field, sizeof field);
    for (int i = 0; i < 8; ++i) r.u32(4 * i, &set.words[i]);
    // The writer zeroes the reference words: a dump names no node.
    for (int32_t i = 0; i < reference_words(*rd.step, a); ++i) set.words[i] = 0;
    *get_node_attr_set_for_write(node, a) = set;
  }
  return expect_scan_keyword(kKwBracketClose, kMsgBadBlock, rd.entry) < 0 ? kReadFailed : 0;
}

void copy_step_values(const StepDescriptor& s) {
  run.step.attribute_count = s.attribute_count;
  run.step.template_cell_base = s.template_cell_base;
  run.step.template_set_base = s.template_set_base;
  run.step.template_chunk_base = s.template_chunk_base;
  run.step.step_stamp = s.stamp;
  run.step.step_stamp_2 = s.stamp_2;
}

// Header: kw60 kw50 step name kw50. The dump's step, or kReadFailed.
int32_t read_header(int16_t* step, const DictionaryCounts* counts, Reader* rd) {
  if (expect_scan_keyword(kKwKeyTableDump, kMsgBadHeader, 0) < 0 ||
      expect_scan_keyword(kKwListOpen, kMsgBadHeader, 0) < 0) {
    print_message(kMsgNotRead);
    return kReadFailed;
  }
  int16_t length = 0;
  if (read_scan_text_value(&length, kKwListOpen) < 0) {
    print_message(kMsgNotRead);
    return kReadFailed;
  }
  const int16_t j = find_step_by_name(run.buffers.work_text, length);
  const StepDescriptor* s = j > 0 ? dictionary.step_table.at(j) : nullptr;
  if (s == nullptr || (counts != nullptr && j > counts->step_count) || s->attribute_count < 0) {
    return fail_plain(kMsgNoStep);
  }
  if (j != *step && *step >= 1) {
    if (relayout_forest(*step, j, run.forest.sequence_count, 1) != RELAYOUT_OK) {
      return fail_plain(kMsgNotRead);
    }
  }
  *step = j;
  copy_step_values(*s);
  rd->step = s;
  rd->w = s->attribute_count;
  // The new keys' nodes begin at the forest's tops (never below the
  // working area, where the fixed slots lie).
  int32_t* tops = run.forest.base_tops;
  if (tops[0] < tree_state.node_area_base) tops[0] = tree_state.node_area_base;
  if (tops[1] < tree_state.set_area_base) tops[1] = tree_state.set_area_base;
  if (tops[2] < tree_state.chunk_area_base) tops[2] = tree_state.chunk_area_base;
  if (tops[3] < key_table.key_count) tops[3] = key_table.key_count;
  set_tree_store_marks(tops[0], tops[1], tops[2], tops[3]);
  if (expect_scan_keyword(kKwListOpen, kMsgBadHeader, 0) < 0) {
    print_message(kMsgNotRead);
    return kReadFailed;
  }
  return j;
}

// A dump that ends where a token is looked for is refused with the message
// of the place it ends in: inside an entry's values 133 (e), between entries
// 148; where a key or a binary block's opening is looked for, 155 follows.
int32_t read_entries(Reader* rd) {
  // An empty table: the entries' close follows the header at once.
  set_scan_end_message(kMsgBadEnd, 0);
  const int32_t empty = peek_scan_keyword(kKwListClose);
  if (empty < 0) return fail_silently();
  if (empty != 0) {
    for (rd->entry = 1;; ++rd->entry) {
      int16_t length = 0;
      set_scan_end_message(0, 0);
      if (read_scan_key_word(&length) < 0) {
        print_message(kMsgNotRead);
        return kReadFailed;
      }
      key_table.create_missing_keys = 1;
      int32_t node = intern_key_node_append(run.buffers.work_text, length);
      if (node == 0) {
        // A key already in the table without a node (a forest dump can
        // leave one) gets a node now, so that its values are kept.
        int32_t reference = 0;
        make_node(&node, 0, &reference);
        const char* stored = nullptr;
        KeyEntry* e = intern_key(run.buffers.work_text, length, &stored);
        if (e != nullptr) e->node = node;
      }
      const int32_t binary = peek_scan_keyword(kKwBracketOpen);
      if (binary < 0) return fail_plain(kMsgNotRead);
      if (binary == 0) {
        skip_scan_keyword(kKwBracketOpen);
        if (read_binary_block(*rd, node) < 0) return kReadFailed;
      } else {
        if (expect_scan_keyword(kKwListOpen, kMsgBadBlock, rd->entry) < 0) return kReadFailed;
        set_scan_end_message(kMsgBadItem, rd->entry);
        if (read_value_list(*rd, node) < 0) return kReadFailed;
      }
      set_scan_end_message(kMsgBadEnd, 0);
      const int32_t next = peek_scan_keyword(kKwListSeparator);
      if (next < 0) return fail_silently();
      if (next != 0) break;
      skip_scan_keyword(kKwListSeparator);
    }
  }
  if (expect_scan_keyword(kKwListClose, kMsgBadEnd, 0) < 0) return kReadFailed;
  if (expect_scan_keyword(kKwListClose, kMsgBadEnd, 0) < 0) return kReadFailed;
  return 0;
}

}  // namespace

int32_t dump_key_table_text(int16_t step, const char* path, uint8_t binary) {
  const StepDescriptor* s = dictionary.step_table.at(step);
  char* text = run.buffers.work_text;
  const int fd = s != nullptr && text != nullptr && step >= 1 && path != nullptr
                     ? ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)
                     : -1;
  if (fd < 0) {
    print_message(kMsgNotCreated);
    return KEY_DUMP_FAILED;
  }
  static DumpOut out;
  out = DumpOut{};
  out.fd = fd;

  out.keyword(kKwKeyTableDump);
  out.keyword(kKwListOpen);
  int32_t n = 0;
  const char* name = name_of(s->name_offset, s->name_length, &n);
  out.put(name, n);
  out.keyword(kKwListOpen);

  const int cw = char_width();
  bool fits = true;
  rewind_key_table();
  for (bool first = true; fits; first = false) {
    const KeyEntry* e = next_key_entry();
    if (e == nullptr) break;
    const int32_t node = e->node;
    int32_t length = e->length;
    if (length < 0) length = 0;
    if (length > kMaxKeyLength) length = kMaxKeyLength;
    const char* key = length > 0 ? get_key_bytes(e->offset) : "";
    if (key == nullptr) length = 0;
    if (!first) {
      out.break_if_long();
      out.keyword(kKwListSeparator);
    }
    // The key, escaped character by character. A key that begins with the
    // list close would, as the first entry, read as the end of an empty
    // table, so every such key gets a backslash before it.
    static char escaped_key[2 * kMaxKeyLength + kCharScratch];
    int32_t m = 0;
    for (int32_t i = 0; i + cw <= length; i += cw) {
      m += append_escaped_char(escaped_key + m, key + i);
    }
    const int32_t close = keyword_length(kKwListClose);
    if (close > 0 && length >= close && m >= close &&
        std::memcmp(key, keyword_text(kKwListClose), static_cast<size_t>(close)) == 0 &&
        std::memcmp(escaped_key, keyword_text(kKwListClose), static_cast<size_t>(close)) == 0) {
      out.put(ascii_cell(92), cw);
    }
    out.put(escaped_key, m);
    const int32_t h = newest_node_version(node);
    if (binary != 0) {
      fits = write_key_node_binary(out, h, *s, text);
    } else {
      write_key_node_text(out, h, *s, text);
    }
  }
  out.keyword(kKwListClose);
  out.keyword(kKwListClose);
  out.keyword(KW_LINE_END);
  out.flush();
  const bool closed = ::close(fd) == 0;
  if (!fits || out.failed || !closed) {
    print_message(kMsgNotCreated);
    return KEY_DUMP_FAILED;
  }
  return KEY_DUMP_OK;
}

void load_key_table_text(int16_t* step, const char* path, DictionaryCounts* counts,
                         const char* mode, int16_t mode_length) {
  auto is_word = [&](int16_t k) {
    return mode != nullptr && mode_length == keyword_length(k) && mode_length > 0 &&
           std::memcmp(mode, keyword_text(k), static_cast<size_t>(mode_length)) == 0;
  };
  const bool add = is_word(KW_MODE_ADD);
  if (!add && !is_word(KW_MODE_REPLACE)) {
    print_message(kMsgBadMode);
    *step = -1;
    return;
  }
  if (!add) clear_key_table();

  dump_scanner.scan_report_errors = 1;
  if (run.buffers.work_text == nullptr || path == nullptr) {
    print_message(kMsgNotRead);
    return;
  }
  if (open_scan_file(path, 0) < 0) return;

  Reader rd;
  if (read_header(step, counts, &rd) < 0 || read_entries(&rd) < 0) {
    close_scan_file();
    key_table.create_missing_keys = 0;
    *step = -1;
    return;
  }
  close_scan_file();
  int32_t* tops = run.forest.base_tops;
  get_tree_store_tops(&tops[0], &tops[1], &tops[2], &tops[3]);
  key_table.create_missing_keys = 0;
}

}  // namespace korv
