// Classic and eBPF socket filters: the socket options that attach, detach,
// lock and read filters, the run of a socket's filter on each received
// packet, reuseport selection programs, and programs made from classic
// filters for other kernel users.
//
// TODO(interim): no filter can be attached (-EOPNOTSUPP), so every packet
// is kept; classic programs are refused (-EINVAL).
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

int copy_bpf_fprog_from_user(bpf_fprog*, sockptr_t, int) { return -EINVAL; }

int sk_attach_filter(bpf_fprog*, struct sock*) { return -EOPNOTSUPP; }

int sk_attach_bpf(u32, struct sock*) { return -EOPNOTSUPP; }

int sk_detach_filter(struct sock*) { return -ENOENT; }

int sk_get_filter(struct sock*, sockptr_t, unsigned int) { return 0; }

bool sk_filter_charge(struct sock*, sk_filter*) { return false; }

void sk_filter_uncharge(struct sock*, sk_filter*) {}

int sk_filter_trim_cap(struct sock*, sk_buff*, unsigned int) { return 0; }

int sk_reuseport_attach_filter(bpf_fprog*, struct sock*) { return -EOPNOTSUPP; }

int sk_reuseport_attach_bpf(u32, struct sock*) { return -EOPNOTSUPP; }

struct sock* bpf_run_sk_reuseport(sock_reuseport*, struct sock*, bpf_prog*, sk_buff*, struct sock*, u32)
{
    return ERR_PTR<struct sock>(-ECONNREFUSED);
}

int bpf_prog_create(bpf_prog**, bpf_fprog*) { return -EINVAL; }

int bpf_prog_create_from_user(bpf_prog**, bpf_fprog*, bpf_aux_classic_check_t, bool) { return -EINVAL; }

void bpf_prog_destroy(bpf_prog*) {}

}  // namespace orvek
