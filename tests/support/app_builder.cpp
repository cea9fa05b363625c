// Builds an application file from an AppBuilder: the 656-byte header, the
// table section, the dictionary and template areas, the unit areas given as
// bytes, and the command scripts, then the patches of odd-file tests.
#include "support/app_builder.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace fixture {
namespace {

constexpr int kBlock = 1024;
constexpr int kHeaderSize = 656;
constexpr int kSectionHeaderSize = 200;
constexpr int kTextIndexEntries = 20 * 22;
// 120 + 67 * 8 = 656, so 67 entries of eight bytes, starting at +120, fill the header exactly to
// its end.
constexpr int kMaxScriptEntries = (kHeaderSize - 120) / 8;  // 67

// Overwrites in place and never inserts: bytes beyond the value keep their position, and a write
// past the end first fills the gap with zeros. The offset must not be negative, since the cast to
// size_t would turn it into a huge size.
void put(Bytes& out, int64_t offset, const Bytes& value) {
  size_t end = static_cast<size_t>(offset) + value.size();
  if (out.size() < end) out.resize(end, '\0');
  out.replace(static_cast<size_t>(offset), value.size(), value);
}

// Rounds the buffer's own size up to the next multiple of unit; a size that is already a multiple
// stays as it is. With unit 4, 210 becomes 212.
void align(Bytes& out, size_t unit) {
  out.resize((out.size() + unit - 1) / unit * unit, '\0');
}

// A text table: int16 lengths in characters (stored units of `width` bytes)
// and the texts end to end.
struct EncodedTable {
  Bytes lengths;
  Bytes texts;
  int32_t count = 0;
};

// The count is one past the highest key of either map, so keys 0 and 3 give four entries, with 1
// and 2 written as length 0 and no text. An override of 0 or more replaces that count, which drops
// higher entries or adds empty ones. Where both maps hold a number, the raw bytes win.
EncodedTable encode_table(const std::map<int, std::string>& plain, const std::map<int, Bytes>& raw,
                          int32_t count_override, int width, bool unicode) {
  int32_t count = 0;
  if (!plain.empty()) count = std::max(count, plain.rbegin()->first + 1);
  if (!raw.empty()) count = std::max(count, raw.rbegin()->first + 1);
  if (count_override >= 0) count = count_override;
  EncodedTable table;
  table.count = count;
  for (int n = 0; n < count; ++n) {
    Bytes text;
    if (auto r = raw.find(n); r != raw.end()) {
      text = r->second;
    } else if (auto p = plain.find(n); p != plain.end()) {
      text = encode_text(p->second, width, unicode);
    }
    // The length counts cells, but the whole text is appended. Raw bytes should therefore be a
    // multiple of width: 5 bytes at width 2 record length 2, and each later text then starts one
    // byte after the sum of the lengths before it.
    table.lengths += le16(static_cast<int16_t>(text.size() / width));
    table.texts += text;
  }
  return table;
}

// Cells of `width` bytes for codes 0 .. cells - 1: the code itself unless overridden.
Bytes char_table(int cells, int width, const std::map<int, Bytes>& overrides) {
  Bytes out;
  for (int n = 0; n < cells; ++n) {
    if (auto o = overrides.find(n); o != overrides.end()) {
      Bytes cell = o->second;
      // Forces an override to exactly one cell, cutting or zero-padding it, because a cell is
      // found by its code times the width and a different size would shift the cells after it.
      cell.resize(width, '\0');
      out += cell;
    } else {
      Bytes cell;
      // Low byte first: code 65 at width 2 gives 41 00 in hex. The test i < 4 keeps the shift
      // below the 32 bits of an int; wider cells get zeros after the fourth byte.
      for (int i = 0; i < width; ++i) cell.push_back(i < 4 ? static_cast<char>((n >> (8 * i)) & 0xFF) : 0);
      out += cell;
    }
  }
  return out;
}

Bytes set_bytes(const Set& set) {
  Bytes out;
  for (uint32_t w : set) out += le32(static_cast<int32_t>(w));
  return out;
}

// Record builder with fixed size, fields written at their offsets.
struct Record {
  Bytes bytes;
  explicit Record(int size) : bytes(size, '\0') {}
  Record& i16(int at, int16_t v) { return raw(at, le16(v)); }
  Record& i32(int at, int32_t v) { return raw(at, le32(v)); }
  Record& u64(int at, uint64_t v) { return raw(at, le64(static_cast<int64_t>(v))); }
  // A field has to end within the size given to the constructor. One that runs over the end would
  // lengthen the string, and records() would then place the following elements off their stride.
  Record& raw(int at, const Bytes& v) {
    bytes.replace(at, v.size(), v);
    return *this;
  }
};

// An empty table is written as one zeroed element: every table of an area
// holds element 0.
template <typename T, typename F>
Bytes records(const std::vector<T>& items, int size, F encode) {
  Bytes out;
  // Elements are encoded strictly in order, which matters because several of the encoders append
  // to a shared NamePool as they run.
  for (const T& item : items) out += encode(item).bytes;
  if (items.empty()) out.assign(size, '\0');
  return out;
}

// Collects the names of all dictionary tables in one run of bytes. The returned length is in
// bytes, unlike the cell counts of encode_table, and nothing separates the names, so a record
// needs both offset and length to find its text.
class NamePool {
 public:
  NamePool(int width, bool unicode) : width_(width), unicode_(unicode) {}
  // Appends the name as application text; returns {offset, byte length}.
  std::pair<int32_t, int16_t> add(const std::string& name) {
    Bytes encoded = encode_text(name, width_, unicode_);
    int32_t offset = static_cast<int32_t>(bytes_.size());
    bytes_ += encoded;
    return {offset, static_cast<int16_t>(encoded.size())};
  }
  const Bytes& bytes() const { return bytes_; }

 private:
  int width_;
  bool unicode_;
  Bytes bytes_;
};

// Encodes the tables first, since that is what fills the name pool, and only then lays out the
// blocks. The order of the records() calls fixes the order of names in the pool, so moving one
// changes the stored offsets. The positions put in layout are relative to the area; build() adds
// the area's file offset.
Bytes build_dictionary(const DictionarySpec& d, int width, bool unicode, Layout& layout) {
  NamePool pool(width, unicode);
  Bytes steps = records(d.steps, 64, [&](const StepSpec& s) {
    auto [off, len] = pool.add(s.name);
    Record r(64);
    // Bytes that no setter touches, such as +6 and +20, stay zero from the Record constructor.
    r.i32(0, off).i16(4, len).u64(8, s.stamp).i16(16, s.first_slot).i16(18, s.last_slot);
    r.u64(24, s.stamp_2).i16(32, s.attribute_count).i16(34, s.first_template);
    r.i16(38, s.last_template).i16(40, s.template_cell_base).i32(44, s.template_set_base);
    r.i32(52, s.template_chunk_base);
    return r;
  });
  Bytes slots = records(d.slots, 6, [](const SlotSpec& s) {
    Record r(6);
    r.i32(0, s.definition).i16(4, s.reference_capacity);
    return r;
  });
  Bytes defs = records(d.attribute_defs, 16, [&](const AttributeDefSpec& a) {
    auto [off, len] = pool.add(a.name);
    Record r(16);
    r.i32(0, off).i16(4, len).i16(6, a.first_descriptor).i16(8, a.last_descriptor);
    return r;
  });
  Bytes descriptors = records(d.descriptors, 20, [&](const DescriptorSpec& x) {
    auto [off, len] = pool.add(x.name);
    Record r(20);
    r.i32(0, off).i16(4, len).i16(6, x.group).i16(8, x.bit_position).i16(10, x.bit_width);
    r.i16(12, x.mask_index).i16(14, x.first_value_name).i16(16, x.value_count).i16(18, x.kind);
    return r;
  });
  Bytes value_names = records(d.value_names, 12, [&](const ValueNameSpec& v) {
    auto [off, len] = pool.add(v.name);
    Record r(12);
    r.i32(0, off).i16(4, len).i16(6, v.position).i32(8, v.value);
    return r;
  });
  Bytes sets = records(d.set_constants, 32, [](const Set& s) {
    Record r(32);
    r.raw(0, set_bytes(s));
    return r;
  });
  Bytes ranges = records(d.value_ranges, 8, [](const ValueRangeSpec& v) {
    Record r(8);
    r.i16(0, v.low_bit).i16(2, v.high_bit).i16(4, v.group).i16(6, v.head);
    return r;
  });
  Bytes sorted = records(d.sorted_names, 20, [&](const SortedNameSpec& s) {
    auto [off, len] = pool.add(s.name);
    Record r(20);
    r.i32(0, off).i16(4, len).i32(12, s.value).i32(16, s.rank);
    return r;
  });

  AreaWriter area;
  const std::pair<const Bytes*, int> tables[] = {{&steps, 64},      {&slots, 6},        {&defs, 16},
                                                 {&descriptors, 20}, {&value_names, 12}, {&sets, 32},
                                                 {&ranges, 8},       {&sorted, 20}};
  // Eight ranges of 12 bytes from +8 end at 8 + 96 = 104, exactly where the pool's fields begin. A
  // table added to the list would collide with them.
  int header_at = 8;
  for (const auto& [bytes, size] : tables) {
    TableRange range = area.add_table(*bytes, size);
    area.put_range(header_at, range);
    layout.dictionary_tables.push_back(static_cast<int64_t>(range.first_block) * kBlock);
    header_at += 12;
  }
  // The pool has no elements and so no last index; its third field holds the size in bytes, which
  // is why put_range is not used here.
  TableRange pool_range = area.add_blocks(pool.bytes());
  area.put32(104, pool_range.first_block);
  area.put32(108, pool_range.last_block);
  area.put32(112, static_cast<int32_t>(pool.bytes().size()));
  layout.name_pool = static_cast<int64_t>(pool_range.first_block) * kBlock;
  return area.bytes();
}

// Works like build_dictionary but without names: the four ranges start at +0 of the area's header,
// and the table positions in layout are again relative to the area until build() shifts them.
Bytes build_templates(const TemplateSpec& t, Layout& layout) {
  Bytes index = records(t.index_rows, 12, [](int16_t row) {
    Record r(12);
    r.i16(6, row);
    return r;
  });
  Bytes cells = records(t.cells, 16, [](const TemplateCellSpec& c) {
    Record r(16);
    r.i32(0, c.set_index).i32(4, c.chunk_index).i32(8, c.length).i32(12, c.capacity);
    return r;
  });
  Bytes sets = records(t.sets, 32, [](const Set& s) {
    Record r(32);
    r.raw(0, set_bytes(s));
    return r;
  });
  Bytes chunks = records(t.chunks, 16, [](const std::array<uint8_t, 16>& c) {
    Record r(16);
    r.raw(0, Bytes(reinterpret_cast<const char*>(c.data()), c.size()));
    return r;
  });
  AreaWriter area;
  const std::pair<const Bytes*, int> tables[] = {{&index, 12}, {&cells, 16}, {&sets, 32}, {&chunks, 16}};
  int header_at = 0;
  for (const auto& [bytes, size] : tables) {
    TableRange range = area.add_table(*bytes, size);
    area.put_range(header_at, range);
    layout.template_tables.push_back(static_cast<int64_t>(range.first_block) * kBlock);
    header_at += 12;
  }
  // The fifth range (+48) is not used by the runtime; it stays zero.
  return area.bytes();
}

}  // namespace

Bytes AppBuilder::build(Layout* out_layout) const {
  Layout layout;
  const bool unicode = text_is_unicode != 0;
  // Only the encoding falls back to width 1, which avoids a division by zero in encode_table. The
  // section header below still gets the width as the test set it, so a file with an odd width can
  // be built.
  const int cw = char_width > 0 ? char_width : 1;
  const int mcw = message_char_width > 0 ? message_char_width : 1;

  Bytes file(kBlock, '\0');  // header, padded to one block

  // ---- Table section ----
  const int64_t section_at = static_cast<int64_t>(file.size());
  layout.table_section = section_at;
  Bytes section(kSectionHeaderSize, '\0');
  // Offsets stored in the section count from its own start, while those in layout count from the
  // start of the file; hence section_at is added only to the latter.
  auto section_field = [&](int at, const Bytes& v) { put(section, at, v); };
  section_field(0, "0123");
  section_field(16, le16(char_width));
  section_field(18, le16(message_char_width));
  section_field(20, le16(text_is_unicode));
  section_field(24, le32(max_text_length));

  EncodedTable kw = encode_table(keywords, keywords_raw, keyword_count, cw, unicode);
  section_field(60, le32(kw.count));
  section_field(64, le32(static_cast<int32_t>(kw.texts.size())));
  // Each offset is taken from section.size() just before its part is appended, so these pairs of
  // lines must keep their order. With five keywords the lengths take 10 bytes at 200, and the
  // texts start at 212 after alignment.
  section_field(68, le32(static_cast<int32_t>(section.size())));
  layout.keyword_lengths = section_at + static_cast<int64_t>(section.size());
  section += kw.lengths;
  align(section, 4);
  section_field(72, le32(static_cast<int32_t>(section.size())));
  layout.keyword_texts = section_at + static_cast<int64_t>(section.size());
  section += kw.texts;
  align(section, 4);

  // The secondary text table is empty: count 0, both offsets at the same place.
  layout.secondary_table = section_at + static_cast<int64_t>(section.size());
  section_field(52, le32(static_cast<int32_t>(section.size())));
  section_field(56, le32(static_cast<int32_t>(section.size())));

  // Messages are encoded as plain cells even when the application text is Unicode.
  EncodedTable msg = encode_table(messages, messages_raw, message_count, mcw, false);
  section_field(164, le32(msg.count));
  section_field(168, le32(static_cast<int32_t>(msg.texts.size())));
  section_field(172, le32(static_cast<int32_t>(section.size())));
  layout.message_lengths = section_at + static_cast<int64_t>(section.size());
  section += msg.lengths;
  align(section, 4);
  section_field(176, le32(static_cast<int32_t>(section.size())));
  layout.message_texts = section_at + static_cast<int64_t>(section.size());
  section += msg.texts;
  align(section, 4);

  section_field(160, le32(static_cast<int32_t>(section.size())));
  layout.ascii_table = section_at + static_cast<int64_t>(section.size());
  section += char_table(256, cw, ascii_cells_raw);
  align(section, 4);
  section_field(188, le32(static_cast<int32_t>(section.size())));
  layout.message_table = section_at + static_cast<int64_t>(section.size());
  section += char_table(128, mcw, message_cells_raw);
  align(section, 4);

  section_field(104, le32(static_cast<int32_t>(section.size())));
  // Writes the size the test claims; the index reserved below takes 440 * 8 = 3520 bytes whatever
  // this value says.
  section_field(108, le32(text_index_size));
  const size_t index_at = section.size();
  layout.text_index = section_at + static_cast<int64_t>(index_at);
  // The whole index is reserved before any text is appended, so that entries can be filled in
  // place once the offsets of their texts are known.
  section.resize(index_at + kTextIndexEntries * 8, '\0');
  auto put_index_entry = [&](int group, int item, int32_t offset, int32_t length) {
    if (group < 1 || group > 20 || item < 1 || item > 22) return;
    // Group 5, item 7 is entry 4 * 22 + 6 = 94, at byte 752 of the index. A pair outside 20 by 22
    // is ignored by the check above, though its text is still appended and recorded in layout.
    size_t at = index_at + 8 * static_cast<size_t>((group - 1) * 22 + (item - 1));
    put(section, static_cast<int64_t>(at), le32(offset) + le32(length));
  };
  for (const auto& [key, text] : texts) {
    Bytes encoded = encode_text(text, cw, unicode);
    int32_t offset = static_cast<int32_t>(section.size());
    layout.texts[key] = section_at + offset;
    section += encoded;
    align(section, 4);
    put_index_entry(key.first, key.second, offset, static_cast<int32_t>(encoded.size()));
  }
  // Runs after the real entries so that a raw one replaces them; the text itself stays in the
  // section.
  for (const auto& [key, entry] : text_index_raw) put_index_entry(key.first, key.second, entry.first, entry.second);

  file += section;
  align(file, kBlock);

  // ---- Areas ----
  std::map<int, int64_t> area_fields;  // header field -> area offset
  if (has_dictionary) {
    layout.dictionary_area = static_cast<int64_t>(file.size());
    Bytes area = build_dictionary(dictionary, cw, unicode, layout);
    // Turns the area-relative positions into file offsets. This has to happen once, after the
    // area's place in the file is known.
    for (auto& t : layout.dictionary_tables) t += layout.dictionary_area;
    layout.name_pool += layout.dictionary_area;
    file += area;
    area_fields[80] = layout.dictionary_area;
  }
  if (has_templates) {
    layout.template_area = static_cast<int64_t>(file.size());
    Bytes area = build_templates(templates, layout);
    for (auto& t : layout.template_tables) t += layout.template_area;
    file += area;
    area_fields[48] = layout.template_area;
  }
  for (const auto& [field, bytes] : unit_areas) {
    // Unit areas may have any length, so each start is aligned anew. No alignment follows the last
    // one, and the scripts begin right after it.
    align(file, kBlock);
    int64_t at = static_cast<int64_t>(file.size());
    layout.unit_areas[field] = at;
    // For key 48 or 80 this replaces the built area's offset in the header only. The built area
    // stays in the file, and its layout entry and patches still refer to it.
    area_fields[field] = at;
    file += bytes;
  }

  // ---- Scripts, end to end; the last ends the file ----
  for (const std::string& script : scripts) {
    layout.scripts.push_back(static_cast<int64_t>(file.size()));
    file += encode_text(script, cw, unicode);
  }

  // ---- Header ----
  put(file, 0, Bytes("Fichier KORVANE\0", 16));
  for (const auto& [field, at] : area_fields) {
    // An area under a field outside this range is still placed in the file and listed in layout,
    // but no header field points to it.
    if (field >= 16 && field <= 80) put(file, field, le64(at));
  }
  auto script_offset = [&](int index) -> int64_t {
    if (index < 0 || index >= static_cast<int>(layout.scripts.size())) return 0;
    return layout.scripts[index];
  };
  put(file, 88, le64(script_offset(default_script)));
  put(file, 96, le64(section_at));
  int64_t k = script_entry_count >= 0 ? script_entry_count : static_cast<int64_t>(script_entries.size());
  put(file, 112, le64(k));
  // The limit protects the file beyond the header, not the count: K above is written unchanged
  // even if fewer offsets follow.
  for (size_t n = 0; n < script_entries.size() && n < kMaxScriptEntries; ++n) {
    put(file, 120 + 8 * static_cast<int64_t>(n), le64(script_offset(script_entries[n])));
  }

  // ---- Odd-file hooks ----
  for (const auto& [at, bytes] : section_patches) put(file, section_at + at, bytes);
  if (has_dictionary) {
    for (const auto& [at, bytes] : dictionary_patches) put(file, layout.dictionary_area + at, bytes);
  }
  if (has_templates) {
    for (const auto& [at, bytes] : template_patches) put(file, layout.template_area + at, bytes);
  }
  for (const auto& [at, bytes] : patches) put(file, at, bytes);
  // Only ever shortens the file; a size at or above the current one has no effect. The other
  // offsets in layout are not adjusted and may then lie past the end, while file_size below is the
  // size after the cut.
  if (truncate_to >= 0 && static_cast<size_t>(truncate_to) < file.size()) file.resize(truncate_to);

  layout.file_size = static_cast<int64_t>(file.size());
  // Layout is filled in a local and copied over at the end, so a caller can reuse one object
  // without its vectors growing from build to build.
  if (out_layout) *out_layout = layout;
  return file;
}

// The layout is filled even if the file cannot be opened, because building comes first. An
// existing file is replaced.
bool AppBuilder::write(const std::string& path, Layout* layout) const {
  Bytes bytes = build(layout);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out);
}

}  // namespace fixture
