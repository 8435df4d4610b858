/* Typed values in a data section for the BTF value printer: the object
 * loader makes the section an array map whose value type is the section's
 * type, and the text a pinned copy of it prints must be the same in either
 * byte order. Bit-fields, enums of every size (signed and not), a union
 * (whose bytes read the same in both orders), a nested record with arrays,
 * characters and a flag. */
typedef unsigned int u32;
typedef unsigned long long u64;

enum small : unsigned char { SMALL_A = 1, SMALL_B = 200 };
enum half : short { HALF_NEG = -3, HALF_POS = 1000 };
enum word { WORD_A, WORD_B = 0x7fffffff };
enum wide : unsigned long long { WIDE_BIG = 0x123456789abcdefULL };
enum swide : long long { SWIDE_NEG = -5 };

struct bits {
    unsigned int a : 3;
    unsigned int b : 5;
    int c : 7;
    unsigned long long d : 33;
    enum small e : 4;
    unsigned char f;
};

union either {
    u32 i;
    unsigned char bytes[4];
};

struct record {
    struct bits b;
    union either u[2];
    enum wide big;
    enum half h;
    enum small s;
    _Bool flag;
    char name[6];
    short matrix[2][3];
    u64 last;
};

struct record g_record = {
    .b = {.a = 5, .b = 17, .c = -9, .d = 0x1fedcba98ULL, .e = SMALL_A, .f = 0xab},
    .u = {{.i = 0x11222211}, {.i = 0xabcdcdab}},
    .big = WIDE_BIG,
    .h = HALF_NEG,
    .s = SMALL_B,
    .flag = 1,
    .name = "orvek",
    .matrix = {{1, -2, 3}, {-4, 5, -6}},
    .last = 0x0102030405060708ULL,
};
enum swide g_swide = SWIDE_NEG;
enum word g_word = WORD_B;
u32 g_count = 42;

__attribute__((section("socket"), used)) int keep(void *ctx)
{
    return (int)g_count + g_record.s + (int)g_swide + (int)g_word;
}
