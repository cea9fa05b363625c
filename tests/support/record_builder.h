// External record files and text files for tests, written and read from
// the file layout as documented for application authors, independently of
// src/forest, so that a misread layout fails a test instead of being
// mirrored.
//
// A record (all little-endian) is an int16 tag (the step number), one
// 32-byte set per attribute of the step (word 0 first), then one string per
// attribute. The input record file holds each string as {int16 length;
// bytes}, the output record file as {int32 length; bytes}. The output
// record file gets the two bytes FF FF each time it is closed.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/app_builder.h"

namespace fixture {

struct ExternalRecord {
  int16_t tag = 0;
  std::vector<Set> sets;        // one per attribute
  std::vector<Bytes> strings;   // one per attribute
};

// The record in the input record file's form. A string longer than 32767
// bytes cannot be written in it: its length wraps, as a file would hold it.
Bytes input_record(const ExternalRecord& record);
// The records end to end, optionally followed by the end marker FF FF.
Bytes input_record_file(const std::vector<ExternalRecord>& records, bool end_marker = false);

// The record in the output record file's form.
Bytes output_record(const ExternalRecord& record);

Bytes record_end_marker();

// One item of an output record file: a record or an end marker.
struct OutputItem {
  bool end_marker = false;
  ExternalRecord record;
};

// Reads an output record file of records of `attributes` attributes. False,
// with a description in *error, when the bytes do not hold whole records
// and markers.
bool parse_output_record_file(const Bytes& file, int attributes, std::vector<OutputItem>* items,
                              std::string* error);

// A text file of lines, each followed by the line end (application text of
// `char_width` bytes a character); the last one without it when
// `final_line_end` is false.
Bytes text_file(const std::vector<std::string>& lines, const std::string& line_end, int char_width,
                bool final_line_end = true);

}  // namespace fixture
