// The read-only data of the simulated board are not write-protected. In a
// file of its own: board tests link the board's page-table code, which
// protects them, in its place.
#include <orvek/start.h>

namespace orvek {

void mark_rodata_ro() {}

}  // namespace orvek
