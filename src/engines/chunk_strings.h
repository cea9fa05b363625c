// Strings kept in 16-byte chunks, as every store of the engines keeps them
// (the program variable store, the matcher store and its segment rows, the
// tree store and the dictionary units): the walk of a byte range across the
// chunks of a string, and the copy of a string from one chunk store to
// another, one chunk at a time.
#pragma once

#include <cstdint>
#include <cstring>

namespace korv {

inline constexpr int32_t kChunkStringBytes = 16;

// Bytes from .. from + n - 1 of the string that starts at chunk `first` go
// to dst; chunk_at(c) gives the address of chunk c. n <= 0 copies nothing.
template <typename ChunkAt>
void read_chunk_range(ChunkAt chunk_at, int64_t first, int64_t from, int64_t n, char* dst) {
  while (n > 0) {
    const int64_t at = from % kChunkStringBytes;
    const int64_t piece = n < kChunkStringBytes - at ? n : kChunkStringBytes - at;
    std::memcpy(dst, chunk_at(first + from / kChunkStringBytes) + at, static_cast<size_t>(piece));
    dst += piece;
    from += piece;
    n -= piece;
  }
}

// The same range of the string := the n bytes at src.
template <typename ChunkAt>
void write_chunk_range(ChunkAt chunk_at, int64_t first, int64_t from, int64_t n,
                       const char* src) {
  while (n > 0) {
    const int64_t at = from % kChunkStringBytes;
    const int64_t piece = n < kChunkStringBytes - at ? n : kChunkStringBytes - at;
    std::memcpy(chunk_at(first + from / kChunkStringBytes) + at, src, static_cast<size_t>(piece));
    src += piece;
    from += piece;
    n -= piece;
  }
}

// Copies an n-byte string chunk by chunk: piece i, bytes 16 i .. 16 i +
// count - 1, is read by read(i, count, buf) and written by write(i, count,
// buf). The source and the target may be different stores.
template <typename Read, typename Write>
void copy_chunk_string(int64_t n, Read read, Write write) {
  char buf[kChunkStringBytes];
  for (int32_t i = 0; static_cast<int64_t>(i) * kChunkStringBytes < n; ++i) {
    const int64_t done = static_cast<int64_t>(i) * kChunkStringBytes;
    const auto count =
        static_cast<int32_t>(n - done < kChunkStringBytes ? n - done : kChunkStringBytes);
    read(i, count, buf);
    write(i, count, static_cast<const char*>(buf));
  }
}

}  // namespace korv
