// TODO(interim): the handlers of the objects that are not built yet
// (health reporters and traps) answer -EOPNOTSUPP, and their dumps end
// empty.
#include <orvek/errno.h>

#include "devl_internal.h"

namespace orvek {

int devlink_nl_health_reporter_get_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_health_reporter_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_trap_get_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_trap_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_trap_group_get_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_trap_group_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_trap_policer_get_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_trap_policer_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_cmd_health_reporter_set_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_health_reporter_recover_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_health_reporter_diagnose_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_health_reporter_dump_get_dumpit(sk_buff*, netlink_callback*) { return 0; }
int devlink_nl_cmd_health_reporter_dump_clear_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_trap_set_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_trap_group_set_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_trap_policer_set_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }
int devlink_nl_cmd_health_reporter_test_doit(sk_buff*, genl_info*) { return -EOPNOTSUPP; }

}  // namespace orvek
