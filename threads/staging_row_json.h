// The failure JSON of a staging row that post-processing refused, as its
// log line carries it. Stateless; any thread.
#pragma once

#include <string>

namespace kirv {

class TResultTable;

// The failure JSON of one staging row, in the compact form the log line
// carries: the row's columns under their own names, Step2 rows with the two
// trailing flags, Step3 rows without. A column that cannot be read ends the
// object early; `error` then holds the reason and the members so far stay.
std::string StagingRowJson(const TResultTable& rows, bool with_step2_flags, std::string* error);

}  // namespace kirv
