// Socket-local storage (type 24): per-socket values of storage maps,
// charged to the socket's option memory, freed and cloned with the socket,
// with the socket-diagnostics dump and the "bpf_sk_storage_map" iterator.
//
// TODO(interim): the type is empty (creation refused), so no socket holds
// storage.
#include <orvek/bpf_map_types.h>
#include <orvek/filter.h>
#include <orvek/err.h>
#include <orvek/errno.h>

namespace orvek {

const bpf_map_ops sk_storage_map_ops = {};

void bpf_sk_storage_free(struct sock*) {}

int bpf_sk_storage_clone(const struct sock*, struct sock*) { return 0; }

}  // namespace orvek
