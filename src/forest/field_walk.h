// The field-tree walk over an attribute's value set. An attribute's set is
// cut into variants, each the bits of one field tree: the value range that
// holds the lowest set bit names the tree's head descriptor and group; the
// head opens, nested fields of the group that have bits in the variant open
// inside it, and the innermost field's bits are a leaf value. The forest
// printer, the forest dump and the key-table dump all show attribute sets
// this way and differ only in what they write for each step, so the walk
// is one piece of code that reports its steps to a sink.
//
// For a variant the sink sees: begin_variant, then a properly nested run of
// open_field / close_field in which every innermost open field holds one
// leaf, and separator between two nested items of the same open field.
// A variant always ends with every field it opened closed again.
#pragma once

#include <bit>
#include <cstdint>

#include "runtime/dictionary.h"
#include "runtime/text.h"

namespace korv {

class FieldSink {
 public:
  virtual ~FieldSink() = default;
  // A new variant begins (first is true for the attribute's first variant).
  virtual void begin_variant(bool first) = 0;
  // Opens field d (an attribute_descriptors index).
  virtual void open_field(int16_t d) = 0;
  // The leaf value of descriptor d: the variant's bits under d's mask, not
  // yet shifted (field_word0 / field_value give them shifted).
  virtual void leaf(int16_t d, const ValueSet& value) = 0;
  // Between two nested items inside the field open on top.
  virtual void separator() = 0;
  // Closes the field opened last.
  virtual void close_field() = 0;
};

// The deepest nesting of fields the walk opens; a field tree nested deeper
// shows its deeper fields as the leaf of the last field that fitted.
inline constexpr int kFieldStackDepth = 64;

// Walks every variant of `set` for the attribute definition A. The walk
// ends when the set has no bit left or its lowest bit lies in no value
// range of A. Every variant takes at least its lowest bit out of the set,
// so a dictionary whose masks do not cover their ranges cannot make the
// walk run forever. Descriptor, range and mask indexes outside the
// dictionary's tables read as empty.
void walk_attribute_set(const AttributeDef& A, const ValueSet& set, FieldSink& sink);

// The same walk for a sink known at compile time (any type with the
// methods of FieldSink), so that a writer's steps are not calls through a
// table: walk_attribute_set is this walk over a FieldSink.
template <typename Sink>
void walk_attribute_set_with(const AttributeDef& A, const ValueSet& set, Sink& sink);

namespace field_walk_detail {
inline const ValueSet kEmptySet = {};
}  // namespace field_walk_detail

// set_constants[d.mask_index], or the empty set when there is no such entry.
inline const ValueSet& descriptor_mask(const AttributeDescriptor& d) {
  const ValueSet* m = dictionary.set_constants.at(d.mask_index);
  return m != nullptr ? *m : field_walk_detail::kEmptySet;
}
// The descriptor with index d, or null.
inline const AttributeDescriptor* field_descriptor(int32_t d) {
  return dictionary.attribute_descriptors.at(d);
}

// The leaf value moved down to bit 0 by the field's bit position, as the
// printers and dumps show numbers and names.
ValueSet field_value(const AttributeDescriptor& d, const ValueSet& value);
// Word 0 of field_value.
uint32_t field_word0(const AttributeDescriptor& d, const ValueSet& value);

// The value names of a sorted-value field: those of d, or of the descriptor
// d.value_count names when that is not 0. *first is the first sorted_names
// entry of the list and *limit its length (both the `value` of the first
// two value names). False when the names do not exist.
bool sorted_value_list(const AttributeDescriptor& d, int32_t* first, int32_t* limit);
// The sorted_names entry that names value v (1 ... the list's length) of a
// sorted-value field; null for a value outside its list.
const SortedName* sorted_value_name(const AttributeDescriptor& d, uint32_t v);

// Calls name(value_names index) for each flag of a flags field that is set
// in `value` (the leaf value as the walk gives it), in the order of the
// field's value names. Flag i tests the `value` mask of value name
// first_value_name + i against the 32-bit word the field's bits have reached.
template <typename NameFn>
void for_each_set_flag(const AttributeDescriptor& d, const ValueSet& value, NameFn name) {
  ValueSet v = value;
  const int16_t pos = d.bit_position < 0 ? 0 : d.bit_position;
  shift_value_set(v.words, static_cast<int16_t>(pos / 32 * 32));
  int bit = pos % 32;
  for (int32_t i = 0; i < d.value_count; ++i) {
    const ValueName* vn = dictionary.value_names.at(static_cast<int32_t>(d.first_value_name) + i);
    if (vn == nullptr) break;
    if ((v.words[0] & static_cast<uint32_t>(vn->value)) != 0) {
      name(static_cast<int32_t>(d.first_value_name) + i);
    }
    if (++bit == 32) {
      shift_value_set(v.words, 32);
      bit = 0;
    }
  }
}

// Set helpers shared by the walk's users.
inline bool set_is_empty(const ValueSet& s) {
  uint32_t any = 0;
  for (uint32_t w : s.words) any |= w;
  return any == 0;
}
inline bool sets_meet(const ValueSet& a, const ValueSet& b) {
  uint32_t any = 0;
  for (int i = 0; i < 8; ++i) any |= a.words[i] & b.words[i];
  return any != 0;
}
inline ValueSet set_and(const ValueSet& a, const ValueSet& b) {
  ValueSet r;
  for (int i = 0; i < 8; ++i) r.words[i] = a.words[i] & b.words[i];
  return r;
}
inline ValueSet set_and_not(const ValueSet& a, const ValueSet& b) {
  ValueSet r;
  for (int i = 0; i < 8; ++i) r.words[i] = a.words[i] & ~b.words[i];
  return r;
}
// The lowest set bit (bit 0 = bit 0 of word 0), or -1 for the empty set.
inline int lowest_set_bit(const ValueSet& s) {
  for (int i = 0; i < 8; ++i) {
    if (s.words[i] != 0) return i * 32 + std::countr_zero(s.words[i]);
  }
  return -1;
}


// ---- The walk itself ----------------------------------------------------------

namespace field_walk_detail {

// One open field: the bit where it ends and its descriptor. The marker
// below a variant's fields is not stored: depth 0 is the marker.
struct OpenField {
  int32_t end;
  int16_t descriptor;
};

// The first value range among A's descriptor indexes that holds bit b, or null.
inline const ValueRange* range_holding(const AttributeDef& A, int b) {
  for (int32_t i = A.first_descriptor; i <= A.last_descriptor; ++i) {
    const ValueRange* r = dictionary.value_range_table.at(i);
    if (r == nullptr) {
      if (i < 0) continue;
      return nullptr;
    }
    if (r->low_bit <= b && b < r->high_bit) return r;
  }
  return nullptr;
}

// Clears bit b of s.
inline void clear_bit(ValueSet* s, int b) {
  if (b >= 0 && b < 256) s->words[b / 32] &= ~(1u << (b % 32));
}

// One variant: the bits of `part` in the field tree of range R.
template <typename Sink>
void walk_variant(const AttributeDef& A, const ValueRange& R, ValueSet part, Sink& sink) {
  const int16_t g = R.group;
  OpenField stack[kFieldStackDepth];
  int depth = 0;
  int32_t cur = 0;
  int32_t k = 0;

  auto open = [&](int16_t x, int32_t end, int32_t start) {
    sink.open_field(x);
    stack[depth++] = OpenField{end, x};
    cur = start;
    k = static_cast<int32_t>(x) + 1;
  };
  auto in_group = [&](int32_t i) -> const AttributeDescriptor* {
    if (i > A.last_descriptor) return nullptr;
    const AttributeDescriptor* d = field_descriptor(i);
    return d != nullptr && d->group == g ? d : nullptr;
  };

  open(R.head, R.high_bit, R.low_bit);
  for (;;) {
    // Children of the open field, from k on, at bit cur.
    while (const AttributeDescriptor* d = in_group(k)) {
      if (d->bit_position < cur) {
        ++k;
      } else if (d->bit_position == cur) {
        if (!sets_meet(part, descriptor_mask(*d)) || depth == kFieldStackDepth) {
          cur += d->bit_width;
          ++k;
        } else {
          open(static_cast<int16_t>(k), cur + d->bit_width, cur);
        }
      } else {
        break;
      }
    }
    // The leaf: the last descriptor looked at, or the open field itself.
    const int16_t leaf = static_cast<int16_t>(k - 1);
    const AttributeDescriptor* ld = field_descriptor(leaf);
    const ValueSet& leaf_mask = ld != nullptr ? descriptor_mask(*ld) : kEmptySet;
    sink.leaf(leaf, set_and(part, leaf_mask));
    part = set_and_not(part, leaf_mask);

    // Close fields until one of them has more bits to show.
    bool more = false;
    for (;;) {
      const int32_t closed_end = stack[depth - 1].end;
      sink.close_field();
      --depth;
      if (set_is_empty(part)) {
        while (depth > 0) {
          sink.close_field();
          --depth;
        }
        return;
      }
      if (depth == 0) return;  // bits outside the tree are not shown
      const OpenField& p = stack[depth - 1];
      const AttributeDescriptor* pd = field_descriptor(p.descriptor);
      if (pd != nullptr && sets_meet(part, descriptor_mask(*pd))) {
        sink.separator();
        cur = closed_end;
        more = true;
        break;
      }
      while (const AttributeDescriptor* d = in_group(k)) {
        if (d->bit_position >= p.end) break;
        ++k;
      }
      cur = p.end;
    }
    if (!more) return;
  }
}

}  // namespace field_walk_detail

template <typename Sink>
void walk_attribute_set_with(const AttributeDef& A, const ValueSet& set, Sink& sink) {
  using namespace field_walk_detail;
  ValueSet work = set;
  bool first = true;
  for (;;) {
    const int b = lowest_set_bit(work);
    if (b < 0) return;
    const ValueRange* r = range_holding(A, b);
    if (r == nullptr) return;
    const AttributeDescriptor* head = field_descriptor(r->head);
    const ValueSet& mask = head != nullptr ? descriptor_mask(*head) : kEmptySet;
    const ValueSet part = set_and(work, mask);
    work = set_and_not(work, mask);
    clear_bit(&work, b);
    sink.begin_variant(first);
    first = false;
    walk_variant(A, *r, part, sink);
  }
}

}  // namespace korv
