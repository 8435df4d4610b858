// Random bytes as the control messages of an AF_INET6 datagram send into
// ip6_datagram_send_ctl, as root and as a user without capabilities. The
// walk may not read outside the buffer, and what it leaves must be in
// range: hop limit and traffic class -1..255, don't-fragment -1..1, each
// extension header inside the buffer and the option lengths the sum of
// the headers taken.
//
// Input: a flags byte (bit 0: sent as uid 65534 without capabilities),
// then the control buffer.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/cred.h>
#include <orvek/ipv6.h>
#include <orvek/net.h>
#include <orvek/net_namespace.h>
#include <orvek/socket_abi.h>
#include <orvek/start.h>
#include <orvek/transp_v6.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* p;
    size_t n;
};

socket* sock;

void setup(void*)
{
    if (sock_create_kern(&init_net, AF_INET6, SOCK_DGRAM, IPPROTO_UDP, &sock))
        std::abort();
}

bool inside(const void* h, const u8* buf, size_t n)
{
    auto* p = static_cast<const u8*>(h);
    if (p < buf || p + 2 > buf + n)
        return false;
    return p + ipv6_optlen(static_cast<const ipv6_opt_hdr*>(h)) <= buf + n;
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    u8 flags = in->p[0];
    std::vector<u8> buf(in->p + 1, in->p + in->n);
    msghdr msg{};
    msg.msg_control = buf.data();
    msg.msg_controllen = buf.size();
    flowi6 fl6{};
    ipv6_txoptions opt{};
    opt.tot_len = sizeof(opt);
    ipv6_send_cookie ipc6;
    ipv6_send_cookie_init(&ipc6);
    ipc6.opt = &opt;
    cred* c = nullptr;
    const cred* old = nullptr;
    if (flags & 1) {
        c = prepare_creds();
        c->euid = c->fsuid = 65534;
        c->cap_effective = 0;
        old = override_creds(c);
    }
    (void)ip6_datagram_send_ctl(&init_net, sock->sk, &msg, &fl6, &ipc6);
    if (old) {
        revert_creds(old);
        put_cred(c);
    }
    if (ipc6.hlimit < -1 || ipc6.hlimit > 255 || ipc6.tclass < -1 || ipc6.tclass > 255 || ipc6.dontfrag < -1 ||
        ipc6.dontfrag > 1)
        std::abort();
    unsigned nflen = 0, flen = 0;
    const u8* b = buf.data();
    size_t n = buf.size();
    if (opt.hopopt) {
        if (!inside(opt.hopopt, b, n))
            std::abort();
        nflen += ipv6_optlen(opt.hopopt);
    }
    if (opt.dst0opt) {
        if (!inside(opt.dst0opt, b, n))
            std::abort();
        nflen += ipv6_optlen(opt.dst0opt);
    }
    if (opt.dst1opt) {
        if (!inside(opt.dst1opt, b, n))
            std::abort();
        flen += ipv6_optlen(opt.dst1opt);
    }
    if (opt.srcrt || opt.opt_nflen != nflen || opt.opt_flen != flen)
        std::abort();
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
    if (size < 1 || size > 1024)
        return -1;
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
