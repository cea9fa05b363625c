/*
 * Turns one attribute's 256-bit value set into an ordered run of sink calls. walk_attribute_set
 * takes the lowest bit left, finds the value range that holds it, cuts out the bits under the
 * head's mask and hands them to walk_variant, which opens and closes fields and removes each
 * leaf's bits as it goes. The dictionary tables are only read, and the state of a walk lives in
 * local variables. The other functions shift leaf values, resolve sorted names and combine sets.
 */
#include "forest/field_walk.h"

#include <bit>

namespace korv {

namespace {

const ValueSet kEmptySet = {};

// One open field: the bit where it ends and its descriptor. The marker
// below a variant's fields is not stored: depth 0 is the marker.
struct OpenField {
  int32_t end;
  int16_t descriptor;
};

// The first value range among A's descriptor indexes that holds bit b, or null.
const ValueRange* range_holding(const AttributeDef& A, int b) {
  for (int32_t i = A.first_descriptor; i <= A.last_descriptor; ++i) {
    const ValueRange* r = dictionary.value_range_table.at(i);
    if (r == nullptr) {
      // A negative index has no entry but a later one may, so the search goes on; a missing entry
      // at zero or above ends it.
      if (i < 0) continue;
      return nullptr;
    }
    // Ranges are half open: with low_bit 8 and high_bit 16, bit 15 belongs to the range and bit 16
    // does not.
    if (r->low_bit <= b && b < r->high_bit) return r;
  }
  return nullptr;
}

// Clears bit b of s.
void clear_bit(ValueSet* s, int b) {
  if (b >= 0 && b < 256) s->words[b / 32] &= ~(1u << (b % 32));
}

// One variant: the bits of `part` in the field tree of range R.
void walk_variant(const AttributeDef& A, const ValueRange& R, ValueSet part, FieldSink& sink) {
  const int16_t g = R.group;
  OpenField stack[kFieldStackDepth];
  int depth = 0;
  int32_t cur = 0;
  int32_t k = 0;

  auto open = [&](int16_t x, int32_t end, int32_t start) {
    sink.open_field(x);
    stack[depth++] = OpenField{end, x};
    cur = start;
    // Nested fields follow their parent in index order, so the search for children starts right
    // behind it; within a variant k never goes back.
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
        // A field that starts before cur lies in bits already passed, for instance inside a
        // sibling that was skipped, so it is not shown again.
        ++k;
      } else if (d->bit_position == cur) {
        // Take a head over bits 0 to 7 with fields at 0 (width 3) and 3 (width 5), and bits 1 and
        // 4 set. The first field opens and its leaf takes bit 1; after its close cur is 3, and the
        // second field opens for bit 4.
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
    // The closing loop below decides by what is left in part, so the leaf's bits must be out of it
    // first.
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
      // The parent has nothing more to show. Its remaining nested descriptors are passed over, so
      // that k stands behind them when a field further out goes on.
      while (const AttributeDescriptor* d = in_group(k)) {
        if (d->bit_position >= p.end) break;
        ++k;
      }
      cur = p.end;
    }
    if (!more) return;
  }
}

}  // namespace

const ValueSet& descriptor_mask(const AttributeDescriptor& d) {
  const ValueSet* m = dictionary.set_constants.at(d.mask_index);
  return m != nullptr ? *m : kEmptySet;
}

void walk_attribute_set(const AttributeDef& A, const ValueSet& set, FieldSink& sink) {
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

bool set_is_empty(const ValueSet& s) {
  for (uint32_t w : s.words) {
    if (w != 0) return false;
  }
  return true;
}

bool sets_meet(const ValueSet& a, const ValueSet& b) {
  for (int i = 0; i < 8; ++i) {
    if ((a.words[i] & b.words[i]) != 0) return true;
  }
  return false;
}

ValueSet set_and(const ValueSet& a, const ValueSet& b) {
  ValueSet r;
  for (int i = 0; i < 8; ++i) r.words[i] = a.words[i] & b.words[i];
  return r;
}

ValueSet set_and_not(const ValueSet& a, const ValueSet& b) {
  ValueSet r;
  for (int i = 0; i < 8; ++i) r.words[i] = a.words[i] & ~b.words[i];
  return r;
}

int lowest_set_bit(const ValueSet& s) {
  for (int i = 0; i < 8; ++i) {
    // Word 2 holding 0x8 gives 2 * 32 + 3 = 67. The zero test matters, since countr_zero of 0 is
    // 32 and would point into the next word.
    if (s.words[i] != 0) return i * 32 + std::countr_zero(s.words[i]);
  }
  return -1;
}

}  // namespace korv
