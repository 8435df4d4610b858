// TODO(interim): no action is offloaded before the scheduler's actions
// exist, so an indirect callback that comes or goes has nothing to re-offload
// or withdraw.
#include <orvek/pkt_sched.h>

namespace orvek {

int tcf_action_reoffload_cb(flow_indr_block_bind_cb_t, void*, bool) { return 0; }

}  // namespace orvek
