// Segment table, placement of segment texts and compaction of output_text.
#include "engines/generation/segments.h"

#include <cstring>

#include "runtime/run_state.h"

namespace korv {

SegmentState segments;

namespace {

// Reverses bytes [a, b) of the output text.
void reverse_bytes(char* text, int32_t a, int32_t b) {
  for (int32_t i = a, j = b - 1; i < j; ++i, --j) {
    const char c = text[i];
    text[i] = text[j];
    text[j] = c;
  }
}

// Keeps an entry's range inside the buffer, so that nothing below reads or
// writes outside it whatever an entry was left holding.
void clamp_entry(TextSegment* s, int32_t capacity) {
  if (s->offset < 0 || s->offset > capacity) s->offset = capacity;
  if (s->length < 0) s->length = 0;
  if (s->length > capacity - s->offset) s->length = capacity - s->offset;
}

}  // namespace

int16_t compact_output_segments(int16_t omit) {
  char* text = run.buffers.output_text;
  const int32_t capacity = run.buffers.output_text_capacity;
  int count = segments.segment_count;
  if (count > kSegmentTableSize) count = kSegmentTableSize;
  if (count < 0) count = 0;
  TextSegment* table = segments.segment_table;
  if (omit >= 0 && omit < count) table[omit].length = 0;
  for (int k = 0; k < count; ++k) clamp_entry(&table[k], capacity);

  // First close every gap, moving the texts left in the order in which they
  // lie: a text never lands on one that is still to be moved.
  int order[kSegmentTableSize];
  for (int k = 0; k < count; ++k) order[k] = k;
  for (int a = 1; a < count; ++a) {
    for (int b = a; b > 0 && table[order[b]].offset < table[order[b - 1]].offset; --b) {
      const int t = order[b];
      order[b] = order[b - 1];
      order[b - 1] = t;
    }
  }
  int32_t fill = 0;
  for (int k = 0; k < count; ++k) {
    TextSegment* s = &table[order[k]];
    if (text != nullptr && s->length > 0 && s->offset != fill) {
      memmove(text + fill, text + s->offset, static_cast<size_t>(s->length));
    }
    s->offset = fill;
    fill += s->length;
  }
  // Then bring them into entry order: entry k's text is rotated down to the
  // position where the entries before it end (the texts in between move up
  // by its length).
  int32_t position = 0;
  for (int k = 0; k < count; ++k) {
    TextSegment* s = &table[k];
    if (s->offset != position && s->length > 0 && text != nullptr) {
      const int32_t end = s->offset + s->length;
      reverse_bytes(text, position, s->offset);
      reverse_bytes(text, s->offset, end);
      reverse_bytes(text, position, end);
      for (int j = k + 1; j < count; ++j) {
        if (table[j].offset >= position && table[j].offset < s->offset) {
          table[j].offset += s->length;
        }
      }
    }
    s->offset = position;
    position += s->length;
  }
  segments.output_text_fill = fill;
  return fill > capacity ? -1 : 1;
}

int16_t place_segment_text(int16_t i, const char* bytes, int32_t n) {
  if (i < 0 || i >= kSegmentTableSize) return -1;
  if (n < 0) n = 0;
  const int32_t capacity = run.buffers.output_text_capacity;
  if (segments.output_text_fill < 0 || segments.output_text_fill > capacity) {
    segments.output_text_fill = capacity;
  }
  if (static_cast<int64_t>(segments.output_text_fill) + n > capacity) {
    // The old text of the entry is being replaced: it need not be kept.
    if (compact_output_segments(i) < 0) return -1;
    if (static_cast<int64_t>(segments.output_text_fill) + n > capacity) return -1;
  }
  TextSegment* s = &segments.segment_table[i];
  s->offset = segments.output_text_fill;
  s->length = n;
  if (n > 0) memcpy(run.buffers.output_text + s->offset, bytes, static_cast<size_t>(n));
  segments.output_text_fill += n;
  return 1;
}

void reset_generation_segments() { segments = SegmentState{}; }

}  // namespace korv
