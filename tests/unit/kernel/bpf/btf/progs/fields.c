/* Map value types with special fields, for the field parser's tests. The
 * special structs are recognised by name, so they are declared here with
 * the sizes programs see. FIELDS_CASE 0 (the default) is a set of types
 * that loads; each other case is one type whose BTF load must fail. */
#ifndef FIELDS_CASE
#define FIELDS_CASE 0
#endif

struct bpf_spin_lock {
    unsigned int val;
};
struct bpf_timer {
    unsigned long long a, b;
} __attribute__((aligned(8)));
struct bpf_list_head {
    unsigned long long a, b;
} __attribute__((aligned(8)));
struct bpf_list_node {
    unsigned long long a, b, c;
} __attribute__((aligned(8)));
struct bpf_rb_root {
    unsigned long long a, b;
} __attribute__((aligned(8)));
struct bpf_rb_node {
    unsigned long long a, b, c, d;
} __attribute__((aligned(8)));
struct bpf_refcount {
    unsigned int refs;
};

#define contains(name, node) __attribute__((btf_decl_tag("contains:" #name ":" #node)))
#define kptr __attribute__((btf_type_tag("kptr")))
#define kptr_untrusted __attribute__((btf_type_tag("kptr_untrusted")))

struct obj {
    long long data;
};
union uobj {
    long long data;
    int word;
};

#if FIELDS_CASE == 0
struct obj g_obj;
union uobj g_uobj;
/* A lock and a timer of the data section itself. */
struct bpf_spin_lock g_lock;
struct bpf_timer g_timer_var;

/* Lock at 4, timer at 8. */
struct v_lock_timer {
    int a;
    struct bpf_spin_lock lock;
    struct bpf_timer timer;
    long long b;
};
struct v_lock_timer g_lock_timer;

/* A timer alone, at 16. */
struct v_timer {
    long long key_copy;
    int count;
    struct bpf_timer timer;
};
struct v_timer g_timer;

/* Kernel pointers: referenced at 8, untrusted at 16; a plain pointer is no
 * field. */
struct v_kptrs {
    struct obj *plain;
    struct obj kptr *ref;
    struct obj kptr_untrusted *untrusted;
};
struct v_kptrs g_kptrs;

struct v_kptr_union {
    union uobj kptr *u;
};
struct v_kptr_union g_kptr_union;

struct v_kptr_badtag {
    struct obj __attribute__((btf_type_tag("kptr_other"))) *p;
};
struct v_kptr_badtag g_kptr_badtag;

/* A bit-field member when kernel pointers are sought. */
struct v_bits {
    unsigned int a : 3;
    unsigned int b : 5;
};
struct v_bits g_bits;

/* A list of foo through its node at 8, a tree of bar through rb at 0. */
struct foo {
    long long x;
    struct bpf_list_node node;
};
struct bar {
    struct bpf_rb_node rb;
    long long key;
};
struct v_list {
    struct bpf_spin_lock lock;
    struct bpf_list_head head contains(foo, node);
    struct bpf_rb_root root contains(bar, rb);
};
struct v_list g_list;
struct foo g_foo;
struct bar g_bar;

/* In a list and a tree at once, with the count of its owners. */
struct both {
    struct bpf_refcount ref;
    struct bpf_list_node l;
    struct bpf_rb_node r;
};
struct both g_both;

/* Ten fields: the most a type may hold. */
struct v_ten {
    struct bpf_list_node n0, n1, n2, n3, n4, n5, n6, n7, n8, n9;
};
struct v_ten g_ten;

#elif FIELDS_CASE == 1
struct v_two_locks {
    struct bpf_spin_lock a;
    struct bpf_spin_lock b;
};
struct v_two_locks g;
#elif FIELDS_CASE == 2
struct v_two_refs {
    struct bpf_refcount a;
    struct bpf_refcount b;
};
struct v_two_refs g;
#elif FIELDS_CASE == 3
struct v_eleven {
    struct bpf_list_node n0, n1, n2, n3, n4, n5, n6, n7, n8, n9, n10;
};
struct v_eleven g;
#elif FIELDS_CASE == 4
/* A lock at offset 2 is no field, and a struct whose only special member
 * is ignored has no record. */
struct v_misaligned {
    short s;
    struct bpf_spin_lock lock;
} __attribute__((packed));
struct v_misaligned g;
#elif FIELDS_CASE == 5
struct foo {
    long long x;
    struct bpf_list_node node;
};
struct v_nolock {
    struct bpf_list_head head contains(foo, node);
};
struct v_nolock g;
struct foo g_foo;
#elif FIELDS_CASE == 6
struct foo {
    long long x;
    struct bpf_list_node node;
};
struct v_nomember {
    struct bpf_spin_lock lock;
    struct bpf_list_head head contains(foo, nosuch);
};
struct v_nomember g;
struct foo g_foo;
#elif FIELDS_CASE == 7
/* a holds b and is held by b. */
struct a;
struct b {
    struct bpf_spin_lock lock;
    struct bpf_list_head head contains(a, node);
    struct bpf_list_node node;
};
struct a {
    struct bpf_spin_lock lock;
    struct bpf_list_head head contains(b, node);
    struct bpf_list_node node;
};
struct a ga;
struct b gb;
#elif FIELDS_CASE == 8
struct v_no_refcount {
    struct bpf_list_node l;
    struct bpf_rb_node r;
};
struct v_no_refcount g;
#elif FIELDS_CASE == 9
/* The list names a type that is not in the BTF. */
struct v_notype {
    struct bpf_spin_lock lock;
    struct bpf_list_head head contains(nosuch, node);
};
struct v_notype g;
#elif FIELDS_CASE == 10
/* The node at offset 4: the held type's own record keeps only its count. */
struct foo {
    struct bpf_refcount ref;
    struct bpf_list_node node;
} __attribute__((packed));
struct v_node_at_4 {
    struct bpf_spin_lock lock;
    struct bpf_list_head head contains(foo, node);
};
struct v_node_at_4 g;
struct foo g_foo;
#endif

__attribute__((section("socket"), used)) int keep(void *ctx)
{
    return 0;
}
