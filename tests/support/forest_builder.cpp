// The forest-dump and key-table-dump writers of the fixture builder: the
// application text of a dump (keywords, cells, numbers, escapes), node
// values set by name, the field-tree walk that writes a set as named items,
// the node numbering, and the three file forms.
#include "support/forest_builder.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

namespace fixture {
namespace {

constexpr int kLineLimit = 128;  // a line break may follow once a line holds more bytes
// Takes the place of a dump number when a reference or a key points at a node that has none.
constexpr int kMissingNode = -99999;

// Keywords of the dump files.
enum : int {
  kLineEnd = 0,
  kBlank = 2,
  kDigits = 4,
  kBlanks = 8,
  kOverflow = 25,
  kEscapeLimit = 43,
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
  kKeyTableDump = 60,
  kItemClose = 84,
  kItemSeparator = 85,
};

// Descriptor kinds.
enum : int {
  kHexText = 32,
  kNodeRef = 128,
  kSortedValue = 256,
  kFlags = 512,
  kEnum = 1024,
  kInteger = 2048,
  kDouble = 4096,
  kFloat = 8192,
  kText = 16384,
};

// Failures raised here surface as std::invalid_argument, so a fixture with a wrong name or index
// stops while it is being built.
[[noreturn]] void fail(const std::string& what) { throw std::invalid_argument("forest builder: " + what); }

// Bit b lives in word b / 32 at place b % 32, so bit 37 is mask 0x20 of word 1. There is no range
// check: callers keep b within 0..255.
bool bit(const Set& s, int b) { return (s[b / 32] >> (b % 32)) & 1u; }
void set_bit(Set& s, int b) { s[b / 32] |= 1u << (b % 32); }
bool empty(const Set& s) {
  for (uint32_t w : s) {
    if (w != 0) return false;
  }
  return true;
}
Set operator&(const Set& a, const Set& b) {
  Set r;
  for (int i = 0; i < 8; ++i) r[i] = a[i] & b[i];
  return r;
}
Set and_not(const Set& a, const Set& b) {
  Set r;
  for (int i = 0; i < 8; ++i) r[i] = a[i] & ~b[i];
  return r;
}
int lowest_bit(const Set& s) {
  for (int b = 0; b < 256; ++b) {
    if (bit(s, b)) return b;
  }
  return -1;
}
// Bits from `from` upwards as an unsigned 64-bit value (bits beyond 255 are 0).
uint64_t bits_from(const Set& s, int from) {
  // A negative `from` is allowed. Places below bit 0 read as 0 but still count, so with `from` =
  // -2 bit 0 of the set lands at weight 4.
  uint64_t v = 0;
  for (int i = 0; i < 64 && from + i < 256; ++i) {
    if (from + i >= 0 && bit(s, from + i)) v |= uint64_t{1} << i;
  }
  return v;
}
// ORs the low `width` bits of `value` in at bit `position`.
void or_field(Set& s, uint64_t value, int position, int width) {
  // Nothing is cleared first, so two writes to one field merge: 1 and then 2 leave 3. Bits that
  // would fall outside the 256 of the set are dropped.
  for (int i = 0; i < width && i < 64; ++i) {
    if (((value >> i) & 1u) && position + i >= 0 && position + i < 256) set_bit(s, position + i);
  }
}
// ORs the four bytes of `value` in at byte offset `position` (enumeration names).
void or_bytes(Set& s, int32_t value, int position) {
  // Here `position` counts bytes, not bits: with position 5 the lowest byte goes to word 1,
  // shifted left by 8. Bytes beyond the 32 of the set are skipped.
  for (int i = 0; i < 4; ++i) {
    const int byte = position + i;
    if (byte < 0 || byte >= 32) continue;
    const uint32_t b = (static_cast<uint32_t>(value) >> (8 * i)) & 0xFFu;
    s[byte / 4] |= b << (8 * (byte % 4));
  }
}

bool is_text_kind(int kind) { return kind == kText || kind == kHexText; }

}  // namespace

// ---- DumpFormat -------------------------------------------------------------

DumpFormat DumpFormat::of(const AppBuilder& app) {
  DumpFormat f;
  f.char_width = app.char_width;
  f.unicode = app.text_is_unicode != 0;
  // The raw keywords are copied after the encoded ones, so a raw entry replaces an encoded one
  // with the same number.
  for (const auto& [n, text] : app.keywords) f.keywords[n] = encode_text(text, f.char_width, f.unicode);
  for (const auto& [n, bytes] : app.keywords_raw) f.keywords[n] = bytes;
  f.ascii_cells = app.ascii_cells_raw;
  return f;
}

Bytes DumpFormat::keyword(int n) const {
  // An unknown keyword is empty rather than an error; writing it adds nothing to the output. Only
  // the digits keyword is checked for length, in digit().
  auto it = keywords.find(n);
  return it == keywords.end() ? Bytes() : it->second;
}

Bytes DumpFormat::cell(int ascii) const {
  // A raw cell wins over the computed one. It is cut or padded with zero bytes to the character
  // width, because the escape functions compare whole characters of that width.
  if (auto it = ascii_cells.find(ascii); it != ascii_cells.end()) {
    Bytes c = it->second;
    c.resize(static_cast<size_t>(char_width), '\0');
    return c;
  }
  // Without a raw cell the code is stored low byte first: 'A' at width 2 becomes 41 00. Only the
  // first four bytes can come from an int; wider characters are filled with zeros.
  Bytes c;
  for (int i = 0; i < char_width; ++i) c.push_back(i < 4 ? static_cast<char>((ascii >> (8 * i)) & 0xFF) : 0);
  return c;
}

Bytes DumpFormat::text(const std::string& s) const { return encode_text(s, char_width, unicode); }

const DumpFormat& standard_dump_format() {
  // Built once, on the first call. The reference stays valid from then on, which matters because
  // an Emitter keeps a reference to its format.
  static const DumpFormat format = DumpFormat::of(standard_application("/nowhere"));
  return format;
}

// ---- Numbers and escapes -----------------------------------------------------

namespace {

Bytes digit(int d, const DumpFormat& f) {
  // Keyword 4 holds the digits side by side, each one character wide. At width 2, digit 3 is bytes
  // 6 and 7, so the keyword must have at least 8 bytes.
  const Bytes digits = f.keyword(kDigits);
  const size_t w = static_cast<size_t>(f.char_width);
  if (digits.size() < (static_cast<size_t>(d) + 1) * w) fail("keyword 4 lacks digit " + std::to_string(d));
  return digits.substr(static_cast<size_t>(d) * w, w);
}

Bytes magnitude_digits(uint32_t m, const DumpFormat& f) {
  // Zero needs its own path, since the loop below yields no digits for it.
  if (m == 0) return digit(0, f);
  std::vector<int> ds;
  // Digits come out lowest first, 120 as 0, 2, 1, and are therefore written from the back of the
  // list.
  for (; m > 0; m /= 10) ds.push_back(static_cast<int>(m % 10));
  Bytes out;
  for (auto it = ds.rbegin(); it != ds.rend(); ++it) out += digit(*it, f);
  return out;
}

// The real writers' form: 0.<at most 9 digits>[e<sign><exponent>], in the
// precision of T.
template <typename T>
Bytes format_real(T v, T zero_low, T zero_high, T limit, T stop, const DumpFormat& f) {
  // Values close to zero are written as a plain 0. This test also has to precede the scaling,
  // because the second loop would never end for an exact zero.
  if (v > zero_low && v < zero_high) return digit(0, f);
  // Infinities are caught here too, before the loop that divides until the value is below 1.
  if (v > limit || v < -limit) return f.keyword(kOverflow);
  const bool negative = v < 0;
  // Both loops bring m into the range from 0.1 up to 1 and count the shifts in e. 12.5 becomes
  // 0.125 with e = 2 and is written 0.125e+2; 0.5 needs no shift and is written 0.5.
  T m = negative ? -v : v;
  int e = 0;
  while (m >= T(1)) {
    m = m / T(10);
    ++e;
  }
  while (m * T(10) < T(1)) {
    m = m * T(10);
    --e;
  }
  Bytes out;
  if (negative) out += f.cell('-');
  out += digit(0, f);
  out += f.cell('.');
  T r = m * T(10);
  // The ninth digit is cut off, not rounded. One digit is written in any case, and the loop ends
  // early once the remainder falls below `stop`, so 0.125 gives three digits and no trailing
  // zeros.
  for (int i = 0; i < 9; ++i) {
    int d = static_cast<int>(r);
    // Rounding in the step before can push r slightly outside 0..9.99; the clamp keeps d a valid
    // index for digit().
    d = std::clamp(d, 0, 9);
    out += digit(d, f);
    r = (r - T(d)) * T(10);
    if (r < stop) break;
  }
  if (e != 0) {
    out += f.cell('e');
    out += f.cell(e < 0 ? '-' : '+');
    out += magnitude_digits(static_cast<uint32_t>(e < 0 ? -e : e), f);
  }
  return out;
}

// The key escape: a backslash before a blank, '(', '[' and '\'.
Bytes key_char(const Bytes& c, const DumpFormat& f) {
  const Bytes blanks = f.keyword(kBlanks);
  const size_t w = static_cast<size_t>(f.char_width);
  bool escape = c == f.cell('(') || c == f.cell('[') || c == f.cell('\\');
  // The blanks keyword is a run of characters, each of which counts as a blank. The step by whole
  // characters prevents a match that straddles two of them.
  for (size_t i = 0; !escape && i + w <= blanks.size(); i += w) escape = blanks.compare(i, w, c) == 0;
  return escape ? f.cell('\\') + c : c;
}

Bytes hex_char(const Bytes& c, const DumpFormat& f) {
  static const char kHex[] = "0123456789ABCDEF";
  Bytes out;
  // The bytes are taken in storage order, so a two-byte 'A' stored as 41 00 is written as 4100.
  for (unsigned char b : c) {
    out += f.cell(kHex[b >> 4]);
    out += f.cell(kHex[b & 15]);
  }
  return out;
}

// The text escape: characters below keyword 43 as \x and hex digits;
// '(', ')', ',', blank and '\' after a backslash.
Bytes text_char(const Bytes& c, const DumpFormat& f) {
  const Bytes limit = f.keyword(kEscapeLimit);
  // The first byte that differs decides; a character equal to the limit is not below it. The
  // unsigned casts matter where char is signed, since a byte such as 0xE9 would otherwise count as
  // negative and be turned into hex.
  for (size_t i = 0; i < c.size() && i < limit.size(); ++i) {
    const auto a = static_cast<unsigned char>(c[i]);
    const auto b = static_cast<unsigned char>(limit[i]);
    if (a != b) {
      if (a < b) return f.cell('\\') + f.cell('x') + hex_char(c, f);
      break;
    }
  }
  for (char special : {'(', ')', ',', ' ', '\\'}) {
    // The whole character is compared, so at width 2 a character that merely contains the byte of
    // '(' is left alone.
    if (c == f.cell(special)) return f.cell('\\') + c;
  }
  return c;
}

template <typename Fn>
Bytes each_char(const Bytes& text, const DumpFormat& f, Fn fn) {
  Bytes out;
  // Cuts the text into characters and joins what `fn` returns for each. Trailing bytes that do not
  // fill a whole character are dropped.
  const size_t w = static_cast<size_t>(f.char_width);
  for (size_t i = 0; i + w <= text.size(); i += w) out += fn(text.substr(i, w), f);
  return out;
}

// A key as the dumps write it. A key that begins with the list close would,
// as the first of its list, read as the end of an empty list, so the first
// character of every such key gets a backslash too.
Bytes key_text(const std::string& key, const DumpFormat& f) {
  const Bytes bytes = f.text(key);
  const Bytes close = f.keyword(kListClose);
  Bytes out = each_char(bytes, f, key_char);
  // The test on `out` avoids a second backslash when key_char has already escaped the first
  // character. The test for an empty keyword is needed because an empty prefix matches every key.
  // If the list close were ")", the key ")a" would become "\)a".
  if (!close.empty() && bytes.compare(0, close.size(), close) == 0 && out.compare(0, close.size(), close) == 0) {
    out = f.cell('\\') + out;
  }
  return out;
}

}  // namespace

Bytes dump_int(int32_t value, const DumpFormat& f) {
  // The magnitude is computed in unsigned arithmetic, so the lowest value, -2147483648, gives
  // 2147483648 without signed overflow.
  if (value < 0) return f.cell('-') + magnitude_digits(0u - static_cast<uint32_t>(value), f);
  return magnitude_digits(static_cast<uint32_t>(value), f);
}

Bytes dump_double(double value, const DumpFormat& f) {
  return format_real<double>(value, -1e-307, 1e-307, 1e308, 1e-307, f);
}

Bytes dump_float(float value, const DumpFormat& f) {
  // The zero range for floats is not symmetric: -5e-38 is written as 0, while 5e-38 is written
  // with its digits.
  return format_real<float>(value, -1e-37f, 1e-38f, 1e38f, 1e-38f, f);
}

// ---- StepLayout -------------------------------------------------------------

StepLayout::StepLayout(const DictionarySpec& dictionary, int step) : dictionary_(dictionary), step_(step) {
  // Step 0 is refused, so usable steps start at 1 although the table itself is indexed from 0.
  if (step < 1 || step >= static_cast<int>(dictionary_.steps.size())) fail("no step " + std::to_string(step));
  const StepSpec& s = dictionary_.steps[static_cast<size_t>(step)];
  for (int i = 0; i < s.attribute_count; ++i) {
    // The loop fixes the order of the attributes: index a, used by the other methods and by
    // NodeValues, is the a-th slot of the step, not a number in the definition table.
    const size_t slot = static_cast<size_t>(s.first_slot + i);
    if (slot >= dictionary_.slots.size()) fail("step " + s.name + " has a slot beyond the slot table");
    // Only the low 16 bits of the slot's definition select the attribute definition.
    const int def = dictionary_.slots[slot].definition & 0xFFFF;
    if (def >= static_cast<int>(dictionary_.attribute_defs.size())) fail("slot names no attribute definition");
    defs_.push_back(def);
    capacities_.push_back(dictionary_.slots[slot].reference_capacity);
  }
}

int StepLayout::attribute(const std::string& name) const {
  // Returns the position within the step. If two attributes share a name, the first one is found.
  for (int a = 0; a < attribute_count(); ++a) {
    if (def(a).name == name) return a;
  }
  fail("step " + dictionary_.steps[static_cast<size_t>(step_)].name + " has no attribute " + name);
}

const AttributeDefSpec& StepLayout::def(int a) const {
  return dictionary_.attribute_defs.at(static_cast<size_t>(defs_.at(static_cast<size_t>(a))));
}

int StepLayout::descriptor(int a, const std::string& field) const {
  const AttributeDefSpec& d = def(a);
  // An empty field name selects the attribute's first descriptor. The result is an index into the
  // dictionary's descriptor table, not an offset within the attribute.
  for (int k = d.first_descriptor; k <= d.last_descriptor; ++k) {
    if (field.empty() || descriptor_spec(k).name == field) return k;
  }
  fail("attribute " + d.name + " has no field " + field);
}

const DescriptorSpec& StepLayout::descriptor_spec(int d) const {
  if (d < 0 || d >= static_cast<int>(dictionary_.descriptors.size())) fail("no descriptor " + std::to_string(d));
  return dictionary_.descriptors[static_cast<size_t>(d)];
}

const Set& StepLayout::mask(int d) const {
  // A descriptor without a valid mask gets an empty set, so the field walk sees no bits in it and
  // does not open it as a child. The object is static because a reference to it is returned.
  static const Set kEmpty{};
  const int m = descriptor_spec(d).mask_index;
  if (m < 0 || m >= static_cast<int>(dictionary_.set_constants.size())) return kEmpty;
  return dictionary_.set_constants[static_cast<size_t>(m)];
}

// ---- NodeValues -------------------------------------------------------------

namespace {

// Looks up a field for a setter and insists on its kind, because the same descriptor members mean
// different things from kind to kind. The descriptor is returned and its index goes out through
// `index`.
const DescriptorSpec& field_of_kind(const StepLayout& l, int a, const std::string& field, int kind, int* index) {
  *index = l.descriptor(a, field);
  const DescriptorSpec& d = l.descriptor_spec(*index);
  if (d.kind != kind) fail("field " + d.name + " has kind " + std::to_string(d.kind) + ", not " + std::to_string(kind));
  return d;
}

const ValueNameSpec& value_name(const DictionarySpec& dict, int index) {
  if (index < 0 || index >= static_cast<int>(dict.value_names.size())) fail("no value name " + std::to_string(index));
  return dict.value_names[static_cast<size_t>(index)];
}

int find_value_name(const DictionarySpec& dict, const DescriptorSpec& d, const std::string& name) {
  // The result is an index into the dictionary's whole value-name table, ready for value_name(),
  // and not the place within the field's own list.
  for (int i = 0; i < d.value_count; ++i) {
    if (value_name(dict, d.first_value_name + i).name == name) return d.first_value_name + i;
  }
  fail("field " + d.name + " has no value " + name);
}

// First sorted-name entry and count of a kind-256 field's list.
std::pair<int, int> sorted_list(const DictionarySpec& dict, const DescriptorSpec& d) {
  // For this kind a non-zero value_count is no count: it is the index of another descriptor that
  // holds the list. That descriptor's first two value names carry, in their values, the index of
  // the first sorted name and the number of names.
  const DescriptorSpec& names =
      d.value_count != 0 ? dict.descriptors.at(static_cast<size_t>(d.value_count)) : d;
  return {value_name(dict, names.first_value_name).value, value_name(dict, names.first_value_name + 1).value};
}

}  // namespace

// One value per attribute, in the layout's order, so that the index from StepLayout::attribute()
// fits values_ directly.
NodeValues::NodeValues(std::shared_ptr<const StepLayout> layout)
    : layout_(std::move(layout)), values_(static_cast<size_t>(layout_->attribute_count())) {}

NodeValues& NodeValues::flags(const std::string& attribute, const std::string& field,
                              const std::vector<std::string>& names) {
  const int a = layout_->attribute(attribute);
  int k;
  const DescriptorSpec& d = field_of_kind(*layout_, a, field, kFlags, &k);
  // For flags, a value name's position is the word of the set, 0 to 7, and its value is the mask
  // within that word. Repeated calls add flags and never remove one.
  for (const std::string& n : names) {
    const ValueNameSpec& v = value_name(layout_->dictionary(), find_value_name(layout_->dictionary(), d, n));
    if (v.position < 0 || v.position > 7) fail("flag " + n + " lies outside the set");
    values_[static_cast<size_t>(a)].bits[static_cast<size_t>(v.position)] |= static_cast<uint32_t>(v.value);
  }
  return *this;
}

NodeValues& NodeValues::enumerated(const std::string& attribute, const std::string& field, const std::string& name) {
  const int a = layout_->attribute(attribute);
  int k;
  const DescriptorSpec& d = field_of_kind(*layout_, a, field, kEnum, &k);
  const ValueNameSpec& v = value_name(layout_->dictionary(), find_value_name(layout_->dictionary(), d, name));
  // Unlike with flags, the position of an enumeration name is a byte offset into the set. The
  // value is ORed in, so naming two values for one field blends their bits instead of replacing
  // the first.
  or_bytes(values_[static_cast<size_t>(a)].bits, v.value, v.position);
  return *this;
}

NodeValues& NodeValues::integer(const std::string& attribute, const std::string& field, int64_t value) {
  const int a = layout_->attribute(attribute);
  int k;
  const DescriptorSpec& d = field_of_kind(*layout_, a, field, kInteger, &k);
  // Negative values are kept in two's complement and cut to the field's width: -1 in a 16-bit
  // field stores FFFF, which write_leaf extends back to -1.
  or_field(values_[static_cast<size_t>(a)].bits, static_cast<uint64_t>(value), d.bit_position, d.bit_width);
  return *this;
}

NodeValues& NodeValues::sorted(const std::string& attribute, const std::string& field, const std::string& name) {
  const int a = layout_->attribute(attribute);
  int k;
  const DescriptorSpec& d = field_of_kind(*layout_, a, field, kSortedValue, &k);
  const auto [first, count] = sorted_list(layout_->dictionary(), d);
  const auto& names = layout_->dictionary().sorted_names;
  // The search stays within the list that belongs to this field, since sorted_names holds the
  // names of all lists. What is stored is the entry's value, which write_leaf later reads as a
  // place in the list counted from 1.
  for (int i = first; i < first + count; ++i) {
    if (i >= 0 && i < static_cast<int>(names.size()) && names[static_cast<size_t>(i)].name == name) {
      or_field(values_[static_cast<size_t>(a)].bits, static_cast<uint32_t>(names[static_cast<size_t>(i)].value),
               d.bit_position, d.bit_width);
      return *this;
    }
  }
  fail("field " + d.name + " has no sorted value " + name);
}

NodeValues& NodeValues::real(const std::string& attribute, const std::string& field, double value) {
  const int a = layout_->attribute(attribute);
  int k;
  const DescriptorSpec& d = field_of_kind(*layout_, a, field, kDouble, &k);
  uint64_t raw;
  // The bit pattern is stored, not a converted number; write_leaf copies the same 64 bits back
  // into a double.
  std::memcpy(&raw, &value, sizeof raw);
  or_field(values_[static_cast<size_t>(a)].bits, raw, d.bit_position, d.bit_width);
  return *this;
}

NodeValues& NodeValues::real32(const std::string& attribute, const std::string& field, float value) {
  const int a = layout_->attribute(attribute);
  int k;
  const DescriptorSpec& d = field_of_kind(*layout_, a, field, kFloat, &k);
  uint32_t raw;
  // As in real(), the raw pattern goes into the set, here in 32 bits.
  std::memcpy(&raw, &value, sizeof raw);
  or_field(values_[static_cast<size_t>(a)].bits, raw, d.bit_position, d.bit_width);
  return *this;
}

NodeValues& NodeValues::ref(const std::string& attribute, const std::string& field, NodeId target) {
  const int a = layout_->attribute(attribute);
  int k;
  field_of_kind(*layout_, a, field, kNodeRef, &k);
  // No bits are set yet, because the target's dump number is known only once the whole forest has
  // been numbered. attribute_set() fills the field at writing time.
  values_[static_cast<size_t>(a)].refs.push_back(NodeRef{k, target});
  return *this;
}

NodeValues& NodeValues::text(const std::string& attribute, const std::string& text) {
  AttributeValue& v = values_[static_cast<size_t>(layout_->attribute(attribute))];
  // A new text replaces the old one, whereas the set fields accumulate. It stays unencoded here,
  // so the same node can be written in different formats.
  v.text = text;
  v.text_raw = false;
  return *this;
}

NodeValues& NodeValues::text_bytes(const std::string& attribute, const Bytes& bytes) {
  AttributeValue& v = values_[static_cast<size_t>(layout_->attribute(attribute))];
  // These bytes skip the encoding and must already match the character width of the format they
  // are written with. The escapes still apply to them in the text forms.
  v.text = bytes;
  v.text_raw = true;
  return *this;
}

NodeValues& NodeValues::bits(const std::string& attribute, const Set& set) {
  AttributeValue& v = values_[static_cast<size_t>(layout_->attribute(attribute))];
  // Merges a whole set without looking at descriptors, so a test can set bits that no field
  // describes. Bits set by earlier calls stay.
  for (int i = 0; i < 8; ++i) v.bits[static_cast<size_t>(i)] |= set[static_cast<size_t>(i)];
  return *this;
}

// ---- The writer --------------------------------------------------------------

namespace {

// Output with the column count of the line breaks.
class Emitter {
 public:
  // The format is held by reference and must outlive the emitter.
  explicit Emitter(const DumpFormat& f) : f_(f), line_end_(f.keyword(kLineEnd)) {}

  void add(const Bytes& b) {
    out_ += b;
    // The column counts bytes, not characters, so at width 2 the limit is reached after half as
    // many characters.
    column_ += static_cast<int64_t>(b.size());
  }
  void kw(int n) { add(f_.keyword(n)); }
  // A line break where one may stand: only past the column limit; the
  // count then restarts at the line end's length.
  void check() {
    // At exactly 128 bytes there is no break yet; 129 bring one. Breaks come only where a caller
    // asks, so a long name or text can run well past the limit.
    if (column_ > kLineLimit) {
      out_ += line_end_;
      column_ = static_cast<int64_t>(line_end_.size());
    }
  }
  // A line break that is always written (after a tree, before a node's
  // value list, at the end of a section): the count restarts at 0.
  void line_break() {
    out_ += line_end_;
    column_ = 0;
  }
  const DumpFormat& format() const { return f_; }
  // Hands the output over by move, so it is the last call on an emitter.
  Bytes take() { return std::move(out_); }

 private:
  const DumpFormat& f_;
  Bytes line_end_;
  Bytes out_;
  int64_t column_ = 0;
};

// How a node's references are written: forest dumps name the target by its
// dump number (the bits hold it), key-table dumps leave the field empty.
enum class RefMode { kDumpNumber, kEmpty };

// The set of attribute a as the writer sees it: the bits with each
// reference field holding the target's dump number, or all ones when the
// target is not in the dump.
Set attribute_set(const StepLayout& l, const AttributeValue& v, const std::vector<int>* numbers) {
  // Works on a copy, so the node itself never holds dump numbers and can be written again under
  // another numbering.
  Set s = v.bits;
  for (const NodeRef& r : v.refs) {
    const DescriptorSpec& d = l.descriptor_spec(r.descriptor);
    uint64_t value = 1;  // key tables: any non-zero record number
    if (numbers != nullptr) {
      const bool known = r.target >= 0 && r.target < static_cast<int>(numbers->size()) &&
                         (*numbers)[static_cast<size_t>(r.target)] > 0;
      // All ones exceed the node count, so write_leaf recognises the target as missing and writes
      // -99999. The value must not be 0: the field would then look empty and the walk would leave
      // it out altogether.
      value = known ? static_cast<uint64_t>((*numbers)[static_cast<size_t>(r.target)]) : ~uint64_t{0};
    }
    or_field(s, value, d.bit_position, d.bit_width);
  }
  return s;
}

void write_leaf(Emitter& e, const StepLayout& l, int leaf, const Set& bits, RefMode refs, int count) {
  const DictionarySpec& dict = l.dictionary();
  const DumpFormat& f = e.format();
  const DescriptorSpec& d = l.descriptor_spec(leaf);
  // The caller has masked `bits` down to this field, so bits of higher neighbours do not leak into
  // the value.
  const uint64_t value64 = bits_from(bits, d.bit_position);
  const auto v = static_cast<uint32_t>(value64);
  switch (d.kind) {
    case kEnum:
      // Enumeration values count from 1: with v = 3 the third name is written. 0 and values beyond
      // the list give keyword 53.
      if (v >= 1 && v <= static_cast<uint32_t>(std::max<int>(d.value_count, 0))) {
        e.check();
        e.add(f.text(value_name(dict, d.first_value_name + static_cast<int>(v) - 1).name));
      } else {
        e.kw(kNoName);
      }
      return;
    case kSortedValue: {
      const auto [first, limit] = sorted_list(dict, d);
      // The stored number counts from 1 within the field's own list, so v = 1 selects the entry
      // `first`.
      const int entry = static_cast<int>(v) - 1 + first;
      if (v < 1 || v > static_cast<uint32_t>(std::max(limit, 0)) || entry < 0 ||
          entry >= static_cast<int>(dict.sorted_names.size())) {
        e.kw(kNoName);
      } else {
        e.add(each_char(f.text(dict.sorted_names[static_cast<size_t>(entry)].name), f, text_char));
      }
      return;
    }
    case kFlags: {
      Set s = bits;
      // The word to test follows from counting names, one bit for each, and not from the names'
      // own positions. For a field at bit 30 the first two names are tested against word 0 and the
      // third against word 1.
      int word = d.bit_position / 32;
      int counter = d.bit_position % 32;
      bool first = true;
      for (int i = 0; i < d.value_count; ++i) {
        const ValueNameSpec& name = value_name(dict, d.first_value_name + i);
        // Names that would lie past the eighth word test against 0 and are not written.
        const uint32_t current = word < 8 ? s[static_cast<size_t>(word)] : 0;
        if ((static_cast<uint32_t>(name.value) & current) != 0) {
          if (!first) e.kw(kItemSeparator);
          e.check();
          e.add(f.text(name.name));
          first = false;
        }
        if (++counter == 32) {
          ++word;
          counter = 0;
        }
      }
      return;
    }
    case kNodeRef:
      // In the other mode the brackets around the field stay empty, without even the blank.
      if (refs == RefMode::kDumpNumber) {
        const bool known = v >= 1 && v <= static_cast<uint32_t>(count);
        e.add(dump_int(known ? static_cast<int32_t>(v) : kMissingNode, f));
        e.kw(kBlank);
      }
      return;
    case kInteger:
      // Only 16-bit fields are sign-extended: FFFF gives -1 there, while FF in an 8-bit field is
      // written as 255.
      e.add(dump_int(d.bit_width == 16 ? static_cast<int16_t>(v) : static_cast<int32_t>(v), f));
      e.kw(kBlank);
      return;
    case kDouble: {
      double x;
      std::memcpy(&x, &value64, sizeof x);
      e.add(dump_double(x, f));
      e.kw(kBlank);
      return;
    }
    case kFloat: {
      float x;
      std::memcpy(&x, &v, sizeof x);
      e.add(dump_float(x, f));
      e.kw(kBlank);
      return;
    }
    default:
      // Kinds without a set value of their own, such as the two text kinds, end up here.
      e.kw(kNoName);
      return;
  }
}

// The set items of one attribute: one variant per value range that the
// lowest remaining bit selects, each a field tree of named items.
void write_set_items(Emitter& e, const StepLayout& l, int a, Set w, RefMode refs, int count, bool* any_item) {
  const AttributeDefSpec& def = l.def(a);
  const DictionarySpec& dict = l.dictionary();
  const int last = def.last_descriptor;
  const DumpFormat& f = e.format();
  struct Open {
    // One past the field's last bit; the next sibling is expected to start there.
    int end;
    int field;  // -1: the marker that starts a variant
  };
  // Each round takes its lowest bit out of w, so the loop ends. If that bit lies in no range, the
  // attribute ends there and the higher bits are skipped as well.
  while (!empty(w)) {
    const int b = lowest_bit(w);
    const ValueRangeSpec* range = nullptr;
    for (int k = def.first_descriptor; k <= last; ++k) {
      // The value ranges are indexed by the same numbers as the attribute's descriptors. A range
      // is half open: low_bit belongs to it, high_bit does not.
      if (k < 0 || k >= static_cast<int>(dict.value_ranges.size())) continue;
      const ValueRangeSpec& r = dict.value_ranges[static_cast<size_t>(k)];
      if (r.low_bit <= b && b < r.high_bit) {
        range = &r;
        break;
      }
    }
    if (range == nullptr) return;  // bits outside every range are not written
    // Tells open() to leave out its line-break check, either because one was just made here or
    // because a name follows an item separator inside a variant, where no break is tried.
    bool after_separator = false;
    if (*any_item) {
      e.kw(kItemSeparator);
      e.check();
      after_separator = true;
    }
    const int head = range->head;
    const int group = range->group;
    // From here `part` holds what this variant still has to write, and w what is left for later
    // variants.
    Set part = w & l.mask(head);
    w = and_not(w, l.mask(head));
    // An inconsistent dictionary whose head mask misses the bit would never
    // end; the bit is dropped with the variant.
    w[static_cast<size_t>(b / 32)] &= ~(1u << (b % 32));
    // The marker at the bottom keeps stack.back() valid and tells the closing loops where the
    // variant began.
    std::vector<Open> stack{{0, -1}};
    int cur = 0;
    int k = 0;
    // Writes a field's name and opening bracket, then moves the walk inside it: `cur` is the bit
    // where its first child would start and k the descriptor after it.
    auto open = [&](int field, int end, int start) {
      if (!after_separator) e.check();
      after_separator = false;
      e.add(f.text(l.descriptor_spec(field).name));
      e.kw(kListOpen);
      stack.push_back({end, field});
      cur = start;
      k = field + 1;
    };
    open(head, range->high_bit, range->low_bit);
    // Each pass goes down to one leaf, writes it and climbs back up. Take a head over bits 0..31
    // with 16-bit children A and B, both set: the first pass opens head and A, writes A and closes
    // it, finds bits left in head and sets cur to 16; the second writes B and closes both. The
    // shape is head(A(..),B(..)).
    for (;;) {
      // Children: open the next field at the current bit that has bits.
      while (k <= last && l.descriptor_spec(k).group == group) {
        const DescriptorSpec& d = l.descriptor_spec(k);
        // Such descriptors lie in a stretch already dealt with, for example the children of a
        // field that was skipped as empty.
        if (d.bit_position < cur) {
          ++k;
        } else if (d.bit_position == cur) {
          // Moving `cur` over an empty field lets its next sibling match. With A empty, cur goes
          // from 0 to 16 and B is opened at once.
          if (empty(part & l.mask(k))) {
            cur += d.bit_width;
            ++k;
          } else {
            open(k, cur + d.bit_width, cur);
          }
        } else {
          // The next descriptor starts further on, so there is no child at this place.
          break;
        }
      }
      // Leaf: the last descriptor looked at.
      const int leaf = k - 1;
      // When no child followed the field just opened, k - 1 is that field.
      write_leaf(e, l, leaf, part & l.mask(leaf), refs, count);
      part = and_not(part, l.mask(leaf));
      // Close it, then the fields that have nothing left.
      e.kw(kItemClose);
      // Kept because the next sibling, if there is one, starts where this field ended.
      int closed_end = stack.back().end;
      stack.pop_back();
      e.check();
      bool variant_over = false;
      for (;;) {
        // With no bits left, all open fields are closed down to the marker.
        if (empty(part)) {
          while (stack.back().field >= 0) {
            e.kw(kItemClose);
            stack.pop_back();
            e.check();
          }
          variant_over = true;
          break;
        }
        if (stack.back().field < 0) {
          variant_over = true;  // the rest of the part is not written
          break;
        }
        const Open p = stack.back();
        // The enclosing field still has bits, so another child follows and the outer loop goes
        // down again from closed_end.
        if (!empty(part & l.mask(p.field))) {
          e.kw(kItemSeparator);
          after_separator = true;
          cur = closed_end;
          break;
        }
        while (k < last && l.descriptor_spec(k).group == group && l.descriptor_spec(k).bit_position < p.end) ++k;
        // The enclosing field is finished, so the walk jumps to its end. k has just been moved
        // past its remaining children, which would otherwise be tried at the wrong place.
        cur = p.end;
        e.kw(kItemClose);
        closed_end = p.end;
        stack.pop_back();
        e.check();
      }
      if (variant_over) break;
    }
    *any_item = true;
  }
}

// Both dump forms take their text from here, so raw bytes bypass the encoding in each of them.
Bytes attribute_text(const AttributeValue& v, const DumpFormat& f) { return v.text_raw ? v.text : f.text(v.text); }

void write_value_list(Emitter& e, const NodeValues& node, int number, bool number_part, RefMode refs,
                      const std::vector<int>* numbers, int count) {
  const StepLayout& l = node.layout();
  const DumpFormat& f = e.format();
  // With number 0 the number is left out but both blanks stay; without the number part there are
  // no blanks either, as in key tables.
  if (number_part) {
    e.kw(kBlank);
    if (number != 0) e.add(dump_int(number, f));
    e.kw(kBlank);
  }
  e.kw(kListOpen);
  e.check();
  // Shared by all attributes of the node, so that a separator stands between items of different
  // attributes but not before the first.
  bool any_item = false;
  for (int a = 0; a < l.attribute_count(); ++a) {
    const AttributeValue& v = node.attributes()[static_cast<size_t>(a)];
    const AttributeDefSpec& def = l.def(a);
    const DescriptorSpec& first = l.descriptor_spec(def.first_descriptor);
    const Bytes text = attribute_text(v, f);
    // An attribute counts as text by its first descriptor alone. An empty text is not written at
    // all, not even its name.
    if (is_text_kind(first.kind) && !text.empty()) {
      if (any_item) e.kw(kItemSeparator);
      e.check();
      e.add(f.text(first.name));
      e.kw(kListOpen);
      if (first.kind == kText) {
        e.add(each_char(text, f, text_char));
      } else {
        // Hex text starts with \v and continues with two digits per byte: at width 1, "A" becomes
        // \v41.
        e.add(f.cell('\\') + f.cell('v'));
        e.add(each_char(text, f, hex_char));
      }
      e.kw(kItemClose);
      any_item = true;
    }
    // Called for text attributes too, so one attribute can contribute both a text and set items.
    write_set_items(e, l, a, attribute_set(l, v, numbers), refs, count, &any_item);
  }
  e.kw(kItemClose);
}

// The sequence of a tree: node entries in prefix order, -1 after each
// node's children.
void flatten(const TreeNode& t, std::vector<NodeId>& out) {
  // A node 5 with children 6 and 7 gives 5 6 -1 7 -1 -1; forest_dump_text places its brackets by
  // counting the -1 entries.
  out.push_back(t.node);
  for (const TreeNode& c : t.children) flatten(c, out);
  out.push_back(-1);
}

void prefix_nodes(const TreeNode& t, std::vector<NodeId>& out) {
  // The same order as flatten, without the -1 marks. A node that occurs twice is listed twice, and
  // dump_numbers skips the repeat.
  out.push_back(t.node);
  for (const TreeNode& c : t.children) prefix_nodes(c, out);
}

std::vector<const KeyEntrySpec*> sorted_keys(const std::vector<KeyEntrySpec>& keys, const DumpFormat& f) {
  std::vector<const KeyEntrySpec*> out;
  // The result points into `keys`, which must not change while it is in use.
  for (const KeyEntrySpec& k : keys) out.push_back(&k);
  // Keys are compared in encoded form, so the order can depend on the format. Equal keys keep the
  // order in which they were added. Numbering and key section both use this function and so agree
  // on the order.
  std::stable_sort(out.begin(), out.end(),
                   [&](const KeyEntrySpec* a, const KeyEntrySpec* b) { return f.text(a->key) < f.text(b->key); });
  return out;
}

void check_node(const ForestSpec& forest, NodeId id, const char* where) {
  if (id < 0 || id >= forest.node_count()) fail(std::string(where) + " names node " + std::to_string(id));
}

}  // namespace

ForestSpec::ForestSpec(const DictionarySpec& dictionary, int step)
    : layout_(std::make_shared<const StepLayout>(dictionary, step)) {}

NodeId ForestSpec::add_node() {
  nodes_.emplace_back(layout_);
  // Ids count from 0 in the order of adding and are unrelated to the dump numbers, which start at
  // 1.
  return static_cast<NodeId>(nodes_.size() - 1);
}

std::vector<int> ForestSpec::dump_numbers(const DumpFormat& format) const {
  std::vector<int> numbers(nodes_.size(), 0);
  std::vector<NodeId> list;
  auto number = [&](NodeId id) {
    // The first number a node gets is final, which also ends cycles of references. Unknown targets
    // are passed over here and later written as missing.
    if (id < 0 || id >= node_count() || numbers[static_cast<size_t>(id)] != 0) return;
    list.push_back(id);
    numbers[static_cast<size_t>(id)] = static_cast<int>(list.size());
  };
  // The references that the numbering follows: whole words below the
  // attribute's reference capacity, in slot and word order.
  auto number_references = [&](NodeId id) {
    const NodeValues& n = nodes_[static_cast<size_t>(id)];
    for (int a = 0; a < layout_->attribute_count(); ++a) {
      // A set has eight words, so a larger capacity has no effect.
      const int capacity = std::min(layout_->reference_capacity(a), 8);
      std::vector<std::pair<int, NodeId>> words;
      for (const NodeRef& r : n.attributes()[static_cast<size_t>(a)].refs) {
        const DescriptorSpec& d = layout_->descriptor_spec(r.descriptor);
        // A reference at bit 64 with 32 bits is word 2 and is followed if the capacity is at least
        // 3. References that are narrower, unaligned or beyond the capacity are still written but
        // give their target no number.
        if (d.bit_width == 32 && d.bit_position % 32 == 0 && d.bit_position / 32 < capacity) {
          words.push_back({d.bit_position / 32, r.target});
        }
      }
      // Sorting by word makes the numbers independent of the order in which a test called ref();
      // only references in the same word keep that order.
      std::stable_sort(words.begin(), words.end(),
                       [](const auto& x, const auto& y) { return x.first < y.first; });
      for (const auto& w : words) number(w.second);
    }
  };
  auto breadth_first = [&](size_t from) {
    // The list grows during the loop, so its size is read afresh on each round and the nodes are
    // reached by index.
    for (size_t i = from; i < list.size(); ++i) number_references(list[i]);
  };
  std::vector<NodeId> entries;
  for (const TreeNode& t : trees) {
    if (t.node != kNoNode) prefix_nodes(t, entries);
  }
  // Tree nodes get their numbers before any reference is followed. With tree nodes A and B, where
  // A refers to X, B to Y and X to Z, the numbers are A 1, B 2, X 3, Y 4, Z 5.
  for (NodeId id : entries) {
    check_node(*this, id, "a tree");
    number(id);
  }
  const size_t tree_nodes = list.size();
  for (NodeId id : entries) number_references(id);
  breadth_first(tree_nodes);
  const size_t before_keys = list.size();
  // Keys come last: a key adds a number only if its node was not reached from the trees. Nodes
  // reached by neither keep 0 and do not appear in the dump.
  for (const KeyEntrySpec* k : sorted_keys(keys, format)) {
    if (k->node != kNoNode) check_node(*this, k->node, "a key");
    number(k->node);
  }
  breadth_first(before_keys);
  return numbers;
}

Bytes node_value_list(const NodeValues& node, int number, const std::vector<int>& dump_numbers,
                      const DumpFormat& format) {
  Emitter e(format);
  int count = 0;
  // The highest number serves as the node count, the limit above which write_leaf treats a
  // reference as missing.
  for (int n : dump_numbers) count = std::max(count, n);
  write_value_list(e, node, number, true, RefMode::kDumpNumber, &dump_numbers, count);
  return e.take();
}

Bytes forest_dump_text(const ForestSpec& forest, const DumpFormat& f) {
  const StepLayout& l = forest.layout();
  const std::vector<int> numbers = forest.dump_numbers(f);
  std::vector<NodeId> by_number;
  for (int id = 0; id < forest.node_count(); ++id) {
    const int n = numbers[static_cast<size_t>(id)];
    if (n > 0) {
      // Turns the table around, from id to number into number to id. The numbers run from 1
      // without gaps, so no entry is left at kNoNode.
      if (static_cast<size_t>(n) > by_number.size()) by_number.resize(static_cast<size_t>(n), kNoNode);
      by_number[static_cast<size_t>(n - 1)] = id;
    }
  }
  const int count = static_cast<int>(by_number.size());
  Emitter e(f);
  e.kw(kForestDump);
  e.kw(kListOpen);
  e.add(f.text(l.dictionary().steps[static_cast<size_t>(l.step())].name));
  e.kw(kListSeparator);
  e.kw(kTreeSection);
  e.kw(kListOpen);
  for (size_t i = 0; i < forest.trees.size(); ++i) {
    if (i > 0) e.kw(kListSeparator);
    e.kw(kBracketOpen);
    e.add(dump_int(static_cast<int32_t>(i + 1), f));
    e.kw(kBracketClose);
    e.kw(kListOpen);
    const TreeNode& t = forest.trees[i];
    if (t.node == kNoNode) {
      e.kw(kEmptyTree);
    } else {
      std::vector<NodeId> seq;
      flatten(t, seq);
      bool first = true;
      int closers = 0;  // -1 entries since the last node entry
      for (NodeId entry : seq) {
        if (entry == -1) {
          // The first -1 after a node ends a node without children of its own in the output, so it
          // closes nothing; each further one closes a child list. 5 6 -1 7 -1 -1 is thus written
          // as 5, open, 6, separator, 7, close.
          if (++closers >= 2) {
            e.check();
            e.kw(kListClose);
          }
          continue;
        }
        if (!first) {
          e.check();
          // No -1 since the last node means that this node is its first child; otherwise it is a
          // sibling of an earlier one.
          e.kw(closers == 0 ? kListOpen : kListSeparator);
        }
        e.kw(kBlank);
        e.add(dump_int(numbers[static_cast<size_t>(entry)], f));
        e.kw(kBlank);
        first = false;
        closers = 0;
      }
    }
    e.check();
    // Closes the bracket opened after the tree's index, not a child list.
    e.kw(kListClose);
    if (i + 1 < forest.trees.size()) e.line_break();
  }
  e.kw(kListClose);
  e.kw(kListSeparator);
  e.line_break();

  e.kw(kNodeSection);
  e.kw(kListOpen);
  // Nodes appear in the order of their dump numbers, not of their ids, and each starts on a new
  // line.
  for (int k = 1; k <= count; ++k) {
    if (k > 1) {
      e.check();
      e.kw(kListSeparator);
    }
    e.line_break();
    write_value_list(e, forest.node(by_number[static_cast<size_t>(k - 1)]), k, true, RefMode::kDumpNumber,
                     &numbers, count);
  }
  e.kw(kListClose);
  e.kw(kListSeparator);
  e.line_break();

  e.kw(kKeySection);
  e.kw(kListOpen);
  bool first_key = true;
  for (const KeyEntrySpec* k : sorted_keys(forest.keys, f)) {
    if (!first_key) {
      e.check();
      e.kw(kListSeparator);
      e.kw(kBlank);
    }
    e.add(key_text(k->key, f));
    first_key = false;
    e.kw(kListOpen);
    // A key without a numbered node is still listed, with -99999 as its number.
    const bool known = k->node >= 0 && k->node < forest.node_count() && numbers[static_cast<size_t>(k->node)] > 0;
    e.add(dump_int(known ? numbers[static_cast<size_t>(k->node)] : kMissingNode, f));
    e.kw(kBlank);
    e.kw(kListClose);
    e.check();
  }
  e.line_break();
  e.kw(kListClose);
  e.kw(kListClose);
  e.line_break();
  return e.take();
}

// ---- Key tables ------------------------------------------------------------------

KeyTableSpec::KeyTableSpec(const DictionarySpec& dictionary, int step)
    : layout_(std::make_shared<const StepLayout>(dictionary, step)) {}

NodeValues& KeyTableSpec::add(const std::string& key) {
  // Each call appends an entry; a key that is already present is neither looked up nor merged.
  entries.push_back(KeyTableEntry{key, NodeValues(layout_)});
  return entries.back().values;
}

namespace {

std::vector<const KeyTableEntry*> table_order(const KeyTableSpec& t, const DumpFormat& f) {
  std::vector<const KeyTableEntry*> out;
  for (const KeyTableEntry& e : t.entries) out.push_back(&e);
  // With keep_order set, a test can produce a table whose keys are not in sorted order.
  if (!t.keep_order) {
    std::stable_sort(out.begin(), out.end(),
                     [&](const KeyTableEntry* a, const KeyTableEntry* b) { return f.text(a->key) < f.text(b->key); });
  }
  return out;
}

template <typename Block>
Bytes key_dump(const KeyTableSpec& table, const DumpFormat& f, Block block) {
  // Writes the frame and the keys that both forms share; `block` adds what follows each key and
  // must bring its own brackets.
  const StepLayout& l = table.layout();
  Emitter e(f);
  e.kw(kKeyTableDump);
  e.kw(kListOpen);
  e.add(f.text(l.dictionary().steps[static_cast<size_t>(l.step())].name));
  e.kw(kListOpen);
  bool first = true;
  for (const KeyTableEntry* entry : table_order(table, f)) {
    if (!first) {
      e.check();
      e.kw(kListSeparator);
    }
    e.add(key_text(entry->key, f));
    first = false;
    block(e, entry->values);
  }
  e.kw(kListClose);
  e.kw(kListClose);
  e.line_break();
  return e.take();
}

}  // namespace

Bytes key_dump_text(const KeyTableSpec& table, const DumpFormat& format) {
  return key_dump(table, format, [](Emitter& e, const NodeValues& values) {
    // Without a number table every reference counts as 1, so its field name appears, and kEmpty
    // then leaves the brackets after it empty.
    write_value_list(e, values, 0, false, RefMode::kEmpty, nullptr, 0);
  });
}

Bytes key_dump_binary(const KeyTableSpec& table, const DumpFormat& format) {
  return key_dump(table, format, [](Emitter& e, const NodeValues& values) {
    const StepLayout& l = values.layout();
    const DumpFormat& f = e.format();
    // This form puts the entry's values between square-bracket keywords where the text form uses
    // the list open and the item close.
    e.kw(kBracketOpen);
    for (int a = 0; a < l.attribute_count(); ++a) {
      const AttributeValue& v = values.attributes()[static_cast<size_t>(a)];
      const Bytes text = attribute_text(v, f);
      // The length counts bytes, not characters: two characters at width 2 give 4. The text
      // follows unescaped, since the length tells where it ends.
      e.add(le16(static_cast<int16_t>(text.size() & 0xFFFF)));
      e.add(text);
      Set s = attribute_set(l, v, nullptr);
      // An empty set takes a single zero byte. Any other takes a byte 1 and all eight words, 33
      // bytes in total.
      if (empty(s)) {
        e.add(Bytes(1, '\0'));
        continue;
      }
      e.add(Bytes(1, '\1'));
      // The reference words are cleared only after the test for an empty set. An attribute that
      // holds nothing but such a reference is therefore still written with byte 1, followed by
      // words of zero.
      const int capacity = std::clamp(l.reference_capacity(a), 0, 8);
      for (int i = 0; i < capacity; ++i) s[static_cast<size_t>(i)] = 0;
      for (uint32_t word : s) e.add(le32(static_cast<int32_t>(word)));
    }
    e.kw(kBracketClose);
  });
}

}  // namespace fixture
