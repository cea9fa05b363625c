// The numbers of the keyword-table, message-table and text-index entries that
// korvexec uses. The program holds no text of its own: every word of the
// script language, every message and every listing label is an entry of the
// application's tables, found by these numbers.
#pragma once

#include <cstdint>

namespace korv {

// Keywords (application text; held in bytes).
enum KeywordNumber : int16_t {
  KW_LINE_END = 0,
  KW_BLANK = 2,
  KW_SCRIPT_END = 3,
  KW_DIGITS = 4,
  KW_FIELD_DELIMITER = 7,
  KW_BLANKS = 8,
  KW_TEXT_CLOSERS = 9,
  KW_FALSE = 10,
  KW_TRUE = 11,
  KW_CMD_ANALYSE = 12,
  KW_CMD_LOAD_FOREST = 13,
  KW_CMD_TRANSFORM = 14,
  KW_CMD_SAVE_FOREST = 15,
  KW_CMD_GENERATE = 16,
  KW_BINARY = 17,
  KW_CMD_OUTPUT_PATH = 18,
  KW_CMD_RECORD_OUTPUT = 19,
  KW_CMD_SAVE_KEYS = 20,
  KW_CMD_LOAD_KEYS = 21,
  KW_MODE_ADD = 22,
  KW_MODE_REPLACE = 23,
  KW_NUMBER_OVERFLOW = 25,
  KW_INPUT_NAME_LABEL = 42,
  KW_ESCAPE_LIMIT = 43,
  // The analysis trace (listing): the window at a run's start; a rule run;
  // the name of the rule, or no name (also the line of a backtrack); a false
  // condition; an abort; the prefix of the word variables after an action;
  // the separator before a piece; the results; the prefix of the results'
  // variables; the remaining text at a word's end.
  KW_ANA_TRACE_START = 61,
  KW_ANA_TRACE_RULE = 62,
  KW_ANA_TRACE_RULE_NAME = 63,
  KW_ANA_TRACE_NO_NAME = 64,
  KW_ANA_TRACE_CONDITION_FALSE = 65,
  KW_ANA_TRACE_ABORT = 66,
  KW_ANA_TRACE_ACTION_PREFIX = 67,
  KW_ANA_TRACE_PIECE_SEPARATOR = 68,
  KW_ANA_TRACE_RESULTS = 69,
  KW_ANA_TRACE_RESULT_PREFIX = 70,
  KW_ANA_TRACE_WORD_END = 71,
  // The generation trace (listing): a node starts; a rule is tried, named
  // or without a name; the prefix of the frame variables; a selection found
  // no rule set; a false condition; the prefix of the node variables after
  // an action; a rule's word without emitting; an empty piece; a word
  // emitted. Keyword 116 is the piece of a node the rules did not generate.
  KW_GEN_TRACE_NODE = 106,
  KW_GEN_TRACE_RULE = 107,
  KW_GEN_TRACE_NO_NAME = 108,
  KW_GEN_TRACE_FRAME_PREFIX = 109,
  KW_GEN_TRACE_NO_RULE_SET = 110,
  KW_GEN_TRACE_CONDITION_FALSE = 111,
  KW_GEN_TRACE_ACTION_PREFIX = 112,
  KW_GEN_TRACE_WORD = 113,
  KW_GEN_TRACE_EMPTY = 114,
  KW_GEN_TRACE_RESULT = 115,
  KW_UNGENERATED_NODE = 116,
  KW_CMD_RECORD_INPUT = 127,
  KW_CMD_TEXT_OUTPUT = 128,
  KW_CMD_TEXT_INPUT = 129,
  KW_GROUP_SEPARATOR = 130,
};

// Messages (message text; lengths in message characters).
enum MessageNumber : int16_t {
  MSG_TERMINATOR = 0,
  MSG_DEFAULT_DIRECTORY = 1,
  MSG_OUTPUT_PATH = 29,
  MSG_LISTING_PATH = 31,
  MSG_TITLE_FILE_1 = 34,
  MSG_TITLE_FILE_2 = 35,
  MSG_LOOKUP_FILE = 36,
  MSG_LOOKUP_SWITCH = 39,
  MSG_OUTPUT_TEMPLATE = 40,
  MSG_DIRECTORY_SEPARATOR = 41,
  MSG_EXTENSION_SEPARATOR = 42,
  MSG_PLACE_DIRECTORY = 45,
  MSG_PLACE_NAME = 46,
  MSG_PLACE_BASE_NAME = 47,
  MSG_EMPTY_NAME = 48,
  MSG_ELAPSED_BEFORE_MINUTES = 49,
  MSG_ELAPSED_AFTER_MINUTES = 52,
  MSG_ELAPSED_AFTER_SECONDS = 53,
  MSG_TEMPLATE_NO_MEMORY = 62,
  MSG_LINE_END = 74,
  MSG_DIGITS = 75,
  MSG_LOOKUP_KEY_SUFFIX = 76,
  MSG_TREE_GRAMMAR_VERSION = 79,
  MSG_NO_DICTIONARY = 83,
  MSG_NO_MEMORY = 94,
  MSG_FOREST_DUMP_NOT_CREATED = 98,
  MSG_INPUT_FILE = 101,
  MSG_NO_TREE_STORE = 106,
  MSG_SCRIPT_NOT_OPENED = 107,
  MSG_NO_TREE_LOADED = 108,
  MSG_ANALYSIS_FAILED = 109,
  MSG_UNIT_MISSING = 110,
  MSG_GENERATION_FAILED = 111,
  MSG_NO_SEARCH_STORE = 112,
  MSG_NEGATIVE_START_ENTRY = 113,
  MSG_BAD_TREE_COUNT = 114,
  MSG_BAD_TREE_NUMBER = 115,
  MSG_BAD_ARGUMENT = 116,
  MSG_BAD_KEYWORD = 118,
  MSG_BAD_ANALYSIS_FIELDS = 119,
  MSG_BAD_LOAD_FIELDS = 120,
  MSG_BAD_TRANSFORM_FIELDS = 121,
  MSG_BAD_SAVE_FIELDS = 123,
  MSG_BAD_OUTPUT_PATH_FIELD = 124,
  MSG_BAD_FILE_COMMAND = 125,
  MSG_BAD_GENERATE_FIELDS = 127,
  MSG_LOOKUP_FILE_NOT_OPENED = 140,
  MSG_KEY_DUMP_NOT_CREATED = 144,
  MSG_BAD_SAVE_KEYS_FIELDS = 149,
  MSG_BAD_LOAD_KEYS_FIELDS = 150,
  MSG_TRANSFORM_STEP_NOT_FOUND = 151,
  MSG_ANALYSIS_STEP_NOT_FOUND = 152,
  MSG_GENERATE_STEP_NOT_FOUND = 153,
  MSG_BAD_ARGUMENT_2 = 172,
  MSG_NOT_ABSOLUTE = 190,
};

// Text-index groups and items (application text).
inline constexpr int16_t TEXT_GROUP_HEADINGS = 16;
inline constexpr int16_t TEXT_GROUP_LABELS = 17;
inline constexpr int16_t HEADING_ANALYSE = 1;
inline constexpr int16_t HEADING_ANALYSE_PRINT = 3;
inline constexpr int16_t HEADING_TRANSFORM = 4;
inline constexpr int16_t HEADING_TRANSFORM_PRINT = 5;
inline constexpr int16_t HEADING_GENERATE = 6;
inline constexpr int16_t LABEL_UNIT_OLDER_THAN_STEP = 10;        // unit stamp below step_stamp
inline constexpr int16_t LABEL_UNIT_OLDER_THAN_STEP_2 = 11;      // unit stamp below step_stamp_2
inline constexpr int16_t LABEL_DICTIONARY_OLDER_THAN_STEP = 12;  // dictionary unit refused
inline constexpr int16_t LABEL_STEP_NOT_FOUND = 14;
inline constexpr int16_t LABEL_BAD_TREE_COUNT = 15;
inline constexpr int16_t LABEL_GRAMMAR_MISSING = 17;
inline constexpr int16_t LABEL_TREE_DICTIONARY_MISSING = 18;
inline constexpr int16_t LABEL_START_ENTRY_MISSING = 19;

}  // namespace korv
