#include "forest/field_walk.h"

#include <bit>

namespace korv {

void walk_attribute_set(const AttributeDef& A, const ValueSet& set, FieldSink& sink) {
  walk_attribute_set_with(A, set, sink);
}

ValueSet field_value(const AttributeDescriptor& d, const ValueSet& value) {
  ValueSet v = value;
  // A positive count moves bits down: for a field at bit 40, bit 40 becomes bit 0 of word 0.
  if (d.bit_position != 0) shift_value_set(v.words, d.bit_position);
  return v;
}

uint32_t field_word0(const AttributeDescriptor& d, const ValueSet& value) {
  return field_value(d, value).words[0];
}

bool sorted_value_list(const AttributeDescriptor& d, int32_t* first, int32_t* limit) {
  const AttributeDescriptor* names = &d;
  if (d.value_count != 0) names = field_descriptor(d.value_count);
  if (names == nullptr) return false;
  const ValueName* a = dictionary.value_names.at(names->first_value_name);
  const ValueName* b = dictionary.value_names.at(static_cast<int32_t>(names->first_value_name) + 1);
  if (a == nullptr || b == nullptr) return false;
  *first = a->value;
  *limit = b->value;
  return true;
}

const SortedName* sorted_value_name(const AttributeDescriptor& d, uint32_t v) {
  int32_t first = 0, limit = 0;
  if (!sorted_value_list(d, &first, &limit) || v < 1 || limit <= 0 ||
      v > static_cast<uint32_t>(limit)) {
    return nullptr;
  }
  // Values count from 1: with first 40 and a list of 5, v = 3 gives entry 42, and v = 6 was
  // refused above.
  return dictionary.sorted_names.at(static_cast<int64_t>(first) + v - 1);
}

}  // namespace korv
