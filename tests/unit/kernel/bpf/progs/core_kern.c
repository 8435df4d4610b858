// The kernel's types as the relocation tests install them: fields moved
// and grown, one field missing, a struct under its plain name where the
// programs ask for a flavour, enumerators with other values.
#define SEC(name) __attribute__((section(name), used))

struct task {
    long long pad;
    unsigned long long flags;
    int pid;
    int prio;
};

struct sock {
    int b;
    int a;
};

enum state { ST_B = 9, ST_A = 5 };

union sock___k {
    long long x;
    int b;
};

__attribute__((noinline)) int kern_types(struct task* t, struct sock* s, enum state e, union sock___k* u)
{
    return (t ? 1 : 0) + (s ? 2 : 0) + (u ? 4 : 0) + (int)e;
}

SEC("socket") int kern(void* ctx)
{
    return kern_types(0, 0, ST_A, 0);
}

char _license[] SEC("license") = "GPL";
