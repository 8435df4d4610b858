// Types for the BTF loader's tests: compiled with -g, the object's type
// section is the fixture. Every type is reached from a global so that the
// compiler keeps it.
typedef unsigned int u32;
typedef unsigned long long u64;

// E8_B fits an unsigned byte but would read as -56 from a signed one, so the printed value shows
// whether the enum's signedness was kept.
enum e8 : unsigned char { E8_A = 1, E8_B = 200 };
enum e16 : short { E16_NEG = -3, E16_POS = 1000 };
enum e32 { E32_A, E32_B = 0x7fffffff };
enum e64 : unsigned long long { E64_BIG = 0x123456789abcdefULL };
enum es64 : long long { ES64_NEG = -5 };

// a, b and c fill 15 bits, so the 33 bits of d start inside a byte and cross a 32-bit boundary; a
// 4-byte read cannot fetch them.
struct bits {
    unsigned int a : 3;
    unsigned int b : 5;
    int c : 7;
    unsigned long long d : 33;
    enum e8 e : 4;
    unsigned char f;
};

union either {
    int i;
    float f;
    unsigned char bytes[8];
};

struct flex {
    u32 len;
    unsigned char data[];
};

struct node;
// The type refers to itself through next, so its BTF holds a cycle: struct, pointer, the same
// struct.
struct node {
    struct node* next;
    const volatile int* restrict p;
    struct node* const* pp;
};

struct nested {
    struct bits b;
    union either u[3];
    enum e64 big;
    enum e16 small;
    double d;
    long double ld;
    _Bool flag;
    char name[5];
    int matrix[2][3];
};

#define __tag(x) __attribute__((btf_decl_tag(x)))
#define __type_tag(x) __attribute__((btf_type_tag(x)))

struct tagged {
    int x __tag("member_tag");
    int __type_tag("user") * up;
} __tag("struct_tag");

typedef struct nested nested_t;
typedef const nested_t cnested_t;

struct bits g_bits;
union either g_either;
struct flex g_flex;
struct node g_node;
cnested_t g_nested __attribute__((section(".data.nested")));
struct tagged g_tagged;
enum e32 g_e32;
enum es64 g_es64 = ES64_NEG;
static volatile int s_counter __attribute__((used));
u64 g_u64 = 7;

// Without noinline the call in entry could be folded away, and the volatile s_counter keeps the
// sum from becoming a constant.
__attribute__((noinline)) __tag("func_tag") int add(int a, int b __tag("arg_tag"))
{
    return a + b + s_counter;
}

__attribute__((section("tc"), used)) int entry(struct node* n)
{
    return add(n ? 1 : 0, (int)g_u64) + g_bits.a;
}

char _license[] __attribute__((section("license"), used)) = "GPL";
