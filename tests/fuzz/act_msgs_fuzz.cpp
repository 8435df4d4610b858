// Sequences of action requests over a routing-netlink socket with the test
// kinds acttest and acttesthw registered, every answer read back and its
// shape checked: after every input all actions are flushed, and then no
// action is left in either index and every module reference the requests
// took is given back.
//
// Input: records of [type][flags][attribute length, 2 bytes][attributes...]:
// type selects RTM_NEWACTION, RTM_DELACTION or RTM_GETACTION, flags bits
// select NLM_F_REPLACE, NLM_F_ECHO, NLM_F_ROOT and NLM_F_DUMP; the
// attributes (root attributes with their nested action lists, cookies and
// flags) follow the 4-byte header unchanged.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/act_api.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/rcupdate.h>
#include <orvek/rtnetlink.h>
#include <orvek/rtnetlink_abi.h>
#include <orvek/socket_abi.h>
#include <orvek/uio.h>

#include "fuzz_boot.h"
#include "netlink_fuzz.h"
#include "net/sched/act/act_test_kind.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

socket* nl;

void setup(void*)
{
    if (acttest::register_kinds())
        std::abort();
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_ROUTE, &nl))
        std::abort();
}

void send_request(const std::vector<u8>& msg)
{
    netlink_sockaddr to{};
    to.nl_family = AF_NETLINK;
    msghdr m{};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kvec v = {const_cast<u8*>(msg.data()), msg.size()};
    kernel_sendmsg(nl, &m, &v, 1, msg.size());
    // Every answer (dumps run to their end) is read back and its shape
    // checked.
    fuzz::read_back(nl);
}

// A flush request of one kind.
void flush(const char* kind)
{
    std::vector<u8> msg(16 + 4);
    u16 kl = u16(4 + std::strlen(kind) + 1);
    u16 kt = TCA_ACT_KIND;
    std::vector<u8> entry(4 + ((kl + 3u) & ~3u));
    u16 el = u16(entry.size()), et = 1;
    std::memcpy(entry.data(), &el, 2);
    std::memcpy(entry.data() + 2, &et, 2);
    std::memcpy(entry.data() + 4, &kl, 2);
    std::memcpy(entry.data() + 6, &kt, 2);
    std::memcpy(entry.data() + 8, kind, kl - 4);
    u16 tl = u16(4 + entry.size()), tt = TCA_ACT_TAB;
    size_t off = msg.size();
    msg.resize(off + 4);
    std::memcpy(msg.data() + off, &tl, 2);
    std::memcpy(msg.data() + off + 2, &tt, 2);
    msg.insert(msg.end(), entry.begin(), entry.end());
    nlmsghdr h{u32(msg.size()), RTM_DELACTION, NLM_F_REQUEST | NLM_F_ACK | NLM_F_ROOT, 1, 0};
    std::memcpy(msg.data(), &h, sizeof(h));
    send_request(msg);
}

const u16 TYPES[] = {RTM_NEWACTION, RTM_DELACTION, RTM_GETACTION};

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    size_t at = 0;
    while (at + 4 <= in->n) {
        const u8* r = in->p + at;
        size_t alen = std::min<size_t>(size_t(r[2]) | size_t(r[3]) << 8, in->n - at - 4);
        at += 4 + alen;
        u16 type = TYPES[r[0] % 3];
        u16 flags = NLM_F_REQUEST | NLM_F_ACK;
        flags |= (r[1] & 1 ? NLM_F_REPLACE : 0) | (r[1] & 2 ? NLM_F_ECHO : 0) | (r[1] & 4 ? NLM_F_ROOT : 0);
        if ((r[1] & 8) && type == RTM_GETACTION)
            flags |= NLM_F_DUMP;
        std::vector<u8> msg(16 + 4);
        msg.insert(msg.end(), r + 4, r + 4 + alen);
        nlmsghdr h{u32(msg.size()), type, flags, 1, 0};
        std::memcpy(msg.data(), &h, sizeof(h));
        send_request(msg);
    }
    // Nothing is bound (no filter exists): a flush empties both indexes and
    // every module reference comes back.
    flush("acttest");
    flush("acttesthw");
    rcu_barrier();
    for (acttest::kind* k : {&acttest::kind::plain(), &acttest::kind::hw()}) {
        if (acttest::index_size(*k) != 0 || k->module_refs() != 0)
            std::abort();
    }
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot_initcalls(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    if (size < 4 || size > 4096)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
