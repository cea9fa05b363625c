// The matrix family: a matrix kept in a template cell of the current step
// times an array and an array times a matrix, element lookups by pairs of
// row and column indexes, a chain of table lookups that drives many state
// machines at once, and the readable text of an array's non-zero elements.
//
// A matrix is template cell (row r, attribute 0): its set index is the
// element type, its chunk index the first chunk (after the step's chunk
// base), its length the column count and its capacity the row count, each
// a signed 16-bit number. Rows lie one after the other in the 16-byte
// template chunks, each starting at a new chunk. The counts come from the
// application file and are not trusted: a negative count is 0, a row is
// read only as far as a work buffer holds, every chunk outside the table
// reads as zeros, and results are cut to what a work buffer holds.
#include <cstring>

#include "interpreter/arrays.h"
#include "interpreter/matrices.h"
#include "interpreter/opcodes.h"
#include "interpreter/operands.h"
#include "interpreter/references.h"
#include "runtime/app_file.h"
#include "runtime/run_state.h"
#include "runtime/template_table.h"
#include "runtime/text.h"
#include "runtime/text_numbers.h"

namespace korv {

namespace {

struct Matrix {
  int32_t type = -1;  // element type 0-3; another value is no matrix
  int64_t first_chunk = 0;
  int32_t columns = 0;
  int32_t rows = 0;
  int64_t row_chunks = 0;  // chunks per row
  int32_t size = 2;        // bytes per element
};

// The matrix of template row `row`. `size` is the element size the rows
// are laid out with (the lookup and chain instructions read int16 whatever
// the cell says); 0 takes it from the cell's type.
Matrix matrix_at(int32_t row_word, int32_t size) {
  Matrix m;
  const TemplateCell* cell = template_cell(static_cast<int16_t>(row_word), 0);
  if (cell == nullptr) return m;
  const int16_t type = static_cast<int16_t>(cell->set_index);
  const int16_t columns = static_cast<int16_t>(cell->length);
  const int16_t rows = static_cast<int16_t>(cell->capacity);
  m.type = type;
  m.size = size != 0 ? size : (type >= 0 && type <= 3 ? element_size(type) : 2);
  m.first_chunk = static_cast<int64_t>(run.step.template_chunk_base) + cell->chunk_index;
  m.columns = columns > 0 ? columns : 0;
  m.rows = rows > 0 ? rows : 0;
  m.row_chunks = (static_cast<int64_t>(m.columns) * m.size + kTemplateChunkBytes - 1) /
                 kTemplateChunkBytes;
  return m;
}
inline bool has_element_type(const Matrix& m) { return m.type >= 0 && m.type <= 3; }

// Bytes from chunk `chunk` on; zeros for a chunk that no table number reaches.
void read_chunks(int64_t chunk, int32_t n, char* out) {
  if (n <= 0) return;
  if (chunk < 0 || chunk > INT32_MAX) {
    std::memset(out, 0, static_cast<size_t>(n));
    return;
  }
  read_template_chunks(static_cast<int32_t>(chunk), n, out);
}

// The first `columns` elements of row i.
void read_row(const Matrix& m, int32_t i, int32_t columns, char* out) {
  read_chunks(m.first_chunk + static_cast<int64_t>(i) * m.row_chunks, columns * m.size, out);
}

// Columns of a row that a work buffer holds.
int32_t readable_columns(const Matrix& m) {
  const int32_t most = text_buffer_bytes() / m.size;
  return m.columns < most ? m.columns : most;
}

// Element (r, c) of an int16 matrix, r and c inside it: only the chunk
// that holds it is read.
int16_t int16_element(const Matrix& m, int32_t r, int32_t c) {
  const int64_t byte = static_cast<int64_t>(c) * 2;
  char chunk[kTemplateChunkBytes];
  read_chunks(m.first_chunk + static_cast<int64_t>(r) * m.row_chunks + byte / kTemplateChunkBytes,
              kTemplateChunkBytes, chunk);
  return array_get<int16_t>(chunk + byte % kTemplateChunkBytes, 0);
}

int32_t read_into_aux(int32_t kind, int32_t p, int32_t q) {
  ArrayReads reads;
  add_array_read(&reads, kind, p, q, run.buffers.aux_text_buffer);
  perform_array_reads(&reads);
  return reads.arrays[0].length;
}

// a[j] x M[j][k] added to result[k], for matrix elements of type M and
// array elements of type A, with the rounding each pair of types has.
template <typename M, typename A>
M times_matrix_step(M r, M mk, A a) {
  if constexpr (std::is_same_v<M, int16_t>) {
    if constexpr (std::is_integral_v<A>) {
      return wrap_add(r, wrap_mul(mk, static_cast<int16_t>(a)));
    } else {
      return array_truncate_to_int16(static_cast<double>(
          static_cast<A>(r) + static_cast<A>(mk) * a));
    }
  } else if constexpr (std::is_same_v<M, int32_t>) {
    if constexpr (std::is_integral_v<A>) {
      return wrap_add(r, wrap_mul(mk, static_cast<int32_t>(a)));
    } else {
      return wrap_add(r, array_truncate_to_int32(static_cast<double>(static_cast<A>(mk) * a)));
    }
  } else if constexpr (std::is_same_v<M, float>) {
    if constexpr (std::is_same_v<A, double>) {
      return array_double_to_float(static_cast<double>(mk) * a) + r;
    } else {
      return static_cast<float>(a) * mk + r;
    }
  } else {
    return static_cast<double>(a) * mk + r;
  }
}

}  // namespace

int op_matrix_times_array() {
  const InstructionWords<5> w;
  if (!work_buffers_ready()) {
    push_string("", 0);
    return 0;
  }
  const int32_t t = word_type(w[2]);
  const int32_t n = read_into_aux(word_kind(w[2]), w[3], w[4]) / element_size(t);
  const Matrix m = matrix_at(w[1], 0);
  if (!has_element_type(m)) {
    push_string("", 0);
    return 0;
  }
  const int32_t most_rows = text_buffer_bytes() / element_size(t);
  const int32_t rows = m.rows < most_rows ? m.rows : most_rows;
  const int32_t columns = readable_columns(m);
  const int32_t k_count = columns < n ? columns : n;
  const char* a = run.buffers.aux_text_buffer;
  char* row = run.buffers.array_result_buffer;
  char* out = run.buffers.text_buffer;
  // The sum is kept in the wider of the two types (int16 < int32 < float <
  // double), int16 with int16 in 16 bits.
  const int32_t wider = t > m.type ? t : m.type;
  with_element_type(t, [&](auto t_tag) {
    using T = decltype(t_tag);
    with_element_type(m.type, [&](auto m_tag) {
      using Mt = decltype(m_tag);
      with_element_type(wider, [&](auto acc_tag) {
        using Acc = decltype(acc_tag);
        for (int32_t i = 0; i < rows; ++i) {
          read_row(m, i, k_count, row);
          Acc sum{};
          for (int32_t k = 0; k < k_count; ++k) {
            sum = wrap_add(sum, wrap_mul(static_cast<Acc>(array_get<Mt>(row, k)),
                                         static_cast<Acc>(array_get<T>(a, k))));
          }
          array_put<T>(out, i, convert_array_element<T>(sum));
        }
      });
    });
  });
  push_string(out, rows * element_size(t));
  return 0;
}

int op_array_times_matrix() {
  const InstructionWords<5> w;
  if (!work_buffers_ready()) {
    push_string("", 0);
    return 0;
  }
  const int32_t t = word_type(w[2]);
  const int32_t n = read_into_aux(word_kind(w[2]), w[3], w[4]) / element_size(t);
  const Matrix m = matrix_at(w[1], 0);
  if (!has_element_type(m)) {
    push_string("", 0);
    return 0;
  }
  const int32_t columns = readable_columns(m);
  const int32_t rows = m.rows < n ? m.rows : n;
  const char* a = run.buffers.aux_text_buffer;
  char* row = run.buffers.array_result_buffer;
  char* out = run.buffers.text_buffer;
  std::memset(out, 0, static_cast<size_t>(columns * m.size));
  with_element_type(t, [&](auto t_tag) {
    using T = decltype(t_tag);
    with_element_type(m.type, [&](auto m_tag) {
      using Mt = decltype(m_tag);
      for (int32_t j = 0; j < rows; ++j) {
        read_row(m, j, columns, row);
        const T aj = array_get<T>(a, j);
        for (int32_t k = 0; k < columns; ++k) {
          array_put<Mt>(out, k, times_matrix_step(array_get<Mt>(out, k), array_get<Mt>(row, k), aj));
        }
      }
    });
  });
  push_string(out, columns * m.size);
  return 0;
}

int op_matrix_lookup() {
  const InstructionWords<15> w;
  if (!work_buffers_ready()) return 0;
  ArrayReads reads;
  FirstOperandPlan rows_plan;
  ArrayOperandPlan columns_plan;
  plan_first_operand(word_kind(w[4]), w[5], w[6], &reads, &rows_plan);
  plan_array_operand(&w.w[7], &reads, &columns_plan);
  perform_array_reads(&reads);
  const int32_t first_length = build_first_operand(rows_plan, reads, ARRAY_ELEM_INT16);
  const int32_t second_length =
      eval_array_operand(columns_plan, reads, word_type(w[1]), first_length);
  const int32_t count = (first_length < second_length ? first_length : second_length) / 2;
  const Matrix m = matrix_at(w[14], 2);
  const char* row_indexes = run.buffers.aux_text_buffer;
  const char* column_indexes = run.buffers.array_result_buffer;
  char* out = run.buffers.text_buffer;
  for (int32_t i = 0; i < count; ++i) {
    const int16_t r = array_get<int16_t>(row_indexes, i);
    const int16_t c = array_get<int16_t>(column_indexes, i);
    const bool inside = r >= 0 && r < m.rows && c >= 0 && c < m.columns;
    array_put<int16_t>(out, i, inside ? int16_element(m, r, c) : int16_t{0});
  }
  vm.vm_cur_len = count * 2;
  write_array_destination(word_kind(w[1]), w[2], w[3], out, count * 2);
  return 0;
}

// The state of machine k starts at B[idx[0]][k] and moves, for each further
// index x_j = B[idx[j]][k], to A[state][x_j]; a state or input outside A
// gives state 0, and an index without a row in B leaves every state.
int op_matrix_chain() {
  const InstructionWords<15> w;
  if (!work_buffers_ready()) return 0;
  const Matrix a = matrix_at(w[14], 2);
  const Matrix b = matrix_at(w[5], 2);
  // Only the array forms 0-2 give an index sequence: the broadcast and
  // scatter forms have no length to build to here, so they give none.
  ArrayReads reads;
  ArrayOperandPlan plan;
  const int32_t form = word_kind(w[7]);
  if (form >= 0 && form <= 2) plan_array_operand(&w.w[7], &reads, &plan);
  perform_array_reads(&reads);
  const int32_t n = form >= 0 && form <= 2 ? eval_array_operand(plan, reads, ARRAY_ELEM_INT16, 0) / 2 : 0;
  const char* idx = run.buffers.array_result_buffer;
  char* b_row = run.buffers.aux_text_buffer;
  char* state = run.buffers.text_buffer;
  const int32_t columns = readable_columns(b);
  std::memset(state, 0, static_cast<size_t>(columns * 2));
  vm.vm_cur_len = columns * 2;
  for (int32_t j = 0; j < n; ++j) {
    const int16_t i = array_get<int16_t>(idx, j);
    if (i < 0 || i >= b.rows) continue;
    read_row(b, i, columns, b_row);
    for (int32_t k = 0; k < columns; ++k) {
      const int16_t x = array_get<int16_t>(b_row, k);
      int16_t next = 0;
      if (j == 0) {
        if (x >= 0 && x < a.rows) next = x;
      } else {
        const int16_t s = array_get<int16_t>(state, k);
        if (s >= 0 && s < a.rows && x >= 0 && x < a.columns) next = int16_element(a, s, x);
      }
      array_put<int16_t>(state, k, next);
    }
  }
  write_array_destination(word_kind(w[1]), w[2], w[3], state, columns * 2);
  return 0;
}

// ---- Array text --------------------------------------------------------------------

namespace {

bool element_is_nonzero(const char* a, int32_t j, int32_t type) {
  switch (type) {
    case ARRAY_ELEM_INT16: return array_get<int16_t>(a, j) != 0;
    case ARRAY_ELEM_INT32: return array_get<int32_t>(a, j) != 0;
    case ARRAY_ELEM_FLOAT: {
      const double v = array_get<float>(a, j);
      return v < -1e-37 || v > 1e-37;
    }
    default: {
      const double v = array_get<double>(a, j);
      return v < -1e-307 || v > 1e-307;
    }
  }
}

int16_t format_element(char* dst, const char* a, int32_t j, int32_t type) {
  switch (type) {
    case ARRAY_ELEM_INT16: return format_app_int(dst, array_get<int16_t>(a, j));
    case ARRAY_ELEM_INT32: return format_app_int(dst, array_get<int32_t>(a, j));
    case ARRAY_ELEM_FLOAT: return format_app_float(dst, array_get<float>(a, j));
    default: return format_app_double(dst, array_get<double>(a, j));
  }
}

// Pushes the text "j<mark> value<separator> ..." of the `length` bytes of
// aux_text_buffer: one item for each non-zero element and for the first
// and the last, the separator and a blank after every item but the one of
// the last element. The text is written at the heap fill and ends at the
// heap's room or at kArrayTextLimit bytes, on a character boundary; an
// element type outside 0-3 gives an empty text.
void push_array_text(int32_t length, int32_t type) {
  int32_t room = 0;
  char* out = string_push_area(&room);
  const int32_t bound = room < kArrayTextLimit ? room : kArrayTextLimit;
  int32_t len = 0;
  bool full = false;
  auto append = [&](const char* src, int32_t n) {
    if (full || n <= 0) return;
    const int32_t k = cut_text_to_fit(src, n, bound - len);
    if (k > 0) std::memcpy(out + len, src, static_cast<size_t>(k));
    len += k;
    if (k < n) full = true;
  };
  auto keyword = [&](int16_t kw) { append(keyword_text(kw), keyword_length(kw)); };
  if (type >= 0 && type <= 3 && run.buffers.aux_text_buffer != nullptr) {
    const char* a = run.buffers.aux_text_buffer;
    const int32_t n = length / element_size(type);
    char number[kMaxNumberTextChars * 4];
    for (int32_t j = 0; j < n && !full && len < bound; ++j) {
      if (!(j == 0 || j == n - 1 || element_is_nonzero(a, j, type))) continue;
      append(number, format_app_int(number, j));
      keyword(KW_ARRAY_INDEX_MARK);
      keyword(KW_BLANK);
      append(number, format_element(number, a, j, type));
      if (j < n - 1) {
        keyword(KW_ARRAY_ITEM_SEPARATOR);
        keyword(KW_BLANK);
      }
    }
  }
  commit_string(len);
}

}  // namespace

// Sources: 0 the text of variable w2 column w3, 1 list element w3 of object
// w2, 2 template cell (w2, w3), 3 and 4 the text and list element w3 of the
// default object. Another source reads an empty array.
int op_array_to_text() {
  const InstructionWords<5> w;
  int32_t kind = -1;
  int32_t p = w[2];
  switch (w[1]) {
    case 0: kind = ARRAY_SOURCE_VARIABLE; break;
    case 1: kind = ARRAY_SOURCE_LIST; break;
    case 2: kind = ARRAY_SOURCE_TEMPLATE; break;
    case 3: kind = ARRAY_READ_HANDLE_TEXT; p = -1; break;
    case 4: kind = ARRAY_READ_HANDLE_LIST; p = -1; break;
    default: break;
  }
  const int32_t length = run.buffers.aux_text_buffer != nullptr ? read_into_aux(kind, p, w[3]) : 0;
  push_array_text(length, w[4]);
  return 0;
}

// Forms: the reference in the set of variable w2 column w3 (0 and 1), of
// template cell (w2, w3) (2) or of the default object's column w3 (3 and
// 4), shifted by w4; the array is the text of column w5 of the referenced
// node (0, 2, 3) or of its list element w5 (1, 4). Another form reads an
// empty array.
int op_ref_array_to_text() {
  const InstructionWords<7> w;
  const int16_t column = static_cast<int16_t>(w[3]);
  const int16_t shift = static_cast<int16_t>(w[4]);
  int32_t length = 0;
  if (w[1] >= 0 && w[1] <= 4 && run.buffers.aux_text_buffer != nullptr) {
    static constexpr ReferenceSource kSources[5] = {
        ReferenceSource::variable, ReferenceSource::variable, ReferenceSource::template_cell,
        ReferenceSource::default_object, ReferenceSource::default_object};
    const int32_t node = follow_node_reference(kSources[w[1]], w[2], column, shift);
    const bool list = w[1] == 1 || w[1] == 4;
    length = read_into_aux(list ? ARRAY_READ_HANDLE_LIST : ARRAY_READ_HANDLE_TEXT, node, w[5]);
  }
  push_array_text(length, w[6]);
  return 0;
}

}  // namespace korv
