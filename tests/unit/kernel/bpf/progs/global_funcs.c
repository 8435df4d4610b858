/* Global and static functions for the prototype checks: each program is a
 * sleepable syscall program that calls one function; the global ones are
 * checked on their own from their BTF prototypes. The structs at the end
 * are walked by the struct-walk tests; the offsets they rely on are pinned
 * here by the compiler. */
typedef unsigned int u32;
typedef unsigned long long u64;

#define __global __attribute__((noinline))
#define PROG __attribute__((section("syscall.s"), used))

static u32 (*get_prandom_u32)(void) = (void *)7;

struct pair {
    int a;
    int b;
};

struct big {
    long long v[3];
};

struct args {
    int x;
    int y;
};

/* Scalars of three widths. */
__global int add3(int a, long b, unsigned char c)
{
    return a + (int)b + c;
}

/* A nullable pointer to 8 bytes, checked before use. */
__global int sum_pair(struct pair *p)
{
    if (!p)
        return -1;
    return p->a + p->b;
}

/* A nullable pointer used without a check. */
__global int deref(struct pair *p)
{
    return p->a;
}

/* A pointer to 24 bytes. */
__global int first_of(struct big *p)
{
    if (!p)
        return 0;
    return (int)p->v[2];
}

/* A 64-bit scalar. */
__global int low_bits(long v)
{
    return (int)(v & 7);
}

/* A pointer to void has no size. */
__global int opaque(void *p)
{
    return p != 0;
}

/* Only scalars may be returned. */
__global struct pair *pick(struct pair *p)
{
    return get_prandom_u32() & 1 ? p : 0;
}

/* The program's context type, which the prototypes cannot name as the
 * context here. */
__global int ctx_sum(struct args *a)
{
    if (!a)
        return 0;
    return a->x + a->y;
}

/* A static function is called with what its caller has. */
static __attribute__((noinline)) int twice(int x)
{
    return x * 2;
}

static __attribute__((noinline)) int pair_twice(struct pair *p)
{
    return p->a * 2;
}

PROG int scalars(void *ctx)
{
    return add3((int)(get_prandom_u32() & 7), 5, 2);
}

PROG int memory(void *ctx)
{
    struct pair p = {get_prandom_u32() & 7, 3};
    return sum_pair(&p);
}

PROG int memory_null(void *ctx)
{
    return sum_pair(0);
}

PROG int memory_short(void *ctx)
{
    /* 16 bytes on the stack where 24 are needed. */
    struct pair p[2];
    p[0].a = get_prandom_u32();
    p[0].b = 2;
    p[1].a = 3;
    p[1].b = 4;
    return first_of((struct big *)&p[0]);
}

PROG int memory_long(void *ctx)
{
    struct big b;
    b.v[0] = 1;
    b.v[1] = get_prandom_u32();
    b.v[2] = get_prandom_u32() & 7;
    return first_of(&b);
}

PROG int no_null_check(void *ctx)
{
    struct pair p = {1, 2};
    return deref(&p);
}

PROG int number_for_pointer(void *ctx)
{
    return sum_pair((struct pair *)(unsigned long)(get_prandom_u32() | 1));
}

PROG int pointer_for_number(void *ctx)
{
    struct pair p = {1, 2};
    return low_bits((long)&p);
}

PROG int void_pointer(void *ctx)
{
    struct pair p = {1, 2};
    return opaque(&p);
}

PROG int returns_pointer(void *ctx)
{
    struct pair p = {1, 2};
    return pick(&p) != 0;
}

PROG int context(struct args *ctx)
{
    return ctx_sum(ctx);
}

PROG int statics(void *ctx)
{
    struct pair p = {get_prandom_u32() & 7, 1};
    return twice(p.a) + pair_twice(&p);
}

/* ---- Struct walk ---------------------------------------------------- */

struct inner {
    int i0;
    int i1;
};

struct middle {
    struct inner in;
    int m;
};

struct outer {
    struct middle mid;
    struct inner *ptr;
    struct inner __attribute__((btf_type_tag("rcu"))) *rcu_ptr;
    struct inner __attribute__((btf_type_tag("user"))) *user_ptr;
    int *int_ptr;
    int arr[4];
    struct inner inners[2];
    union {
        int u_int;
        long long u_wide;
    } un;
    unsigned int bf1 : 4;
    unsigned int bf2 : 4;
    unsigned int bf3 : 12;
    int tail;
    unsigned int last_bf : 12;
};

struct flex_ints {
    int n;
    int data[];
};

struct flex_structs {
    long long n;
    struct inner items[];
};

union two {
    int a;
    long long b;
};

union one {
    struct inner only;
};

#define OFF(t, m) __builtin_offsetof(struct t, m)
_Static_assert(OFF(outer, mid) == 0, "mid");
_Static_assert(OFF(outer, ptr) == 16, "ptr");
_Static_assert(OFF(outer, rcu_ptr) == 24, "rcu_ptr");
_Static_assert(OFF(outer, user_ptr) == 32, "user_ptr");
_Static_assert(OFF(outer, int_ptr) == 40, "int_ptr");
_Static_assert(OFF(outer, arr) == 48, "arr");
_Static_assert(OFF(outer, inners) == 64, "inners");
_Static_assert(OFF(outer, un) == 80, "un");
_Static_assert(OFF(outer, tail) == 92, "tail");
_Static_assert(sizeof(struct outer) == 104, "outer");
_Static_assert(OFF(flex_structs, items) == 8, "items");
_Static_assert(sizeof(struct flex_structs) == 8, "flex_structs");

/* Never called: it keeps the walked types in the object's BTF. */
__global int walked_types(struct outer *o, struct flex_ints *fi, struct flex_structs *fs, union two *t,
                          union one *u)
{
    return o != 0;
}

char _license[] __attribute__((section("license"), used)) = "GPL";
