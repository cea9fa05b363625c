// Switch of the text-conversion handler family (opcodes.h, "How a family lands"):
// 0 while opcodes.cpp stands in for the family's handlers, 1 once the
// family's own files define every one of them. Owned by the family.
#pragma once

#define KORV_FAMILY_TEXT 1
