// TODO(interim): the handlers of the objects that are not built yet
// (traps, trap groups and policers) answer -EOPNOTSUPP, and their dumps
// end empty.
#include <orvek/errno.h>

#include "devl_internal.h"

namespace orvek {

int devlink_nl_trap_get_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_trap_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_trap_group_get_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_trap_group_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_trap_policer_get_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_trap_policer_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_cmd_trap_set_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_trap_group_set_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_trap_policer_set_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }

}  // namespace orvek
