// Byte-level pieces of the application file: text encodings, little-endian
// integers and the block-structured areas with their table ranges.
#include <algorithm>
#include <cstring>

#include "support/app_builder.h"

namespace fixture {
namespace {

constexpr int kBlock = 1024;

void append_le(Bytes& out, uint64_t v, int bytes) {
  // Writes the low byte first; bits of v above the given width are dropped.
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

// Decodes one UTF-8 sequence at text[i]; a malformed byte stands for itself.
uint32_t next_code_point(const std::string& text, size_t& i) {
  auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  uint8_t b = byte(i);
  int extra = 0;
  uint32_t cp = b;
  if ((b & 0xE0) == 0xC0) {
    extra = 1;
    cp = b & 0x1F;
  } else if ((b & 0xF0) == 0xE0) {
    extra = 2;
    cp = b & 0x0F;
  } else if ((b & 0xF8) == 0xF0) {
    extra = 3;
    cp = b & 0x07;
  }
  if (i + extra >= text.size()) {  // a sequence cut by the end of the text
    ++i;
    return b;
  }
  for (int k = 1; k <= extra; ++k) {
    // A bad continuation byte uses up only the lead byte, and decoding resumes right after it: C3
    // 41 gives U+00C3 and then "A".
    if ((byte(i + k) & 0xC0) != 0x80) {
      ++i;
      return b;
    }
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  i += 1 + extra;
  return cp;
}

}  // namespace

Bytes le16(int16_t v) {
  Bytes out;
  // The unsigned cast keeps the two's complement pattern, so -5 becomes FB FF.
  append_le(out, static_cast<uint16_t>(v), 2);
  return out;
}

Bytes le32(int32_t v) {
  Bytes out;
  append_le(out, static_cast<uint32_t>(v), 4);
  return out;
}

Bytes le64(int64_t v) {
  Bytes out;
  append_le(out, static_cast<uint64_t>(v), 8);
  return out;
}

Bytes encode_text(const std::string& text, int width, bool unicode) {
  Bytes out;
  if (!unicode) {
    // unsigned char keeps a byte such as E9 from being sign-extended in wider cells.
    for (unsigned char c : text) append_le(out, c, width);
    return out;
  }
  if (width == 1) return text;
  for (size_t i = 0; i < text.size();) {
    uint32_t cp = next_code_point(text, i);
    if (width == 2 && cp > 0xFFFF) {
      // U+1F600 leaves 0xF600, which splits into 0x3D and 0x200 and gives the pair D83D DE00.
      cp -= 0x10000;
      append_le(out, 0xD800 + (cp >> 10), 2);
      append_le(out, 0xDC00 + (cp & 0x3FF), 2);
    } else {
      append_le(out, cp, width);
    }
  }
  return out;
}

int32_t TemplateSpec::add_text(const Bytes& text) {
  // A text always starts a new chunk. An empty text adds none, and its index is then the one the
  // next text gets.
  int32_t first = static_cast<int32_t>(chunks.size());
  for (size_t at = 0; at < text.size(); at += 16) {
    std::array<uint8_t, 16> chunk{};
    size_t n = std::min<size_t>(16, text.size() - at);
    std::memcpy(chunk.data(), text.data() + at, n);
    chunks.push_back(chunk);
  }
  return first;
}

// Block 0 is reserved for the ranges and header words, so tables start at block 1.
AreaWriter::AreaWriter() : bytes_(kBlock, '\0') {}

// element_size must be between 1 and 1024. For 171 elements of 6 bytes this writes blocks of 170
// and 1 and sets last_index to 170.
TableRange AreaWriter::add_table(const Bytes& elements, int element_size) {
  TableRange range;
  range.first_block = block_count();
  const size_t count = elements.size() / element_size;
  range.last_index = static_cast<int32_t>(count) - 1;
  const size_t per_block = kBlock / element_size;
  size_t done = 0;
  // The body runs once even for no elements, so an empty table still owns a zeroed block, with
  // last_index -1.
  do {
    Bytes block(kBlock, '\0');
    size_t n = std::min(per_block, count - done);
    std::memcpy(block.data(), elements.data() + done * element_size, n * element_size);
    bytes_ += block;
    done += n;
  } while (done < count);
  range.last_block = block_count() - 1;
  return range;
}

TableRange AreaWriter::add_blocks(const Bytes& data) {
  TableRange range;
  range.first_block = block_count();
  // Rounds up to whole blocks, so 1500 bytes take two; empty data takes one. last_index is not set
  // here.
  size_t blocks = data.empty() ? 1 : (data.size() + kBlock - 1) / kBlock;
  Bytes padded = data;
  padded.resize(blocks * kBlock, '\0');
  bytes_ += padded;
  range.last_block = block_count() - 1;
  return range;
}

void AreaWriter::put_range(int offset, const TableRange& range) {
  put32(offset, range.first_block);
  put32(offset + 4, range.last_block);
  put32(offset + 8, range.last_index);
}

void AreaWriter::put32(int64_t offset, int32_t value) {
  Bytes v = le32(value);
  // Overwrites in place, so the four bytes must already exist in the area.
  bytes_.replace(static_cast<size_t>(offset), 4, v);
}

Bytes empty_tree_grammar_area(int32_t version) {
  AreaWriter area;
  area.put32(0, 0);
  area.put32(32, version);
  return area.bytes();
}

}  // namespace fixture
