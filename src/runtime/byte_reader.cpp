/*
 * Repeats pread or write until the whole count has moved, since either call may transfer fewer
 * bytes than asked.
 */
#include "runtime/byte_reader.h"

#include <cerrno>
#include <unistd.h>

namespace korv {

bool read_file_exact(int fd, int64_t offset, void* buffer, int64_t n) {
  if (fd < 0 || offset < 0 || n < 0) return false;
  auto* out = static_cast<char*>(buffer);
  int64_t done = 0;
  while (done < n) {
    // pread leaves the descriptor's own position unchanged, so reads sharing it need no seek.
    ssize_t got = pread(fd, out + done, static_cast<size_t>(n - done),
                        static_cast<off_t>(offset + done));
    if (got < 0 && errno == EINTR) continue;
    // 0 is end of file; bytes already read stay in the buffer.
    if (got <= 0) return false;
    done += got;
  }
  return true;
}

bool write_file_all(int fd, const void* data, int64_t n) {
  const auto* p = static_cast<const char*>(data);
  while (n > 0) {
    const ssize_t done = write(fd, p, static_cast<size_t>(n));
    if (done < 0 && errno == EINTR) continue;
    // Earlier bytes stay written on failure.
    if (done <= 0) return false;
    p += done;
    n -= done;
  }
  return true;
}

}  // namespace korv
