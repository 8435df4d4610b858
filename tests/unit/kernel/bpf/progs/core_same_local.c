// The types core_same.h's programs expect of the kernel.
struct sched {
    int weight;
} __attribute__((preserve_access_index));

struct task {
    unsigned int flags;
    int pid;
    int prio;
    unsigned int mode : 3;
    struct sched sched;
    // nested() reads slots[2], at byte 24 here but byte 30 in the kernel's layout.
    short slots[4];
} __attribute__((preserve_access_index));

struct sock___v2 {
    int a;
    int b;
} __attribute__((preserve_access_index));

enum state { ST_A, ST_B };

// Matching ignores the ___v2 suffix, so flavour() relocates against the kernel's plain sock.
#define SOCK sock___v2
#include "core_same.h"
