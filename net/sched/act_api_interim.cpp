// TODO(interim): the least of the action layer before the scheduler's
// actions exist: no action kind is known, so an extension that names
// actions is refused (-EOPNOTSUPP) and no filter holds any; running,
// releasing and dumping an empty list do nothing, and no action is
// offloaded, so an indirect callback that comes or goes has nothing to
// re-offload or withdraw.
#include <orvek/act_api.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/pkt_cls.h>
#include <orvek/pkt_sched.h>

namespace orvek {

int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t, void*, bool) { return 0; }

tc_action_ops* tc_action_load_ops(nlattr*, bool, bool, netlink_ext_ack*)
{
    return static_cast<tc_action_ops*>(ERR_PTR(-EOPNOTSUPP));
}

tc_action* tcf_action_init_1(struct net*, tcf_proto*, nlattr*, nlattr*, tc_action_ops*, int*, u32,
                             netlink_ext_ack*)
{
    return static_cast<tc_action*>(ERR_PTR(-EOPNOTSUPP));
}

int tcf_action_init(struct net*, tcf_proto*, nlattr*, nlattr*, tc_action*[], int[], size_t*, u32, u32,
                    netlink_ext_ack*)
{
    return -EOPNOTSUPP;
}

void tcf_idr_insert_many(tc_action*[]) {}

// No filter holds an action, so the filter's own result stands.
int tcf_action_exec(sk_buff*, tc_action**, int, tcf_result*) { return TC_ACT_OK; }

int tcf_action_destroy(tc_action*[], int) { return 0; }

int tcf_action_dump(sk_buff*, tc_action*[], int, int, bool) { return 0; }

int tcf_action_dump_old(sk_buff*, tc_action*, int, int) { return -1; }

int tcf_action_copy_stats(sk_buff*, tc_action*, int) { return -1; }

}  // namespace orvek
