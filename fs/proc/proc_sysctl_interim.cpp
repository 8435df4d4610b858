// TODO(interim): /proc/sys is not built yet; its boot step registers the
// base sysctl tables, and no procfs inode belongs to a sysctl table.
#include <orvek/sysctl.h>

#include "internal.h"

namespace orvek {

int proc_sys_init() { return sysctl_init_bases(); }

void proc_sys_evict_inode(inode*, ctl_table_header*) {}

}  // namespace orvek
