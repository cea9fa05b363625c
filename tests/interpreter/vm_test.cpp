#include <gtest/gtest.h>

#include <vector>

#include "interpreter/interpreter.h"
#include "interpreter/opcodes.h"
#include "interpreter/vm.h"

namespace {
using namespace korv;

std::vector<int32_t> code;
int32_t pos = 0;
void swap_pos(int new_pos, int* old) { *old = pos; pos = new_pos; }
const int32_t* fetch() { return fetch_code_instruction(code.data(), static_cast<int32_t>(code.size()), &pos); }
const ValueCell* no_cell(int16_t, int16_t) { return nullptr; }
void no_string(int16_t, int16_t, int* len, char*) { *len = 0; }
constexpr CodeOps ops = make_code_ops({swap_pos, fetch, no_cell, no_string}, absent_variable_class);

TEST(VmSmoke, EndConditionAloneIsTrue) {
  reset_interpreter();
  code = {0, OP_END_CONDITION};
  RunFrame f;
  f.resume_pos = f.code_base = 1;
  f.result = 0;
  run_code(nullptr, 0, &f, &ops);
  EXPECT_EQ(f.status, RUN_STATUS_ENDED);
  EXPECT_EQ(f.result, 0xFF);
}
}  // namespace
