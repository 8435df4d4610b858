// Resumable walks over a namespace's security associations with fuzzed
// protocol selectors and address filters, the walk's callback refusing
// states where the input says so, and states inserted and deleted while a
// walk is suspended. Each step is compared with a model: the list of
// states newest first, the cursor in front of the state it stopped at.
// Every state a walk hands over must be one the model hands over next,
// with the model's count; a walk ends with -ENOENT exactly when it handed
// over none, and once finished it gives 0. Each input runs in a namespace
// of its own.
//
// Input: records, each an operation byte:
// - 0: a state: family (bit 0 of the next byte: IPv4 or IPv6), protocol
//   (its bits 1-3 pick ESP, AH, IPcomp, IPIP, IPv6-in-IPv6, UDP, or the
//   byte after it), then source and destination address bytes (from small
//   pools, so that prefixes group them) and an SPI byte;
// - 1: delete the state at the next byte's index (modulo the count);
// - 2: a new walk replacing the last: a protocol byte, a filter byte (bit
//   0: a filter; bits 1-2 its family: 0, AF_INET, AF_INET6 or the next
//   byte), filter address bytes and prefix lengths (raw bytes: above 128
//   never match);
// - 3: one step of the walk: a byte of refusals (bit i: the callback
//   refuses the i-th state it is handed in this step);
// - 4: end the walk.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/byteorder.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/slab.h>
#include <orvek/user_namespace.h>
#include <orvek/workqueue.h>
#include <orvek/xfrm.h>

#include "../../net/core/net_namespace_internal.h"
#include "fuzz_boot.h"

namespace orvek {
namespace {

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct reader {
    const u8* p;
    size_t left;
    bool more() const { return left > 0; }
    u8 byte()
    {
        if (!left)
            return 0;
        left--;
        return *p++;
    }
};

void check(bool ok, int line = __builtin_LINE())
{
    if (!ok) {
        std::fprintf(stderr, "xfrm_walk: the check at line %d failed\n", line);
        std::abort();
    }
}

constexpr size_t MAX_STATES = 32;

// An address of a small pool: the byte's low bits pick one of four
// networks, the rest a host in it.
xfrm_address_t pool_addr(u16 family, u8 b)
{
    xfrm_address_t a{};
    static const u8 nets[4][4] = {{10, 0, 0, 0}, {10, 1, 0, 0}, {10, 1, 2, 0}, {192, 168, 0, 0}};
    const u8* net = nets[b & 3];
    if (family == AF_INET) {
        u8 v[4] = {net[0], net[1], net[2], u8((b >> 2) % 5)};
        std::memcpy(&a.a4, v, 4);
    } else {
        u8* v = reinterpret_cast<u8*>(a.a6);
        v[0] = 0x20;
        v[1] = 0x01;
        v[2] = net[0];
        v[3] = net[1];
        v[4] = net[2];
        v[15] = u8((b >> 2) % 5);
    }
    return a;
}

// The first bits of two addresses agree (a length above 128 never does).
bool prefix_match(const xfrm_address_t& a, const xfrm_address_t& b, unsigned bits)
{
    if (bits > 128)
        return false;
    const u8* x = reinterpret_cast<const u8*>(&a);
    const u8* y = reinterpret_cast<const u8*>(&b);
    for (unsigned i = 0; i < bits; i++) {
        unsigned byte = i / 8, bit = 7 - i % 8;
        if (((x[byte] >> bit) & 1) != ((y[byte] >> bit) & 1))
            return false;
    }
    return true;
}

struct walk_model {
    bool active = false;
    bool finished = false;
    bool suspended = false;      // the cursor is in the list
    xfrm_state* next = nullptr;  // suspended: the state the cursor stands in front of
    int seq = 0;
    u8 proto = 0;
    bool has_filter = false;
    xfrm_addr_filter filter{};
    xfrm_walk_entry entry{};
};

bool proto_match(u8 want, u8 proto)
{
    if (want == 0)
        return true;
    if (want == 255)
        return proto == IPPROTO_ESP || proto == IPPROTO_AH || proto == IPPROTO_COMP;
    return want == proto;
}

bool walk_takes(const walk_model& w, const xfrm_state* x)
{
    if (!proto_match(w.proto, x->id.proto))
        return false;
    if (!w.has_filter)
        return true;
    const xfrm_addr_filter& f = w.filter;
    if ((f.family == AF_INET || f.family == AF_INET6) && f.family != x->props.family)
        return false;
    return prefix_match(x->props.saddr, f.saddr, f.src_prefix) && prefix_match(x->id.daddr, f.daddr, f.dst_prefix);
}

struct step_data {
    const std::vector<xfrm_state*>* expect;  // what the model hands over, in order
    size_t at = 0;
    int first_seq = 0;
    u8 refusals = 0;
    bool refused = false;
    xfrm_state* refused_state = nullptr;
};

int step_fn(xfrm_state* x, int count, void* data)
{
    auto* d = static_cast<step_data*>(data);
    check(d->at < d->expect->size());
    check((*d->expect)[d->at] == x);
    check(count == d->first_seq + int(d->at));
    if (d->at < 8 && (d->refusals >> d->at & 1)) {
        d->refused = true;
        d->refused_state = x;
        return -EINTR;
    }
    d->at++;
    return 0;
}

void setup(void*) {}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    reader r{in->data, in->size};
    struct net* net = copy_net_ns(CLONE_NEWNET, &init_user_ns, &init_net);
    if (IS_ERR(net))
        std::abort();
    std::vector<xfrm_state*> list;  // newest first, as the namespace keeps them
    walk_model w;
    u32 spi_base = 0x100;

    auto end_walk = [&] {
        if (w.active)
            xfrm_state_walk_done(&w.entry, net);  // frees the filter
        w = walk_model{};
    };

    while (r.more()) {
        switch (r.byte() % 5) {
        case 0: {
            if (list.size() == MAX_STATES)
                break;
            u8 sel = r.byte();
            u16 family = (sel & 1) ? AF_INET6 : AF_INET;
            static const u8 protos[] = {IPPROTO_ESP, IPPROTO_AH, IPPROTO_COMP, IPPROTO_IPIP, IPPROTO_IPV6, IPPROTO_UDP};
            u8 k = (sel >> 1) & 7;
            u8 proto = k < 6 ? protos[k] : r.byte();
            xfrm_state* x = xfrm_state_alloc(net);
            if (!x)
                break;
            x->props.family = family;
            x->props.saddr = pool_addr(family, r.byte());
            x->id.daddr = pool_addr(family, r.byte());
            x->id.proto = proto;
            // Distinct SPIs: no two states share a lookup key.
            x->id.spi = cpu_to_be32(spi_base++ + r.byte() * 0x10000u);
            x->walk.state = XFRM_STATE_VALID;
            xfrm_state_insert(x);
            list.insert(list.begin(), x);
            break;
        }
        case 1: {
            if (list.empty())
                break;
            size_t i = r.byte() % list.size();
            xfrm_state* x = list[i];
            // A suspended cursor stands in front of the next state; when
            // that one goes, the cursor stands in front of the one after.
            if (w.suspended && w.next == x)
                w.next = i + 1 < list.size() ? list[i + 1] : nullptr;
            list.erase(list.begin() + long(i));
            check(xfrm_state_delete(x) == 0);
            break;
        }
        case 2: {
            end_walk();
            w.active = true;
            w.proto = r.byte();
            u8 f = r.byte();
            xfrm_addr_filter* filter = nullptr;
            if (f & 1) {
                filter = static_cast<xfrm_addr_filter*>(kzalloc(sizeof(xfrm_addr_filter), GFP_KERNEL));
                if (!filter)
                    std::abort();
                static const u16 families[] = {0, AF_INET, AF_INET6};
                u8 fk = (f >> 1) & 3;
                filter->family = fk < 3 ? families[fk] : r.byte();
                u16 af = filter->family == AF_INET6 ? AF_INET6 : AF_INET;
                filter->saddr = pool_addr(af, r.byte());
                filter->daddr = pool_addr(af, r.byte());
                filter->src_prefix = r.byte();
                filter->dst_prefix = r.byte();
                w.has_filter = true;
                w.filter = *filter;
            }
            xfrm_state_walk_init(&w.entry, w.proto, filter);
            break;
        }
        case 3: {
            if (!w.active)
                break;
            // What the model hands over from where the cursor stands.
            std::vector<xfrm_state*> expect;
            if (!w.finished) {
                size_t start = 0;
                if (w.suspended) {
                    start = list.size();
                    for (size_t i = 0; i < list.size(); i++)
                        if (list[i] == w.next) {
                            start = i;
                            break;
                        }
                }
                for (size_t i = start; i < list.size(); i++)
                    if (walk_takes(w, list[i]))
                        expect.push_back(list[i]);
            }
            step_data d;
            d.expect = &expect;
            d.first_seq = w.seq;
            d.refusals = r.byte();
            int ret = xfrm_state_walk(net, &w.entry, step_fn, &d);
            if (w.finished) {
                check(ret == 0 && d.at == 0);
                break;
            }
            w.seq += int(d.at);
            if (d.refused) {
                check(ret == -EINTR);
                w.suspended = true;
                w.next = d.refused_state;
            } else {
                check(d.at == expect.size());
                check(ret == (w.seq == 0 ? -ENOENT : 0));
                // A walk that handed over nothing stays where it began.
                if (w.seq != 0) {
                    w.finished = true;
                    w.suspended = false;
                }
            }
            break;
        }
        default:
            end_walk();
            break;
        }
    }
    end_walk();
    for (xfrm_state* x : list)
        check(xfrm_state_delete(x) == 0);
    put_net(net);
    flush_workqueue(netns_workqueue);
    fuzz::settle();
    flush_workqueue(netns_workqueue);
    xfrm_flush_gc();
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
    if (size > 2048)
        return -1;
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
