// The kernel's layout of core_same.h's types: fields moved and grown, a
// bit-field at another place, the flavour under its plain name, other
// enumerator values. Its BTF is installed as the kernel's.
struct sched {
    long long vruntime;
    int weight;
} __attribute__((preserve_access_index));

struct task {
    long long pad;
    unsigned long long flags;
    int pid;
    unsigned int prio;
    unsigned short other : 5, mode : 3;
    short slots[6];
    struct sched sched;
} __attribute__((preserve_access_index));

struct sock {
    int b;
    int a;
} __attribute__((preserve_access_index));

enum state { ST_B = 9, ST_A = 5 };

#define SOCK sock
#include "core_same.h"
