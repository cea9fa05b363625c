/*
 * Turns test records into the byte layouts of the external record files and reads the output
 * layout back. Both writers share one prefix, the tag and then the sets, and part only at the
 * string lengths: 16 bits on input, 32 on output. The parser walks the file with a single position
 * that moves forward through take(), and stops at the first item that is not whole. The file holds
 * no attribute count, so the caller must give the one the records were written with.
 */
#include "support/record_builder.h"

namespace fixture {
namespace {

Bytes tag_and_sets(const ExternalRecord& record) {
  Bytes out = le16(record.tag);
  for (const Set& set : record.sets) {
    for (uint32_t word : set) out += le32(static_cast<int32_t>(word));
  }
  return out;
}

// Needs *pos <= file.size(), or the subtraction wraps; this holds because the position moves only
// after a successful check. On failure *pos and *out stay as they were.
bool take(const Bytes& file, size_t* pos, size_t n, Bytes* out) {
  if (file.size() - *pos < n) return false;
  *out = file.substr(*pos, n);
  *pos += n;
  return true;
}

uint32_t word_at(const Bytes& b, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(b[at + i]);
  return v;
}

}  // namespace

Bytes input_record(const ExternalRecord& record) {
  Bytes out = tag_and_sets(record);
  for (const Bytes& s : record.strings) out += le16(static_cast<int16_t>(s.size())) + s;
  return out;
}

Bytes input_record_file(const std::vector<ExternalRecord>& records, bool end_marker) {
  Bytes out;
  for (const ExternalRecord& r : records) out += input_record(r);
  if (end_marker) out += record_end_marker();
  return out;
}

Bytes output_record(const ExternalRecord& record) {
  Bytes out = tag_and_sets(record);
  for (const Bytes& s : record.strings) out += le32(static_cast<int32_t>(s.size())) + s;
  return out;
}

Bytes record_end_marker() { return Bytes("\xFF\xFF", 2); }

bool parse_output_record_file(const Bytes& file, int attributes, std::vector<OutputItem>* items,
                              std::string* error) {
  items->clear();
  size_t pos = 0;
  Bytes b;
  while (pos < file.size()) {
    const size_t start = pos;
    if (!take(file, &pos, 2, &b)) {
      *error = "a lone byte at " + std::to_string(start);
      return false;
    }
    OutputItem item;
    // Tested before the tag is decoded, so a record tagged -1, whose bytes are also FF FF, reads
    // as a marker.
    if (b == record_end_marker()) {
      item.end_marker = true;
      items->push_back(item);
      continue;
    }
    item.record.tag = static_cast<int16_t>(static_cast<uint8_t>(b[0]) | static_cast<uint8_t>(b[1]) << 8);
    for (int a = 0; a < attributes; ++a) {
      if (!take(file, &pos, 32, &b)) {
        *error = "the sets of the record at " + std::to_string(start) + " are cut short";
        return false;
      }
      Set set{};
      for (int w = 0; w < 8; ++w) set[w] = word_at(b, 4 * static_cast<size_t>(w));
      item.record.sets.push_back(set);
    }
    for (int a = 0; a < attributes; ++a) {
      if (!take(file, &pos, 4, &b)) {
        *error = "a string length of the record at " + std::to_string(start) + " is cut short";
        return false;
      }
      const int32_t length = static_cast<int32_t>(word_at(b, 0));
      // The sign is tested first, since a negative length turned into size_t would be huge. Zero
      // is valid and gives an empty string.
      if (length < 0 || !take(file, &pos, static_cast<size_t>(length), &b)) {
        *error = "string " + std::to_string(a) + " of the record at " + std::to_string(start) +
                 " does not fit: length " + std::to_string(length);
        return false;
      }
      item.record.strings.push_back(b);
    }
    items->push_back(item);
  }
  return true;
}

Bytes text_file(const std::vector<std::string>& lines, const std::string& line_end, int char_width,
                bool final_line_end) {
  Bytes out;
  for (size_t i = 0; i < lines.size(); ++i) {
    out += encode_text(lines[i], char_width);
    if (final_line_end || i + 1 < lines.size()) out += encode_text(line_end, char_width);
  }
  return out;
}

}  // namespace fixture
