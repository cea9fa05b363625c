// The listing: the human-readable trace of a run, one text file in
// application characters named by message 31. The first opening of a run
// creates it, later openings append; each opening writes the run's title and
// the heading line of the command. Lines are written only while it is open.
#pragma once

#include <cstdint>

namespace korv {

// The header line keeps room for 256 characters of heading and subtitle;
// the input name after keyword 42 is shown only up to 90 characters of line.
inline constexpr int kListingHeadingChars = 256;
inline constexpr int kListingHeaderLineChars = 90;

struct ListingState {
  int listing_fd = -1;
  bool listing_open = false;
  bool listing_created = false;  // created in this run; later openings append
  char* listing_title = nullptr;  // title + line end, built at the first opening
  int16_t listing_title_len = 0;
  bool listing_title_set = false;
  char* listing_header = nullptr;  // heading line of the current opening
  int32_t listing_header_capacity = 0;
  int32_t listing_header_len = 0;
};
extern ListingState listing;

// Opens the listing with the running command's heading, for a labelled
// line (list_labelled_text) that must be written while the listing is
// closed: the command loop installs it for each command that has a heading,
// so that a line naming a step or unit that was not found is never dropped
// with a command that does not list. Null: such a line is dropped.
using LabelledLineOpener = void (*)();
extern LabelledLineOpener labelled_line_opener;

// Converts `extra` (message text ended by message 0) to application text
// and opens the listing with it as the input name.
void open_listing_with_line(const char* heading, int16_t heading_len, const char* subtitle,
                            int16_t subtitle_len, const char* title, int16_t title_len,
                            const char* extra);
// Opens the listing when it is not open: title, heading line (heading,
// subtitle, then line end, keyword 42 and extra when extra_len > 0), two line
// ends. A file that cannot be created or opened leaves it closed, silently.
void open_listing(const char* heading, int16_t heading_len, const char* subtitle,
                  int16_t subtitle_len, const char* title, int16_t title_len, const char* extra,
                  int16_t extra_len);
// When open: the len bytes, then a line end.
void write_listing_line(const char* text, int16_t len);
// When open: n line ends.
void write_listing_blank_lines(int16_t n);
void close_listing();
// The first title given in a run stays for the whole run.
void set_listing_title(const char* text, int16_t len);
void free_listing_title();

// Closes the listing, releases title and header, and forgets that the file
// was created: the start-up state, for tests.
void reset_listing();

}  // namespace korv
