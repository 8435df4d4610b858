// The generic-netlink registry's state shared by the registry and the
// controller family.
#pragma once

#include <orvek/genetlink.h>
#include <orvek/idr.h>
#include <orvek/mutex.h>
#include <orvek/rwsem.h>

namespace orvek {

// Ids below this one are fixed: 16 the controller, 17 and 18 reserved.
constexpr int GENL_START_ALLOC = 19;

extern struct mutex genl_family_mutex;
extern rwsem genl_cb_rwsem;
extern idr genl_family_ids;
extern genl_family genl_ctrl;

const genl_family* genl_family_find_byid(unsigned int id);
const genl_family* genl_family_find_byname(const char* name);
int genl_split_op_check(const genl_split_ops* op);
// Sends a controller event about a family or one of its groups.
void genl_ctrl_event(int event, const genl_family* family, const genl_multicast_group* grp, int grp_id);

}  // namespace orvek
