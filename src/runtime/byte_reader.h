// Bounded little-endian decoding of application-file bytes. Every record of
// the file is decoded field by field through these helpers; a read that does
// not fit its range reports false, which the loader turns into its error path.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace korv {

class ByteReader {
 public:
  ByteReader(const void* data, size_t size)
      : data_(static_cast<const uint8_t*>(data)), size_(size) {}

  size_t size() const { return size_; }
  const uint8_t* data() const { return data_; }
  bool fits(int64_t offset, int64_t length) const {
    return offset >= 0 && length >= 0 && static_cast<uint64_t>(offset) <= size_ &&
           static_cast<uint64_t>(length) <= size_ - static_cast<uint64_t>(offset);
  }

  bool u8(int64_t offset, uint8_t* out) const {
    if (!fits(offset, 1)) return false;
    *out = data_[offset];
    return true;
  }
  bool u16(int64_t offset, uint16_t* out) const {
    if (!fits(offset, 2)) return false;
    *out = static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8);
    return true;
  }
  bool i16(int64_t offset, int16_t* out) const {
    uint16_t v;
    if (!u16(offset, &v)) return false;
    *out = static_cast<int16_t>(v);
    return true;
  }
  bool u32(int64_t offset, uint32_t* out) const {
    if (!fits(offset, 4)) return false;
    *out = static_cast<uint32_t>(data_[offset]) | static_cast<uint32_t>(data_[offset + 1]) << 8 |
           static_cast<uint32_t>(data_[offset + 2]) << 16 |
           static_cast<uint32_t>(data_[offset + 3]) << 24;
    return true;
  }
  bool i32(int64_t offset, int32_t* out) const {
    uint32_t v;
    if (!u32(offset, &v)) return false;
    *out = static_cast<int32_t>(v);
    return true;
  }
  bool u64(int64_t offset, uint64_t* out) const {
    uint32_t lo, hi;
    if (!u32(offset, &lo) || !u32(offset + 4, &hi)) return false;
    *out = static_cast<uint64_t>(hi) << 32 | lo;
    return true;
  }
  bool i64(int64_t offset, int64_t* out) const {
    uint64_t v;
    if (!u64(offset, &v)) return false;
    *out = static_cast<int64_t>(v);
    return true;
  }
  bool bytes(int64_t offset, int64_t length, void* out) const {
    if (!fits(offset, length)) return false;
    if (length > 0) std::memcpy(out, data_ + offset, static_cast<size_t>(length));
    return true;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

// Reads exactly n bytes at a file offset; false on a short read, an error or
// an offset that is negative.
bool read_file_exact(int fd, int64_t offset, void* buffer, int64_t n);

// Writes all n bytes, going on after partial writes; false on an error.
bool write_file_all(int fd, const void* data, int64_t n);

// Little-endian stores, for the few places that write binary records.
inline void store_le16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void store_le32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace korv
