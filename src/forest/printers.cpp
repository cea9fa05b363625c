/*
 * Writes a forest to the listing: a line per tree, then, if enabled, the attributes of the nodes
 * and of the key entries. print_forest first numbers the tree nodes by linking a numbering record
 * behind each one's newest version; later steps find the number by following the version chain.
 * Attribute values pass from a field walk through a sink into a line buffer, and a reference met
 * there can number further nodes, which the node section then prints too. The links sit in the
 * nodes themselves, so they are taken out before print_forest returns. Line buffers and printer
 * state are shared, so prints must not nest.
 */
#include "forest/printers.h"

#include <cstring>
#include <initializer_list>

#include "forest/dump_scanner.h"
#include "forest/field_walk.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/dictionary.h"
#include "runtime/listing.h"
#include "runtime/run_state.h"
#include "runtime/text_numbers.h"

namespace korv {

// print_forest sets reference_base anew on each run, and the numbering helpers are meaningful only
// relative to it. attributes_suppressed is raised by print_key_section for one print_attributes
// call and lowered again when the section ends.
PrinterState printers;
// Called without a null test, so a replacement must be a real function; reset_printers puts
// print_forest back.
ResultHook result_hook = print_forest;

void call_result_hook(int16_t step, int16_t pair_a[2], int16_t pair_b[2], ForestHeader* forest) {
  result_hook(step, pair_a, pair_b, forest);
}

namespace {

// Keywords of the listings (application text).
constexpr int16_t kKwFieldDelimiter = KW_FIELD_DELIMITER;  // 7, around a key
constexpr int16_t kKwEmptyTree = 45;
constexpr int16_t kKwTreeOpen = 72, kKwTreeClose = 73;
constexpr int16_t kKwFirstChild = 74, kKwUp = 75, kKwSibling = 76;
constexpr int16_t kKwNodeOpen = 77, kKwNodeMiddle = 78, kKwNodeClose = 79;
constexpr int16_t kKwReferenced = 80, kKwNumberEnd = 81, kKwAttributeName = 82;
constexpr int16_t kKwItemOpen = 83, kKwItemClose = 84, kKwItemSeparator = 85;
constexpr int16_t kKwVariantSeparator = 86, kKwEnumOutOfRange = 87, kKwSortedOutOfRange = 88;
constexpr int16_t kKwUnknownKind = 89, kKwAttributeEnd = 90;
constexpr int16_t kKwNodeSection = 131, kKwNodeSectionEnd = 132;

// Layout of the listings, in characters.
constexpr int kTreeLineIndent = 20;
constexpr int kTreeContinuation = 25;
constexpr int kTreeValueWrap = 128;
constexpr int kTreeStructureWrap = 110;
constexpr int kAttributeColumn = 24;
constexpr int kAttributeContinuation = 36;
constexpr int kAttributeWrap = 116;
constexpr int kAttributeTextWrap = 112;
constexpr int kAttributeValueWrap = 128;
constexpr int kSortedNameWrap = 98;
constexpr int kNodePrefixBlanks = 19;
constexpr int kNodePrefixChars = 21;
constexpr int kKeyPrefixBlanks = 17;
constexpr int kKeyPrefixChars = 128;
constexpr int kMaxSelectionName = 256;  // bytes of a group or field name

// A version chain longer than this is taken as broken and ends there.
constexpr int32_t kMaxChainSteps = 1 << 16;

// Room for one escaped character or one number.
constexpr int kCharScratch = 64;
constexpr int kNumberScratch = kMaxNumberTextChars * 4 + 8;

// The fallback to 1 matters because this value is a divisor in Line::chars and the step of the
// character loops: a width of 0 would divide by zero or never advance.
int char_width() { return tables.char_width > 0 ? tables.char_width : 1; }

// A listing line under construction. Appends never write past the buffer:
// a line that would outgrow it is written as it stands and continues on a
// continuation line, so a long name, key or keyword is shown whole across
// lines instead of overrunning memory or being cut off.
class Line {
 public:
  // write() narrows the length to int16_t, so the capacity must not exceed 32767.
  static constexpr int32_t kCapacity = 8192;

  explicit Line(int continuation) : continuation_(continuation) {}

  int32_t chars() const { return len_ / char_width(); }
  int32_t bytes() const { return len_; }
  const char* data() const { return buf_; }
  void set_continuation(int blanks) { continuation_ = blanks; }

  void clear() { len_ = 0; }
  void append(const char* p, int32_t n) {
    const int w = char_width();
    // Copies one character at a time, so a line break never splits a character. The last unit may
    // be shorter: with width 2 and n = 5 the units are 2, 2 and 1 bytes, and the odd byte is still
    // kept.
    for (int32_t i = 0; i < n;) {
      int32_t unit = n - i < w ? n - i : w;
      if (len_ + unit > kCapacity) {
        write();
        start_continuation();
      }
      std::memcpy(buf_ + len_, p + i, static_cast<size_t>(unit));
      len_ += unit;
      i += unit;
    }
  }
  void keyword(int16_t k) { append(keyword_text(k), keyword_length(k)); }
  void blanks(int count) {
    for (int i = 0; i < count; ++i) keyword(KW_BLANK);
  }
  void number(int32_t v) {
    char digits[kNumberScratch];
    append(digits, format_app_int(digits, v));
  }
  // Writes the line and starts a continuation when it is longer than w characters.
  void wrap(int w) {
    // The check runs after text was appended, so a line can pass w by the length of the last
    // piece. With w = 128 a line of 128 characters stays open and one of 129 is written, which is
    // why callers check after small pieces.
    if (chars() > w) {
      write();
      start_continuation();
    }
  }
  void write() {
    write_listing_line(buf_, static_cast<int16_t>(len_));
    len_ = 0;
  }
  void start_continuation() {
    // The continuation blanks take at most half the buffer, so that an
    // application with very long blanks still makes progress.
    const int32_t blank = keyword_length(KW_BLANK);
    for (int i = 0; i < continuation_ && len_ + blank <= kCapacity / 2; ++i) {
      // Copied directly and not through append(), since append() itself calls this method when the
      // buffer is full.
      std::memcpy(buf_ + len_, keyword_text(KW_BLANK), static_cast<size_t>(blank));
      len_ += blank;
    }
  }

 private:
  char buf_[kCapacity];
  int32_t len_ = 0;
  int continuation_;
};

// Internal buffers of the printers.
struct PrinterBuffers {
  Line tree_line{kTreeContinuation};
  Line attribute_line{kAttributeContinuation};
  Line prefix{0};  // node and key prefixes; never written itself
};
// One shared set, large enough (8 KB a line) to keep off the stack. The prefix needs a buffer of
// its own because print_attributes reads it while it fills attribute_line.
PrinterBuffers buffers;

const char* name_bytes(int32_t offset, int16_t length, int32_t* n) {
  const char* bytes = nullptr;
  // A length of 0 or less, or a name the dictionary refuses, ends in an empty text and not in
  // null, so callers can append the result without a test.
  if (length > 0 && dictionary_name(offset, length, &bytes)) {
    *n = length;
    return bytes;
  }
  *n = 0;
  return "";
}

// A dictionary name as stored (an empty text when it lies outside the pool).
void append_name(Line& line, int32_t offset, int16_t length) {
  int32_t n = 0;
  const char* bytes = name_bytes(offset, length, &n);
  line.append(bytes, n);
}

// Escaped characters of a name, one character at a time, with a wrap check
// at w after each one.
template <typename Escape>
void append_escaped(Line& line, const char* bytes, int32_t n, Escape escape, int w) {
  const int cw = char_width();
  char out[kCharScratch];
  // Only whole characters are taken: with width 2 and n = 5 two characters are shown and the last
  // byte is dropped, because the escape function reads a full character.
  for (int32_t i = 0; i + cw <= n; i += cw) {
    line.append(out, escape(out, bytes + i));
    line.wrap(w);
  }
}

// The work buffer that attribute texts are read into.
char* text_buffer() { return run.buffers.work_text; }
int32_t text_capacity() {
  return tables.max_text_length > 0 ? tables.max_text_length * char_width() : 0;
}

// Numbering. The counter passed around is the count of numbering records.
struct Numbering {
  // Record 0 serves as the "not numbered" mark, so a caller tests this field and not the number,
  // which may be negative.
  int32_t record = 0;  // 0: not numbered
  int32_t number = 0;
  int32_t newest = 0;  // the node's newest version
};

bool is_numbering_record(int32_t r, int32_t count) {
  // Formed in 64 bits so that the subtraction cannot overflow. With reference_base 1000 and count
  // 3, records 1001 to 1003 are numbering records and 1000 is not.
  const int64_t j = static_cast<int64_t>(r) - printers.reference_base;
  return j >= 1 && j <= count;
}

// Where n's chain ends: its numbering record, or its newest version.
Numbering find_numbering(int32_t n, int32_t count) {
  Numbering out;
  // No node gives all zeros: no record, number 0 and newest 0, which add_numbering then refuses.
  if (n <= 0) return out;
  int32_t cur = n;
  for (int32_t i = 0; i < kMaxChainSteps; ++i) {
    // Versions of one node share one number, because their chains run into the same record. If
    // node 12 links to its newest version 40 and 40 links to numbering record 1001, asking for 12
    // or for 40 gives record 1001 and newest 40. Without the record the walk stops at 40 and
    // returns it with record 0, ready for add_numbering.
    if (is_numbering_record(cur, count)) {
      const NodeRecord* rec = get_node_record(cur);
      out.record = cur;
      out.number = rec->number;
      // In a numbering record the condition_row field holds the node number of the newest version,
      // not a condition row.
      out.newest = rec->condition_row;
      return out;
    }
    const int32_t next = get_node_record(cur)->next_version;
    // A link of 0 or less ends the chain, and so does a record that links to itself, which would
    // otherwise use up all the steps.
    if (next <= 0 || next == cur) break;
    cur = next;
  }
  out.newest = cur;
  return out;
}

// Gives node n (newest version below the reference base) the numbering
// record of number `number` at reference_base + *counter + 1.
bool add_numbering(int32_t newest, int32_t number, int32_t* counter) {
  // A node at or above the base could be a numbering record itself, and linking it would mix up
  // the two kinds.
  if (newest <= 0 || newest >= printers.reference_base) return false;
  // Tests whether base + counter + 1 would pass INT32_MAX, in a form that does not overflow. It
  // comes before the counter moves, so a refusal leaves the numbering unchanged.
  if (printers.reference_base > INT32_MAX - 1 - *counter) return false;
  *counter += 1;
  const int32_t r = printers.reference_base + *counter;
  put_node_record(r, number, newest, 0);
  // This link is what makes find_numbering see the node as numbered. print_forest sets it back to
  // 0 at its end. The record is not allocated, since node_top stays where it is, so no node may be
  // made while a print runs.
  get_node_record(newest)->next_version = r;
  return true;
}

// The field-tree walk written as attribute items of the listing.
class AttributeSink : public FieldSink {
 public:
  // The flag behind sep belongs to print_attributes, which sets it when it has already written a
  // text item; the first variant of the walk is then preceded by a separator too. A null counter
  // means that references are not to be numbered.
  AttributeSink(Line& line, bool* sep, int32_t* counter)
      : line_(line), sep_(sep), counter_(counter) {}

  void begin_variant(bool) override {
    if (*sep_) {
      line_.keyword(kKwVariantSeparator);
      line_.keyword(KW_BLANK);
      line_.wrap(kAttributeWrap);
    }
    *sep_ = true;
  }
  void open_field(int16_t d) override {
    const AttributeDescriptor* x = field_descriptor(d);
    if (x != nullptr) {
      int32_t n = 0;
      const char* bytes = name_bytes(x->name_offset, x->name_length, &n);
      const int cw = char_width();
      // Wraps after single characters, so a long field name breaks at the margin. Unlike
      // append_escaped, the loop keeps an incomplete last character.
      for (int32_t i = 0; i < n; i += cw) {
        line_.append(bytes + i, n - i < cw ? n - i : cw);
        line_.wrap(kAttributeWrap);
      }
    }
    line_.keyword(kKwItemOpen);
    line_.wrap(kAttributeWrap);
  }
  void separator() override { line_.keyword(kKwItemSeparator); }
  void close_field() override {
    line_.keyword(kKwItemClose);
    line_.wrap(kAttributeWrap);
  }
  void leaf(int16_t d, const ValueSet& value) override {
    const AttributeDescriptor* L = field_descriptor(d);
    if (L == nullptr) {
      line_.keyword(kKwUnknownKind);
      return;
    }
    const ValueSet v = field_value(*L, value);
    const uint32_t word0 = v.words[0];
    switch (L->kind) {
      case AK_ENUM: {
        const ValueName* vn = nullptr;
        // Values count from 1. With first_value_name 40 and value_count 3, word 1 names entry 40
        // and word 3 entry 42, while 0 and 4 show the out-of-range keyword. The index is summed in
        // 64 bits.
        if (word0 >= 1 && L->value_count > 0 && word0 <= static_cast<uint32_t>(L->value_count)) {
          vn = dictionary.value_names.at(static_cast<int64_t>(L->first_value_name) + word0 - 1);
        }
        if (vn == nullptr) {
          line_.keyword(kKwEnumOutOfRange);
        } else {
          append_name(line_, vn->name_offset, vn->name_length);
        }
        line_.wrap(kAttributeValueWrap);
        break;
      }
      case AK_SORTED_VALUE: {
        const SortedName* sn = sorted_value_name(*L, word0);
        if (sn == nullptr) {
          line_.keyword(kKwSortedOutOfRange);
          line_.wrap(kAttributeValueWrap);
          break;
        }
        // Checked against the narrower limit before the name starts, so a name begins on a fresh
        // line once the current one has passed 98 characters. Inside the name the wider limit of
        // 128 applies.
        line_.wrap(kSortedNameWrap);
        int32_t n = 0;
        const char* bytes = name_bytes(sn->name_offset, static_cast<int16_t>(sn->name_length), &n);
        append_escaped(line_, bytes, n, format_char_escaped, kAttributeValueWrap);
        line_.wrap(kAttributeValueWrap);
        break;
      }
      case AK_FLAGS: {
        bool any = false;
        // Takes the whole set and not the extracted v, as the helper works from the descriptor
        // itself. The separator is appended before the wrap check, so it ends the full line and
        // does not open the next one.
        for_each_set_flag(*L, value, [&](int32_t name) {
          const ValueName* vn = dictionary.value_names.at(name);
          if (any) line_.keyword(kKwItemSeparator);
          any = true;
          line_.wrap(kAttributeWrap);
          append_name(line_, vn->name_offset, vn->name_length);
          line_.wrap(kAttributeValueWrap);
        });
        break;
      }
      case AK_NODE_REF:
        node_reference(static_cast<int32_t>(word0));
        break;
      case AK_INTEGER: {
        int32_t n = static_cast<int32_t>(word0);
        // Only a width of 16 is sign-extended: 0xFFFE then shows as -2. Other widths show the word
        // as it stands, read as an int32.
        if (L->bit_width == 16) n = static_cast<int16_t>(word0 & 0xFFFF);
        line_.number(n);
        break;
      }
      case AK_DOUBLE: {
        double x;
        // Copied as bytes, because reading the words through a double pointer would break the
        // aliasing rules.
        std::memcpy(&x, v.words, sizeof x);
        char digits[kNumberScratch];
        line_.append(digits, format_app_double(digits, x));
        break;
      }
      case AK_FLOAT: {
        float x;
        std::memcpy(&x, v.words, sizeof x);
        char digits[kNumberScratch];
        line_.append(digits, format_app_float(digits, x));
        break;
      }
      default:
        line_.keyword(kKwUnknownKind);
    }
  }

 private:
  // A node reference shows the number of the referenced node; print_forest
  // numbers a node first reached here with the next negative number.
  void node_reference(int32_t n) {
    // Without a node or without a counter only the bare reference keyword is shown, with no number
    // after it.
    if (n <= 0 || counter_ == nullptr) {
      line_.keyword(kKwReferenced);
      return;
    }
    Numbering found = find_numbering(n, *counter_);
    int32_t number = found.number;
    if (found.record == 0) {
      // The number is computed before the call raises the counter. With the counter at 5 the node
      // gets number -6 in record base + 6; afterwards the counter is 6, so -*counter_ is again -6.
      // The raised counter also makes the loops of print_forest reach this node later.
      if (!add_numbering(found.newest, -(*counter_ + 1), counter_)) {
        line_.keyword(kKwReferenced);
        return;
      }
      number = -*counter_;
    }
    // The sign only tells how the node was first met: a negative number is shown as the reference
    // keyword and its absolute value, a positive one belongs to a node of the trees.
    if (number < 0) {
      line_.keyword(kKwReferenced);
      line_.number(-number);
    } else {
      line_.number(number);
    }
  }

  Line& line_;
  bool* sep_;
  int32_t* counter_;
};

// Attribute index a of the step: its slot's definition, or null.
const AttributeDef* step_attribute_def(const StepDescriptor& s, int16_t a) {
  const StepAttributeSlot* slot =
      dictionary.step_attribute_slots.at(static_cast<int32_t>(s.first_slot) + a);
  if (slot == nullptr) return nullptr;
  // Only the low 16 bits are used, as an unsigned number, so the index cannot be negative.
  return dictionary.attribute_defs.at(slot->definition & 0xFFFF);
}

// ---- The tree lines ---------------------------------------------------------

// How one selected value of the tree lines is shown.
struct Selection {
  enum Mode { kNone, kName, kSorted, kText } mode = kNone;
  int16_t attribute = 0;
  ValueSet mask = {};
  int16_t shift = 0;
  int32_t names = 0, count = 0;  // name mode: value_names from names, count of them
  int32_t first = 0, limit = 0;  // sorted mode
};

Selection prepare_selection(int16_t attribute, int16_t descriptor) {
  Selection s;
  s.attribute = attribute;
  // Descriptor 0 means that nothing was selected. The result then stays kNone, as it does for
  // kinds not handled below and for a sorted value whose list is not found. Mask, shift and list
  // are worked out once here, so the lookup per node needs no descriptor.
  const AttributeDescriptor* D = descriptor != 0 ? field_descriptor(descriptor) : nullptr;
  if (D == nullptr) return s;
  switch (D->kind) {
    case AK_ENUM:
      s.mode = Selection::kName;
      s.mask = descriptor_mask(*D);
      s.shift = D->bit_position;
      s.names = D->first_value_name;
      s.count = D->value_count;
      break;
    case AK_SORTED_VALUE:
      if (sorted_value_list(*D, &s.first, &s.limit)) {
        s.mode = Selection::kSorted;
        s.mask = descriptor_mask(*D);
        s.shift = D->bit_position;
      }
      break;
    case AK_TEXT:
      s.mode = Selection::kText;
      break;
    default:
      break;
  }
  return s;
}

// The bytes of selection s for node n: a text, or a value's name. False
// when the selection shows no value (none, or out of range).
bool selection_value(const Selection& s, int32_t n, const char** bytes, int32_t* length) {
  *bytes = "";
  *length = 0;
  switch (s.mode) {
    case Selection::kNone:
      return false;
    case Selection::kText: {
      // The returned bytes point into the shared work buffer. The next text read overwrites them,
      // so the caller must append them before it asks for another selection.
      char* buf = text_buffer();
      // A text selection reports true even without a buffer or with an empty text, so callers that
      // care must look at the length.
      if (buf == nullptr) return true;
      int len = 0;
      read_node_attr_text(n, s.attribute, &len, buf);
      if (len > text_capacity()) len = text_capacity();
      *bytes = buf;
      *length = len > 0 ? len : 0;
      return true;
    }
    case Selection::kName:
    case Selection::kSorted: {
      // Masking first removes the other fields, then the shift brings this one down to bit 0. For
      // a field at bit 4 with mask 0x70, a word of 0x35 becomes 0x30 and then 3, the third name of
      // the list.
      ValueSet v = set_and(*get_node_attr_set(n, s.attribute), s.mask);
      if (s.shift != 0) shift_value_set(v.words, s.shift);
      const uint32_t word0 = v.words[0];
      int32_t offset = 0;
      int16_t name_length = 0;
      if (s.mode == Selection::kName) {
        if (word0 < 1 || s.count <= 0 || word0 > static_cast<uint32_t>(s.count)) return false;
        const ValueName* vn = dictionary.value_names.at(static_cast<int64_t>(s.names) + word0 - 1);
        if (vn == nullptr) return false;
        offset = vn->name_offset;
        name_length = vn->name_length;
      } else {
        if (word0 < 1 || s.limit <= 0 || word0 > static_cast<uint32_t>(s.limit)) return false;
        const SortedName* sn = dictionary.sorted_names.at(static_cast<int64_t>(s.first) + word0 - 1);
        if (sn == nullptr) return false;
        offset = sn->name_offset;
        name_length = sn->name_length;
      }
      *bytes = name_bytes(offset, name_length, length);
      return true;
    }
  }
  return false;
}

void append_tree_value(Line& line, const char* bytes, int32_t n) {
  append_escaped(line, bytes, n, format_char_escaped, kTreeValueWrap);
}

// Walks tree `tree` (sequence kind tree, span) and calls visit(value,
// position, last) for each entry up to the end of the tree: the -1 that
// balances the nodes read, or the span's last position.
template <typename Visit>
void walk_tree(int16_t tree, const SequenceSpan& span, Visit visit) {
  if (span.first <= 0 || span.first >= span.last) return;
  select_sequence(tree, span.first);
  int64_t nodes = 0, closers = 0;
  for (;;) {
    // Each read goes on from the shared sequence position, so visit must not select or read
    // another sequence.
    read_sequence_value();
    const int32_t v = tree_state.value_register;
    const int32_t pos = tree_state.position_register;
    if (v < 0) {
      ++closers;
    } else {
      ++nodes;
    }
    // The entries 5 7 -1 9 -1 -1 end at the last one, where three closers meet three nodes; before
    // it nodes are always ahead. A value of 0 counts as a node, and a -1 at the very start ends
    // the walk at once. The span's end stops a tree whose closers are too few.
    const bool last = pos >= span.last || closers >= nodes;
    visit(v, last);
    if (last) return;
  }
}

void number_tree_nodes(const ForestHeader& forest, int32_t* counter) {
  const int16_t trees = forest.sequence_count < kMaxTrees ? forest.sequence_count : kMaxTrees;
  for (int16_t t = 0; t < trees; ++t) {
    walk_tree(t, forest.sequence_table[t], [&](int32_t v, bool) {
      if (v <= 0) return;
      const Numbering found = find_numbering(v, *counter);
      // Numbers run from 1 in the order of first meeting, across all trees. A node met again, also
      // through another version, already has a record and keeps its number.
      if (found.record == 0) add_numbering(found.newest, *counter + 1, counter);
    });
  }
}

void print_tree_line(int16_t t, const SequenceSpan& span, const Selection sel[2], bool two,
                     int32_t counter) {
  Line& line = buffers.tree_line;
  line.clear();
  // The same test makes walk_tree return without a visit. Past this point at least one visit
  // follows, and the one flagged last writes the line.
  if (span.first <= 0 || span.first >= span.last) {
    line.keyword(kKwEmptyTree);
    line.write();
    return;
  }
  line.blanks(kTreeLineIndent);
  line.keyword(kKwTreeOpen);
  line.number(t + 1);
  line.keyword(kKwTreeClose);
  line.blanks(2);

  int32_t k = 0;
  bool after_closer = false;  // a -1 was read since the last node
  int closers_in_run = 0;
  walk_tree(t, span, [&](int32_t v, bool last) {
    if (v < 0) {
      // The first closer of a run prints nothing, because the sibling keyword before the next node
      // already expresses it; each further closer prints one step up. So 5 7 -1 9 -1 -1 gives 5,
      // first child 7, sibling 9 and then a single up.
      if (closers_in_run++ > 0) {
        line.keyword(kKwUp);
        line.wrap(kTreeStructureWrap);
      }
      after_closer = true;
      if (last) line.write();
      return;
    }
    if (k > 0) {
      line.keyword(after_closer ? kKwSibling : kKwFirstChild);
      line.wrap(kTreeStructureWrap);
    }
    after_closer = false;
    closers_in_run = 0;
    ++k;
    const Numbering found = find_numbering(v, counter);
    line.keyword(kKwNodeOpen);
    line.number(k);
    line.keyword(kKwNodeMiddle);
    // Two numbers are shown: k counts the nodes within this tree, while found.number is the one
    // under which the node section lists the node.
    line.number(found.number);
    line.keyword(kKwNodeClose);
    const int32_t n = found.newest;

    const char* bytes;
    int32_t length;
    if (selection_value(sel[0], n, &bytes, &length)) {
      // Kept now because the second call below overwrites length. A name counts as printed even if
      // its text is empty, a text only if it has bytes. When the first selection shows no value,
      // the second is not shown either.
      const bool printed1 = sel[0].mode == Selection::kText ? length > 0 : true;
      append_tree_value(line, bytes, length);
      if (two && selection_value(sel[1], n, &bytes, &length) && length > 0) {
        if (printed1) line.keyword(KW_GROUP_SEPARATOR);
        append_tree_value(line, bytes, length);
      }
    }
    if (last) line.write();
  });
}

// ---- The node and key sections ---------------------------------------------

void print_numbered_node(int32_t j, int16_t step, int32_t* counter) {
  const NodeRecord* rec = get_node_record(printers.reference_base + j);
  const int32_t number = rec->number;
  const int32_t node = rec->condition_row;
  Line& text = buffers.prefix;
  text.clear();
  text.blanks(kNodePrefixBlanks);
  if (number < 1) text.keyword(kKwReferenced);
  text.number(number < 0 ? -number : number);
  text.keyword(kKwNumberEnd);
  const int32_t keep = kNodePrefixChars * keyword_length(KW_BLANK);
  // Drops leading blanks so that the prefixes end in the same column. With one-byte blanks and a
  // one-character end keyword, number 7 gives 19 + 1 + 1 = 21 and loses nothing, while 123 gives
  // 23 and loses two blanks.
  const int32_t from = text.bytes() > keep ? text.bytes() - keep : 0;
  write_listing_blank_lines(1);
  print_attributes(node, step, text.data() + from, static_cast<int16_t>(text.bytes() - from),
                   get_node_attr_set, read_node_attr_text, counter);
}

void print_key_section(int16_t step, int32_t* counter) {
  const int cw = char_width();
  for (int32_t i = 0; i < key_table.key_count; ++i) {
    const KeyEntry* entry = get_key_entry(i);
    if (entry == nullptr) break;
    const int32_t node = entry->node;
    int32_t length = entry->length;
    if (length < 0) length = 0;
    if (length > kMaxKeyLength) length = kMaxKeyLength;
    const char* key = length > 0 ? get_key_bytes(entry->offset) : "";
    if (key == nullptr) length = 0;

    write_listing_blank_lines(1);
    Line& text = buffers.prefix;
    text.clear();
    text.blanks(kKeyPrefixBlanks);
    text.keyword(kKwFieldDelimiter);
    char out[kCharScratch];
    // Shows at most 128 characters of the key, and only whole ones. A missing key text was given
    // length 0 above, so the loop does not touch the null pointer.
    for (int32_t c = 0; c < kKeyPrefixChars && (c + 1) * cw <= length; ++c) {
      text.append(out, append_escaped_char(out, key + c * cw));
    }
    text.keyword(kKwFieldDelimiter);
    text.keyword(kKwNumberEnd);
    text.blanks(2);

    // A node that already has a number was listed, or will be by the loop after this section, so
    // the key shows only that number and the attributes are held back. Other nodes are printed in
    // full here, and references in them may raise the counter.
    const Numbering found = find_numbering(node, *counter);
    if (found.record != 0) {
      printers.attributes_suppressed = 1;
      if (found.number < 1) text.keyword(kKwReferenced);
      text.number(found.number < 0 ? -found.number : found.number);
      write_listing_blank_lines(1);
    } else {
      printers.attributes_suppressed = 0;
    }
    print_attributes(found.newest, step, text.data(), static_cast<int16_t>(text.bytes()),
                     get_node_attr_set, read_node_attr_text, counter);
  }
  printers.attributes_suppressed = 0;
}

}  // namespace

void set_forest_print_options(uint8_t print, uint8_t node_section) {
  printers.forest_print_enabled = print;
  printers.node_section_enabled = node_section;
}

void reset_printers() {
  printers = PrinterState{};
  result_hook = print_forest;
}

void print_forest(int16_t step, int16_t attributes[2], int16_t descriptors[2],
                  ForestHeader* forest) {
  if (printers.forest_print_enabled == 0 || forest == nullptr) return;

  // The sequence read side may be in use by the caller (a trace point of
  // the tree grammar): keep it and give it back.
  const int16_t saved_kind = tree_state.read_kind;
  const int32_t saved_cursor = tree_state.read_cursor;
  const int32_t saved_value = tree_state.value_register;
  const int32_t saved_position = tree_state.position_register;

  // Numbering records lie above everything the forest uses: its nodes end
  // at the store's node top while a step runs, but at base_tops[0] right
  // after a load; the scratch row lies above the node top.
  int32_t base = tree_state.node_area_base;
  // Takes the highest of the limits. With a node area base of 500, node top 800 and a scratch row
  // ending at 812, the base is 812 and the first numbering record 813; a lower base would
  // overwrite live records.
  for (int32_t top : {node_state.node_top, forest->base_tops[0], node_state.scratch_row_end}) {
    if (top > base) base = top;
  }
  printers.reference_base = base;

  int32_t counter = 0;
  // Must come before any line is printed, so that a reference to a node of a later tree already
  // finds its positive number.
  number_tree_nodes(*forest, &counter);

  Selection sel[2] = {prepare_selection(attributes[0], descriptors[0]),
                      prepare_selection(attributes[1], descriptors[1])};
  const bool two = descriptors[1] != 0;

  const int16_t trees = forest->sequence_count < kMaxTrees ? forest->sequence_count : kMaxTrees;
  for (int16_t t = 0; t < trees; ++t) {
    if (t > 0) write_listing_blank_lines(1);
    print_tree_line(t, forest->sequence_table[t], sel, two, counter);
  }

  if (printers.node_section_enabled != 0) {
    write_listing_blank_lines(2);
    write_listing_line(keyword_text(kKwNodeSection), static_cast<int16_t>(keyword_length(kKwNodeSection)));
    int32_t j = 1;
    // The counter can grow during the loop, as printing a node may number the nodes it refers to.
    // With 4 tree nodes and one new reference the loop goes on to record 5. The second loop below
    // continues from the same j for nodes first reached through the keys.
    for (; j <= counter; ++j) print_numbered_node(j, step, &counter);
    if (printers.forest_print_mode != 0) {
      print_key_section(step, &counter);
      for (; j <= counter; ++j) print_numbered_node(j, step, &counter);
    }
    write_listing_line(keyword_text(kKwNodeSectionEnd),
                       static_cast<int16_t>(keyword_length(kKwNodeSectionEnd)));
  }

  for (int32_t j = 1; j <= counter; ++j) {
    const int32_t node = get_node_record(printers.reference_base + j)->condition_row;
    // Removes the numbering links, so that following next_version no longer leads from a node into
    // a numbering record. It has to come after the last print_attributes call, which still looks
    // numbers up.
    if (node > 0) get_node_record(node)->next_version = 0;
  }
  write_listing_blank_lines(1);

  // The selection comes first and the two registers after it, so their saved values stand whatever
  // the selection does to them.
  select_sequence(saved_kind, saved_cursor);
  tree_state.value_register = saved_value;
  tree_state.position_register = saved_position;
}

void print_attributes(int32_t object, int16_t step, const char* prefix, int16_t prefix_length,
                      AttributeSetReader get_set, AttributeTextReader read_text,
                      int32_t* reference_counter) {
  Line& line = buffers.attribute_line;
  line.clear();
  if (prefix_length > 0) line.append(prefix, prefix_length);
  // In this mode only the prefix line is written; the object is not read.
  if (printers.attributes_suppressed != 0) {
    line.keyword(KW_BLANK);
    line.write();
    return;
  }
  const StepDescriptor* s = dictionary.step_table.at(step);
  if (s == nullptr) return;
  for (int32_t slot = s->first_slot; slot <= s->last_slot; ++slot) {
    const int16_t a = static_cast<int16_t>(slot - s->first_slot);
    const AttributeDef* A = step_attribute_def(*s, a);
    if (A == nullptr) continue;
    while (line.chars() < kAttributeColumn) line.keyword(KW_BLANK);
    append_name(line, A->name_offset, A->name_length);
    line.keyword(kKwAttributeName);
    line.keyword(KW_BLANK);
    bool sep = false;

    const AttributeDescriptor* first = field_descriptor(A->first_descriptor);
    char* buf = text_buffer();
    if (first != nullptr && first->kind == AK_TEXT && buf != nullptr && read_text != nullptr) {
      int len = 0;
      read_text(object, a, &len, buf);
      if (len > text_capacity()) len = text_capacity();
      if (len > 0) {
        append_name(line, first->name_offset, first->name_length);
        line.keyword(kKwItemOpen);
        const int cw = char_width();
        char out[kCharScratch];
        for (int i = 0; i + cw <= len; i += cw) {
          // Checked before the character and not after it, so a line is broken only when more text
          // follows.
          line.wrap(kAttributeTextWrap);
          line.append(out, format_char_escaped_paren(out, buf + i));
        }
        line.keyword(kKwItemClose);
        sep = true;
      }
    }

    const ValueSet* set = get_set != nullptr ? get_set(object, a) : nullptr;
    if (set != nullptr) {
      // The walk gets a copy, since the sink can read and write node records while the walk is
      // still going on.
      const ValueSet work = *set;
      AttributeSink sink(line, &sep, reference_counter);
      walk_attribute_set(*A, work, sink);
    }
    line.keyword(kKwAttributeEnd);
    line.write();
    // Indents the line for the next attribute; the prefix stands only before the first one. After
    // the last attribute these blanks are left over, and the clear() below drops them.
    line.blanks(kAttributeColumn);
  }
  line.clear();
}

void resolve_print_attributes(const char* name1, const char* name2, int16_t step,
                              int16_t attributes[2], int16_t descriptors[2]) {
  struct Part {
    const char* p;
    int32_t n;
  };
  auto cap = [](int32_t n) { return n < 0 ? 0 : (n > kMaxSelectionName ? kMaxSelectionName : n); };
  // On entry attributes[0] and descriptors[0] carry the byte lengths of the two names. They must
  // be read before the next statement clears both arrays for the results.
  const int32_t len1 = name1 != nullptr ? cap(attributes[0]) : 0;
  const int32_t len2 = name2 != nullptr ? cap(descriptors[0]) : 0;
  attributes[0] = attributes[1] = descriptors[0] = descriptors[1] = 0;

  // The separator's position in a name, or -1.
  const char* sep = keyword_text(KW_GROUP_SEPARATOR);
  const int32_t sep_len = keyword_length(KW_GROUP_SEPARATOR);
  const int cw = char_width();
  auto find_sep = [&](const char* name, int32_t n) -> int32_t {
    if (sep_len <= 0) return -1;
    // Moves by whole characters, so a match cannot begin in the middle of one.
    for (int32_t i = 0; i + sep_len <= n; i += cw) {
      if (std::memcmp(name + i, sep, static_cast<size_t>(sep_len)) == 0) return i;
    }
    return -1;
  };
  Part group1{name1, len1}, field1{name2, len2}, group2{"", 0}, field2{"", 0};
  bool two = false;
  const int32_t at1 = find_sep(name1, len1);
  // Without a separator name1 is the group and name2 the field of a single selection. If the
  // separator were a dot, "a.b" and "c.d" would select field b of group a and field d of group c.
  // When name2 has no separator, its field stays empty and the second lookup finds nothing.
  if (at1 >= 0) {
    two = true;
    group1 = {name1, at1};
    field1 = {name1 + at1 + sep_len, len1 - at1 - sep_len};
    const int32_t at2 = find_sep(name2, len2);
    if (at2 >= 0) {
      group2 = {name2, at2};
      field2 = {name2 + at2 + sep_len, len2 - at2 - sep_len};
    } else {
      group2 = {name2, len2};
    }
  }

  const StepDescriptor* s = dictionary.step_table.at(step);
  auto same = [](const Part& part, int32_t offset, int16_t length) {
    const char* bytes = nullptr;
    if (length != part.n) return false;
    if (length == 0) return true;
    return dictionary_name(offset, length, &bytes) &&
           std::memcmp(bytes, part.p, static_cast<size_t>(length)) == 0;
  };
  auto lookup = [&](const Part& group, const Part& field, int16_t* attribute,
                    int16_t* descriptor) {
    if (s == nullptr || group.n == 0 || field.n == 0) return false;
    for (int32_t slot = s->first_slot; slot <= s->last_slot; ++slot) {
      const int16_t a = static_cast<int16_t>(slot - s->first_slot);
      const AttributeDef* A = step_attribute_def(*s, a);
      if (A == nullptr || !same(group, A->name_offset, A->name_length)) continue;
      for (int32_t d = A->first_descriptor; d <= A->last_descriptor; ++d) {
        const AttributeDescriptor* D = field_descriptor(d);
        if (D != nullptr && same(field, D->name_offset, D->name_length)) {
          *attribute = a;
          *descriptor = static_cast<int16_t>(d);
          return true;
        }
      }
      // The first attribute with the group's name decides: if it lacks the field, later attributes
      // of the same name are not tried.
      return false;
    }
    return false;
  };

  // A failed first selection leaves all four results 0 and skips the second. A failed second one
  // clears only its own pair, and print_forest reads descriptors[1] == 0 as a single selection.
  if (!lookup(group1, field1, &attributes[0], &descriptors[0])) {
    attributes[0] = descriptors[0] = 0;
    return;
  }
  if (two && !lookup(group2, field2, &attributes[1], &descriptors[1])) {
    attributes[1] = descriptors[1] = 0;
  }
}

}  // namespace korv
