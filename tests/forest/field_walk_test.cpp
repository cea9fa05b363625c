#include "forest/field_walk.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "runtime/dictionary.h"

namespace korv {
namespace {

ValueSet bits(std::initializer_list<int> list) {
  ValueSet s = {};
  for (int b : list) s.words[b / 32] |= 1u << (b % 32);
  return s;
}
ValueSet bit_range(int lo, int hi) {
  ValueSet s = {};
  for (int b = lo; b < hi; ++b) s.words[b / 32] |= 1u << (b % 32);
  return s;
}

// Writes the walk's steps as text: "|" begins a variant, "(d" opens field
// d, "=d:v" is the leaf of d with its shifted word 0, "," separates, ")"
// closes.
class RecordingSink : public FieldSink {
 public:
  std::string out;
  void begin_variant(bool first) override { out += first ? "|" : " |"; }
  void open_field(int16_t d) override { out += "(" + std::to_string(d); }
  void leaf(int16_t d, const ValueSet& v) override {
    const AttributeDescriptor* desc = field_descriptor(d);
    out += "=" + std::to_string(d) + ":" +
           std::to_string(desc != nullptr ? field_word0(*desc, v) : 0u);
  }
  void separator() override { out += ","; }
  void close_field() override { out += ")"; }
};

// An in-memory dictionary holding one attribute's descriptors, masks and
// ranges (indexes 1 ... n; index 0 unused, as in stored tables).
class FieldWalkTest : public ::testing::Test {
 protected:
  std::vector<AttributeDescriptor> descriptors;
  std::vector<ValueSet> masks;
  std::vector<ValueRange> ranges;
  std::vector<ValueName> names;

  void TearDown() override { dictionary = DictionaryState{}; }

  template <typename T>
  static void point(AreaTable<T>* table, std::vector<T>& items) {
    table->items = items.data();
    table->count = static_cast<int32_t>(items.size());
    table->loaded = false;
  }
  void install() {
    point(&dictionary.attribute_descriptors, descriptors);
    point(&dictionary.set_constants, masks);
    point(&dictionary.value_range_table, ranges);
    point(&dictionary.value_names, names);
  }
  // Descriptor with its own mask over bits [pos, pos + width).
  void add_field(int16_t group, int16_t pos, int16_t width, int16_t kind = AK_ENUM) {
    masks.push_back(bit_range(pos, pos + width));
    AttributeDescriptor d;
    d.group = group;
    d.bit_position = pos;
    d.bit_width = width;
    d.mask_index = static_cast<int16_t>(masks.size() - 1);
    d.kind = kind;
    descriptors.push_back(d);
  }
  std::string walk(int16_t first, int16_t last, const ValueSet& set) {
    install();
    AttributeDef A;
    A.first_descriptor = first;
    A.last_descriptor = last;
    RecordingSink sink;
    walk_attribute_set(A, set, sink);
    return sink.out;
  }
};

// A morphology field (1) of bits 0..15 holding GENDER (2, bits 0..3),
// NUMBER (3, bits 4..7) and CASE (4, bits 8..15, itself holding FORM 5 at
// bits 8..11); a second tree, MOOD (6, bits 16..23), stands alone.
TEST_F(FieldWalkTest, NestedFieldsAndVariants) {
  descriptors.push_back({});
  masks.push_back({});
  add_field(1, 0, 16);
  add_field(1, 0, 4);
  add_field(1, 4, 4);
  add_field(1, 8, 8);
  add_field(1, 8, 4);
  add_field(2, 16, 8);
  ranges = {{}, {0, 16, 1, 1}, {}, {}, {}, {}, {16, 24, 2, 6}};

  struct Case {
    const char* what;
    ValueSet set;
    const char* expected;
  } cases[] = {
      {"empty set", {}, ""},
      {"one nested field", bits({1}), "|(1(2=2:2))"},
      {"two siblings", bits({1, 4}), "|(1(2=2:2),(3=3:1))"},
      {"a skipped empty sibling", bits({5}), "|(1(3=3:2))"},
      {"a field nested two deep", bits({9}), "|(1(4(5=5:2)))"},
      {"two variants", bits({0, 17}), "|(1(2=2:1)) |(6=6:2)"},
  };
  for (const Case& c : cases) EXPECT_EQ(walk(1, 6, c.set), c.expected) << c.what;
}

// When the lowest bit lies in no value range of the attribute, the rest of
// the set is not shown; a head whose mask misses the variant's bit still
// ends (the bit is taken out of the set).
TEST_F(FieldWalkTest, BitsOutsideRangesAndMasksEnd) {
  descriptors.push_back({});
  masks.push_back({});
  add_field(1, 8, 8);  // mask bits 8..15, range says 0..16
  ranges = {{}, {0, 16, 1, 1}};
  EXPECT_EQ(walk(1, 1, bits({0, 1, 40})), "|(1=1:0) |(1=1:0)");
  EXPECT_EQ(walk(1, 1, bits({20})), "");
  // Descriptor and range indexes beyond the tables read as empty.
  EXPECT_EQ(walk(1, 30, bits({20})), "");
}

TEST_F(FieldWalkTest, FlagsFollowTheirWords) {
  descriptors.push_back({});
  masks.push_back({});
  add_field(1, 30, 4, AK_FLAGS);
  // Flags at bits 30, 31 of word 0, then bits 0, 1 of word 1 (after the shift).
  names = {{}, {0, 0, 0, 1 << 30}, {0, 0, 0, static_cast<int32_t>(1u << 31)}, {0, 0, 1, 1}, {0, 0, 1, 2}};
  descriptors[1].first_value_name = 1;
  descriptors[1].value_count = 4;
  install();
  std::vector<int32_t> seen;
  for_each_set_flag(descriptors[1], bits({31, 33}), [&](int32_t n) { seen.push_back(n); });
  EXPECT_EQ(seen, (std::vector<int32_t>{2, 4}));
}

}  // namespace
}  // namespace korv
