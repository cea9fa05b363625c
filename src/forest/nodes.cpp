#include "forest/nodes.h"

#include <cstring>

#include "forest/key_table.h"
#include "forest/tree_lookup_cache.h"
#include "runtime/app_file.h"
#include "runtime/run_end.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"

namespace korv {

NodeState node_state;

int64_t work_buffer_bytes() {
  const int64_t width = tables.char_width > 0 ? tables.char_width : 1;
  const int64_t m = tables.max_text_length > 0 ? tables.max_text_length : 0;
  return m * width;
}

namespace {

int64_t attribute_count() { return run.step.attribute_count > 0 ? run.step.attribute_count : 0; }

bool fits_int32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }

// A top that would leave int32 cannot be addressed: the store is exhausted,
// which ends the run as the mapper does when memory runs out.
int32_t checked_top(int64_t v) {
  if (v < 0 || v > INT32_MAX) {
    print_message(kTreeStoreConfig.out_of_memory_message);
    abort_run(-1);
  }
  return static_cast<int32_t>(v);
}

bool is_current(int64_t n) {
  return n >= node_state.node_mark && n >= tree_state.node_area_base;
}

void zero_record(int32_t n) { put_node_record(n, 0, 0, 0); }

// Cells are copied through a local: the two records may lie on pages that
// share a slot.
void copy_cell(int32_t from, int32_t to) {
  const AttributeCell c = *get_attribute_cell(from);
  *get_attribute_cell(to) = c;
}

void copy_set(int32_t from, int32_t to) {
  const ValueSet s = *get_tree_set(from);
  *get_tree_set_for_write(to) = s;
}

bool set_is_empty(const ValueSet& s) {
  for (uint32_t w : s.words) {
    if (w != 0) return false;
  }
  return true;
}


// The largest n' <= n at which a text can be cut without splitting a
// character; `tail` holds the last min(n, 4) bytes of the n kept.
int64_t cut_at_character(const uint8_t* tail, int64_t n) {
  const int64_t width = tables.char_width > 0 ? tables.char_width : 1;
  const int64_t tail_len = n < 4 ? n : 4;
  const int64_t kept = n - n % width;
  if (!tables.text_is_unicode || kept == 0) return kept;
  // Bytes of the tail window that remain once whole cells are kept.
  const int64_t window = tail_len - (n - kept);
  if (width == 1) {
    int64_t start = window - 1;  // the lead byte of the last character, within the window
    while (start > 0 && (tail[start] & 0xC0) == 0x80) --start;
    const uint8_t lead = tail[start];
    const int64_t size = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3
                                       : (lead & 0xF8) == 0xF0 ? 4 : 1;
    return start + size > window ? kept - (window - start) : kept;
  }
  if (width == 2 && window >= 2) {
    const uint16_t last = static_cast<uint16_t>(tail[window - 2] | tail[window - 1] << 8);
    return last >= 0xD800 && last <= 0xDBFF ? kept - 2 : kept;  // a high surrogate without its pair
  }
  return kept;
}

// The cell record of (node, attribute) for a reader: exactly the node given,
// or the scratch row while it exists; -1 when there is no cell.
int64_t reader_cell(int32_t node, int16_t attribute) {
  const int64_t ac = attribute_count();
  if (node == 0 || attribute < 0 || attribute >= ac) return -1;
  if (node > 0) {
    const int64_t c = static_cast<int64_t>(node) + 1 + attribute;
    return fits_int32(c) ? c : -1;
  }
  const int64_t c = static_cast<int64_t>(node_state.node_top) + ac + 1 + attribute;
  return c <= node_state.scratch_row_end && fits_int32(c) ? c : -1;
}

// The cell record for a writer: the newest version of the node, or the
// scratch row, which is created when it does not exist yet; -1 when there
// is no cell.
int64_t writer_cell(int32_t node, int16_t attribute) {
  const int64_t ac = attribute_count();
  if (node == 0 || attribute < 0 || attribute >= ac) return -1;
  if (node > 0) {
    const int64_t c = static_cast<int64_t>(newest_node_version(node)) + 1 + attribute;
    return fits_int32(c) ? c : -1;
  }
  const int64_t c = static_cast<int64_t>(node_state.node_top) + ac + 1 + attribute;
  if (c > node_state.scratch_row_end) {
    // The row is the ac + 1 records beyond the node make_node would create next.
    const int64_t first = static_cast<int64_t>(node_state.node_top) + ac + 1;
    const int32_t end = checked_top(first + ac + 1);
    for (int64_t r = first; r <= first + ac; ++r) zero_record(static_cast<int32_t>(r));
    node_state.scratch_row_end = end;
  }
  return fits_int32(c) ? c : -1;
}

// Whether a scratch cell's set is still its own: scratch sets lie above
// set_top, so a set that allocations for real nodes have reached since it
// was given out belongs to them now.
bool scratch_set_alive(const AttributeCell& cell) { return cell.set_ref > node_state.set_top; }
// The same for a scratch string, which lies above chunk_top.
bool scratch_string_alive(const AttributeCell& cell) { return cell.chunk_ref > node_state.chunk_top; }

// Copies n bytes from byte `offset` of the string starting at chunk `first`.
// Used for elements (n <= 8), so the window fits in a local.
void read_string_bytes(int32_t first, int64_t offset, int32_t n, uint8_t* dst) {
  uint8_t window[2 * kStringChunkBytes];
  const int64_t chunk = first + offset / kStringChunkBytes;
  const int32_t skip = static_cast<int32_t>(offset % kStringChunkBytes);
  if (!fits_int32(chunk)) {
    std::memset(dst, 0, static_cast<size_t>(n));
    return;
  }
  read_tree_chunks(static_cast<int32_t>(chunk), skip + n, reinterpret_cast<char*>(window));
  std::memcpy(dst, window + skip, static_cast<size_t>(n));
}

void write_string_bytes(int32_t first, int64_t offset, int32_t n, const uint8_t* src) {
  uint8_t window[2 * kStringChunkBytes];
  const int64_t chunk = first + offset / kStringChunkBytes;
  const int32_t skip = static_cast<int32_t>(offset % kStringChunkBytes);
  if (!fits_int32(chunk)) return;
  read_tree_chunks(static_cast<int32_t>(chunk), skip + n, reinterpret_cast<char*>(window));
  std::memcpy(window + skip, src, static_cast<size_t>(n));
  write_tree_chunks(static_cast<int32_t>(chunk), skip + n, reinterpret_cast<const char*>(window));
}

// Allocates a string of n > 0 bytes at ++chunk_top and writes it there.
int32_t allocate_string(int32_t n, const char* src) {
  const int32_t first = checked_top(static_cast<int64_t>(node_state.chunk_top) + 1);
  node_state.chunk_top = checked_top(static_cast<int64_t>(first) + n / kStringChunkBytes);
  write_tree_chunks(first, n, src);
  return first;
}

// Copies a string of n > 0 bytes to a new string at ++chunk_top, chunk by
// chunk through a local; returns its first chunk.
int32_t copy_string(int32_t from, int32_t n) {
  const int32_t first = checked_top(static_cast<int64_t>(node_state.chunk_top) + 1);
  node_state.chunk_top = checked_top(static_cast<int64_t>(first) + n / kStringChunkBytes);
  char piece[kStringChunkBytes];
  for (int64_t done = 0, k = 0; done < n; done += kStringChunkBytes, ++k) {
    const auto bytes = static_cast<int32_t>(n - done < kStringChunkBytes ? n - done : kStringChunkBytes);
    if (!fits_int32(from + k)) break;
    read_tree_chunks(static_cast<int32_t>(from + k), bytes, piece);
    write_tree_chunks(static_cast<int32_t>(first + k), bytes, piece);
  }
  return first;
}

// Copies up to `capacity` bytes of a cell's string to dst; returns the bytes
// copied, cut at a character boundary.
int32_t copy_cell_text(const AttributeCell& cell, char* dst, int64_t capacity) {
  if (cell.length <= 0 || dst == nullptr || capacity <= 0) return 0;
  int64_t n = cell.length < capacity ? cell.length : capacity;
  read_tree_chunks(cell.chunk_ref, static_cast<int32_t>(n), dst);
  if (n < cell.length) {
    const int64_t tail = n < 4 ? n : 4;
    n = cut_at_character(reinterpret_cast<const uint8_t*>(dst + n - tail), n);
  }
  return static_cast<int32_t>(n);
}

// The cell of a reader as a value: empty when there is no cell, and for the
// scratch row without what allocations for real nodes have taken over.
bool read_cell(int32_t node, int16_t attribute, AttributeCell* out) {
  const int64_t c = reader_cell(node, attribute);
  if (c < 0) return false;
  *out = *get_attribute_cell(static_cast<int32_t>(c));
  if (node < 0) {
    if (!scratch_set_alive(*out)) out->set_ref = 0;
    if (!scratch_string_alive(*out)) out->length = 0;
  }
  return true;
}

void clear_row(int32_t row) {
  if (row != 0 && forget_condition_row != nullptr) forget_condition_row(row);
}

// An attribute of a real node (its newest version, whose record precedes
// cell c of the attribute) changes in place: what rule conditions gave on
// the node no longer holds.
void forget_written_node(int32_t node, int16_t attribute, int64_t c) {
  if (node > 0) clear_row(get_node_record(static_cast<int32_t>(c - 1 - attribute))->condition_row);
}

// Fills the new node N from template row `row`: sets and texts get their own
// copies in the working area.
void fill_from_template(int32_t n, int16_t row) {
  const int64_t ac = attribute_count();
  char* text = run.buffers.work_text;
  for (int64_t a = 0; a < ac; ++a) {
    const auto attribute = static_cast<int16_t>(a);
    int32_t set_ref = 0;
    const ValueSet* set = get_template_set(row, attribute);
    if (set != nullptr && !set_is_empty(*set)) {
      const ValueSet copy = *set;
      set_ref = node_state.set_top = checked_top(static_cast<int64_t>(node_state.set_top) + 1);
      *get_tree_set_for_write(set_ref) = copy;
    }
    int length = 0;
    if (text != nullptr) read_template_string(row, attribute, &length, text);
    int32_t first = 0;
    if (length > 0) {
      first = allocate_string(length, text);
    } else {
      length = 0;
    }
    AttributeCell* cell = get_attribute_cell(static_cast<int32_t>(n + 1 + a));
    *cell = AttributeCell{set_ref, first, length};
  }
}

// Copies cell h + a (a = 1 ... ac) of a current node into fixed slot `row`
// at record s, giving the slot its own copies of what this generation may
// still change.
void pin_cells(int32_t h, int32_t s, int64_t row) {
  const int64_t ac = attribute_count();
  const int64_t stride = fixed_slot_chunk_stride();
  const int64_t slot_bytes = stride * kStringChunkBytes;
  for (int64_t a = 1; a <= ac; ++a) {
    AttributeCell cell = *get_attribute_cell(static_cast<int32_t>(h + a));
    const int64_t own = ac * row + a;
    if (cell.set_ref > node_state.set_mark) {
      copy_set(cell.set_ref, static_cast<int32_t>(own));
      cell.set_ref = static_cast<int32_t>(own);
    }
    if (cell.chunk_ref > node_state.string_mark && cell.length > 0) {
      // Chunk by chunk through a local, cut to the slot's room.
      const int32_t first = static_cast<int32_t>(stride * own);
      int64_t n = cell.length < slot_bytes ? cell.length : slot_bytes;
      char piece[kStringChunkBytes];
      for (int64_t done = 0; done < n; done += kStringChunkBytes) {
        const int32_t k = static_cast<int32_t>(done / kStringChunkBytes);
        const int32_t bytes = static_cast<int32_t>(n - done < kStringChunkBytes ? n - done : kStringChunkBytes);
        read_tree_chunks(cell.chunk_ref + k, bytes, piece);
        write_tree_chunks(first + k, bytes, piece);
      }
      if (n < cell.length) {
        uint8_t tail[4];
        const int64_t t = n < 4 ? n : 4;
        char window[2 * kStringChunkBytes];
        const int64_t from = n - t;
        read_tree_chunks(static_cast<int32_t>(first + from / kStringChunkBytes),
                         static_cast<int32_t>(from % kStringChunkBytes + t), window);
        std::memcpy(tail, window + from % kStringChunkBytes, static_cast<size_t>(t));
        n = cut_at_character(tail, n);
      }
      cell.chunk_ref = first;
      cell.length = static_cast<int32_t>(n);
    }
    *get_attribute_cell(static_cast<int32_t>(s + a)) = cell;
  }
}

// Whether fixed slot `row` (its records, sets and strings) lies wholly below
// the working-area bases.
bool slot_fits(int64_t row) {
  const int64_t ac = attribute_count();
  const int64_t s = (ac + 1) * row;
  const int64_t last_set = ac * row + ac;
  const int64_t chunk_end = fixed_slot_chunk_stride() * (ac * row + ac + 1);
  return s + ac < tree_state.node_area_base && last_set < tree_state.set_area_base &&
         chunk_end <= tree_state.chunk_area_base;
}

}  // namespace

void reset_node_state() { node_state = NodeState{}; }

int64_t fixed_slot_chunk_stride() {
  const int64_t chunks = (work_buffer_bytes() + kStringChunkBytes - 1) / kStringChunkBytes;
  return chunks > 0 ? chunks : 1;
}

int32_t newest_node_version(int32_t n) {
  if (n <= 0) return n;
  // A chain always leads to higher records; a link that does not is a
  // broken chain, and following it could loop.
  int32_t h = n;
  for (;;) {
    const int32_t next = get_node_record(h)->next_version;
    if (next <= h) return h;
    h = next;
  }
}

void make_node(int32_t* out, int16_t row, int32_t* reference) {
  const int64_t ac = attribute_count();
  // A reference that names no record (0, the scratch row, a fresh binding)
  // asks for a new node.
  const int32_t r = *reference > 0 ? *reference : 0;
  const int32_t h = newest_node_version(r);
  const bool older = r >= tree_state.node_area_base && r < node_state.node_mark;

  if (r == 0 || older || row < 1) {
    if (r != 0 && is_current(h)) {
      // Already of the current generation (also an older record whose
      // newest version is): that version is the output node.
      clear_row(get_node_record(h)->condition_row);
      *out = h;
      return;
    }
    const int32_t n = node_state.node_top;
    const int32_t top = checked_top(static_cast<int64_t>(n) + 1 + ac);
    zero_record(n);
    if (r == 0) {
      if (row < 1) {
        for (int64_t a = 1; a <= ac; ++a) zero_record(static_cast<int32_t>(n + a));
      } else {
        fill_from_template(n, row);
      }
    } else {
      NodeRecord* old = get_node_record(h);
      old->next_version = n;
      const int32_t condition_row = old->condition_row;
      get_node_record(n)->condition_row = condition_row;
      clear_row(condition_row);
      for (int64_t a = 1; a <= ac; ++a) copy_cell(static_cast<int32_t>(h + a), static_cast<int32_t>(n + a));
    }
    *out = n;
    node_state.scratch_chunk_top = node_state.chunk_top;
    node_state.node_top = top;
    node_state.scratch_row_end = top;
    return;
  }

  // Pinning: r is a current node or already a fixed slot.
  NodeRecord* live = get_node_record(h);
  clear_row(live->condition_row);
  *out = h;
  if (r < tree_state.node_area_base) return;
  if (!slot_fits(row)) return;
  live->condition_row = 0;
  const auto s = static_cast<int32_t>((ac + 1) * row);
  *reference = s;
  put_node_record(s, 0, 0, h);
  pin_cells(h, s, row);
  redirect_tree_lookup_entry(h, s);
}

void push_list_record(int32_t* head, int32_t value) {
  const int32_t n = node_state.node_top;
  const int32_t top = checked_top(static_cast<int64_t>(n) + 1);
  put_node_record(n, value, 0, *head);
  *head = n;
  node_state.node_top = top;
  // The scratch row lies relative to node_top; moving node_top would shift
  // it onto other records, so it is removed.
  node_state.scratch_row_end = top;
}

void set_tree_store_marks(int32_t node, int32_t set, int32_t chunk, int32_t key_count) {
  node_state.node_mark = node_state.node_top = node_state.scratch_row_end = node;
  node_state.set_mark = node_state.set_top = set;
  node_state.string_mark = node_state.chunk_top = node_state.scratch_chunk_top = chunk;
  trim_key_table(key_count);
}

void get_tree_store_tops(int32_t* node, int32_t* set, int32_t* chunk, int32_t* key_count) {
  *node = node_state.node_top;
  *set = node_state.set_top;
  *chunk = node_state.chunk_top;
  *key_count = key_table.key_count;
}

void restore_tree_store_tops(int32_t node, int32_t set, int32_t chunk, int32_t key_count) {
  node_state.node_top = node;
  node_state.set_top = set;
  node_state.chunk_top = chunk;
  // A scratch row left from before would now lie over stale records.
  node_state.scratch_row_end = node;
  trim_key_table(key_count);
}

void remove_scratch_row() { node_state.scratch_row_end = node_state.node_top; }

const ValueSet* get_node_attr_set(int32_t node, int16_t attribute) {
  AttributeCell cell;
  if (!read_cell(node, attribute, &cell) || cell.set_ref == 0) return &tree_state.tree_empty_set;
  return get_tree_set(cell.set_ref);
}

void read_node_attr_text(int32_t node, int16_t attribute, int* length, char* dst) {
  AttributeCell cell;
  *length = read_cell(node, attribute, &cell) ? copy_cell_text(cell, dst, work_buffer_bytes()) : 0;
}

void get_node_attr_text_length(int32_t node, int16_t attribute, int* length) {
  AttributeCell cell;
  *length = read_cell(node, attribute, &cell) && cell.length > 0 ? cell.length : 0;
}

int count_node_attr_text_chars(int32_t node, int16_t attribute, int* length) {
  int n = 0;
  read_node_attr_text(node, attribute, &n, run.buffers.work_text);
  const int count = n > 0 ? count_text_chars(run.buffers.work_text, n) : 0;
  *length = count;
  return count;
}

ValueSet* get_node_attr_set_for_write(int32_t node, int16_t attribute) {
  const int64_t c = writer_cell(node, attribute);
  if (c < 0) {
    node_state.tree_discard_set = ValueSet{};
    return &node_state.tree_discard_set;
  }
  forget_written_node(node, attribute, c);
  AttributeCell cell = *get_attribute_cell(static_cast<int32_t>(c));
  if (node < 0) {
    if (scratch_set_alive(cell)) return get_tree_set_for_write(cell.set_ref);
    // A scratch set lies beyond set_top and is not allocated; it must also
    // differ from the sets of the row's other cells that are still alive.
    const int64_t ac = attribute_count();
    int64_t number = static_cast<int64_t>(node_state.set_top) + ac + 1 + attribute;
    const int64_t first = static_cast<int64_t>(node_state.node_top) + ac + 1;
    for (int64_t k = first; k < first + ac; ++k) {
      const int32_t other = get_attribute_cell(static_cast<int32_t>(k))->set_ref;
      if (k != c && other > node_state.set_top && other >= number) number = static_cast<int64_t>(other) + 1;
    }
    const int32_t set = checked_top(number);
    get_attribute_cell(static_cast<int32_t>(c))->set_ref = set;
    ValueSet* s = get_tree_set_for_write(set);
    *s = ValueSet{};
    return s;
  }
  if (cell.set_ref > node_state.set_mark) return get_tree_set_for_write(cell.set_ref);
  // Shared with an older generation (or none): the cell gets its own copy.
  const int32_t set = checked_top(static_cast<int64_t>(node_state.set_top) + 1);
  node_state.set_top = set;
  if (cell.set_ref != 0) {
    copy_set(cell.set_ref, set);
  } else {
    *get_tree_set_for_write(set) = ValueSet{};
  }
  get_attribute_cell(static_cast<int32_t>(c))->set_ref = set;
  return get_tree_set_for_write(set);
}

const ValueSet* get_fresh_node_attr_set(int32_t node, int16_t attribute) {
  const int32_t set_ref = get_attribute_cell(node + 1 + attribute)->set_ref;
  return set_ref == 0 ? &tree_state.tree_empty_set : get_tree_set(set_ref);
}

void store_fresh_node_attr_set(int32_t node, int16_t attribute, const ValueSet& value) {
  AttributeCell* cell = get_attribute_cell(node + 1 + attribute);
  int32_t set = cell->set_ref;
  if (set <= node_state.set_mark) {
    // The cell's first value: a set of its own at the top.
    set = checked_top(static_cast<int64_t>(node_state.set_top) + 1);
    node_state.set_top = set;
    cell->set_ref = set;
  }
  *get_tree_set_for_write(set) = value;
}

void write_fresh_node_attr_text(int32_t node, int16_t attribute, int length, const char* src) {
  const int32_t record = node + 1 + attribute;
  AttributeCell cell = *get_attribute_cell(record);
  const int32_t old_length = cell.length;
  cell.length = length > 0 ? length : 0;
  if (length > 0) {
    if (cell.chunk_ref > node_state.string_mark && cell.chunk_ref < node_state.scratch_chunk_top &&
        old_length >= length) {
      write_tree_chunks(cell.chunk_ref, length, src);
    } else {
      cell.chunk_ref = allocate_string(length, src);
    }
  }
  *get_attribute_cell(record) = cell;
}

void write_node_attr_text(int32_t node, int16_t attribute, int length, const char* src) {
  const int64_t c = writer_cell(node, attribute);
  if (c < 0) return;
  forget_written_node(node, attribute, c);
  const auto record = static_cast<int32_t>(c);
  AttributeCell cell = *get_attribute_cell(record);
  const int32_t old_length = cell.length;
  cell.length = length > 0 ? length : 0;
  if (length <= 0) {
    *get_attribute_cell(record) = cell;
    return;
  }
  if (node < 0) {
    int64_t top = node_state.scratch_chunk_top;
    if (top <= node_state.chunk_top) top = static_cast<int64_t>(node_state.chunk_top) + 1;
    const int32_t first = checked_top(top + 1);
    node_state.scratch_chunk_top = checked_top(static_cast<int64_t>(first) + length / kStringChunkBytes);
    cell.chunk_ref = first;
    write_tree_chunks(first, length, src);
  } else if (cell.chunk_ref > node_state.string_mark && cell.chunk_ref < node_state.scratch_chunk_top &&
             old_length >= length) {
    // Private to this generation and long enough: rewritten in place. A
    // string at or below string_mark may be shared with an older version
    // or a fixed slot, so it is never overwritten.
    write_tree_chunks(cell.chunk_ref, length, src);
  } else {
    cell.chunk_ref = allocate_string(length, src);
  }
  *get_attribute_cell(record) = cell;
}

void read_node_attr_element(int32_t node, void* buffer, int16_t attribute, int16_t index, int16_t type) {
  const int32_t size = number_type_size(type);
  auto* out = static_cast<uint8_t*>(buffer);
  if (size == 0) return;
  std::memset(out, 0, static_cast<size_t>(size));
  if (type == 1) std::memset(out + size, 0, 2);  // an int16 arrives zero-extended
  AttributeCell cell;
  if (index < 0 || !read_cell(node, attribute, &cell)) return;
  const int64_t offset = static_cast<int64_t>(index) * size;
  if (cell.length < offset + size) return;
  read_string_bytes(cell.chunk_ref, offset, size, out);
}

void write_node_attr_element(int32_t node, const void* source, int16_t attribute, int16_t index,
                             int16_t type) {
  const int32_t size = number_type_size(type);
  if (size == 0 || index < 0) return;
  const int64_t c = writer_cell(node, attribute);
  if (c < 0) return;
  AttributeCell cell = *get_attribute_cell(static_cast<int32_t>(c));
  // A scratch string that real allocations have reached belongs to them.
  if (node < 0 && !scratch_string_alive(cell)) return;
  const int64_t offset = static_cast<int64_t>(index) * size;
  if (cell.length < offset + size) return;
  forget_written_node(node, attribute, c);
  if (node > 0 && cell.chunk_ref <= node_state.string_mark) {
    // Shared with an older version or a fixed-slot snapshot: the cell gets
    // its own copy of the string before the element changes.
    cell.chunk_ref = copy_string(cell.chunk_ref, cell.length);
    *get_attribute_cell(static_cast<int32_t>(c)) = cell;
  }
  write_string_bytes(cell.chunk_ref, offset, size, static_cast<const uint8_t*>(source));
}

}  // namespace korv
