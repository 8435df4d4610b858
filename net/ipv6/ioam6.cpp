// IOAM: namespaces, schemas, trace data and the "IOAM6" family.
//
// TODO(interim): not built yet; until it is, no IOAM namespace exists, no trace is filled and the
// family is not registered.
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ioam6.h>
#include <orvek/skbuff.h>

namespace orvek {

struct ioam6_namespace* ioam6_namespace(struct net* net, be16 id)
{
    return nullptr;
}

u8 ioam6_trace_compute_nodelen(u32 trace_type)
{
    return 0;
}

void ioam6_fill_trace_data(sk_buff* skb, struct ioam6_namespace* ns, ioam6_trace_hdr* trace, bool is_input) {}

int ioam6_init()
{
    return -EAFNOSUPPORT;
}

void ioam6_exit() {}

}  // namespace orvek
