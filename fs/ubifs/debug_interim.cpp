// The LEB-properties self-check the commit and the mount call, standing in
// until the LEB-properties consistency checks exist.
#include "ubifs.h"

namespace orvek {

// TODO(interim): the LEB-properties self-check of the commit's start is off;
// it passes.
int dbg_check_lprops(ubifs_info*) { return 0; }

}  // namespace orvek
