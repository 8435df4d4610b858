// Program test runs: the common machinery (input and output buffers,
// contexts, the timed repeat loop) and the functions test programs attach
// to or call.
//
// TODO(interim): the test targets answer as they will; the machinery is
// not built, so every runner refuses (see its file).
#include <orvek/bpf_test_run.h>

namespace orvek {

int bpf_fentry_test1(int a) { return a + 1; }

u64 bpf_fentry_test9(u32* a) { return *a; }

int bpf_modify_return_test(int a, int* b)
{
    *b += 1;
    return a + *b;
}

int bpf_modify_return_test2(int a, int* b, short c, int d, void* e, char f, int g)
{
    *b += 1;
    return a + *b + c + d + int(reinterpret_cast<uintptr_t>(e)) + f + g;
}

}  // namespace orvek
