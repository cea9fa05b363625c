// The opcode table: the one list of the machine's 256 opcodes. Each entry
// gives the opcode's number, its constant, its length in words and its
// handler, and the family that defines the handler:
//   X(number, OP_NAME, length, handler, family)   a defined opcode
//   U(number)                                     an undefined opcode
// Length: n > 0 words; 0 undefined (a fetch does not move the position);
// -k variable length: k fixed words, word k - 1 the count c of parameter
// words that follow (k + c words). Everything else derives from this list:
// the OP_ constants and the handler declarations below, and in opcodes.cpp
// insn_len_table, opcode_table (the handlers by opcode) and opcode_names
// (the trace names; "OP_INVALID" for the undefined ones).
//
// Handlers. A handler takes no arguments, reads its operands through
// vm.vm_insn (operands.h), and returns 0 to go on or 1 to end the run. Its
// name is op_ and the constant's name in lower case (OP_EQ_CELL_JF ->
// op_eq_cell_jf); its declaration comes from this list, so a family file
// only defines it. The families and where they live:
//   CORE    vm.cpp              sub calls, host requests, list calls, run ends
//   COND    conditions          comparisons, boolean operators, sequence trees
//   ARITH   arithmetic          numbers, conversions, sets, strings, OP_MATH
//   LOAD    loads_stores        direct loads and stores
//   REF     references          reference-following loads
//   TEXT    text_conversion     text and value conversions
//   ARRAY   arrays              array operands and array instructions
//   MATRIX  matrices            matrix and array-to-text instructions
// Every handler is declared from this list and defined once, in its family's
// file, and opcode_table links it by name.
#pragma once

#include <cstdint>

namespace korv {

// Position matters as much as the number: opcodes.cpp fills its tables entry by entry, so an
// opcode inserted, dropped or moved would shift the ones after it, and the static_assert there
// stops the build. A length must agree with the words the handler reads: OP_MATRIX_CHAIN has 15
// here and op_matrix_chain takes InstructionWords<15>. For a variable length, OP_CALL_SUB with -3
// and a count of 2 in word 2 spans 5 words. Keep line comments out of the list, since the
// backslash would join the next entry to the comment.
#define KORV_OPCODE_LIST(X, U) \
  X(0, OP_PUSH_CONST, 2, op_push_const, LOAD) \
  X(1, OP_PUSH_LITERAL, 3, op_push_literal, LOAD) \
  X(2, OP_PUSH_STRING_LITERAL, 3, op_push_string_literal, LOAD) \
  X(3, OP_PUSH_VAR_NODE, 2, op_push_var_node, REF) \
  X(4, OP_PUSH_SET, 4, op_push_set, LOAD) \
  X(5, OP_PUSH_SET_SHIFTED, 5, op_push_set_shifted, LOAD) \
  X(6, OP_PUSH_SUBSTRING, 8, op_push_substring, LOAD) \
  X(7, OP_PUSH_REF_SET, 6, op_push_ref_set, REF) \
  X(8, OP_PUSH_REF_SET_SHIFTED, 7, op_push_ref_set_shifted, REF) \
  X(9, OP_PUSH_REF_SUBSTRING, 10, op_push_ref_substring, REF) \
  X(10, OP_PUSH_LIST_SET, 4, op_push_list_set, LOAD) \
  X(11, OP_PUSH_LIST_SET_SHIFTED, 5, op_push_list_set_shifted, LOAD) \
  X(12, OP_PUSH_LIST_SUBSTRING, 8, op_push_list_substring, LOAD) \
  X(13, OP_PUSH_REF_LIST_SET, 6, op_push_ref_list_set, REF) \
  X(14, OP_PUSH_REF_LIST_SET_SHIFTED, 7, op_push_ref_list_set_shifted, REF) \
  X(15, OP_PUSH_REF_LIST_SUBSTRING, 10, op_push_ref_list_substring, REF) \
  X(16, OP_PUSH_TEMPLATE_SET, 4, op_push_template_set, LOAD) \
  X(17, OP_PUSH_TEMPLATE_SET_SHIFTED, 5, op_push_template_set_shifted, LOAD) \
  X(18, OP_PUSH_TEMPLATE_SUBSTRING, 8, op_push_template_substring, LOAD) \
  X(19, OP_PUSH_SET_DEFAULT, 4, op_push_set_default, LOAD) \
  X(20, OP_PUSH_SET_SHIFTED_DEFAULT, 5, op_push_set_shifted_default, LOAD) \
  X(21, OP_PUSH_SUBSTRING_DEFAULT, 8, op_push_substring_default, LOAD) \
  X(22, OP_PUSH_TEMPLATE_REF_SET, 6, op_push_template_ref_set, REF) \
  X(23, OP_PUSH_TEMPLATE_REF_SET_SHIFTED, 7, op_push_template_ref_set_shifted, REF) \
  X(24, OP_PUSH_TEMPLATE_REF_SUBSTRING, 10, op_push_template_ref_substring, REF) \
  X(25, OP_PUSH_PART, 9, op_push_part, LOAD) \
  X(26, OP_PUSH_REF_PART, 11, op_push_ref_part, REF) \
  X(27, OP_PUSH_LIST_PART, 9, op_push_list_part, LOAD) \
  X(28, OP_PUSH_REF_LIST_PART, 11, op_push_ref_list_part, REF) \
  X(29, OP_PUSH_TEMPLATE_PART, 9, op_push_template_part, LOAD) \
  X(30, OP_PUSH_LIST_PART_DEFAULT, 8, op_push_list_part_default, LOAD) \
  X(31, OP_TEXT_TO_VALUE, 2, op_text_to_value, TEXT) \
  X(32, OP_EQ_CELL, 1, op_eq_cell, COND) \
  X(33, OP_NE_CELL, 1, op_ne_cell, COND) \
  X(34, OP_EQ_STR, 1, op_eq_str, COND) \
  X(35, OP_NE_STR, 1, op_ne_str, COND) \
  X(36, OP_SET_SUP_NZ, 1, op_set_sup_nz, COND) \
  X(37, OP_SET_SUB_NZ, 1, op_set_sub_nz, COND) \
  X(38, OP_SET_SUPEQ_NZ, 1, op_set_supeq_nz, COND) \
  X(39, OP_SET_SUBEQ_NZ, 1, op_set_subeq_nz, COND) \
  X(40, OP_SET_NOT_SUP_NZ, 1, op_set_not_sup_nz, COND) \
  X(41, OP_SET_NOT_SUB_NZ, 1, op_set_not_sub_nz, COND) \
  X(42, OP_SET_NOT_SUPEQ_NZ, 1, op_set_not_supeq_nz, COND) \
  X(43, OP_SET_NOT_SUBEQ_NZ, 1, op_set_not_subeq_nz, COND) \
  X(44, OP_SET_SUP, 1, op_set_sup, COND) \
  X(45, OP_SET_SUB, 1, op_set_sub, COND) \
  X(46, OP_SET_SUPEQ, 1, op_set_supeq, COND) \
  X(47, OP_SET_SUBEQ, 1, op_set_subeq, COND) \
  X(48, OP_SET_NOT_SUP, 1, op_set_not_sup, COND) \
  X(49, OP_SET_NOT_SUB, 1, op_set_not_sub, COND) \
  X(50, OP_SET_NOT_SUPEQ, 1, op_set_not_supeq, COND) \
  X(51, OP_SET_NOT_SUBEQ, 1, op_set_not_subeq, COND) \
  X(52, OP_GT_INT, 1, op_gt_int, COND) \
  X(53, OP_LT_INT, 1, op_lt_int, COND) \
  X(54, OP_GE_INT, 1, op_ge_int, COND) \
  X(55, OP_LE_INT, 1, op_le_int, COND) \
  X(56, OP_CALL_SUB, -3, op_call_sub, CORE) \
  X(57, OP_GT_STR, 1, op_gt_str, COND) \
  X(58, OP_LT_STR, 1, op_lt_str, COND) \
  X(59, OP_GE_STR, 1, op_ge_str, COND) \
  X(60, OP_LE_STR, 1, op_le_str, COND) \
  X(61, OP_NOT, 1, op_not, COND) \
  X(62, OP_AND, 1, op_and, COND) \
  X(63, OP_OR, 1, op_or, COND) \
  X(64, OP_EQ_CELL_JF, 3, op_eq_cell_jf, COND) \
  X(65, OP_NE_CELL_JF, 3, op_ne_cell_jf, COND) \
  X(66, OP_EQ_STR_JF, 3, op_eq_str_jf, COND) \
  X(67, OP_NE_STR_JF, 3, op_ne_str_jf, COND) \
  X(68, OP_SET_SUP_NZ_JF, 3, op_set_sup_nz_jf, COND) \
  X(69, OP_SET_SUB_NZ_JF, 3, op_set_sub_nz_jf, COND) \
  X(70, OP_SET_SUPEQ_NZ_JF, 3, op_set_supeq_nz_jf, COND) \
  X(71, OP_SET_SUBEQ_NZ_JF, 3, op_set_subeq_nz_jf, COND) \
  X(72, OP_SET_NOT_SUP_NZ_JF, 3, op_set_not_sup_nz_jf, COND) \
  X(73, OP_SET_NOT_SUB_NZ_JF, 3, op_set_not_sub_nz_jf, COND) \
  X(74, OP_SET_NOT_SUPEQ_NZ_JF, 3, op_set_not_supeq_nz_jf, COND) \
  X(75, OP_SET_NOT_SUBEQ_NZ_JF, 3, op_set_not_subeq_nz_jf, COND) \
  X(76, OP_SET_SUP_JF, 3, op_set_sup_jf, COND) \
  X(77, OP_SET_SUB_JF, 3, op_set_sub_jf, COND) \
  X(78, OP_SET_SUPEQ_JF, 3, op_set_supeq_jf, COND) \
  X(79, OP_SET_SUBEQ_JF, 3, op_set_subeq_jf, COND) \
  X(80, OP_SET_NOT_SUP_JF, 3, op_set_not_sup_jf, COND) \
  X(81, OP_SET_NOT_SUB_JF, 3, op_set_not_sub_jf, COND) \
  X(82, OP_SET_NOT_SUPEQ_JF, 3, op_set_not_supeq_jf, COND) \
  X(83, OP_SET_NOT_SUBEQ_JF, 3, op_set_not_subeq_jf, COND) \
  X(84, OP_GT_INT_JF, 3, op_gt_int_jf, COND) \
  X(85, OP_LT_INT_JF, 3, op_lt_int_jf, COND) \
  X(86, OP_GE_INT_JF, 3, op_ge_int_jf, COND) \
  X(87, OP_LE_INT_JF, 3, op_le_int_jf, COND) \
  X(88, OP_CALL_SUB_JF, -5, op_call_sub_jf, CORE) \
  X(89, OP_OR_JF, 3, op_or_jf, COND) \
  X(90, OP_NOT_JF, 3, op_not_jf, COND) \
  X(91, OP_GT_STR_JF, 3, op_gt_str_jf, COND) \
  X(92, OP_LT_STR_JF, 3, op_lt_str_jf, COND) \
  X(93, OP_GE_STR_JF, 3, op_ge_str_jf, COND) \
  X(94, OP_LE_STR_JF, 3, op_le_str_jf, COND) \
  U(95) \
  X(96, OP_EQ_CELL_JT, 3, op_eq_cell_jt, COND) \
  X(97, OP_NE_CELL_JT, 3, op_ne_cell_jt, COND) \
  X(98, OP_EQ_STR_JT, 3, op_eq_str_jt, COND) \
  X(99, OP_NE_STR_JT, 3, op_ne_str_jt, COND) \
  X(100, OP_SET_SUP_NZ_JT, 3, op_set_sup_nz_jt, COND) \
  X(101, OP_SET_SUB_NZ_JT, 3, op_set_sub_nz_jt, COND) \
  X(102, OP_SET_SUPEQ_NZ_JT, 3, op_set_supeq_nz_jt, COND) \
  X(103, OP_SET_SUBEQ_NZ_JT, 3, op_set_subeq_nz_jt, COND) \
  X(104, OP_SET_NOT_SUP_NZ_JT, 3, op_set_not_sup_nz_jt, COND) \
  X(105, OP_SET_NOT_SUB_NZ_JT, 3, op_set_not_sub_nz_jt, COND) \
  X(106, OP_SET_NOT_SUPEQ_NZ_JT, 3, op_set_not_supeq_nz_jt, COND) \
  X(107, OP_SET_NOT_SUBEQ_NZ_JT, 3, op_set_not_subeq_nz_jt, COND) \
  X(108, OP_SET_SUP_JT, 3, op_set_sup_jt, COND) \
  X(109, OP_SET_SUB_JT, 3, op_set_sub_jt, COND) \
  X(110, OP_SET_SUPEQ_JT, 3, op_set_supeq_jt, COND) \
  X(111, OP_SET_SUBEQ_JT, 3, op_set_subeq_jt, COND) \
  X(112, OP_SET_NOT_SUP_JT, 3, op_set_not_sup_jt, COND) \
  X(113, OP_SET_NOT_SUB_JT, 3, op_set_not_sub_jt, COND) \
  X(114, OP_SET_NOT_SUPEQ_JT, 3, op_set_not_supeq_jt, COND) \
  X(115, OP_SET_NOT_SUBEQ_JT, 3, op_set_not_subeq_jt, COND) \
  X(116, OP_GT_INT_JT, 3, op_gt_int_jt, COND) \
  X(117, OP_LT_INT_JT, 3, op_lt_int_jt, COND) \
  X(118, OP_GE_INT_JT, 3, op_ge_int_jt, COND) \
  X(119, OP_LE_INT_JT, 3, op_le_int_jt, COND) \
  X(120, OP_CALL_SUB_JT, -5, op_call_sub_jt, CORE) \
  X(121, OP_AND_JT, 3, op_and_jt, COND) \
  X(122, OP_NOT_JT, 3, op_not_jt, COND) \
  X(123, OP_GT_STR_JT, 3, op_gt_str_jt, COND) \
  X(124, OP_LT_STR_JT, 3, op_lt_str_jt, COND) \
  X(125, OP_GE_STR_JT, 3, op_ge_str_jt, COND) \
  X(126, OP_LE_STR_JT, 3, op_le_str_jt, COND) \
  U(127) \
  X(128, OP_ADD_INT, 1, op_add_int, ARITH) \
  X(129, OP_SUB_INT, 1, op_sub_int, ARITH) \
  X(130, OP_MUL_INT, 1, op_mul_int, ARITH) \
  X(131, OP_DIV_INT, 1, op_div_int, ARITH) \
  X(132, OP_NEG_INT, 1, op_neg_int, ARITH) \
  X(133, OP_SET_COMPLEMENT, 1, op_set_complement, ARITH) \
  X(134, OP_SET_INTERSECT, 1, op_set_intersect, ARITH) \
  X(135, OP_SET_UNION, 1, op_set_union, ARITH) \
  X(136, OP_CONCAT_STRINGS, 1, op_concat_strings, ARITH) \
  X(137, OP_MATH, 2, op_math, ARITH) \
  X(138, OP_PUSH_REF_SET_DEFAULT, 6, op_push_ref_set_default, REF) \
  X(139, OP_PUSH_REF_SET_SHIFTED_DEFAULT, 7, op_push_ref_set_shifted_default, REF) \
  X(140, OP_PUSH_REF_SUBSTRING_DEFAULT, 10, op_push_ref_substring_default, REF) \
  X(141, OP_PUSH_PART_DEFAULT, 9, op_push_part_default, LOAD) \
  X(142, OP_PUSH_TEMPLATE_REF_PART, 11, op_push_template_ref_part, REF) \
  X(143, OP_PUSH_REF_PART_DEFAULT, 11, op_push_ref_part_default, REF) \
  X(144, OP_STORE_SET_MASKED, 3, op_store_set_masked, LOAD) \
  X(145, OP_STORE_SET_MASKED_SHIFTED, 4, op_store_set_masked_shifted, LOAD) \
  X(146, OP_STORE_SUBSTRING, 8, op_store_substring, LOAD) \
  X(147, OP_HOST_REQUEST, -3, op_host_request, CORE) \
  X(148, OP_CALL_LIST, -3, op_call_list, CORE) \
  X(149, OP_STORE_TEMPLATE_SET_MASKED, 3, op_store_template_set_masked, LOAD) \
  X(150, OP_STORE_TEMPLATE_SET_MASKED_SHIFTED, 4, op_store_template_set_masked_shifted, LOAD) \
  X(151, OP_STORE_TEMPLATE_SUBSTRING, 8, op_store_template_substring, LOAD) \
  X(152, OP_RESOLVE_REF, 1, op_resolve_ref, REF) \
  U(153) \
  U(154) \
  U(155) \
  U(156) \
  U(157) \
  U(158) \
  X(159, OP_SHORT_TO_INT, 1, op_short_to_int, ARITH) \
  X(160, OP_RETURN_SUB, 1, op_return_sub, CORE) \
  X(161, OP_RESTORE_BASE, 1, op_restore_base, CORE) \
  X(162, OP_END_CONDITION, 1, op_end_condition, CORE) \
  X(163, OP_END, 1, op_end, CORE) \
  U(164) \
  U(165) \
  U(166) \
  U(167) \
  X(168, OP_EQ_FLOAT, 1, op_eq_float, COND) \
  X(169, OP_NE_FLOAT, 1, op_ne_float, COND) \
  X(170, OP_GT_FLOAT, 1, op_gt_float, COND) \
  X(171, OP_LT_FLOAT, 1, op_lt_float, COND) \
  X(172, OP_GE_FLOAT, 1, op_ge_float, COND) \
  X(173, OP_LE_FLOAT, 1, op_le_float, COND) \
  X(174, OP_EQ_DOUBLE, 1, op_eq_double, COND) \
  X(175, OP_NE_DOUBLE, 1, op_ne_double, COND) \
  X(176, OP_GT_DOUBLE, 1, op_gt_double, COND) \
  X(177, OP_LT_DOUBLE, 1, op_lt_double, COND) \
  X(178, OP_GE_DOUBLE, 1, op_ge_double, COND) \
  X(179, OP_LE_DOUBLE, 1, op_le_double, COND) \
  X(180, OP_STORE_PART, 9, op_store_part, LOAD) \
  X(181, OP_STORE_TEMPLATE_PART, 9, op_store_template_part, LOAD) \
  X(182, OP_TEXT_SUBSTITUTE, 2, op_text_substitute, TEXT) \
  X(183, OP_ARRAY_CONVERT, 7, op_array_convert, ARRAY) \
  X(184, OP_EQ_FLOAT_JT, 3, op_eq_float_jt, COND) \
  X(185, OP_NE_FLOAT_JT, 3, op_ne_float_jt, COND) \
  X(186, OP_GT_FLOAT_JT, 3, op_gt_float_jt, COND) \
  X(187, OP_LT_FLOAT_JT, 3, op_lt_float_jt, COND) \
  X(188, OP_GE_FLOAT_JT, 3, op_ge_float_jt, COND) \
  X(189, OP_LE_FLOAT_JT, 3, op_le_float_jt, COND) \
  X(190, OP_EQ_DOUBLE_JT, 3, op_eq_double_jt, COND) \
  X(191, OP_NE_DOUBLE_JT, 3, op_ne_double_jt, COND) \
  X(192, OP_GT_DOUBLE_JT, 3, op_gt_double_jt, COND) \
  X(193, OP_LT_DOUBLE_JT, 3, op_lt_double_jt, COND) \
  X(194, OP_GE_DOUBLE_JT, 3, op_ge_double_jt, COND) \
  X(195, OP_LE_DOUBLE_JT, 3, op_le_double_jt, COND) \
  X(196, OP_VALUE_TO_BYTES, 2, op_value_to_bytes, ARITH) \
  X(197, OP_REF_ARRAY_TO_TEXT, 7, op_ref_array_to_text, MATRIX) \
  X(198, OP_ARRAY_TIMES_MATRIX, 5, op_array_times_matrix, MATRIX) \
  X(199, OP_ARRAY_TO_TEXT, 5, op_array_to_text, MATRIX) \
  X(200, OP_EQ_FLOAT_JF, 3, op_eq_float_jf, COND) \
  X(201, OP_NE_FLOAT_JF, 3, op_ne_float_jf, COND) \
  X(202, OP_GT_FLOAT_JF, 3, op_gt_float_jf, COND) \
  X(203, OP_LT_FLOAT_JF, 3, op_lt_float_jf, COND) \
  X(204, OP_GE_FLOAT_JF, 3, op_ge_float_jf, COND) \
  X(205, OP_LE_FLOAT_JF, 3, op_le_float_jf, COND) \
  X(206, OP_EQ_DOUBLE_JF, 3, op_eq_double_jf, COND) \
  X(207, OP_NE_DOUBLE_JF, 3, op_ne_double_jf, COND) \
  X(208, OP_GT_DOUBLE_JF, 3, op_gt_double_jf, COND) \
  X(209, OP_LT_DOUBLE_JF, 3, op_lt_double_jf, COND) \
  X(210, OP_GE_DOUBLE_JF, 3, op_ge_double_jf, COND) \
  X(211, OP_LE_DOUBLE_JF, 3, op_le_double_jf, COND) \
  X(212, OP_BYTES_TO_VALUE, 2, op_bytes_to_value, ARITH) \
  X(213, OP_MATRIX_CHAIN, 15, op_matrix_chain, MATRIX) \
  X(214, OP_MATRIX_LOOKUP, 15, op_matrix_lookup, MATRIX) \
  X(215, OP_MATRIX_TIMES_ARRAY, 5, op_matrix_times_array, MATRIX) \
  X(216, OP_ADD_FLOAT, 1, op_add_float, ARITH) \
  X(217, OP_SUB_FLOAT, 1, op_sub_float, ARITH) \
  X(218, OP_MUL_FLOAT, 1, op_mul_float, ARITH) \
  X(219, OP_DIV_FLOAT, 1, op_div_float, ARITH) \
  X(220, OP_NEG_FLOAT, 1, op_neg_float, ARITH) \
  X(221, OP_ADD_DOUBLE, 1, op_add_double, ARITH) \
  X(222, OP_SUB_DOUBLE, 1, op_sub_double, ARITH) \
  X(223, OP_MUL_DOUBLE, 1, op_mul_double, ARITH) \
  X(224, OP_DIV_DOUBLE, 1, op_div_double, ARITH) \
  X(225, OP_NEG_DOUBLE, 1, op_neg_double, ARITH) \
  X(226, OP_REF_INTERN_KEY, 7, op_ref_intern_key, TEXT) \
  X(227, OP_INTERN_KEY, 5, op_intern_key, TEXT) \
  X(228, OP_FLOAT_TO_INT, 1, op_float_to_int, ARITH) \
  X(229, OP_DOUBLE_TO_INT, 1, op_double_to_int, ARITH) \
  X(230, OP_FLOAT_TO_DOUBLE, 1, op_float_to_double, ARITH) \
  X(231, OP_DOUBLE_TO_FLOAT, 1, op_double_to_float, ARITH) \
  X(232, OP_INT_TO_FLOAT, 1, op_int_to_float, ARITH) \
  X(233, OP_INT_TO_DOUBLE, 1, op_int_to_double, ARITH) \
  X(234, OP_INTERN_KEY_LITERAL, 4, op_intern_key_literal, TEXT) \
  X(235, OP_ARRAY_REDUCE, 4, op_array_reduce, ARRAY) \
  X(236, OP_ARRAY_DOT, 11, op_array_dot, ARRAY) \
  X(237, OP_ARRAY_ARITH, 14, op_array_arith, ARRAY) \
  X(238, OP_PUSH_REF_LENGTH, 7, op_push_ref_length, REF) \
  X(239, OP_REF_VALUE_NAMES, 9, op_ref_value_names, TEXT) \
  X(240, OP_PUSH_VAR_FIELD1, 2, op_push_var_field1, LOAD) \
  X(241, OP_PUSH_LENGTH, 5, op_push_length, LOAD) \
  X(242, OP_VALUE_NAMES, 7, op_value_names, TEXT) \
  X(243, OP_PUSH_VAR_REF, 2, op_push_var_ref, LOAD) \
  X(244, OP_TEXT_TO_NUMBER, 2, op_text_to_number, TEXT) \
  X(245, OP_NUMBER_TO_TEXT, 2, op_number_to_text, TEXT) \
  X(246, OP_PUSH_SEQUENCE_COUNT, 1, op_push_sequence_count, LOAD) \
  X(247, OP_ARRAY_GATHER, 10, op_array_gather, ARRAY) \
  X(248, OP_ARRAY_MAKE, 10, op_array_make, ARRAY) \
  X(249, OP_ARRAY_PRUNE, 4, op_array_prune, ARRAY) \
  X(250, OP_SEQ_EQ, 3, op_seq_eq, COND) \
  X(251, OP_SEQ_EQ_JF, 5, op_seq_eq_jf, COND) \
  X(252, OP_SEQ_EQ_JT, 5, op_seq_eq_jt, COND) \
  X(253, OP_PUSH_FILLED_TEXT, 5, op_push_filled_text, TEXT) \
  X(254, OP_PUSH_RUN_INFO, 2, op_push_run_info, LOAD) \
  U(255)

using OpcodeHandler = int (*)();

// The opcode constants.
enum Opcode : int32_t {
// Takes the five values an X entry passes but uses just the name and the number. Since the number
// is written out, a gap in the constants shifts nothing: OP_LE_STR_JF is 94, U(95) adds nothing,
// and OP_EQ_CELL_JT is still 96. The comma belongs to the expansion because the list has no
// separators of its own, and an enum may end with one. Numbers out of order would still give right
// constants here but wrong table entries, which is why opcodes.cpp checks the order separately.
#define KORV_OPCODE_CONSTANT(number, name, length, handler, family) name = number,
// Expands to nothing, so 95, 127, 153 to 158, 164 to 167 and 255 get no enumerator. Because 255 is
// among them, OP_INVALID can be declared on its own after the enum without a clash; turning U(255)
// into an X entry of that name would declare it twice. These numbers can still occur as opcode
// words, and the tables answer them with length 0, op_invalid and the text "OP_INVALID". To define
// one of them, replace its U entry in place with an X entry.
#define KORV_OPCODE_SKIP(number)
  // The two macro names are passed without parentheses, so they are expanded just when the list
  // puts them in front of an entry's values. The enum is unscoped, so its constants compare
  // directly with int32_t instruction words, but each name must be unique in namespace korv. Two
  // entries with the same number would compile here, as enumerators may share a value. Do not work
  // out a jump form by a fixed offset: OP_EQ_CELL has JF at +32 and JT at +64, while OP_EQ_FLOAT
  // has JT at +16 and JF at +32.
  KORV_OPCODE_LIST(KORV_OPCODE_CONSTANT, KORV_OPCODE_SKIP)
#undef KORV_OPCODE_CONSTANT
#undef KORV_OPCODE_SKIP
};

// An undefined opcode, as every number the list gives as U is: ends the run
// with status ended and result true, the position left at the instruction.
inline constexpr int32_t OP_INVALID = 255;

// The handlers.
#define KORV_OPCODE_HANDLER(number, name, length, handler, family) int handler();
// A U entry names no handler, so there is nothing to declare for it. The table in opcodes.cpp puts
// op_invalid in those places instead, and that function is declared by hand below because no entry
// of the list mentions it. The macro has to be defined again because the one used for the enum was
// undefined right after its use, which keeps these helper names from reaching the files that
// include this header.
#define KORV_OPCODE_SKIP(number)
// Each X entry becomes a declaration such as int op_matrix_lookup(); in namespace korv. The
// definition must stand in that namespace with external linkage, which is why matrices.cpp closes
// its unnamed namespace before the op_ functions and opens another one for later helpers. A
// handler that is missing, misspelled or given a parameter may compile in its own file, yet the
// link fails, because opcode_table takes the address of the declared function. A different return
// type is already a compile error where this header is included.
KORV_OPCODE_LIST(KORV_OPCODE_HANDLER, KORV_OPCODE_SKIP)
#undef KORV_OPCODE_HANDLER
#undef KORV_OPCODE_SKIP
int op_invalid();

// Derived from the list (opcodes.cpp).
extern const int16_t insn_len_table[256];
// Indexed directly by opcode, with no range check of its own, so the caller must hold the index
// within 0 to 255. Within that range no entry is null: a listed opcode gives its handler, as 213
// gives op_matrix_chain, and a U number gives op_invalid. Too many entries would not compile, but
// too few would leave null pointers at the end without an error from the array itself; the count
// test in listed_in_order covers that case. Function addresses are constants, so the table is
// filled before any dynamic initialization runs.
extern const OpcodeHandler opcode_table[256];
// Both the pointers and the characters are const. The texts are string literals made from the
// constant's name in the list, so they last for the whole run, must not be freed, and change
// whenever a constant is renamed. Because a const array at namespace scope has internal linkage by
// default, opcodes.cpp has to include this header: the extern declarations here are what make its
// tables visible to other files. For a word that has not been range-checked, use opcode_name
// instead of indexing this array.
extern const char* const opcode_names[256];

// The trace name of an opcode word; "OP_INVALID" outside 0-255.
inline const char* opcode_name(int32_t word) {
  // The cast lets one comparison reject both ends of the range: -1 becomes 4294967295 and fails
  // the test just as 256 does, and both then take the text of entry 255. A word that passes is
  // between 0 and 255, so using it as a signed index is within the array. 213 gives
  // "OP_MATRIX_CHAIN", while 95 passes the test and finds "OP_INVALID" in its own entry. The
  // result is therefore never null and can be printed directly.
  return static_cast<uint32_t>(word) < 256u ? opcode_names[word] : opcode_names[OP_INVALID];
}

}  // namespace korv
