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

// set_constants[d.mask_index], or the empty set when there is no such entry.
const ValueSet& descriptor_mask(const AttributeDescriptor& d);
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
bool set_is_empty(const ValueSet& s);
bool sets_meet(const ValueSet& a, const ValueSet& b);
ValueSet set_and(const ValueSet& a, const ValueSet& b);
ValueSet set_and_not(const ValueSet& a, const ValueSet& b);
// The lowest set bit (bit 0 = bit 0 of word 0), or -1 for the empty set.
int lowest_set_bit(const ValueSet& s);

}  // namespace korv
