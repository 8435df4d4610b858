// Generated walks for the path-walk target, run without the fuzzer's
// coverage feedback: pathwalk_walks COUNT [SEED] builds the target's tree
// and runs COUNT inputs made from a seeded generator through the target's
// own entry point, which walks each as the fuzzer's inputs are walked and
// checks every 10,000 that the board's free memory stays flat.
//
// The names mix the tree's own components (directories, files, links,
// "." and "..") with names that exist nowhere, most of them new (each
// leaves a negative dentry), some long enough to be kept outside the
// dentry; link bodies are made the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

constexpr const char* components[] = {
    "a", "b", "f", "l0", "l1", "up", "d", "x", "y", "l2", "l3", "chain0", "chain2", ".", "..", "",
};
constexpr size_t n_components = sizeof(components) / sizeof(components[0]);

class walk_generator {
public:
    explicit walk_generator(unsigned long seed) : rng_(seed) {}

    std::string input()
    {
        std::string in(1, char(pick(256)));
        for (unsigned links = pick(5); links; --links) {
            in += path();
            in += '\0';
        }
        in += path();
        return in;
    }

private:
    unsigned pick(unsigned n) { return unsigned(rng_() % n); }

    std::string component()
    {
        switch (pick(8)) {
        case 0:
            return "n" + std::to_string(fresh_++);
        case 1:
            return "long-name-that-is-kept-outside-the-dentry-" + std::to_string(fresh_++);
        case 2:
            return "m" + std::to_string(pick(64));  // missing, but seen before
        default:
            return components[pick(n_components)];
        }
    }

    std::string path()
    {
        std::string p = pick(4) == 0 ? "/" : "";
        for (unsigned n = 1 + pick(6); n; --n) {
            p += component();
            if (n > 1)
                p += '/';
        }
        if (pick(8) == 0)
            p += '/';
        return p;
    }

    std::mt19937 rng_;
    unsigned long fresh_ = 0;
};

bool parse_count(const char* s, unsigned long* out)
{
    char* end = nullptr;
    unsigned long v = std::strtoul(s, &end, 10);
    if (!*s || *end || s[0] == '-')
        return false;
    *out = v;
    return true;
}

}  // namespace

int main(int argc, char** argv)
{
    unsigned long count = 0, seed = 1;
    if (argc < 2 || argc > 3 || !parse_count(argv[1], &count) || (argc == 3 && !parse_count(argv[2], &seed))) {
        std::fprintf(stderr, "usage: %s COUNT [SEED]\n", argv[0]);
        return 2;
    }
    LLVMFuzzerInitialize(&argc, &argv);
    walk_generator gen(seed);
    for (unsigned long i = 0; i < count; ++i) {
        std::string in = gen.input();
        LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    }
    std::printf("pathwalk_walks: %lu walks from seed %lu\n", count, seed);
    return 0;
}
