// Programs built against the types they expect of the kernel; the test
// kernel types (core_kern.c) lay them out differently, so each relocation
// the loader hands in is rewritten when the programs are loaded.
#define SEC(name) __attribute__((section(name), used))

struct __sk_buff;

struct task {
    unsigned int flags;
    int pid;
    int gone;
} __attribute__((preserve_access_index));

struct sock___v2 {
    int a;
    int b;
} __attribute__((preserve_access_index));

enum state { ST_A, ST_B, ST_GONE };

SEC("socket") int field_off(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return __builtin_preserve_field_info(t->pid, 0);
}

SEC("socket") int field_size(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return __builtin_preserve_field_info(t->flags, 1);
}

SEC("socket") int field_gone_exists(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return __builtin_preserve_field_info(t->gone, 2);
}

SEC("socket") int field_gone_off(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return __builtin_preserve_field_info(t->gone, 0);
}

SEC("socket") int load_pid(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return t->pid;
}

SEC("socket") int load_flags(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return (int)t->flags;
}

SEC("socket") int flavour_off(struct __sk_buff* ctx)
{
    struct sock___v2* s = (void*)ctx;
    return __builtin_preserve_field_info(s->b, 0);
}

SEC("socket") int local_id(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return (int)__builtin_btf_type_id(*t, 0);
}

SEC("socket") int target_id(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return (int)__builtin_btf_type_id(*t, 1);
}

SEC("socket") int type_size(struct __sk_buff* ctx)
{
    struct task* t = (void*)ctx;
    return __builtin_preserve_type_info(*t, 1);
}

SEC("socket") int enum_value(struct __sk_buff* ctx)
{
    return __builtin_preserve_enum_value(*(enum state*)ST_B, 1);
}

SEC("socket") int enum_gone_exists(struct __sk_buff* ctx)
{
    return __builtin_preserve_enum_value(*(enum state*)ST_GONE, 0);
}

// A union with the essential name of a struct: its candidates are the
// kernel's unions of that name, not the struct's.
union sock___u {
    int b;
};

SEC("socket") int union_size(struct __sk_buff* ctx)
{
    union sock___u* u = (void*)ctx;
    return __builtin_preserve_type_info(*u, 1);
}

// Two kernel candidates place y differently: the relocation is ambiguous.
struct pair {
    int x;
    int y;
} __attribute__((preserve_access_index));

SEC("socket") int ambiguous(struct __sk_buff* ctx)
{
    struct pair* p = (void*)ctx;
    return __builtin_preserve_field_info(p->y, 0);
}

// A bit-field the kernel moves to bits 30-32 of an int, which only an
// 8-byte load covers.
struct bits {
    int a : 3;
    int rest : 29;
} __attribute__((preserve_access_index));

SEC("socket") int bits_size(struct __sk_buff* ctx)
{
    struct bits* b = (void*)ctx;
    return __builtin_preserve_field_info(b->a, 1);
}

SEC("socket") int bits_lshift(struct __sk_buff* ctx)
{
    struct bits* b = (void*)ctx;
    return __builtin_preserve_field_info(b->a, 4);
}

char _license[] SEC("license") = "GPL";
