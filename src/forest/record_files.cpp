#include "forest/record_files.h"

namespace korv {

RecordFileState record_files;

// No external file is opened yet: the script commands only record their
// paths, so closing has nothing to release.
void close_record_files(int) {}

void reset_record_files() { record_files = RecordFileState{}; }

}  // namespace korv
