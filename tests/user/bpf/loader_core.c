/* The loader's CO-RE relocations: field offsets, sizes and existence of a
 * local record type, as a program built against one header and loaded
 * against another asks for them. */
#include "bpf_prog.h"

struct seen_record {
    int first;
    unsigned short second;
    long long third;
} __attribute__((preserve_access_index));

SEC("syscall") int read_fields(struct seen_record* r)
{
    int total = r->first + r->second;
    if (__builtin_preserve_field_info(r->third, 2 /* exists */))
        total += __builtin_preserve_field_info(r->third, 1 /* byte size */);
    return total;
}
