// What the scheduler's own files share.
#pragma once

#include <orvek/nlattr.h>
#include <orvek/pkt_sched.h>

namespace orvek {

struct netlink_callback;
struct nlmsghdr;

// Sets up the built-in no-op instance's lists before the first device
// registers.
void qdisc_builtin_init();

// The attribute policy of qdisc and class requests.
struct tca_policy_table {
    nla_policy p[TCA_MAX + 1];
};
extern const tca_policy_table rtm_tca_policy;

// The common start of a qdisc or class request: header length, attributes
// and device.
int tc_parse_request(sk_buff* skb, nlmsghdr* n, nlattr** tca, tcmsg** tcm, net_device** dev,
                     netlink_ext_ack* extack);
// The head of a qdisc or class message (header, tcmsg with the instance's
// device and handle, the kind), null without room; and its end (the
// extended message when there is one): the buffer's length or -1.
nlmsghdr* tc_msg_start(sk_buff* skb, const Qdisc* q, u32 portid, u32 seq, u16 flags, int event, tcmsg** tcm);
int tc_msg_end(sk_buff* skb, nlmsghdr* nlh, netlink_ext_ack* extack);
// Instances a dump or a notification leaves out.
bool tc_qdisc_dump_ignore(const Qdisc* q, bool dump_invisible);

// The qdisc and class requests, registered at start-up.
void sch_register_handlers();
int tc_ctl_tclass(sk_buff* skb, nlmsghdr* n, netlink_ext_ack* extack);
int tc_dump_tclass(sk_buff* skb, netlink_callback* cb);

}  // namespace orvek
