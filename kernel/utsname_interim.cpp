// The initial UTS namespace's node name.
//
// TODO(interim): only the node name, which the "hostname" boot option sets;
// the task code brings the whole namespace record.
#include <orvek/utsname.h>

namespace orvek {

[[gnu::weak]] char init_uts_nodename[__NEW_UTS_LEN + 1] = "(none)";

}  // namespace orvek
