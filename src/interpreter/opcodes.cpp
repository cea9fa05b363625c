// The tables derived from the opcode list.
#include "interpreter/opcodes.h"

#include "interpreter/operands.h"

namespace korv {

#define KORV_LENGTH(number, name, length, handler, family) length,
#define KORV_UNDEFINED_LENGTH(number) 0,
const int16_t insn_len_table[256] = {KORV_OPCODE_LIST(KORV_LENGTH, KORV_UNDEFINED_LENGTH)};

#define KORV_HANDLER(number, name, length, handler, family) handler,
#define KORV_UNDEFINED_HANDLER(number) op_invalid,
const OpcodeHandler opcode_table[256] = {KORV_OPCODE_LIST(KORV_HANDLER, KORV_UNDEFINED_HANDLER)};

#define KORV_NAME(number, name, length, handler, family) #name,
#define KORV_UNDEFINED_NAME(number) "OP_INVALID",
const char* const opcode_names[256] = {KORV_OPCODE_LIST(KORV_NAME, KORV_UNDEFINED_NAME)};

// The list is in opcode order with no number missing, so each table's
// entry n belongs to opcode n.
namespace {
#define KORV_NUMBER(number, name, length, handler, family) number,
#define KORV_UNDEFINED_NUMBER(number) number,
constexpr int kListedNumbers[] = {KORV_OPCODE_LIST(KORV_NUMBER, KORV_UNDEFINED_NUMBER)};
constexpr bool listed_in_order() {
  if (sizeof(kListedNumbers) / sizeof(kListedNumbers[0]) != 256) return false;
  for (int i = 0; i < 256; ++i) {
    if (kListedNumbers[i] != i) return false;
  }
  return true;
}
static_assert(listed_in_order(), "the opcode list must give 0-255 in order");
static_assert(OP_INVALID == 255 && OP_PUSH_RUN_INFO == 254);
}  // namespace

}  // namespace korv
