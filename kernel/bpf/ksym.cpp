// BPF symbols: the program, trampoline and dispatcher images in the kernel's
// symbol listing and lookups, kept on a list and in a latched search tree,
// and the exception tables of JIT images.
//
// TODO(interim): no image exists yet, so no symbol is registered and every
// lookup finds nothing.
#include <orvek/bpf_jit.h>
#include <orvek/errno.h>

namespace orvek {

void bpf_prog_kallsyms_add(bpf_prog*) {}

void bpf_prog_kallsyms_del_all(bpf_prog*) {}

void bpf_ksym_add(bpf_ksym*) {}

void bpf_ksym_del(bpf_ksym*) {}

bpf_ksym* bpf_ksym_find(unsigned long) { return nullptr; }

const char* __bpf_address_lookup(unsigned long, unsigned long*, unsigned long*, char*) { return nullptr; }

const exception_table_entry* search_bpf_extables(unsigned long) { return nullptr; }

int bpf_get_kallsym(unsigned int, unsigned long*, char*, char*) { return -ERANGE; }

}  // namespace orvek
