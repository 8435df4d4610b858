// Arbitrary buffers sent to the generic-netlink kernel socket (the
// controller, the handshake family, TCP's metrics family, the IPv6 segment
// routing and IOAM families and a fixture family with a policy of every
// kind) from a socket that reads everything back: every answer is a
// well-formed message, a request gets at most one acknowledgement, dumps
// run to their end, and the board's memory stays flat.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/genetlink.h>
#include <orvek/handshake.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/netlink.h>
#include <orvek/sock.h>
#include <orvek/tcp.h>

#include "fuzz_boot.h"
#include "genetlink_internal.h"
#include "netlink_fuzz.h"

namespace orvek {
namespace {

int fx_do(sk_buff*, genl_info* info) { return info->attrs && info->attrs[3] ? -EINVAL : 0; }
int fx_dump(sk_buff* skb, netlink_callback* cb)
{
    // A few messages over several parts, then the end.
    while (cb->args[0] < 3) {
        void* hdr = genlmsg_put(skb, NETLINK_CB(cb->skb).portid, cb->nlh->nlmsg_seq, genl_dumpit_info_of(cb)->info.family,
                                NLM_F_MULTI, 1);
        if (!hdr)
            return int(skb->len);
        genlmsg_end(skb, hdr);
        cb->args[0]++;
    }
    return 0;
}

const nla_policy fx_nested[3] = {{}, {.kind = nla_kind_u32}, {.kind = nla_kind_nul_string, .len = 8}};
const nla_policy fx_policy[12] = {
    {},
    {.kind = nla_kind_u8},
    {.kind = nla_kind_u16, .rule = nla_rule_range, .min = 1, .max = 100},
    {.kind = nla_kind_u32},
    {.kind = nla_kind_u64},
    {.kind = nla_kind_string, .len = 16},
    {.kind = nla_kind_flag},
    {.kind = nla_kind_nested, .len = 2, .nested_policy = fx_nested},
    {.kind = nla_kind_nested_array, .len = 2, .nested_policy = fx_nested},
    {.kind = nla_kind_s32},
    {.kind = nla_kind_binary, .len = 4},
    {.kind = nla_kind_bitfield32, .bitfield32_valid = 0xff},
};
const genl_small_ops fx_ops[2] = {{fx_do, fx_dump, 1, 0, 0, 0}, {fx_do, nullptr, 2, 0, 0, 0}};
genl_family fx_family = {
    .name = "fuzzfam",
    .version = 1,
    .maxattr = 11,
    .netnsok = true,
    .n_small_ops = 2,
    .resv_start_op = 2,
    .policy = fx_policy,
    .small_ops = fx_ops,
};

socket* user;
int seg6_id, ioam6_id;

int family_id(const char* name)
{
    const genl_family* f = genl_family_find_byname(name);
    if (!f)
        std::abort();
    return f->id;
}

void setup(void*)
{
    if (genl_register_family(&fx_family))
        std::abort();
    seg6_id = family_id("SEG6");
    ioam6_id = family_id("IOAM6");
    if (sock_create_kern(&init_net, AF_NETLINK, SOCK_RAW, NETLINK_GENERIC, &user))
        std::abort();
    netlink_sockaddr a = {AF_NETLINK, 0, 0, 0};
    if (kernel_bind(user, reinterpret_cast<sockaddr*>(&a), sizeof(a)))
        std::abort();
    int one = 1;
    user->ops->setsockopt(user, SOL_NETLINK, NETLINK_EXT_ACK, KERNEL_SOCKPTR(&one), sizeof(one));
}

struct fuzz_input {
    const u8* data;
    size_t size;
};

void run(void* arg)
{
    auto* input = static_cast<fuzz_input*>(arg);
    // The first byte picks the family the first message goes to (0: as the
    // input says); the rest is the buffer.
    std::vector<u8> buf(input->data, input->data + input->size);
    if (!buf.empty()) {
        u8 pick = buf[0] % 7;
        buf.erase(buf.begin());
        if (buf.size() >= 6 && pick) {
            const int ids[] = {GENL_ID_CTRL, fx_family.id, handshake_nl_family.id, tcp_metrics_nl_family.id,
                               seg6_id, ioam6_id};
            u16 type = u16(ids[pick - 1]);
            std::memcpy(buf.data() + 4, &type, 2);
        }
    }
    unsigned requests = fuzz::count_requests(buf.data(), buf.size());
    kvec v = {buf.data(), buf.size()};
    msghdr m{};
    netlink_sockaddr to = {AF_NETLINK, 0, 0, 0};
    m.msg_name = &to;
    m.msg_namelen = sizeof(to);
    kernel_sendmsg(user, &m, &v, 1, buf.size());
    // Read everything back, which also runs the dumps to their end.
    unsigned acks = fuzz::read_back(user);
    if (acks > requests)
        std::abort();  // more acknowledgements than requests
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
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
