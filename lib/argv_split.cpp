// Splitting a string into an argument vector that owns one copy of it.
#include <orvek/cmdline.h>
#include <orvek/ctype.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr size_t argv_max_text = 8388607;

int count_argc(const char* str)
{
    int count = 0;
    for (bool was_space = true; *str; str++) {
        if (isspace(*str)) {
            was_space = true;
        } else if (was_space) {
            was_space = false;
            count++;
        }
    }
    return count;
}

}  // namespace

char** argv_split(gfp_t gfp, const char* str, int* argcp)
{
    char* argv_str = kstrndup(str, argv_max_text, gfp);
    if (!argv_str)
        return nullptr;
    int argc = count_argc(argv_str);
    // Slot 0 keeps the copy for argv_free; the vector starts at slot 1.
    char** argv = static_cast<char**>(kmalloc_array(size_t(argc) + 2, sizeof(char*), gfp));
    if (!argv) {
        kfree(argv_str);
        return nullptr;
    }
    *argv = argv_str;
    char** argv_ret = ++argv;
    for (bool was_space = true; *argv_str; argv_str++) {
        if (isspace(*argv_str)) {
            was_space = true;
            *argv_str = '\0';
        } else if (was_space) {
            was_space = false;
            *argv++ = argv_str;
        }
    }
    *argv = nullptr;
    if (argcp)
        *argcp = argc;
    return argv_ret;
}

void argv_free(char** argv)
{
    argv--;
    kfree(argv[0]);
    kfree(argv);
}

}  // namespace orvek
