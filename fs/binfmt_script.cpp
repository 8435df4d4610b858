// The "#!" loader: a file whose first line names an interpreter (and at
// most one argument) runs that interpreter with the script's path as an
// argument. The interpreter itself is loaded by the next handler pass.
#include <orvek/binfmts.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/init.h>

namespace orvek {

namespace {

inline bool spacetab(char c) { return c == ' ' || c == '\t'; }
inline bool spacetab_or_nul(char c) { return c == '\0' || spacetab(c); }

// The first byte of [first, last) that is not blank, or null.
char* next_non_spacetab(char* first, const char* last)
{
    for (; first <= last; first++)
        if (!spacetab(*first))
            return first;
    return nullptr;
}

// The first blank or NUL of [first, last], or null.
char* next_terminator(char* first, const char* last)
{
    for (; first <= last; first++)
        if (spacetab_or_nul(*first))
            return first;
    return nullptr;
}

int load_script(bprm* b)
{
    if (b->head[0] != '#' || b->head[1] != '!')
        return -ENOEXEC;

    // The line ends at the first newline. A line that fills the buffer is
    // taken only when the interpreter's path ends inside it, so a cut path
    // never runs a different program; its argument may be cut.
    char* buf_end = b->head + sizeof(b->head) - 1;
    char* i_end = nullptr;
    for (char* c = b->head + 2; c <= buf_end; ++c)
        if (*c == '\n') {
            i_end = c;
            break;
        }
    if (!i_end) {
        char* start = next_non_spacetab(b->head + 2, buf_end);
        if (!start)
            return -ENOEXEC;
        if (!next_terminator(start, buf_end))
            return -ENOEXEC;
        i_end = buf_end;
    }
    // Trailing blanks belong to no word.
    while (i_end > b->head + 2 && spacetab(i_end[-1]))
        --i_end;

    char* i_name = next_non_spacetab(b->head + 2, i_end);
    if (!i_name || i_name == i_end)
        return -ENOEXEC;
    char* i_sep = next_terminator(i_name, i_end);
    char* i_arg = nullptr;
    if (i_sep && i_sep < i_end && *i_sep != '\0') {
        i_arg = next_non_spacetab(i_sep, i_end);
        if (i_arg == i_end)
            i_arg = nullptr;
    }

    // The interpreter would not find a script named through a descriptor
    // that the exec closes.
    if (b->exec_flags & BINPRM_FLAGS_PATH_INACCESSIBLE)
        return -ENOENT;

    // The new strings go below the old ones: the last argument first.
    int retval = remove_arg_zero(b);
    if (retval)
        return retval;
    retval = copy_string_kernel(b->interp_name, b);
    if (retval < 0)
        return retval;
    b->argc++;
    *i_end = '\0';
    if (i_arg) {
        *i_sep = '\0';
        retval = copy_string_kernel(i_arg, b);
        if (retval < 0)
            return retval;
        b->argc++;
    }
    if (i_sep)
        *i_sep = '\0';
    retval = copy_string_kernel(i_name, b);
    if (retval)
        return retval;
    b->argc++;
    retval = bprm_change_interp(i_name, b);
    if (retval < 0)
        return retval;

    file* f = open_exec(i_name);
    if (IS_ERR(f))
        return int(PTR_ERR(f));
    b->interpreter_file = f;
    return 0;
}

binfmt script_format = {
    .lh = {},
    .load_binary = load_script,
    .min_coredump = 0,
};

}  // namespace

// Scripts are searched before ELF programs. The ELF handler's file links
// ahead of this one within the level, so this handler goes to the head.
__init int init_script_binfmt()
{
    __register_binfmt(&script_format, 1);
    return 0;
}
core_initcall(init_script_binfmt);

}  // namespace orvek
