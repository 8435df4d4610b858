// Objects for the shared unit test program check (tools/check-unit-program),
// compiled several ways by test.cmake: each -D option gives an object one
// property the check looks for.
#if defined(SAME_HELPER)
// An inline function every member includes from one place.
inline int same_helper(int x)
{
    return x + 1;
}
[[gnu::used]] static int (*const use_same)(int) = same_helper;
#endif

#if defined(CLASH)
// One name, two definitions at different lines.
#if CLASH
inline int clashing_helper(int x) { return x * 3; }
#else

inline int clashing_helper(int x) { return x - 3; }
#endif
[[gnu::used]] static int (*const use_clash)(int) = clashing_helper;
#endif

#if defined(TABLE)
// An entry in a table the kernel gathers at boot.
__attribute__((section("orvek_initcall6"), used)) static int (*const table_entry)() = nullptr;
#endif

#if defined(PRIORITY)
// A constructor of its own priority, which start-up runs for every member.
volatile int started;
__attribute__((constructor(101))) static void early() { started = 1; }
#endif

#if defined(STRONG)
// A function two members both define.
int strong_twin() { return 1; }
#endif

#if defined(VARSIZE)
// An inline variable of the given size.
inline char sized_buffer[VARSIZE];
[[gnu::used]] static char* use_buffer() { return sized_buffer; }
#endif

#if defined(LINKER_OPTION)
// A library asked for by the source (clang's .deplibs, which LLVM's linker
// obeys): the link would add it for every member.
#pragma comment(lib, "m")
#endif
