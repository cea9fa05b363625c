// The fixture builder's dictionary with an attribute of every kind, and the
// seeded random forests and key tables for round-trip tests.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <stdexcept>

#include "support/forest_builder.h"

namespace fixture {
namespace {

// Builds a dictionary table by table; element 0 of every table is a dummy.
class DictionaryMaker {
 public:
  // With the dummies in place, a table's size before a push is the index of the new entry, and 0
  // is free to mean "none". The sorted fields depend on this: a value_count of 0 says that the
  // field has its own list.
  DictionaryMaker() {
    d.steps.push_back(StepSpec{});
    d.slots.push_back(SlotSpec{});
    d.attribute_defs.push_back(AttributeDefSpec{});
    d.descriptors.push_back(DescriptorSpec{});
    d.value_ranges.push_back(ValueRangeSpec{});
    d.value_names.push_back(ValueNameSpec{});
    d.sorted_names.push_back(SortedNameSpec{});
    d.set_constants.push_back(Set{});  // mask 0: the empty set (text fields)
  }

  int attribute(const std::string& name) {
    // The descriptor range starts at the next descriptor and ends at -1 until field() extends it.
    // Fields must therefore be added right after their attribute, before the next attribute()
    // call.
    d.attribute_defs.push_back(AttributeDefSpec{name, next_descriptor(), -1});
    return static_cast<int>(d.attribute_defs.size() - 1);
  }

  // A field of the current attribute; its mask covers exactly its bits.
  int field(const std::string& name, int group, int position, int width, int kind, int first_name = 0,
            int name_count = 0) {
    DescriptorSpec s;
    s.name = name;
    s.group = static_cast<int16_t>(group);
    s.bit_position = static_cast<int16_t>(position);
    s.bit_width = static_cast<int16_t>(width);
    s.mask_index = static_cast<int16_t>(width > 0 ? mask(position, width) : 0);
    s.first_value_name = static_cast<int16_t>(first_name);
    s.value_count = static_cast<int16_t>(name_count);
    s.kind = static_cast<int16_t>(kind);
    d.descriptors.push_back(s);
    // Keeps value_ranges parallel to descriptors, index by index. Low and high are both 0, so the
    // value maker passes over this field unless range() later makes it a head.
    d.value_ranges.push_back(ValueRangeSpec{0, 0, static_cast<int16_t>(group), 0});
    const int index = static_cast<int>(d.descriptors.size() - 1);
    // Extends the newest attribute to take in this field.
    d.attribute_defs.back().last_descriptor = static_cast<int16_t>(index);
    return index;
  }

  // Makes descriptor `head` the head of a field tree for the bits [low, high).
  void range(int head, int low, int high) {
    // Replaces only the head's entry. The children keep their empty ranges, so a walk over the
    // attribute enters the tree at its head and nowhere else.
    d.value_ranges[static_cast<size_t>(head)] =
        ValueRangeSpec{static_cast<int16_t>(low), static_cast<int16_t>(high), d.descriptors[static_cast<size_t>(head)].group,
                       static_cast<int16_t>(head)};
  }

  // Enumeration names for values 1, 2, ... of a field at `position`: four
  // bytes at the field's byte.
  int enum_names(const std::vector<std::string>& names, int position) {
    const int first = static_cast<int>(d.value_names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      // The value is shifted to the field's place within its byte: at position 12 the second name
      // would get byte 1 and value 2 << 4 = 32.
      const int value = static_cast<int>(i + 1) << (position % 8);
      d.value_names.push_back(ValueNameSpec{names[i], static_cast<int16_t>(position / 8), value});
    }
    return first;
  }

  // Flag names for the bits position, position + 1, ...
  int flag_names(const std::vector<std::string>& names, int position) {
    const int first = static_cast<int>(d.value_names.size());
    for (size_t i = 0; i < names.size(); ++i) {
      const int b = position + static_cast<int>(i);
      // Here the middle member is a 32-bit word index, while enum_names puts a byte index there.
      // Bit 31 gives word 0 with the top bit set, bit 32 gives word 1 with value 1. The shift is
      // done unsigned so that bit 31 is well defined.
      d.value_names.push_back(ValueNameSpec{names[i], static_cast<int16_t>(b / 32), static_cast<int32_t>(1u << (b % 32))});
    }
    return first;
  }

  // A sorted-value list: entries in value order (1, 2, ...), ranks in byte
  // order of the names; returns the two value names {first entry} {count}.
  int sorted_list(const std::vector<std::string>& names) {
    const int first = static_cast<int>(d.sorted_names.size());
    std::vector<std::string> by_name = names;
    std::sort(by_name.begin(), by_name.end());
    for (size_t i = 0; i < names.size(); ++i) {
      const auto rank = std::find(by_name.begin(), by_name.end(), names[i]) - by_name.begin();
      // The third member is the place in name order, counted from the list's first entry. In
      // every_kind_dictionary, where first is 1, ZEBRA has value 2 but name rank 4 and so gets 5.
      // Equal names would share a rank.
      d.sorted_names.push_back(SortedNameSpec{names[i], static_cast<int32_t>(i + 1), static_cast<int32_t>(first + rank)});
    }
    const int value_name = static_cast<int>(d.value_names.size());
    // These two entries must stay adjacent: readers find the count at the returned index plus 1.
    d.value_names.push_back(ValueNameSpec{"", 0, first});
    d.value_names.push_back(ValueNameSpec{"", 0, static_cast<int32_t>(names.size())});
    return value_name;
  }

  void step(const std::string& name, const std::vector<std::pair<int, int>>& attributes_and_capacities,
            int cell_base) {
    StepSpec s;
    s.name = name;
    const int number = static_cast<int>(d.steps.size());
    s.stamp = static_cast<uint64_t>(1000 + number);
    s.stamp_2 = static_cast<uint64_t>(2000 + number);
    s.first_slot = static_cast<int16_t>(d.slots.size());
    for (const auto& [def, capacity] : attributes_and_capacities) {
      d.slots.push_back(SlotSpec{def, static_cast<int16_t>(capacity)});
    }
    // Inclusive, so a step without attributes ends one before its first slot.
    s.last_slot = static_cast<int16_t>(d.slots.size() - 1);
    s.attribute_count = static_cast<int16_t>(attributes_and_capacities.size());
    s.first_template = static_cast<int16_t>(number);
    s.last_template = static_cast<int16_t>(number);
    s.template_cell_base = static_cast<int16_t>(cell_base);
    d.steps.push_back(s);
  }

  DictionarySpec d;

 private:
  int16_t next_descriptor() const { return static_cast<int16_t>(d.descriptors.size()); }
  int mask(int position, int width) {
    Set m{};
    // Bits from 256 on are dropped, as a Set has only eight 32-bit words.
    for (int b = position; b < position + width && b < 256; ++b) m[static_cast<size_t>(b / 32)] |= 1u << (b % 32);
    for (size_t i = 0; i < d.set_constants.size(); ++i) {
      // Equal masks share one constant; CAT, ALTWORD and PART all cover bits 8 to 15 and get the
      // same index.
      if (d.set_constants[i] == m) return static_cast<int>(i);
    }
    d.set_constants.push_back(m);
    return static_cast<int>(d.set_constants.size() - 1);
  }
};

constexpr int kFlags = 512, kEnum = 1024, kInteger = 2048, kText = 16384, kHexText = 32, kNodeRef = 128,
              kSorted = 256, kDouble = 4096, kFloat = 8192;

}  // namespace

DictionarySpec every_kind_dictionary() {
  DictionaryMaker m;
  std::vector<std::pair<int, int>> attrs;  // definition, reference capacity

  // One field per attribute unless stated; the group of a field tree is its
  // head's descriptor index, so groups are unique in the dictionary.
  auto next = [&] { return static_cast<int>(m.d.descriptors.size()); };

  int a = m.attribute("FLAGS");
  int g = next();
  // Bits 28 to 35 are chosen to span two words of the set.
  m.range(m.field("FLAGS", g, 28, 8, kFlags,
                  m.flag_names({"MARK-A", "MARK-B", "MARK-C", "MARK-D", "MARK-E", "MARK-F", "MARK-G", "MARK-H"}, 28), 8),
          28, 36);
  attrs.push_back({a, 0});

  a = m.attribute("CAT");
  g = next();
  m.range(m.field("CAT", g, 8, 8, kEnum, m.enum_names({"NOUN", "VERB", "ADJ", "ADV"}, 8), 4), 8, 16);
  attrs.push_back({a, 0});

  a = m.attribute("MEASURE");
  g = next();
  m.range(m.field("LOW", g, 0, 16, kInteger), 0, 16);
  g = next();
  m.range(m.field("HIGH", g, 16, 16, kInteger), 16, 32);
  g = next();
  m.range(m.field("TOTAL", g, 32, 32, kInteger), 32, 64);
  attrs.push_back({a, 0});

  a = m.attribute("NOTE");
  // next() is evaluated before field() adds the descriptor, so the group is the field's own index
  // here too. A text field has no bits and gets no range; NOTE-TAG supplies the set part of the
  // same attribute.
  m.field("NOTE", next(), 0, 0, kText);
  g = next();
  m.range(m.field("NOTE-TAG", g, 0, 4, kEnum, m.enum_names({"DRAFT", "FINAL"}, 0), 2), 0, 4);
  attrs.push_back({a, 0});

  a = m.attribute("BLOB");
  m.field("BLOB", next(), 0, 0, kHexText);
  // Remembered so that the second step can leave this attribute out.
  const int blob = a;
  attrs.push_back({a, 0});

  a = m.attribute("REF");
  g = next();
  m.range(m.field("REF", g, 0, 32, kNodeRef), 0, 32);
  attrs.push_back({a, 1});

  a = m.attribute("LINKS");
  g = next();
  m.range(m.field("FIRST", g, 0, 32, kNodeRef), 0, 32);
  g = next();
  m.range(m.field("SECOND", g, 32, 32, kNodeRef), 32, 64);
  g = next();
  m.range(m.field("THIRD", g, 64, 32, kNodeRef), 64, 96);
  attrs.push_back({a, 3});

  a = m.attribute("WORD");
  g = next();
  // The index of the list's two value names goes in as first_name, and name_count stays 0 because
  // the list is the field's own.
  const int word = m.field("WORD", g, 0, 8, kSorted, m.sorted_list({"APPLE", "ZEBRA", "MANGO", "KIWI,GOLD", "FIG TREE"}));
  m.range(word, 0, 8);
  g = next();
  // ALTWORD borrows WORD's list: name_count carries WORD's descriptor index instead of a count.
  m.range(m.field("ALTWORD", g, 8, 8, kSorted, 0, word), 8, 16);
  attrs.push_back({a, 0});

  a = m.attribute("SCORE");
  g = next();
  m.range(m.field("SCORE", g, 0, 64, kDouble), 0, 64);
  attrs.push_back({a, 0});

  a = m.attribute("RATIO");
  g = next();
  m.range(m.field("RATIO", g, 0, 32, kFloat), 0, 32);
  attrs.push_back({a, 0});

  a = m.attribute("SHAPE");
  g = next();
  // The order of these calls is the tree: a parent comes right before its children, and siblings
  // follow in bit order without gaps. SHAPE splits into FORM 0-3, COLOR 4-7, PART 8-15 and SIZE
  // 16-19, and PART into EDGE 8-11 and FACE 12-15. children_of() relies on this layout.
  const int shape = m.field("SHAPE", g, 0, 20, kEnum);
  m.field("FORM", g, 0, 4, kEnum, m.enum_names({"BOX", "BALL", "CONE"}, 0), 3);
  m.field("COLOR", g, 4, 4, kFlags, m.flag_names({"RED", "GREEN", "BLUE", "DARK"}, 4), 4);
  m.field("PART", g, 8, 8, kEnum);
  m.field("EDGE", g, 8, 4, kEnum, m.enum_names({"SHARP", "SOFT"}, 8), 2);
  m.field("FACE", g, 12, 4, kFlags, m.flag_names({"TOP", "SIDE", "BASE", "BACK"}, 12), 4);
  m.field("SIZE", g, 16, 4, kEnum, m.enum_names({"SMALL", "LARGE"}, 16), 2);
  m.range(shape, 0, 20);
  g = next();
  // A group of its own on bits outside SHAPE's, so both can be set in one node.
  m.range(m.field("STAMP", g, 20, 2, kFlags, m.flag_names({"INKED", "SIGNED"}, 20), 2), 20, 22);
  attrs.push_back({a, 0});

  const int w1 = static_cast<int>(attrs.size());
  m.step("KINDS", attrs, 0);
  std::vector<std::pair<int, int>> reordered;
  for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
    // The second step has the same attributes in reverse order without BLOB, so a slot position
    // can't be carried from one step to the other.
    if (it->first != blob) reordered.push_back(*it);
  }
  // Row 1 of step 1 takes cells w1 .. 2 w1 - 1; step 2's row 1 follows.
  m.step("REORDERED", reordered, 2 * w1 - static_cast<int>(reordered.size()));
  return m.d;
}

AppBuilder every_kind_application(const std::string& dir, StandardPaths* paths) {
  AppBuilder app = standard_application(dir, paths);
  app.dictionary = every_kind_dictionary();
  // Every step's template entry names row 1, whose cells hold no set and
  // no text.
  TemplateSpec t;
  // index_rows is indexed by step number, so the dummy step 0 needs an entry too.
  t.index_rows.push_back(0);
  int cells = 0;
  for (size_t s = 1; s < app.dictionary.steps.size(); ++s) {
    const StepSpec& step = app.dictionary.steps[s];
    t.index_rows.push_back(1);
    // One past the end of the step's row 1; the largest of these sizes the table. For the two
    // steps they are 22 and 32.
    cells = std::max(cells, step.template_cell_base + 2 * step.attribute_count);
  }
  t.cells.resize(static_cast<size_t>(cells));
  t.sets.push_back(Set{});
  t.chunks.push_back({});
  app.templates = t;
  return app;
}

// ---- Random values --------------------------------------------------------------

namespace {

class Random {
 public:
  explicit Random(uint32_t seed) : engine_(seed) {}
  // 0 .. n - 1 (n > 0), the same on every platform.
  int below(int n) { return static_cast<int>(engine_() % static_cast<uint32_t>(n)); }
  bool percent(int p) { return below(100) < p; }
  uint32_t word() { return engine_(); }

 private:
  std::mt19937 engine_;
};

// Reals that the dump writes and reads back exactly in both precisions:
// every division by 10 that brings them below 1, every fraction that the
// reader divides out and every power of 10 it multiplies by is exact.
const std::vector<double>& exact_reals() {
  // For example 12.5 goes through 1.25 to 0.125, each a binary fraction without rounding. A value
  // such as 0.1 would break the exact round trip.
  static const std::vector<double> values = {0.5,  0.25, 0.75, 0.125, 0.625, 0.1875, 2.5,   5,
                                             7.5,  12.5, 50,   62.5,  250,   -0.5,   -0.375, -2.5,
                                             -12.5, -250};
  return values;
}

// Mixes plain characters with those that the dump has to escape. A question mark must stay out,
// since the tests take one in a dump as a value without a name.
const std::string kTextChars = "abcXYZ019 (),\\-._\n\t";
const std::string kKeyChars = "abkzAKZ09 ([\\),.-";

std::string random_string(Random& r, const std::string& alphabet, int max_length) {
  std::string s;
  // At least one character, so a generated key or text is never empty.
  const int n = 1 + r.below(max_length);
  for (int i = 0; i < n; ++i) s.push_back(alphabet[static_cast<size_t>(r.below(static_cast<int>(alphabet.size())))]);
  return s;
}

// The direct children of a field tree's field: the descriptors of the group
// that start where the previous child ends, from `start`.
std::vector<int> children_of(const StepLayout& l, int field, int start, int end, int group, int last) {
  std::vector<int> out;
  int cur = start;
  int k = field + 1;
  while (k <= last && l.descriptor_spec(k).group == group) {
    const DescriptorSpec& d = l.descriptor_spec(k);
    // For SHAPE this takes FORM, COLOR and PART, skips EDGE and FACE because they start before bit
    // 16, then takes SIZE. For PART it stops at SIZE, which starts at 16 but ends past PART's end.
    // For FORM the next field starts at 4, not 0, so the result is empty and FORM is a leaf.
    if (d.bit_position == cur && cur + d.bit_width <= end) {
      out.push_back(k);
      cur += d.bit_width;
      ++k;
      while (k <= last && l.descriptor_spec(k).group == group && l.descriptor_spec(k).bit_position < cur) ++k;
    } else {
      break;
    }
  }
  return out;
}

class ValueMaker {
 public:
  ValueMaker(Random& r, int value_percent) : r_(r), percent_(value_percent) {}

  // Fills a node's attributes; reference fields get `pick_target()`.
  template <typename Pick>
  void fill(NodeValues& n, Pick pick_target) {
    const StepLayout& l = n.layout();
    for (int a = 0; a < l.attribute_count(); ++a) {
      const AttributeDefSpec& def = l.def(a);
      const DescriptorSpec& first = l.descriptor_spec(def.first_descriptor);
      AttributeValue& v = n.attributes()[static_cast<size_t>(a)];
      // Text is stored beside the set, not in it, so it is decided apart from the bit fields
      // below, and an attribute may get both.
      if ((first.kind == kText || first.kind == kHexText) && r_.percent(percent_)) {
        if (first.kind == kText) {
          v.text = random_string(r_, kTextChars, 12);
        } else {
          v.text.clear();
          const int bytes = 1 + r_.below(6);
          for (int i = 0; i < bytes; ++i) v.text.push_back(static_cast<char>(r_.below(256)));
          v.text_raw = true;
        }
      }
      // Bits already taken by earlier field trees of this attribute, so that a later one over the
      // same bits can't overwrite their values.
      Set used{};
      for (int k = def.first_descriptor; k <= def.last_descriptor; ++k) {
        const auto& ranges = l.dictionary().value_ranges;
        if (k < 0 || k >= static_cast<int>(ranges.size())) continue;
        const ValueRangeSpec& range = ranges[static_cast<size_t>(k)];
        // The random draw comes last, so fields that are not heads use up no random numbers.
        if (range.low_bit >= range.high_bit || range.head != k || !r_.percent(percent_)) continue;
        const Set& mask = l.mask(k);
        bool overlaps = false;
        for (int i = 0; i < 8; ++i) overlaps = overlaps || (used[static_cast<size_t>(i)] & mask[static_cast<size_t>(i)]) != 0;
        if (overlaps) continue;
        // Bits are marked only when a value was really set; a tree that stayed empty leaves them
        // free for an alternative.
        if (field(n, a, k, range.low_bit, range.high_bit, range.group, def.last_descriptor, pick_target)) {
          for (int i = 0; i < 8; ++i) used[static_cast<size_t>(i)] |= mask[static_cast<size_t>(i)];
        }
      }
    }
  }

 private:
  // One field: a leaf value, or values in some of its children. False when
  // nothing was set.
  template <typename Pick>
  bool field(NodeValues& n, int a, int k, int start, int end, int group, int last, Pick& pick_target) {
    const StepLayout& l = n.layout();
    const std::vector<int> children = children_of(l, k, start, end, group, last);
    if (!children.empty()) {
      bool any = false;
      // One child is always tried, or a chosen tree could end up with nothing in it.
      const int forced = r_.below(static_cast<int>(children.size()));
      for (size_t i = 0; i < children.size(); ++i) {
        if (static_cast<int>(i) != forced && !r_.percent(50)) continue;
        const DescriptorSpec& c = l.descriptor_spec(children[i]);
        // The call stands before "|| any" so that it is made even after an earlier child has
        // succeeded; the other way round, the short circuit would skip it.
        any = field(n, a, children[i], c.bit_position, c.bit_position + c.bit_width, group, last, pick_target) || any;
      }
      return any;
    }
    return leaf(n, a, k, pick_target);
  }

  template <typename Pick>
  bool leaf(NodeValues& n, int a, int k, Pick& pick_target) {
    const StepLayout& l = n.layout();
    const DictionarySpec& dict = l.dictionary();
    const DescriptorSpec& d = l.descriptor_spec(k);
    const std::string& attr = l.def(a).name;
    switch (d.kind) {
      case kEnum:
        if (d.value_count < 1) return false;
        // Picked from the named values, so the dump can always write a name for it.
        n.enumerated(attr, d.name, dict.value_names[static_cast<size_t>(d.first_value_name + r_.below(d.value_count))].name);
        return true;
      case kFlags: {
        if (d.value_count < 1) return false;
        std::vector<std::string> names;
        // One flag is certain, since a field with no bit set would look the same as an unset one.
        const int forced = r_.below(d.value_count);
        for (int i = 0; i < d.value_count; ++i) {
          if (i == forced || r_.percent(30)) names.push_back(dict.value_names[static_cast<size_t>(d.first_value_name + i)].name);
        }
        n.flags(attr, d.name, names);
        return true;
      }
      case kSorted: {
        // A nonzero value_count is the descriptor whose list this field shares, as ALTWORD does
        // with WORD.
        const DescriptorSpec& list = d.value_count != 0 ? dict.descriptors[static_cast<size_t>(d.value_count)] : d;
        const int first = dict.value_names[static_cast<size_t>(list.first_value_name)].value;
        const int count = dict.value_names[static_cast<size_t>(list.first_value_name + 1)].value;
        // Values run from 1 to count and must fit the width: 8 bits hold up to 255. The width test
        // comes first to keep the shift within an int.
        if (count < 1 || (d.bit_width < 31 && count >= (1 << d.bit_width))) return false;
        n.sorted(attr, d.name, dict.sorted_names[static_cast<size_t>(first + r_.below(count))].name);
        return true;
      }
      case kInteger: {
        int64_t v;
        if (d.bit_width == 16) {
          v = static_cast<int16_t>(r_.word());
        } else if (d.bit_width >= 32) {
          // A shift by 0, 12 or 24 leaves 32, 20 or 8 bits, which mixes long and short numbers.
          // INT32_MIN, whose negation has no 32-bit form, is replaced by 7.
          v = static_cast<int32_t>(r_.word() >> (r_.below(3) * 12));
          if (v == INT32_MIN) v = 7;
        } else {
          v = static_cast<int64_t>(r_.word() & ((uint32_t{1} << d.bit_width) - 1));
        }
        // Zero would read as an unset field. In a width below 32 other than 16, the mask that
        // follows turns -1 into all ones, such as 15 for four bits.
        if (v == 0) v = -1;
        if (d.bit_width != 16 && d.bit_width < 32) v &= (int64_t{1} << d.bit_width) - 1;
        if (v == 0) return false;
        n.integer(attr, d.name, v);
        return true;
      }
      case kDouble:
        if (d.bit_width != 64) return false;
        n.real(attr, d.name, exact_reals()[static_cast<size_t>(r_.below(static_cast<int>(exact_reals().size())))]);
        return true;
      case kFloat:
        if (d.bit_width != 32) return false;
        n.real32(attr, d.name,
                 static_cast<float>(exact_reals()[static_cast<size_t>(r_.below(static_cast<int>(exact_reals().size())))]));
        return true;
      case kNodeRef: {
        const NodeId target = pick_target();
        // Returning false leaves the field unset, which is how random_key_table gets entries
        // without references.
        if (target == kNoNode) return false;
        n.ref(attr, d.name, target);
        return true;
      }
      default:
        return false;
    }
  }

  Random& r_;
  int percent_;
};

TreeNode random_tree(Random& r, ForestSpec& f, int depth, const RandomForestOptions& o, std::vector<NodeId>& placed) {
  NodeId id;
  // A shared node may be any placed so far, even an ancestor of this position. That can't recurse
  // without end, because depth bounds the tree and not the nodes in it. The very first node is
  // always new.
  if (o.share_nodes && !placed.empty() && r.percent(15)) {
    id = placed[static_cast<size_t>(r.below(static_cast<int>(placed.size())))];
  } else {
    id = f.add_node();
    placed.push_back(id);
  }
  TreeNode t{id, {}};
  // The caller starts at depth 1, so max_depth counts levels: with 1, each tree is a single node.
  if (depth < o.max_depth) {
    const int children = r.below(o.max_children + 1);
    for (int i = 0; i < children; ++i) t.children.push_back(random_tree(r, f, depth + 1, o, placed));
  }
  return t;
}

}  // namespace

ForestSpec random_forest(const DictionarySpec& dictionary, int step, uint32_t seed, const RandomForestOptions& o) {
  Random r(seed);
  ForestSpec f(dictionary, step);
  const int trees = 1 + r.below(std::clamp(o.max_trees, 1, 16));
  std::vector<NodeId> placed;
  for (int i = 0; i < trees; ++i) f.trees.push_back(random_tree(r, f, 1, o, placed));
  // Ids below this are the nodes in trees, later ids are outside them. It is at least 1, as there
  // is always a tree, so below() gets a valid bound.
  const int tree_nodes = f.node_count();
  const int extra = o.extra_nodes > 0 ? r.below(o.extra_nodes + 1) : 0;
  for (int i = 0; i < extra; ++i) f.add_node();
  const int keys = o.max_keys > 0 ? r.below(o.max_keys + 1) : 0;
  std::vector<std::string> used;
  for (int i = 0; i < keys; ++i) {
    std::string key = random_string(r, kKeyChars, 8);
    // A repeated key is dropped, not drawn again, so there may be fewer keys than the number
    // drawn.
    if (std::find(used.begin(), used.end(), key) != used.end()) continue;
    used.push_back(key);
    const int choice = r.below(3);
    NodeId node;
    // Keys go to a tree node, to a node outside the trees, or to a new one. While nothing exists
    // outside the trees, all choices fall back to a tree node, so new nodes appear only if extra
    // ones were made.
    if (choice == 0 || f.node_count() == tree_nodes) {
      node = r.below(tree_nodes);
    } else if (choice == 1 && f.node_count() > tree_nodes) {
      node = tree_nodes + r.below(f.node_count() - tree_nodes);
    } else {
      node = f.add_node();
    }
    f.keys.push_back(KeyEntrySpec{key, node});
  }
  ValueMaker values(r, o.value_percent);
  // Values come last, when the node count is final, so a reference can reach any node, the node
  // itself and those added for keys included. It also means that value_percent changes neither the
  // trees nor the keys of a seed.
  const int all = f.node_count();
  for (NodeId id = 0; id < all; ++id) {
    values.fill(f.node(id), [&]() -> NodeId { return r.below(all); });
  }
  return f;
}

KeyTableSpec random_key_table(const DictionarySpec& dictionary, int step, uint32_t seed, int max_keys,
                              int value_percent) {
  Random r(seed);
  KeyTableSpec t(dictionary, step);
  ValueMaker values(r, value_percent);
  std::vector<std::string> used;
  const int keys = max_keys > 0 ? r.below(max_keys + 1) : 0;
  for (int i = 0; i < keys; ++i) {
    std::string key = random_string(r, kKeyChars, 8);
    // Skipped before add() is called, so each entry has a key of its own. Unlike in random_forest,
    // keys and values are drawn in turn, so value_percent also affects the keys that follow.
    if (std::find(used.begin(), used.end(), key) != used.end()) continue;
    used.push_back(key);
    // Key-table dumps carry no references: reference fields stay empty.
    values.fill(t.add(key), []() -> NodeId { return kNoNode; });
  }
  return t;
}

}  // namespace fixture
