// The netlink extended acknowledgement: what a failed request tells user
// space beside its error number.
//
// TODO(interim): the fields the attribute validator sets, until the netlink
// core exists.
#pragma once

#include <orvek/compiler.h>

namespace orvek {

struct nlattr;
struct file;
struct sock;
struct nla_policy;

struct netlink_ext_ack {
    const char* _msg;
    const nlattr* bad_attr;
    const nla_policy* policy;
};

ORVEK_C_BEGIN
// Trace hook for every extended-ack message.
void do_trace_netlink_extack(const char* msg);
// The netlink socket behind an open file, with a reference:
// ERR_PTR(-ENOTSOCK) when the file is not one.
sock* netlink_getsockbyfilp(file* filp);
ORVEK_C_END

inline void nl_set_err_msg(netlink_ext_ack* extack, const char* msg)
{
    do_trace_netlink_extack(msg);
    if (extack)
        extack->_msg = msg;
}
inline void nl_set_err_msg_attr_pol(netlink_ext_ack* extack, const nlattr* attr, const nla_policy* pol,
                                    const char* msg)
{
    do_trace_netlink_extack(msg);
    if (extack) {
        extack->_msg = msg;
        extack->bad_attr = attr;
        extack->policy = pol;
    }
}
inline void nl_set_err_msg_attr(netlink_ext_ack* extack, const nlattr* attr, const char* msg)
{
    do_trace_netlink_extack(msg);
    if (extack) {
        extack->_msg = msg;
        extack->bad_attr = attr;
    }
}
inline void nl_set_bad_attr(netlink_ext_ack* extack, const nlattr* attr)
{
    if (extack)
        extack->bad_attr = attr;
}

}  // namespace orvek
