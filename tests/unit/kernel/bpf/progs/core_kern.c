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

struct pair {
    int y;
    int x;
};

struct pair___two {
    int x;
    long long pad;
    int y;
};

// Packed, so that a straddles the first int.
struct bits {
    int pad : 30;
    int a : 3;
} __attribute__((packed));

// Variables of each type, so that the types are described in full.
struct task kern_task;
struct sock kern_sock;
enum state kern_state;
union sock___k kern_sock_k;
struct pair kern_pair;
struct pair___two kern_pair_two;
struct bits kern_bits;

char _license[] SEC("license") = "GPL";
