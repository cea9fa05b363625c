#include "forest/forest_dump.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "forest/dump_scanner.h"
#include "forest/field_walk.h"
#include "forest/key_table.h"
#include "forest/nodes.h"
#include "forest/tree_store.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/text.h"

namespace korv {

namespace {

// Keywords of the dump format.
enum : int16_t {
  kLineEnd = 0,
  kBlank = 2,
  kEmptyTree = 45,
  kKeySection = 46,
  kBracketOpen = 48,
  kBracketClose = 49,
  kListOpen = 50,
  kListClose = 51,
  kListSeparator = 52,
  kNoName = 53,
  kForestDump = 56,
  kTreeSection = 57,
  kNodeSection = 58,
  kItemClose = 84,
  kItemSeparator = 85,
};

// Messages of the dump.
enum : int16_t {
  // The writer reports with this message alone, whatever step of it failed; the messages below it
  // belong to the loader.
  kMsgNotCreated = 98,
  kMsgNoTree = 108,
  kMsgBadHeader = 128,
  kMsgBadTreeNumber = 129,
  kMsgBadTree = 130,
  kMsgBadNodeStart = 131,
  kMsgBadNodeNumber = 132,
  kMsgBadItem = 133,
  kMsgBadValue = 134,
  kMsgBadEnd = 135,
  kMsgUnknownStep = 141,
  kMsgBadKey = 158,
  kMsgBadKeyNode = 159,
};

// The fallback to 1 keeps the character loops moving: they advance by this width, and a step of 0
// would never end.
int32_t char_width() { return tables.char_width > 0 ? tables.char_width : 1; }

const AttributeDef* attribute_def_of(const StepDescriptor& s, int32_t a) {
  const StepAttributeSlot* slot = dictionary.step_attribute_slots.at(static_cast<int64_t>(s.first_slot) + a);
  if (slot == nullptr) return nullptr;
  // Only the low 16 bits of the slot's definition word are the index of the attribute definition.
  return dictionary.attribute_defs.at(static_cast<int16_t>(slot->definition & 0xFFFF));
}

void put_name(DumpOutput* out, int32_t offset, int16_t length) {
  const char* bytes = nullptr;
  // A name that the dictionary cannot resolve is left out without a report, and the punctuation
  // around it is still written.
  if (dictionary_name(offset, length, &bytes)) dump_put(out, bytes, length);
}

void put_int(DumpOutput* out, int32_t v) { dump_put_int(out, v); }

// ---- Writing ---------------------------------------------------------------

int32_t write_numbered_dump(int16_t step, const StepDescriptor& step_descriptor, int fd,
                            const ForestNumbering& numbering);

// numbered_node(numbering, v) when v is itself the numbered version of its
// node, which is what the writer meets nearly always: v's next_version is
// its list record, which names v and v's number. 0 when v is not that, and
// the caller then asks numbered_node, which follows versions.
inline int32_t numbered_record(const ForestNumbering& numbering, int32_t v) {
  if (!dump_writer.use_tables || numbering.compacted || v <= 0 || v >= numbering.base) return 0;
  if (v < tree_state.node_area_base && v % (run.step.attribute_count + 1) != 0) return 0;
  const NodeRecord node = *get_node_record(v);
  const int64_t k = int64_t{node.next_version} - numbering.base + 1;
  if (k < 1 || k > numbering.count || node.number != k) return 0;
  const NodeRecord list = *get_node_record(node.next_version);
  return list.condition_row == v && list.number == k ? static_cast<int32_t>(k) : 0;
}

// The dump number of exactly record v (no version followed), or -99999.
int32_t exact_dump_number(const ForestNumbering* numbering, int32_t v) {
  if (numbering == nullptr || v <= 0) return kNoDumpNumber;
  if (const int32_t k = numbered_record(*numbering, v); k > 0) return k;
  const int32_t k = numbered_node(*numbering, v);
  if (k < 1) return kNoDumpNumber;
  if (numbering->compacted) return k;  // v is node k's record itself
  const NodeRecord* list = get_node_record(numbering->base + k - 1);
  return list->condition_row == v ? k : kNoDumpNumber;
}

// The items of one attribute's set are a function of the set, of whether
// an item came before them in the value list, and of the dump (node
// numbers do not change within one): the plan keeps the bytes the walk
// wrote for the last sets seen per attribute, cut at the places where a
// line may break, and writes them again for the same set, breaking lines
// where the column then says.
inline constexpr int32_t kItemCacheWays = 16;
inline constexpr int32_t kItemCacheBytes = 120;
inline constexpr int32_t kItemCachePieces = 12;
// An entry starts a cache line and holds what a hit reads (the set, the
// flags, the length and the bytes) in its first three lines, the pieces a
// line break needs after them.
inline constexpr int32_t kCacheLineBytes = 64;
struct alignas(kCacheLineBytes) CachedItems {
  ValueSet set;
  bool valid = false;
  bool items_before = false;  // an item came before them
  bool items_after = false;   // an item was written
  uint8_t pieces = 0;
  uint8_t length = 0;
  char bytes[kItemCacheBytes];
  uint8_t piece_start[kItemCachePieces];  // piece i: bytes from here to the next start
  bool piece_breaks[kItemCachePieces];    // a line may break before piece i
};
static_assert(sizeof(CachedItems) == 3 * kCacheLineBytes);

// What the walk wrote while it is recorded: the buffer offsets around each
// place where a line may break (a line end written there is not part of
// the items).
struct ItemRecording {
  int32_t start = 0;
  int32_t notes = 0;
  bool too_many = false;
  int32_t before[kItemCachePieces];
  int32_t after[kItemCachePieces];
  void note(int32_t b, int32_t a) {
    if (notes == kItemCachePieces - 1) {
      too_many = true;
      return;
    }
    before[notes] = b;
    after[notes] = a;
    ++notes;
  }
};

// Four independent products of the set's word pairs, so the hash is not a
// chain of eight dependent steps; the high bits choose the way.
inline uint32_t set_hash(const ValueSet& s) {
  auto pair = [&](int i) { return static_cast<uint64_t>(s.words[i + 1]) << 32 | s.words[i]; };
  const uint64_t h = pair(0) * 0x9E3779B97F4A7C15ull ^ pair(2) * 0xC2B2AE3D27D4EB4Full ^
                     pair(4) * 0x165667B19E3779F9ull ^ pair(6) * 0x27D4EB2F165667C5ull;
  return static_cast<uint32_t>((h ^ (h >> 29)) >> 32);
}

inline bool same_set(const ValueSet& a, const ValueSet& b) {
  uint32_t d = 0;
  for (int i = 0; i < 8; ++i) d |= a.words[i] ^ b.words[i];
  return d == 0;
}

// What the writer looks up for every node, looked up once per dump: each
// attribute's definition, first descriptor and value ranges (as the walk
// searches them), and each descriptor's name.
struct DescriptorName {
  const char* bytes = nullptr;  // null: the name is not in the pool
  int16_t length = 0;
};
// The longest name of an integer or reference item written straight into
// the buffer.
inline constexpr int32_t kNumberItemName = 64;
struct RangePlan {
  ValueRange range;
  const AttributeDescriptor* head = nullptr;  // null: no such descriptor
  const ValueSet* mask = nullptr;             // the head's mask (empty without a head)
  // No descriptor of the range's group follows the head within the
  // attribute, so a variant is the head with its bits as the leaf.
  bool childless = false;
  // The head is childless, an integer or a reference, and named within
  // the names table by at most kNumberItemName bytes.
  bool number = false;
};
struct AttributePlan {
  const AttributeDef* def = nullptr;  // null: no definition, nothing written
  const AttributeDescriptor* first = nullptr;
  int32_t ranges_begin = 0;
  int32_t ranges_end = 0;
  // The attribute's one range, when its head is a number (RangePlan::number).
  const RangePlan* sole_number = nullptr;
  // How often the cache had the attribute's set, and how often not: an
  // attribute whose values seldom repeat (numbers, references) is not kept.
  int32_t hits = 0;
  int32_t misses = 0;
};
struct DumpPlan {
  int32_t width = 0;
  AttributePlan* attributes = nullptr;
  RangePlan* ranges = nullptr;
  DescriptorName* names = nullptr;
  int64_t name_count = 0;
  // The names of value_names entries; an entry the table does not hold
  // has length -1.
  DescriptorName* value_names = nullptr;
  int64_t value_name_count = 0;
  // The output's digits and the keywords of a number item are prepared.
  bool numbers_ready = false;
  CachedItems* cache = nullptr;  // kItemCacheWays per attribute, within cache_block
  void* cache_block = nullptr;   // the block cache was placed in, on a line start
};

void release_dump_plan(DumpPlan* plan) {
  release_memory(plan->attributes);
  release_memory(plan->ranges);
  release_memory(plan->names);
  release_memory(plan->value_names);
  release_memory(plan->cache_block);
  *plan = DumpPlan{};
}

// The value ranges the walk tries for A, in its order: A's descriptor
// indexes from the first on, passing over negative ones, up to the first
// that the table does not hold.
template <typename Visit>
void for_each_attribute_range(const AttributeDef& A, Visit visit) {
  for (int32_t i = A.first_descriptor; i <= A.last_descriptor; ++i) {
    const ValueRange* r = dictionary.value_range_table.at(i);
    if (r == nullptr) {
      if (i < 0) continue;
      return;
    }
    visit(*r);
  }
}

// False when the plan's tables cannot be allocated (the writer then looks
// everything up as it goes).
bool build_dump_plan(const StepDescriptor& s, DumpPlan* plan) {
  *plan = DumpPlan{};
  const int32_t w = s.attribute_count > 0 ? s.attribute_count : 0;
  int64_t range_count = 0;
  for (int32_t a = 0; a < w; ++a) {
    const AttributeDef* A = attribute_def_of(s, a);
    if (A != nullptr) for_each_attribute_range(*A, [&](const ValueRange&) { ++range_count; });
  }
  plan->width = w;
  plan->name_count = dictionary.attribute_descriptors.count > 0 ? dictionary.attribute_descriptors.count : 0;
  plan->attributes = allocate_of<AttributePlan>(w);
  plan->ranges = allocate_of<RangePlan>(range_count);
  plan->names = allocate_of<DescriptorName>(plan->name_count);
  plan->value_name_count = dictionary.value_names.count > 0 ? dictionary.value_names.count : 0;
  plan->value_names = allocate_of<DescriptorName>(plan->value_name_count);
  // One line more than the entries take, so the first can start a line.
  plan->cache_block = allocate_array(int64_t{w} * kItemCacheWays * int64_t{sizeof(CachedItems)} + kCacheLineBytes, 1);
  if (plan->cache_block != nullptr) {
    const auto at = reinterpret_cast<uintptr_t>(plan->cache_block);
    const uintptr_t line = kCacheLineBytes;
    plan->cache = reinterpret_cast<CachedItems*>((at + line - 1) / line * line);
  }
  if (plan->attributes == nullptr || plan->ranges == nullptr || plan->names == nullptr ||
      plan->value_names == nullptr || plan->cache == nullptr) {
    release_dump_plan(plan);
    return false;
  }
  for (int64_t d = 0; d < plan->name_count; ++d) {
    const AttributeDescriptor* x = field_descriptor(static_cast<int32_t>(d));
    const char* bytes = nullptr;
    plan->names[d] = DescriptorName{};
    if (x != nullptr && dictionary_name(x->name_offset, x->name_length, &bytes)) {
      plan->names[d] = DescriptorName{bytes, x->name_length};
    }
  }
  for (int64_t i = 0; i < int64_t{w} * kItemCacheWays; ++i) plan->cache[i].valid = false;
  for (int64_t v = 0; v < plan->value_name_count; ++v) {
    const ValueName* vn = dictionary.value_names.at(v);
    const char* bytes = nullptr;
    plan->value_names[v] = DescriptorName{nullptr, -1};
    if (vn == nullptr) continue;
    plan->value_names[v].length = vn->name_length;
    if (dictionary_name(vn->name_offset, vn->name_length, &bytes)) plan->value_names[v].bytes = bytes;
  }
  int32_t next = 0;
  for (int32_t a = 0; a < w; ++a) {
    AttributePlan& p = plan->attributes[a];
    p = AttributePlan{};
    p.def = attribute_def_of(s, a);
    p.ranges_begin = p.ranges_end = next;
    if (p.def == nullptr) continue;
    const AttributeDef& A = *p.def;
    p.first = field_descriptor(A.first_descriptor);
    for_each_attribute_range(A, [&](const ValueRange& r) {
      RangePlan& q = plan->ranges[next++];
      q.range = r;
      q.head = field_descriptor(r.head);
      q.mask = q.head != nullptr ? &descriptor_mask(*q.head) : &field_walk_detail::kEmptySet;
      const int32_t k = static_cast<int32_t>(r.head) + 1;
      const AttributeDescriptor* after = k <= A.last_descriptor ? field_descriptor(k) : nullptr;
      q.childless = after == nullptr || after->group != r.group;
      q.number = q.head != nullptr && q.childless && (q.head->kind == AK_INTEGER || q.head->kind == AK_NODE_REF) &&
                 r.head >= 0 && r.head < plan->name_count && plan->names[r.head].length <= kNumberItemName;
    });
    p.ranges_end = next;
    if (p.ranges_end - p.ranges_begin == 1 && plan->ranges[p.ranges_begin].number) {
      p.sole_number = &plan->ranges[p.ranges_begin];
    }
  }
  return true;
}

// Words 0 and 1 of the leaf value moved down by the field's bit position,
// as field_value gives them.
void leaf_words(const AttributeDescriptor& d, const ValueSet& value, uint32_t* w0, uint32_t* w1) {
  const int32_t p = d.bit_position;
  if (p < 0 || p >= 256) {
    const ValueSet v = field_value(d, value);
    *w0 = v.words[0];
    *w1 = v.words[1];
    return;
  }
  const int32_t words = p / 32;
  const int32_t bits = p % 32;
  auto word = [&](int32_t i) -> uint64_t { return i < 8 ? value.words[i] : 0; };
  *w0 = static_cast<uint32_t>((word(words + 1) << 32 | word(words)) >> bits);
  *w1 = static_cast<uint32_t>((word(words + 2) << 32 | word(words + 1)) >> bits);
}

// dump_break_if_long without the call when the line is still short.
inline void break_if_long(DumpOutput* out) {
  if (out->column > kDumpLineBytes) dump_break_if_long(out);
}

// The digits of v in the application's digits, written at dst from the
// right, two at a time, the minus before them; returns their count (at most
// 11). The caller has made sure of the digit table.
inline int32_t put_int_digits(const DumpOutput* out, int32_t v, char* dst) {
  uint32_t magnitude = v < 0 ? 0u - static_cast<uint32_t>(v) : static_cast<uint32_t>(v);
  int32_t n = 1;
  for (uint32_t m = magnitude; m >= 10; m /= 10) ++n;
  if (v < 0) ++n;
  char* p = dst + n;
  while (magnitude >= 100) {
    const uint32_t pair = magnitude % 100;
    magnitude /= 100;
    p -= 2;
    p[0] = out->digit_pairs[pair][0];
    p[1] = out->digit_pairs[pair][1];
  }
  if (magnitude >= 10) {
    p -= 2;
    p[0] = out->digit_pairs[magnitude][0];
    p[1] = out->digit_pairs[magnitude][1];
  } else {
    *--p = out->digits[magnitude];
  }
  if (v < 0) *--p = out->minus;
  return n;
}

// The digits of v as dump_put_int writes them, straight into the buffer:
// the caller has made sure of the digit table and of 16 bytes of room.
inline void put_int_in_room(DumpOutput* out, int32_t v) {
  const int32_t n = put_int_digits(out, v, out->buffer + out->used);
  out->used += n;
  out->column += n;
  out->after_separator = false;
}

// A prepared keyword into a buffer known to have room for its 16 bytes.
inline void put_keyword_in_room(DumpOutput* out, int16_t k) {
  std::memcpy(out->buffer + out->used, out->keywords[k], 16);
  out->used += out->keyword_bytes[k];
  out->column += out->keyword_bytes[k];
  out->after_separator = false;
}

// Room for the most one integer or reference item writes: a separator and
// a line end before it, its name (at most kNumberItemName bytes), the
// opening, the number, the blank, the close and a line end after it, each
// keyword moved as 16 bytes.
inline constexpr int32_t kNumberItemRoom = 8 * 16 + kNumberItemName;

// The keywords an integer or reference item written straight into the
// buffer takes.
bool number_keywords_ready(const DumpOutput& out) {
  return out.keyword_ready[kItemSeparator] != 0 && out.keyword_ready[kListOpen] != 0 &&
         out.keyword_ready[kBlank] != 0 && out.keyword_ready[kItemClose] != 0 &&
         out.keyword_ready[kLineEnd] != 0;
}

// Writes the set items of one attribute through the field walk.
class DumpFieldSink {
 public:
  DumpFieldSink(DumpOutput* out, bool* items_written, const ForestNumbering* numbering,
                const DumpPlan* plan = nullptr)
      : out_(out), items_written_(items_written), numbering_(numbering), plan_(plan) {}

  // While set, every place where a line may break is noted (see ItemRecording).
  ItemRecording* recording = nullptr;

  void begin_variant(bool) {
    if (*items_written_) {
      dump_put_keyword(out_, kItemSeparator);
      out_->after_separator = true;
      check();
    }
    *items_written_ = true;
  }
  void open_field(int16_t d) {
    if (!out_->after_separator) check();
    if (plan_ != nullptr && d >= 0 && d < plan_->name_count) {
      const DescriptorName& name = plan_->names[d];
      if (name.bytes != nullptr) dump_put(out_, name.bytes, name.length);
    } else {
      const AttributeDescriptor* x = field_descriptor(d);
      if (x != nullptr) put_name(out_, x->name_offset, x->name_length);
    }
    dump_put_keyword(out_, kListOpen);
  }
  void leaf(int16_t d, const ValueSet& value) {
    const AttributeDescriptor* L = field_descriptor(d);
    if (L == nullptr) {
      dump_put_keyword(out_, kNoName);
      return;
    }
    write_leaf(*L, value);
  }
  void separator() {
    dump_put_keyword(out_, kItemSeparator);
    out_->after_separator = true;
  }
  void close_field() {
    dump_put_keyword(out_, kItemClose);
    check();
  }

  // begin_variant, open_field, leaf and close_field of a variant that is
  // the range's childless head alone (R.head set): an integer or a
  // reference goes straight into the buffer when the tables are ready and
  // the buffer has room for all of it; anything else through the calls.
  void childless_item(bool first, const RangePlan& R, const ValueSet& part) {
    const AttributeDescriptor& L = *R.head;
    const int16_t d = R.range.head;
    const bool number = R.number && (L.kind == AK_INTEGER || numbering_ != nullptr) && plan_ != nullptr &&
                        plan_->numbers_ready && kDumpBufferBytes - out_->used >= kNumberItemRoom;
    if (!number) {
      begin_variant(first);
      open_field(d);
      leaf(d, part);
      close_field();
      return;
    }
    if (*items_written_) {
      put_keyword_in_room(out_, kItemSeparator);
      out_->after_separator = true;
      check();
    }
    *items_written_ = true;
    if (!out_->after_separator) check();
    const DescriptorName& name = plan_->names[d];
    if (name.bytes != nullptr && name.length > 0) {
      std::memcpy(out_->buffer + out_->used, name.bytes, static_cast<size_t>(name.length));
      out_->used += name.length;
      out_->column += name.length;
    }
    put_keyword_in_room(out_, kListOpen);
    uint32_t word = 0, word1 = 0;
    leaf_words(L, part, &word, &word1);
    int32_t n = static_cast<int32_t>(word);
    if (L.kind == AK_NODE_REF) {
      n = exact_dump_number(numbering_, n);
    } else if (L.bit_width == 16) {
      n = static_cast<int16_t>(word & 0xFFFF);
    }
    put_int_in_room(out_, n);
    put_keyword_in_room(out_, kBlank);
    put_keyword_in_room(out_, kItemClose);
    check();
  }

 private:
  void write_leaf(const AttributeDescriptor& L, const ValueSet& value) {
    uint32_t word = 0, word1 = 0;
    leaf_words(L, value, &word, &word1);
    switch (L.kind) {
      case AK_ENUM: {
        if (plan_ != nullptr) {
          const int64_t index = static_cast<int64_t>(L.first_value_name) + word - 1;
          const bool named = word >= 1 && word <= static_cast<uint32_t>(L.value_count > 0 ? L.value_count : 0) &&
                             index >= 0 && index < plan_->value_name_count &&
                             plan_->value_names[index].length >= 0;
          if (!named) {
            dump_put_keyword(out_, kNoName);
            return;
          }
          check();
          const DescriptorName& name = plan_->value_names[index];
          if (name.bytes != nullptr) dump_put(out_, name.bytes, name.length);
          return;
        }
        const ValueName* vn =
            word >= 1 && word <= static_cast<uint32_t>(L.value_count > 0 ? L.value_count : 0)
                ? dictionary.value_names.at(static_cast<int64_t>(L.first_value_name) + word - 1)
                : nullptr;
        if (vn == nullptr) {
          dump_put_keyword(out_, kNoName);
          return;
        }
        check();
        put_name(out_, vn->name_offset, vn->name_length);
        return;
      }
      case AK_SORTED_VALUE: {
        int32_t base = 0, limit = 0;
        const SortedName* name = nullptr;
        if (sorted_value_list(L, &base, &limit) && word >= 1 && limit >= 0 &&
            word <= static_cast<uint32_t>(limit)) {
          name = dictionary.sorted_names.at(static_cast<int64_t>(word) - 1 + base);
        }
        const char* bytes = nullptr;
        if (name == nullptr || !dictionary_name(name->name_offset, name->name_length, &bytes)) {
          dump_put_keyword(out_, kNoName);
          return;
        }
        dump_put_escaped_text(out_, bytes, name->name_length);
        return;
      }
      case AK_FLAGS: {
        if (plan_ != nullptr) {
          write_flags(L, value);
          return;
        }
        bool first = true;
        for_each_set_flag(L, value, [&](int32_t index) {
          const ValueName* vn = dictionary.value_names.at(index);
          if (vn == nullptr) return;
          if (!first) dump_put_keyword(out_, kItemSeparator);
          first = false;
          check();
          put_name(out_, vn->name_offset, vn->name_length);
        });
        return;
      }
      case AK_NODE_REF:
        if (numbering_ == nullptr) return;  // the key-table dump leaves references empty
        put_int(out_, exact_dump_number(numbering_, static_cast<int32_t>(word)));
        dump_put_keyword(out_, kBlank);
        return;
      case AK_INTEGER: {
        int32_t n = static_cast<int32_t>(word);
        if (L.bit_width == 16) n = static_cast<int16_t>(word & 0xFFFF);
        put_int(out_, n);
        dump_put_keyword(out_, kBlank);
        return;
      }
      case AK_DOUBLE: {
        const uint64_t bits = static_cast<uint64_t>(word1) << 32 | word;
        double d = 0;
        std::memcpy(&d, &bits, sizeof d);
        char text[kMaxNumberTextChars * 4];
        dump_put(out_, text, format_app_double(text, d));
        dump_put_keyword(out_, kBlank);
        return;
      }
      case AK_FLOAT: {
        float f = 0;
        std::memcpy(&f, &word, sizeof f);
        char text[kMaxNumberTextChars * 4];
        dump_put(out_, text, format_app_float(text, f));
        dump_put_keyword(out_, kBlank);
        return;
      }
      default:
        dump_put_keyword(out_, kNoName);
        return;
    }
  }

  // A place where a line may break.
  void check() {
    if (recording == nullptr) {
      break_if_long(out_);
      return;
    }
    const int32_t before = out_->used;
    break_if_long(out_);
    recording->note(before, out_->used);
  }

  // The flags of a flags field, as for_each_set_flag finds them: flag i
  // tests its value name's mask against the 32-bit word that the field's
  // bits have reached.
  void write_flags(const AttributeDescriptor& d, const ValueSet& value) {
    const int32_t pos = d.bit_position < 0 ? 0 : d.bit_position;
    int32_t word = pos / 32;
    int32_t bit = pos % 32;
    bool first = true;
    for (int32_t i = 0; i < d.value_count; ++i) {
      const int64_t index = static_cast<int64_t>(d.first_value_name) + i;
      if (index < 0 || index >= plan_->value_name_count || plan_->value_names[index].length < 0) break;
      const ValueName* vn = dictionary.value_names.at(index);
      const uint32_t w = word < 8 ? value.words[word] : 0;
      if ((w & static_cast<uint32_t>(vn->value)) != 0) {
        if (!first) dump_put_keyword(out_, kItemSeparator);
        first = false;
        check();
        const DescriptorName& name = plan_->value_names[index];
        if (name.bytes != nullptr) dump_put(out_, name.bytes, name.length);
      }
      if (++bit == 32) {
        ++word;
        bit = 0;
      }
    }
  }

  DumpOutput* out_;
  bool* items_written_;
  const ForestNumbering* numbering_;
  const DumpPlan* plan_;
};

// The walk of one attribute's set as walk_attribute_set_with makes it, with
// the ranges and names of the plan; a variant whose head has no nested
// fields is written straight away.
void write_set_items(const AttributePlan& p, const DumpPlan& plan, const ValueSet& set, DumpFieldSink& sink) {
  ValueSet work = set;
  bool first = true;
  for (;;) {
    const int b = lowest_set_bit(work);
    if (b < 0) return;
    const RangePlan* R = nullptr;
    for (int32_t i = p.ranges_begin; i < p.ranges_end; ++i) {
      const ValueRange& r = plan.ranges[i].range;
      if (r.low_bit <= b && b < r.high_bit) {
        R = &plan.ranges[i];
        break;
      }
    }
    if (R == nullptr) return;
    const ValueSet& mask = *R->mask;
    const ValueSet part = set_and(work, mask);
    work = set_and_not(work, mask);
    field_walk_detail::clear_bit(&work, b);
    if (R->head != nullptr && R->childless) {
      sink.childless_item(first, *R, part);
    } else {
      sink.begin_variant(first);
      field_walk_detail::walk_variant(*p.def, R->range, part, sink);
    }
    first = false;
  }
}

// The text item of attribute a, when its first descriptor says it has one.
// With `name` (the plan's name of d) the name is not looked up again.
// With `cell` (node's cell of a, a real node's) and the tables in use, a
// text whose chunks lie on one page is escaped from where it lies rather
// than copied first.
void write_text_item(DumpOutput* out, const AttributeDescriptor& d, int32_t node, int16_t a,
                     bool* items_written, const DescriptorName* name = nullptr,
                     const AttributeCell* cell = nullptr) {
  if (d.kind != AK_TEXT && d.kind != AK_HEX_TEXT) return;
  char* buffer = run.buffers.work_text;
  if (buffer == nullptr) return;
  int length = 0;
  const char* text = nullptr;
  if (cell != nullptr && dump_writer.use_tables && d.kind == AK_TEXT && cell->length <= work_buffer_bytes()) {
    text = tree_chunk_bytes(cell->chunk_ref, cell->length);
    if (text != nullptr) length = cell->length;
  }
  if (text == nullptr) {
    read_node_attr_text(node, a, &length, buffer);
    text = buffer;
  }
  if (length <= 0) return;
  if (*items_written) dump_put_keyword(out, kItemSeparator);
  break_if_long(out);
  *items_written = true;
  if (name != nullptr) {
    if (name->bytes != nullptr) dump_put(out, name->bytes, name->length);
  } else {
    put_name(out, d.name_offset, d.name_length);
  }
  dump_put_keyword(out, kListOpen);
  const int32_t w = char_width();
  if (d.kind == AK_HEX_TEXT) {
    dump_put(out, ascii_cell('\\'), w);
    dump_put(out, ascii_cell('v'), w);
  }
  if (d.kind == AK_HEX_TEXT) {
    for (int32_t i = 0; i + w <= length; i += w) {
      char escaped[64];
      dump_put(out, escaped, format_char_hex(escaped, text + i));
    }
  } else {
    dump_put_escaped_text(out, text, length);
  }
  dump_put_keyword(out, kItemClose);
  out->after_separator = false;
}

// The body of tree i: its entries from the first to the last position.
void write_tree_body(DumpOutput* out, int16_t i, const ForestNumbering& numbering) {
  const SequenceSpan span = run.forest.sequence_table[i];
  if (span.first < 1 || span.first >= span.last) {
    dump_put_keyword(out, kEmptyTree);
    return;
  }
  select_sequence(i, span.first);
  bool first_node = true;
  int32_t closers = 0;  // -1 entries since the last node entry
  // The record of the entry kAhead places on is asked for meanwhile.
  constexpr int32_t kAhead = 16;
  for (int64_t pos = span.first; pos <= span.last; ++pos) {
    if (pos + kAhead <= span.last) prefetch_sequence_node(static_cast<int32_t>(pos + kAhead), numbering.base);
    read_sequence_value();
    const int32_t v = tree_state.value_register;
    if (v == -1) {
      if (++closers >= 2) {
        dump_break_if_long(out);
        dump_put_keyword(out, kListClose);
      }
      continue;
    }
    if (!first_node) {
      dump_break_if_long(out);
      dump_put_keyword(out, closers == 0 ? kListOpen : kListSeparator);
    }
    first_node = false;
    closers = 0;
    dump_put_keyword(out, kBlank);
    int32_t k = numbered_record(numbering, v);
    if (k == 0) k = numbered_node(numbering, v);
    put_int(out, k > 0 ? k : kNoDumpNumber);
    dump_put_keyword(out, kBlank);
  }
}

void put_escaped_name(DumpOutput* out, const char* bytes, int32_t length) {
  dump_put_escaped_text(out, bytes, length);
}

// Creates the dump file: no symbolic link is followed at path, an existing
// file is truncated, and only a regular file is written; a new file gets mode
// 0666 less the user's umask.
int create_dump_file(const char* path) {
  if (path == nullptr) return -1;
  int fd = -1;
  do {
    fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return -1;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, const char* bytes, int32_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, bytes, static_cast<size_t>(n));
    if (w < 0 && errno == EINTR) continue;
    // A call may write fewer bytes than asked, so the loop goes on with the rest. A result of 0
    // counts as failure, because repeating it might never end.
    if (w <= 0) return false;
    bytes += w;
    n -= static_cast<int32_t>(w);
  }
  return true;
}

// ---- Reading ---------------------------------------------------------------

struct LoadContext {
  int32_t w = 0;  // attribute count of the dump's step
  bool fresh = false;  // the node was cleared by this load (read_fresh_node_values)
};

// A text item is stored at once.
void write_text(const LoadContext& ctx, int32_t node, int16_t a, int16_t length) {
  if (ctx.fresh) {
    write_fresh_node_attr_text(node, a, length, run.buffers.work_text);
  } else {
    write_node_attr_text(node, a, length, run.buffers.work_text);
  }
}

// ORs the four bytes of value at byte offset p of the set (little-endian).
bool or_bytes_at(ValueSet* set, int32_t p, int32_t value) {
  if (p < 0 || p > 28) return false;
  const auto v = static_cast<uint32_t>(value);
  const int32_t shift = 8 * (p % 4);
  set->words[p / 4] |= v << shift;
  if (shift != 0) set->words[p / 4 + 1] |= v >> (32 - shift);  // p <= 28: word 7 at most
  return true;
}

// Places the value at d's bit position, cut to d's field, into W. The 64
// bits of the value reach at most three words of the set: they are placed
// there directly, as shifting a whole set up by the position would.
void place_value(ValueSet* W, const AttributeDescriptor& d, uint32_t low, uint32_t high) {
  if (d.bit_position < 0 || d.bit_position >= 256) return;  // no bit of the set
  const int32_t first = d.bit_position / 32;
  const int32_t bits = d.bit_position % 32;
  uint32_t v[3] = {low, high, 0};
  if (bits != 0) {
    v[2] = high >> (32 - bits);
    v[1] = high << bits | low >> (32 - bits);
    v[0] = low << bits;
  }
  const ValueSet& mask = descriptor_mask(d);
  for (int32_t i = 0; i < 3 && first + i < 8; ++i) W->words[first + i] |= v[i] & mask.words[first + i];
}

// peek_scan_name for the name of a descriptor or value name; -1 at the end
// of the input, 0 when it follows, 1 when not.
int32_t peek_name(int16_t a, int16_t b, int32_t offset, int16_t length) {
  // The name's bytes in the pool, as dictionary_name finds them.
  const bool inside = dictionary.name_pool_loaded && offset >= 0 && length >= 0 &&
                      static_cast<int64_t>(offset) + length <= dictionary.name_pool_bytes;
  const char* bytes = inside ? dictionary.name_pool + offset : "";
  if (!inside || length <= 0) {
    // An empty or missing name never matches, but the end of the input is
    // still told apart.
    const int32_t r = peek_scan_keyword(kListClose);
    return r < 0 ? -1 : 1;
  }
  return peek_scan_name(a, b, length, bytes);
}

// The value step of the nested reading for field X: 1 a value was read,
// 0 no value name matched, -1 failure (reported).
int32_t read_nested_value(const AttributeDescriptor& X, ValueSet* W, int32_t n) {
  const int32_t count = X.value_count > 0 ? X.value_count : 0;
  if (X.kind == AK_FLAGS) {
    int32_t start = 0;
    bool read_one = false;
    for (;;) {
      int32_t found = -1;
      for (int32_t t = 0; t < count && found < 0; ++t) {
        const int32_t i = start + t < count ? start + t : start + t - count;  // start < count
        const ValueName* vn = dictionary.value_names.at(static_cast<int64_t>(X.first_value_name) + i);
        if (vn == nullptr) continue;
        const int32_t r = peek_name(kListClose, kListSeparator, vn->name_offset, vn->name_length);
        if (r < 0) return -1;
        if (r == 0) found = i;
      }
      if (found < 0) {
        if (!read_one) return 0;
        abort_scan_file(kMsgBadValue, n);  // a separator that no flag follows
        return -1;
      }
      const ValueName* vn = dictionary.value_names.at(static_cast<int64_t>(X.first_value_name) + found);
      skip_scan_bytes_at_once(vn->name_length);
      if (vn->position < 0 || vn->position > 7) {
        abort_scan_file(kMsgBadValue, n);
        return -1;
      }
      W->words[vn->position] |= static_cast<uint32_t>(vn->value);
      read_one = true;
      start = found + 1 < count ? found + 1 : 0;
      const int32_t close = peek_scan_keyword(kListClose);
      if (close < 0) return -1;
      if (close == 0) return 1;
      const int32_t sep = peek_scan_keyword(kListSeparator);
      if (sep < 0) return -1;
      if (sep != 0) {
        abort_scan_file(kMsgBadValue, n);
        return -1;
      }
      skip_scan_keyword(kListSeparator);
    }
  }
  for (int32_t i = 0; i < count; ++i) {
    const ValueName* vn = dictionary.value_names.at(static_cast<int64_t>(X.first_value_name) + i);
    if (vn == nullptr) continue;
    const int32_t r = peek_name(kListClose, 0, vn->name_offset, vn->name_length);
    if (r < 0) return -1;
    if (r == 0) {
      skip_scan_bytes_at_once(vn->name_length);
      if (!or_bytes_at(W, vn->position, vn->value)) {
        abort_scan_file(kMsgBadValue, n);
        return -1;
      }
      return 1;
    }
  }
  return 0;
}

// The nested reading of an enum or flags item of descriptor d. *last is the
// last field opened (d when none was). 0 or -1.
int32_t read_nested_content(const AttributeDef& A, int16_t d, ValueSet* W, int32_t n, int16_t* last) {
  const AttributeDescriptor* D = field_descriptor(d);
  if (D == nullptr) {
    abort_scan_file(kMsgBadValue, n);
    return -1;
  }
  const AttributeDescriptor* X = D;
  int32_t depth = 0;
  *last = d;
  for (;;) {
    const int32_t got = read_nested_value(*X, W, n);
    if (got < 0) return -1;
    bool nested = false;
    if (got == 1) {
      if (depth == 0) return 0;
      for (;;) {
        const int32_t r = peek_scan_keyword(kListClose);
        if (r < 0) return -1;
        if (r != 0 || depth == 0) break;
        skip_scan_keyword(kListClose);
        --depth;
      }
      const int32_t r = peek_scan_keyword(kListSeparator);
      if (r < 0) return -1;
      if (r != 0) return 0;
      skip_scan_keyword(kListSeparator);
      nested = true;
    } else if (depth == 0) {
      nested = true;
    } else {
      for (;;) {
        const int32_t r = peek_scan_keyword(kListClose);
        if (r < 0) return -1;
        if (r != 0) break;
        skip_scan_keyword(kListClose);
        if (--depth == 0) return 0;
      }
      const int32_t r = peek_scan_keyword(kListSeparator);
      if (r < 0) return -1;
      if (r == 0) skip_scan_keyword(kListSeparator);
      nested = true;
    }
    if (!nested) return 0;
    // A nested field of D: the first descriptor after D, within D's bits,
    // whose name follows. The attribute's last descriptor is a field too.
    const int32_t end = static_cast<int32_t>(D->bit_position) + D->bit_width;
    int32_t found = -1;
    for (int32_t k = static_cast<int32_t>(d) + 1; k <= A.last_descriptor; ++k) {
      const AttributeDescriptor* K = field_descriptor(k);
      if (K == nullptr || K->bit_position >= end) break;
      const int32_t r = peek_name(kListOpen, 0, K->name_offset, K->name_length);
      if (r < 0) return -1;
      if (r == 0) {
        found = k;
        break;
      }
    }
    if (found < 0) {
      abort_scan_file(kMsgBadValue, n);
      return -1;
    }
    X = field_descriptor(found);
    skip_scan_bytes_at_once(X->name_length);
    if (expect_scan_keyword(kListOpen, kMsgBadItem, n) < 0) return -1;
    ++depth;
    *last = static_cast<int16_t>(found);
  }
}

// The content of one item of descriptor d of attribute a. *last: the last
// descriptor the item named. 0 or -1.
int32_t read_item_content(const LoadContext& ctx, const AttributeDef& A, int16_t a, int16_t d,
                          int32_t node, ValueSet* W, int32_t n, int16_t* last) {
  const AttributeDescriptor& D = *field_descriptor(d);
  *last = d;
  int16_t length = 0;
  switch (D.kind) {
    case AK_TEXT:
      if (read_scan_text_value(&length, kListClose) < 0) return -1;
      write_text(ctx, node, a, length);
      return 0;
    case AK_HEX_TEXT:
      if (read_scan_hex_value(&length, kListClose) < 0) return -1;
      write_text(ctx, node, a, length);
      return 0;
    case AK_NODE_REF: {
      int32_t m = 0;
      if (read_scan_count(&m, kMsgBadValue, n) < 0) return -1;
      // A node not in the dump is kept as the reference word -1: no
      // reference to anything, which is written back as -99999.
      int32_t record = -1;
      if (m != kNoDumpNumber && !dump_number_record(m, ctx.w, &record)) {
        abort_scan_file(kMsgBadValue, n);
        return -1;
      }
      place_value(W, D, static_cast<uint32_t>(record), 0);
      return 0;
    }
    case AK_INTEGER: {
      int32_t v = 0;
      if (read_scan_integer(&v, kMsgBadValue, n) < 0) return -1;
      place_value(W, D, static_cast<uint32_t>(v), 0);
      return 0;
    }
    case AK_DOUBLE: {
      double v = 0;
      if (read_scan_double(&v, kMsgBadValue, n) < 0) return -1;
      uint64_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      place_value(W, D, static_cast<uint32_t>(bits), static_cast<uint32_t>(bits >> 32));
      return 0;
    }
    case AK_FLOAT: {
      float v = 0;
      if (read_scan_float(&v, kMsgBadValue, n) < 0) return -1;
      uint32_t bits = 0;
      std::memcpy(&bits, &v, sizeof bits);
      place_value(W, D, bits, 0);
      return 0;
    }
    case AK_SORTED_VALUE: {
      int32_t lo = 0, count = 0, v = 0;
      if (!sorted_value_list(D, &lo, &count)) {
        abort_scan_file(kMsgBadValue, n);
        return -1;
      }
      const int64_t hi = static_cast<int64_t>(lo) + count - 1;
      if (read_scan_named_value(lo, hi > INT32_MAX ? INT32_MAX : static_cast<int32_t>(hi), &v,
                                kMsgBadValue, n) < 0) {
        return -1;
      }
      place_value(W, D, static_cast<uint32_t>(v), 0);
      return 0;
    }
    case AK_ENUM:
    case AK_FLAGS:
      return read_nested_content(A, d, W, n, last);
    default:
      return 0;  // no content: the item's close must follow
  }
}

void store_set(int32_t node, int16_t a, const ValueSet& W) {
  // For an empty W no writable set is asked for, so an attribute that received only a text, or
  // nothing, is left as it is.
  if (!set_is_empty(W)) *get_node_attr_set_for_write(node, a) = W;
}


}  // namespace

// ---- Output helpers -----------------------------------------------------------

void dump_put_through(DumpOutput* out, const char* bytes, int32_t n) {
  out->after_separator = false;
  if (n <= 0) return;
  out->column += n;
  while (n > 0) {
    if (out->used == kDumpBufferBytes) {
      if (!out->failed && !write_all(out->fd, out->buffer, out->used)) out->failed = true;
      out->used = 0;
      out->sent += 1;
    }
    const int32_t room = kDumpBufferBytes - out->used;
    const int32_t take = n < room ? n : room;
    std::memcpy(out->buffer + out->used, bytes, static_cast<size_t>(take));
    out->used += take;
    bytes += take;
    n -= take;
  }
}

void dump_prepare_escapes(DumpOutput* out) {
  out->escapes_ready = false;
  out->digits_ready = false;
  for (uint8_t& ready : out->keyword_ready) ready = 0;
  if (!dump_writer.use_tables) return;
  // The keywords do not depend on the character width.
  for (int32_t k = 0; k < kDumpKeywordSlots; ++k) {
    const int32_t n = keyword_length(k);
    out->keyword_ready[k] = 0;
    if (n < 0 || n > 16) continue;
    std::memset(out->keywords[k], 0, sizeof out->keywords[k]);
    if (n > 0) std::memcpy(out->keywords[k], keyword_text(k), static_cast<size_t>(n));
    out->keyword_bytes[k] = static_cast<uint8_t>(n);
    out->keyword_ready[k] = 1;
  }
  out->escapes_ready = false;
  if (char_width() != 1 || tables.ascii_char_table == nullptr) return;
  for (int b = 0; b < 256; ++b) {
    const char ch = static_cast<char>(b);
    char escaped[64];
    const int16_t n = format_char_escaped(escaped, &ch);
    if (n < 0 || n > kDumpEscapeBytes) return;
    std::memcpy(out->escapes[b], escaped, static_cast<size_t>(n));
    out->escape_length[b] = static_cast<uint8_t>(n);
    out->plain[b] = n == 1 && escaped[0] == ch;
  }
  out->escapes_ready = true;
  out->digits_ready = false;
  char text[kMaxNumberTextChars * 4];
  for (int d = 0; d <= 9; ++d) {
    if (format_app_int(text, d) != 1) return;
    out->digits[d] = text[0];
  }
  if (format_app_int(text, -1) != 2) return;
  out->minus = text[0];
  for (int d = 0; d < 100; ++d) {
    out->digit_pairs[d][0] = out->digits[d / 10];
    out->digit_pairs[d][1] = out->digits[d % 10];
  }
  out->digits_ready = true;
}

void dump_put_int(DumpOutput* out, int32_t v) {
  char text[kMaxNumberTextChars * 4];
  if (!out->digits_ready) {
    dump_put(out, text, format_app_int(text, v));
    return;
  }
  // At most 11 bytes, written straight into the buffer when it has room
  // for them.
  char* dst = kDumpBufferBytes - out->used >= 16 ? out->buffer + out->used : text;
  const int32_t n = put_int_digits(out, v, dst);
  if (dst == text) {
    dump_put(out, text, n);
    return;
  }
  out->used += n;
  out->column += n;
  out->after_separator = false;
}

void dump_put_escaped_text(DumpOutput* out, const char* text, int32_t n) {
  const int32_t w = char_width();
  if (!out->escapes_ready || n < 1 || n > (kDumpBufferBytes - out->used) / kDumpEscapeBytes) {
    for (int32_t i = 0; i + w <= n; i += w) dump_put_escaped_char(out, text + i);
    return;
  }
  // Room for the longest escape of every byte: straight into the buffer.
  char* dst = out->buffer + out->used;
  char* const start = dst;
  // The bytes up to the first that an escape changes go as one move.
  int32_t i = 0;
  while (i < n && out->plain[static_cast<unsigned char>(text[i])]) ++i;
  std::memcpy(dst, text, static_cast<size_t>(i));
  dst += i;
  for (; i < n; ++i) {
    const auto b = static_cast<unsigned char>(text[i]);
    const char* e = out->escapes[b];
    for (int32_t k = 0; k < out->escape_length[b]; ++k) *dst++ = e[k];
  }
  const auto written = static_cast<int32_t>(dst - start);
  out->used += written;
  out->column += written;
  out->after_separator = false;
}

void dump_put_escaped_char(DumpOutput* out, const char* ch) {
  if (out->escapes_ready) {
    const auto b = static_cast<unsigned char>(*ch);
    dump_put(out, out->escapes[b], out->escape_length[b]);
    return;
  }
  char escaped[64];
  dump_put(out, escaped, format_char_escaped(escaped, ch));
}


void dump_break_if_long(DumpOutput* out) {
  // The test runs between tokens, before the next one is put, so a line may pass the limit by the
  // length of what was put last, but no token is split.
  if (out->column <= kDumpLineBytes) return;
  const bool separator = out->after_separator;
  dump_put_keyword(out, kLineEnd);
  // The line end counts toward the new line here, while dump_line_break starts from 0.
  out->column = keyword_length(kLineEnd);
  // Putting the line end cleared the mark; it is restored so that a break behind a separator does
  // not hide that separator from open_field.
  out->after_separator = separator;
}

void dump_line_break(DumpOutput* out) {
  dump_put_keyword(out, kLineEnd);
  out->column = 0;
}

bool dump_flush(DumpOutput* out) {
  if (out->used > 0 && !out->failed && !write_all(out->fd, out->buffer, out->used)) out->failed = true;
  out->used = 0;
  out->sent += 1;
  return !out->failed;
}

bool dump_number_record(int32_t n, int32_t w, int32_t* record) {
  if (n < 1 || w < 0) return false;
  // A node takes w + 1 consecutive records, itself and one per attribute. With w = 4 and base 1,
  // numbers 1, 2 and 3 are at records 1, 6 and 11.
  const int64_t r = (static_cast<int64_t>(n) - 1) * (w + 1) + tree_state.node_area_base;
  // The record just behind the node must fit in 32 bits too, because the loader stores it as the
  // new top.
  if (r < 1 || r + w + 1 > INT32_MAX) return false;
  *record = static_cast<int32_t>(r);
  return true;
}

// ---- Writer -----------------------------------------------------------------

DumpWriterState dump_writer;

void reset_dump_writer() { dump_writer = DumpWriterState{}; }

namespace {

void write_and_keep_set_items(CachedItems& e, AttributePlan& p, DumpPlan& plan, const ValueSet& set,
                              DumpFieldSink& sink, DumpOutput* out, bool* items_written);

// The items of attribute a's set through the plan's cache: inline up to a
// hit, out of line from a miss on.
inline void write_cached_set_items(int32_t a, AttributePlan& p, DumpPlan& plan, const ValueSet& set,
                                   DumpFieldSink& sink, DumpOutput* out, bool* items_written) {
  if (set_is_empty(set)) return;  // no variant: nothing is written
  if (p.sole_number != nullptr) {
    // The walk's one variant, when the set's lowest bit lies in the range
    // and no bit outside the head's mask but that one is set.
    const RangePlan& R = *p.sole_number;
    const int b = lowest_set_bit(set);
    ValueSet rest = set_and_not(set, *R.mask);
    field_walk_detail::clear_bit(&rest, b);
    if (R.range.low_bit <= b && b < R.range.high_bit && set_is_empty(rest)) {
      sink.childless_item(true, R, set_and(set, *R.mask));
      return;
    }
  }
  if (p.misses >= 64 && p.hits < p.misses) {
    write_set_items(p, plan, set, sink);
    return;
  }
  CachedItems& e = plan.cache[int64_t{a} * kItemCacheWays + set_hash(set) % kItemCacheWays];
  if (e.valid && e.items_before == *items_written && same_set(e.set, set)) {
    if (e.pieces > 0 && dump_writer.use_tables && out->column + e.length <= kDumpLineBytes &&
        kDumpBufferBytes - out->used >= kItemCacheBytes) [[likely]] {
      // The line stays short to the end of the items, so no piece breaks
      // it: the bytes go as one fixed move, of which their length counts.
      std::memcpy(out->buffer + out->used, e.bytes, kItemCacheBytes);
      out->used += e.length;
      out->column += e.length;
      out->after_separator = false;
      *items_written = e.items_after;
      p.hits += 1;
      return;
    }
    for (int32_t i = 0; i < e.pieces; ++i) {
      if (e.piece_breaks[i]) break_if_long(out);
      const int32_t from = e.piece_start[i];
      const int32_t to = i + 1 < e.pieces ? e.piece_start[i + 1] : e.length;
      dump_put(out, e.bytes + from, to - from);
    }
    *items_written = e.items_after;
    p.hits += 1;
    return;
  }
  write_and_keep_set_items(e, p, plan, set, sink, out, items_written);
}

// A miss: the items through the walk, kept in e when they fit.
void write_and_keep_set_items(CachedItems& e, AttributePlan& p, DumpPlan& plan, const ValueSet& set,
                              DumpFieldSink& sink, DumpOutput* out, bool* items_written) {
  p.misses += 1;
  // Recorded when there is room for more than it keeps; kept only when
  // nothing went to the file meanwhile.
  const bool record = kDumpBufferBytes - out->used >= 4 * 1024;
  const bool before = *items_written;
  ItemRecording r;
  r.start = out->used;
  const int64_t sent = out->sent;
  if (record) sink.recording = &r;
  write_set_items(p, plan, set, sink);
  sink.recording = nullptr;
  if (!record || r.too_many || out->sent != sent || out->used - r.start > kItemCacheBytes) return;
  // The pieces: from the start to the first place, then from after each
  // place (past a line end written there) to the next.
  CachedItems made{};  // zeroed: the bytes past its length are moved too
  int32_t length = 0;
  auto piece = [&](int32_t from, int32_t to, bool breaks) {
    if (to < from || to - from > kItemCacheBytes - length || made.pieces == kItemCachePieces) return false;
    made.piece_start[made.pieces] = static_cast<uint8_t>(length);
    made.piece_breaks[made.pieces] = breaks;
    made.pieces += 1;
    std::memcpy(made.bytes + length, out->buffer + from, static_cast<size_t>(to - from));
    length += to - from;
    return true;
  };
  bool fits = piece(r.start, r.notes > 0 ? r.before[0] : out->used, false);
  for (int32_t i = 0; fits && i < r.notes; ++i) {
    fits = piece(r.after[i], i + 1 < r.notes ? r.before[i + 1] : out->used, true);
  }
  if (!fits) return;
  made.set = set;
  made.valid = true;
  made.items_before = before;
  made.items_after = *items_written;
  made.length = static_cast<uint8_t>(length);
  e = made;
}

// The cells of node's attributes 0 ... w - 1 as one array, when they lie
// on one page of the store (records never straddle pages, and a page's
// records are contiguous); else null and each is looked up by itself.
const AttributeCell* node_cells(int32_t node, int32_t w) {
  if (!dump_writer.use_tables || node <= 0 || w <= 0 || int64_t{node} + w >= INT32_MAX) return nullptr;
  return attribute_cells_on_page(node + 1, w);
}

// One node's value list with the plan of its step.
void write_planned_node_text(DumpOutput* out, int32_t dump_number, int32_t node, DumpPlan& plan,
                             const ForestNumbering* numbering) {
  if (dump_number >= 0) {
    dump_put_keyword(out, kBlank);
    if (dump_number > 0) put_int(out, dump_number);
    dump_put_keyword(out, kBlank);
  }
  dump_put_keyword(out, kListOpen);
  dump_break_if_long(out);
  bool items_written = false;
  DumpFieldSink sink(out, &items_written, numbering, &plan);
  // A node's cells read as get_node_attr_set reads them: an attribute
  // beyond the current step's count has none.
  const bool direct = node > 0 && int64_t{node} + plan.width < INT32_MAX;
  const int32_t direct_width = plan.width < run.step.attribute_count ? plan.width : run.step.attribute_count;
  const AttributeCell* cells = direct ? node_cells(node, direct_width) : nullptr;
  for (int32_t a = 0; a < plan.width; ++a) {
    AttributePlan& p = plan.attributes[a];
    if (p.def == nullptr) continue;
    if (p.first != nullptr && (p.first->kind == AK_TEXT || p.first->kind == AK_HEX_TEXT)) {
      const int32_t d = p.def->first_descriptor;
      const DescriptorName* name = d >= 0 && d < plan.name_count ? &plan.names[d] : nullptr;
      const AttributeCell* cell = nullptr;
      if (direct && a < run.step.attribute_count) {
        cell = cells != nullptr ? &cells[a] : get_attribute_cell(node + 1 + a);
      }
      write_text_item(out, *p.first, node, static_cast<int16_t>(a), &items_written, name, cell);
    }
    if (direct && a < run.step.attribute_count) {
      const int32_t set_ref = cells != nullptr ? cells[a].set_ref : get_attribute_cell(node + 1 + a)->set_ref;
      const ValueSet set = set_ref == 0 ? tree_state.tree_empty_set : *get_tree_set(set_ref);
      write_cached_set_items(a, p, plan, set, sink, out, &items_written);
    } else {
      const ValueSet set = *get_node_attr_set(node, static_cast<int16_t>(a));
      write_cached_set_items(a, p, plan, set, sink, out, &items_written);
    }
  }
  dump_put_keyword(out, kItemClose);
}

}  // namespace

void write_forest_node_text(DumpOutput* out, int32_t dump_number, int32_t node, int16_t step,
                            const ForestNumbering* numbering) {
  if (dump_number >= 0) {
    dump_put_keyword(out, kBlank);
    if (dump_number > 0) put_int(out, dump_number);
    dump_put_keyword(out, kBlank);
  }
  dump_put_keyword(out, kListOpen);
  dump_break_if_long(out);
  const StepDescriptor* s = dictionary.step_table.at(step);
  const int32_t w = s != nullptr ? s->attribute_count : 0;
  bool items_written = false;
  for (int32_t a = 0; a < w; ++a) {
    const AttributeDef* A = attribute_def_of(*s, a);
    if (A == nullptr) continue;
    const AttributeDescriptor* first = field_descriptor(A->first_descriptor);
    if (first != nullptr) write_text_item(out, *first, node, static_cast<int16_t>(a), &items_written);
    DumpFieldSink sink(out, &items_written, numbering);
    walk_attribute_set_with(*A, *get_node_attr_set(node, static_cast<int16_t>(a)), sink);
  }
  dump_put_keyword(out, kItemClose);
}

int32_t dump_forest_text(int16_t step, const char* path) {
  const int fd = step >= 1 ? create_dump_file(path) : -1;
  if (fd < 0) {
    print_message(kMsgNotCreated);
    return 0;
  }
  return dump_forest_to_file(step, fd);
}

int32_t dump_forest_to_file(int16_t step, int fd) {
  const StepDescriptor* s = dictionary.step_table.at(step);
  if (step < 1 || s == nullptr || fd < 0) {
    if (fd >= 0) ::close(fd);
    print_message(kMsgNotCreated);
    return 0;
  }
  // The references are numbered as the writer comes to their nodes, so
  // that each node's sets are read once, unless the writer is told to
  // number the whole forest first (tests compare the two).
  ForestNumbering numbering;
  const int32_t status = dump_writer.number_first ? number_forest_nodes(step, &numbering)
                                                  : start_forest_numbering(step, &numbering);
  if (status != RELAYOUT_OK) {
    ::close(fd);
    print_message(kMsgNotCreated);
    return 0;
  }
  return write_numbered_dump(step, *s, fd, numbering);
}

int32_t dump_compacted_forest_text(int16_t step, const char* path, const ForestNumbering& numbering) {
  const StepDescriptor* s = step >= 1 ? dictionary.step_table.at(step) : nullptr;
  const int fd = s != nullptr && numbering.compacted ? create_dump_file(path) : -1;
  if (fd < 0) {
    print_message(kMsgNotCreated);
    return 0;
  }
  return write_numbered_dump(step, *s, fd, numbering);
}

namespace {

// The dump of the forest numbered by `given` to fd, which is closed: a
// whole numbering, or one start_forest_numbering began, which the writer
// extends node by node. The numbering is released.
int32_t write_numbered_dump(int16_t step, const StepDescriptor& step_descriptor, int fd,
                            const ForestNumbering& given) {
  const StepDescriptor* s = &step_descriptor;
  ForestNumbering numbering = given;
  DumpOutput* out = allocate_of<DumpOutput>(1);
  if (out == nullptr) {
    release_forest_numbering(numbering);
    ::close(fd);
    print_message(kMsgNotCreated);
    return 0;
  }
  *out = DumpOutput{};
  out->fd = fd;
  dump_prepare_escapes(out);
  DumpPlan plan;
  const bool planned = dump_writer.use_plan && build_dump_plan(*s, &plan);
  plan.numbers_ready = out->digits_ready && number_keywords_ready(*out);

  // Header.
  dump_put_keyword(out, kForestDump);
  dump_put_keyword(out, kListOpen);
  const char* name = nullptr;
  if (dictionary_name(s->name_offset, s->name_length, &name)) put_escaped_name(out, name, s->name_length);
  dump_put_keyword(out, kListSeparator);
  dump_put_keyword(out, kTreeSection);
  dump_put_keyword(out, kListOpen);

  // Trees.
  const int16_t trees = run.forest.sequence_count < 0 ? 0
                        : run.forest.sequence_count > kMaxTrees ? kMaxTrees
                                                                : run.forest.sequence_count;
  for (int16_t i = 0; i < trees; ++i) {
    if (i > 0) dump_put_keyword(out, kListSeparator);
    dump_put_keyword(out, kBracketOpen);
    put_int(out, i + 1);
    dump_put_keyword(out, kBracketClose);
    dump_put_keyword(out, kListOpen);
    write_tree_body(out, i, numbering);
    dump_break_if_long(out);
    dump_put_keyword(out, kListClose);
    if (i + 1 < trees) dump_line_break(out);
  }
  dump_put_keyword(out, kListClose);
  dump_put_keyword(out, kListSeparator);
  dump_line_break(out);

  // Nodes.
  dump_put_keyword(out, kNodeSection);
  dump_put_keyword(out, kListOpen);
  auto node_numbered = [&](int32_t k) {
    return numbering.compacted
               ? static_cast<int32_t>(tree_state.node_area_base + int64_t{k - 1} * (numbering.width + 1))
               : get_node_record(numbering.base + k - 1)->condition_row;
  };
  // Whether node k + 1 exists is known once node k's references are
  // numbered (and, after the last listed node, the key table's nodes).
  bool numbered = extend_forest_numbering(&numbering, 0) == RELAYOUT_OK;
  for (int32_t k = 1; numbered && k <= numbering.count; ++k) {
    if (extend_forest_numbering(&numbering, k) != RELAYOUT_OK) {
      numbered = false;
      break;
    }
    dump_line_break(out);
    const int32_t node = node_numbered(k);
    if (planned) {
      write_planned_node_text(out, k, node, plan, &numbering);
    } else {
      write_forest_node_text(out, k, node, step, &numbering);
    }
    if (k < numbering.count) {
      dump_break_if_long(out);
      dump_put_keyword(out, kListSeparator);
    }
  }
  dump_put_keyword(out, kListClose);
  dump_put_keyword(out, kListSeparator);
  dump_line_break(out);

  if (!numbered) {
    // The forest does not hold together after all: what was written goes
    // again, so the file is left empty as when the numbering fails first.
    release_dump_plan(&plan);
    release_memory(out);
    // A file that cannot be cut back is reported as not written all the same.
    [[maybe_unused]] const int cut = ::ftruncate(fd, 0);
    ::close(fd);
    print_message(kMsgNotCreated);
    return 0;
  }

  // Keys.
  dump_put_keyword(out, kKeySection);
  dump_put_keyword(out, kListOpen);
  const int32_t w = char_width();
  for (int32_t e = 0; e < key_table.key_count; ++e) {
    const KeyEntry* entry = get_key_entry(e);
    if (entry == nullptr) break;
    const KeyEntry copy = *entry;
    if (e > 0) {
      dump_break_if_long(out);
      dump_put_keyword(out, kListSeparator);
      dump_put_keyword(out, kBlank);
    }
    const char* key = get_key_bytes(copy.offset);
    // A key that begins with the list close would read as the end of the
    // key list: its first character is escaped.
    const int32_t close_length = keyword_length(kListClose);
    if (key != nullptr && close_length > 0 && close_length <= copy.length &&
        std::memcmp(key, keyword_text(kListClose), static_cast<size_t>(close_length)) == 0) {
      dump_put(out, ascii_cell('\\'), w);
    }
    for (int32_t i = 0; key != nullptr && i + w <= copy.length; i += w) {
      char escaped[16];
      dump_put(out, escaped, append_escaped_char(escaped, key + i));
    }
    dump_put_keyword(out, kListOpen);
    put_int(out, exact_dump_number(&numbering, copy.node));
    dump_put_keyword(out, kBlank);
    dump_put_keyword(out, kListClose);
    dump_break_if_long(out);
  }
  dump_line_break(out);
  dump_put_keyword(out, kListClose);
  dump_put_keyword(out, kListClose);
  dump_line_break(out);
  bool ok = dump_flush(out);
  release_dump_plan(&plan);
  release_memory(out);
  release_forest_numbering(numbering);
  if (::close(fd) != 0) ok = false;
  if (!ok) {
    print_message(kMsgNotCreated);
    return 0;
  }
  return 1;
}

}  // namespace

// ---- Reader -----------------------------------------------------------------

int32_t read_dump_tree_body(const DumpTreeVisitor& visit) {
  int32_t depth = 0;
  for (;;) {
    int32_t n = 0;
    if (read_scan_count(&n, visit.bad_number, 0) < 0) return -1;
    if (!visit.node(visit.ctx, n)) {
      if (visit.bad_number != 0) {
        abort_scan_file(visit.bad_number, 0);
      } else {
        close_scan_file();
      }
      return -1;
    }
    int32_t r = peek_scan_keyword(kListOpen);
    if (r < 0) return -1;
    if (r == 0) {
      skip_scan_keyword(kListOpen);
      ++depth;
      continue;
    }
    r = peek_scan_keyword(kListSeparator);
    if (r < 0) return -1;
    if (r == 0) {
      skip_scan_keyword(kListSeparator);
      visit.close(visit.ctx);
      continue;
    }
    if (expect_scan_keyword(kListClose, visit.bad_tree, 0) < 0) return -1;
    visit.close(visit.ctx);
    --depth;
    // The closings of the levels that end here, up to a separator that
    // starts the next sibling or the tree's own end.
    for (;;) {
      if (depth < 0) return 0;
      visit.close(visit.ctx);
      r = peek_scan_keyword(kListClose);
      if (r < 0) return -1;
      if (r != 0) break;
      skip_scan_keyword(kListClose);
      --depth;
    }
    if (expect_scan_keyword(kListSeparator, visit.bad_tree, 0) < 0) return -1;
  }
}

int32_t read_forest_node_values(int32_t node, int32_t dump_number, int16_t step) {
  const StepDescriptor* s = dictionary.step_table.at(step);
  if (s == nullptr) {
    abort_scan_file(kMsgBadItem, dump_number);
    return -1;
  }
  LoadContext ctx;
  ctx.w = s->attribute_count;
  const int32_t n = dump_number;
  for (bool first_pass = true;; first_pass = false) {
    bool continued = false;  // an item of this pass was followed by kw52
    for (int32_t a = 0; a < ctx.w; ++a) {
      const AttributeDef* A = attribute_def_of(*s, a);
      if (A == nullptr) continue;
      const int16_t attr = static_cast<int16_t>(a);
      ValueSet W = *get_node_attr_set(node, attr);
      int32_t d = A->first_descriptor;
      while (d <= A->last_descriptor) {
        const AttributeDescriptor* D = field_descriptor(d);
        if (D == nullptr) {
          ++d;
          continue;
        }
        const int32_t r = peek_name(kListOpen, 0, D->name_offset, D->name_length);
        if (r < 0) return -1;
        if (r != 0) {
          ++d;
          continue;
        }
        skip_scan_bytes_at_once(D->name_length);
        if (expect_scan_keyword(kListOpen, kMsgBadItem, n) < 0) return -1;
        int16_t last = static_cast<int16_t>(d);
        if (read_item_content(ctx, *A, attr, static_cast<int16_t>(d), node, &W, n, &last) < 0) return -1;
        if (expect_scan_keyword(kListClose, kMsgBadItem, n) < 0) return -1;
        const int32_t closed = peek_scan_keyword(kListClose);
        if (closed < 0) return -1;
        if (closed == 0) {
          store_set(node, attr, W);
          return 0;
        }
        if (expect_scan_keyword(kListSeparator, kMsgBadItem, n) < 0) return -1;
        continued = true;
        d = static_cast<int32_t>(last) + 1;
      }
      store_set(node, attr, W);
    }
    const int32_t closed = peek_scan_keyword(kListClose);
    if (closed < 0) return -1;
    if (closed == 0) return 0;
    if (!continued && !first_pass) {
      abort_scan_file(kMsgBadItem, n);
      return -1;
    }
  }
}

namespace {

// Where an item's name is followed at once by its kw50, both in the first
// half: the name and kw50 are skipped as skip_scan_bytes and
// expect_scan_keyword would skip them, and true. Else nothing moves.
bool skip_name_and_open(int16_t n) {
  DumpScannerState& s = dump_scanner;
  if (!s.classes_ready || keyword_length(kListOpen) != 1 || n < 0 || n >= s.first_half_length - s.position) {
    return false;
  }
  const char c = s.buffer[s.position + n];
  if (c != *keyword_text(kListOpen) || (s.classes[static_cast<unsigned char>(c)] & kScanBlankClass) != 0) {
    return false;  // a blank kw50 would be skipped as a blank
  }
  s.position += n + 1;
  return true;
}

// Where an item's closing kw51 is followed at once by kw52 (another item
// follows), both in the first half: both are skipped, as expect, peek and
// expect would, and true. Else nothing moves.
bool skip_close_and_separator() {
  const char* at = scan_token_at_once();
  DumpScannerState& s = dump_scanner;
  if (at == nullptr || keyword_length(kListClose) != 1 || keyword_length(kListSeparator) != 1 ||
      s.first_half_length - s.position < 2 || at[0] != *keyword_text(kListClose) ||
      at[1] != *keyword_text(kListSeparator) ||
      (s.classes[static_cast<unsigned char>(at[1])] & kScanBlankClass) != 0) {
    return false;
  }
  s.position += 2;
  return true;
}

// read_forest_node_values for a node that the load has just cleared, with
// one-byte characters. The items, their order, the steps and every message
// are those of read_forest_node_values; what differs is where the sets come
// from: such a node's cells are found without following versions, and an
// attribute's set is read only when an item of it follows, since writing
// back a set that no item changed leaves the node as it was.
int32_t read_fresh_node_values(const StepDescriptor& s, int32_t node, int32_t n) {
  LoadContext ctx;
  ctx.w = s.attribute_count;
  ctx.fresh = true;
  for (bool first_pass = true;; first_pass = false) {
    bool continued = false;  // an item of this pass was followed by kw52
    for (int32_t a = 0; a < ctx.w; ++a) {
      const AttributeDef* A = attribute_def_of(s, a);
      if (A == nullptr) continue;
      const int16_t attr = static_cast<int16_t>(a);
      ValueSet W = {};
      bool read = false;  // W holds the node's set
      int32_t d = A->first_descriptor;
      while (d <= A->last_descriptor) {
        const AttributeDescriptor* D = field_descriptor(d);
        if (D == nullptr) {
          ++d;
          continue;
        }
        const int32_t r = peek_name(kListOpen, 0, D->name_offset, D->name_length);
        if (r < 0) return -1;
        if (r != 0) {
          ++d;
          continue;
        }
        if (!read) {
          // In the first pass no cell of the node has a set yet.
          if (!first_pass) W = *get_fresh_node_attr_set(node, attr);
          read = true;
        }
        if (!skip_name_and_open(D->name_length)) {
          skip_scan_bytes_at_once(D->name_length);
          if (expect_scan_keyword(kListOpen, kMsgBadItem, n) < 0) return -1;
        }
        int16_t last = static_cast<int16_t>(d);
        if (read_item_content(ctx, *A, attr, static_cast<int16_t>(d), node, &W, n, &last) < 0) return -1;
        if (!skip_close_and_separator()) {
          if (expect_scan_keyword(kListClose, kMsgBadItem, n) < 0) return -1;
          const int32_t closed = peek_scan_keyword(kListClose);
          if (closed < 0) return -1;
          if (closed == 0) {
            if (!set_is_empty(W)) store_fresh_node_attr_set(node, attr, W);
            return 0;
          }
          if (expect_scan_keyword(kListSeparator, kMsgBadItem, n) < 0) return -1;
        }
        continued = true;
        d = static_cast<int32_t>(last) + 1;
      }
      if (read && !set_is_empty(W)) store_fresh_node_attr_set(node, attr, W);
    }
    const int32_t closed = peek_scan_keyword(kListClose);
    if (closed < 0) return -1;
    if (closed == 0) return 0;
    if (!continued && !first_pass) {
      abort_scan_file(kMsgBadItem, n);
      return -1;
    }
  }
}

// The load proper: 0, or -1 after the failure was reported.
int32_t load_forest(int16_t* step, const char* path) {
  ForestHeader& forest = run.forest;
  dump_scanner.scan_report_errors = 1;
  if (open_scan_file(path, 1) < 0) {
    print_message(kMsgNoTree);
    return -1;
  }
  // A dump that ends where a token is looked for is refused with the
  // message of the section it ends in.
  set_scan_end_message(kMsgBadHeader, 0);

  // Header and the dump's step.
  if (expect_scan_keyword(kForestDump, kMsgBadHeader, 0) < 0 ||
      expect_scan_keyword(kListOpen, kMsgBadHeader, 0) < 0) {
    print_message(kMsgNoTree);
    return -1;
  }
  int16_t name_length = 0;
  if (read_scan_text_value(&name_length, kListSeparator) < 0) {
    print_message(kMsgNoTree);
    return -1;
  }
  const int16_t j = find_step_by_name(run.buffers.work_text, name_length);
  const StepDescriptor* js = dictionary.step_table.at(j);
  if (j < 1 || js == nullptr) {
    print_message(kMsgUnknownStep);
    return -1;
  }

  // Into the dump's step, then an empty forest: no node is kept, the key
  // entries keep their keys without nodes, the step's template references
  // are cleared.
  if (*step >= 1 && *step != j &&
      relayout_forest(*step, j, forest.sequence_count, 1) != RELAYOUT_OK) {
    print_message(kMsgNoTree);
    return -1;
  }
  *step = j;
  select_step_values(j);
  forest.sequence_count = 0;
  const int32_t w = js->attribute_count;
  if (relayout_forest(j, j, 0, 0) != RELAYOUT_OK) {
    print_message(kMsgNoTree);
    return -1;
  }
  forest.base_tops[0] = tree_state.node_area_base;
  forest.base_tops[1] = tree_state.set_area_base;
  forest.base_tops[2] = tree_state.chunk_area_base;
  for (SequenceSpan& span : forest.sequence_table) span = SequenceSpan{};

  // Trees.
  if (expect_scan_keyword(kListSeparator, kMsgBadHeader, 0) < 0) {
    print_message(kMsgNoTree);
    return -1;
  }
  if (expect_scan_keyword(kTreeSection, kMsgBadHeader, 0) < 0 ||
      expect_scan_keyword(kListOpen, kMsgBadHeader, 0) < 0 || skip_past_scan_keyword(kBracketClose) < 0 ||
      expect_scan_keyword(kListOpen, kMsgBadHeader, 0) < 0) {
    return -1;
  }
  set_scan_end_message(kMsgBadTree, 0);
  int16_t trees = 0;
  for (;;) {
    if (trees >= kMaxTrees) {
      abort_scan_file(kMsgBadTree, 0);
      return -1;
    }
    SequenceSpan& span = forest.sequence_table[trees];
    const int32_t empty = peek_scan_keyword(kEmptyTree);
    if (empty < 0) return -1;
    if (empty == 0) {
      // An empty tree: no sequence; its own kw51 closes it.
      skip_scan_keyword(kEmptyTree);
      if (expect_scan_keyword(kListClose, kMsgBadTree, 0) < 0) return -1;
      span = SequenceSpan{0, 0};
    } else {
      span.first = 1;
      select_sequence(trees, 1);
      struct Sequence {
        int32_t w;
        int64_t written;
        static void put(Sequence* q, int32_t v) {
          tree_state.value_register = v;
          write_sequence_value();
          ++q->written;
        }
      } sequence{w, 0};
      const DumpTreeVisitor visit{
          [](void* ctx, int32_t n) {
            Sequence* q = static_cast<Sequence*>(ctx);
            int32_t record = 0;
            if (!dump_number_record(n, q->w, &record) || q->written >= INT32_MAX - 2) return false;
            Sequence::put(q, record);
            return true;
          },
          [](void* ctx) { Sequence::put(static_cast<Sequence*>(ctx), -1); }, &sequence,
          kMsgBadTreeNumber, kMsgBadTree};
      if (read_dump_tree_body(visit) < 0) return -1;
      span.last = static_cast<int32_t>(sequence.written);
    }
    ++trees;
    const int32_t r = peek_scan_keyword(kListClose);
    if (r < 0) return -1;
    if (r == 0) {
      skip_scan_keyword(kListClose);
      break;
    }
    if (expect_scan_keyword(kListSeparator, kMsgBadTree, 0) < 0 || skip_past_scan_keyword(kBracketClose) < 0 ||
        expect_scan_keyword(kListOpen, kMsgBadTree, 0) < 0) {
      return -1;
    }
  }
  forest.sequence_count = trees;
  if (expect_scan_keyword(kListSeparator, kMsgBadTree, 0) < 0 ||
      expect_scan_keyword(kNodeSection, kMsgBadNodeStart, 0) < 0 ||
      expect_scan_keyword(kListOpen, kMsgBadNodeStart, 0) < 0) {
    return -1;
  }
  set_tree_store_marks(forest.base_tops[0], forest.base_tops[1], forest.base_tops[2], forest.base_tops[3]);
  // With one-byte characters the nodes take the direct cell access (the
  // scanner's class tables stand for the same choice, so both are switched
  // together).
  const bool fast_nodes = dump_scanner.classes_ready && run.step.attribute_count == w;

  // Nodes.
  set_scan_end_message(kMsgBadNodeStart, 0);
  int32_t r = peek_scan_keyword(kListClose);
  if (r < 0) return -1;
  bool end_of_file = false;
  if (r == 0) {
    // No nodes: this kw51 ends the file; a key section is not read.
    skip_scan_keyword(kListClose);
    end_of_file = true;
  }
  int32_t last_node = 0;
  while (!end_of_file) {
    int32_t n = 0, node = 0;
    if (read_scan_count(&n, kMsgBadNodeNumber, 0) < 0) return -1;
    if (!dump_number_record(n, w, &node)) {
      abort_scan_file(kMsgBadNodeNumber, 0);
      return -1;
    }
    last_node = n;
    set_scan_end_message(kMsgBadItem, n);
    if (expect_scan_keyword(kListOpen, kMsgBadNodeStart, n) < 0) return -1;
    bool fresh = false;
    if (node >= forest.base_tops[0]) {
      clear_node_records(node, w + 1);
      forest.base_tops[0] = node + w + 1;
      fresh = node >= node_state.node_mark && node >= tree_state.node_area_base;
    }
    // The cells of a node just cleared are reached directly; a node read
    // again, or below the nodes read so far, takes the general writers.
    if (fresh && fast_nodes) {
      if (read_fresh_node_values(*js, node, n) < 0) return -1;
    } else if (read_forest_node_values(node, n, j) < 0) {
      return -1;
    }
    skip_scan_keyword(kListClose);
    r = peek_scan_keyword(kListSeparator);
    if (r < 0) return -1;
    if (r == 0) {
      skip_scan_keyword(kListSeparator);
      continue;
    }
    if (expect_scan_keyword(kListClose, kMsgBadEnd, n) < 0) return -1;
    break;
  }

  // Keys.
  set_scan_end_message(kMsgBadEnd, last_node);
  if (!end_of_file) {
    r = peek_scan_keyword(kListSeparator);
    if (r < 0) return -1;
    if (r == 0) {
      skip_scan_keyword(kListSeparator);
      if (expect_scan_keyword(kKeySection, kMsgBadEnd, last_node) < 0 ||
          expect_scan_keyword(kListOpen, kMsgBadEnd, last_node) < 0) {
        return -1;
      }
      set_scan_end_message(kMsgBadEnd, 0);
      r = peek_scan_keyword(kListClose);
      if (r < 0) return -1;
      bool entries = r != 0;
      if (!entries) skip_scan_keyword(kListClose);
      while (entries) {
        // A key that the scanner refuses is also one the table cannot take.
        if (peek_scan_keyword(kListOpen) < 0) return -1;
        int16_t length = 0;
        if (read_scan_key_word(&length) < 0) {
          print_message(kMsgBadKey);
          return -1;
        }
        const char* stored = nullptr;
        KeyEntry* entry = intern_key(run.buffers.work_text, length, &stored);
        if (entry == nullptr) {
          print_message(kMsgBadKey);
          return -1;
        }
        int32_t m = 0, node = 0;
        if (expect_scan_keyword(kListOpen, kMsgBadEnd, 0) < 0 ||
            read_scan_count(&m, kMsgBadKeyNode, 0) < 0) {
          return -1;
        }
        if (m != kNoDumpNumber && !dump_number_record(m, w, &node)) {
          abort_scan_file(kMsgBadKeyNode, 0);
          return -1;
        }
        entry->node = node;
        if (expect_scan_keyword(kListClose, kMsgBadEnd, 0) < 0) return -1;
        r = peek_scan_keyword(kListSeparator);
        if (r < 0) return -1;
        if (r == 0) {
          skip_scan_keyword(kListSeparator);
          continue;
        }
        if (expect_scan_keyword(kListClose, kMsgBadEnd, 0) < 0) return -1;
        entries = false;
      }
    }
    if (expect_scan_keyword(kListClose, kMsgBadEnd, 0) < 0) return -1;
  }

  // The loaded forest: its tops, and a generation started above it so that
  // nothing made later overwrites a loaded node.
  int32_t node_top = 0;
  get_tree_store_tops(&node_top, &forest.base_tops[1], &forest.base_tops[2], &forest.base_tops[3]);
  close_scan_file();
  set_tree_store_marks(forest.base_tops[0], forest.base_tops[1], forest.base_tops[2], forest.base_tops[3]);
  return 0;
}

}  // namespace

void load_forest_text(int16_t* step, const char* path, DictionaryCounts* /*counts*/) {
  if (load_forest(step, path) < 0) {
    // Some failures, such as an unknown step name, return with the scan file still open; if it is
    // already closed this does nothing.
    close_scan_file();
    *step = -1;
  }
}

}  // namespace korv
