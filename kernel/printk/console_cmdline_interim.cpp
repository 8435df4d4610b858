// TODO(interim): console preferences are recorded until the console
// subsystem matches them against the consoles that register.
#include <orvek/console.h>
#include <orvek/errno.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Keeps up to eight distinct pairs of name and index in order of arrival, and hands them out by
// position until null marks the end. Entries are never removed, so returned pointers stay valid.
constexpr int MAX_PREFERRED = 8;
console_cmdline preferred[MAX_PREFERRED];
int preferred_count;

}  // namespace

int add_preferred_console(const char* name, short idx, const char* options)
{
    if (!name || strlen(name) >= sizeof preferred[0].name || idx < 0)
        return -EINVAL;
    for (int i = 0; i < preferred_count; ++i) {
        // A repeat succeeds but keeps the options given first.
        if (!strcmp(preferred[i].name, name) && preferred[i].index == idx)
            return 0;
    }
    if (preferred_count == MAX_PREFERRED)
        return -E2BIG;
    console_cmdline* c = &preferred[preferred_count++];
    strcpy(c->name, name);
    c->index = idx;
    c->options[0] = '\0';
    // Copies at most all but the last byte, which is still zero from static storage, so long
    // options are cut but terminated.
    if (options)
        strncpy(c->options, options, sizeof c->options - 1);
    return 0;
}

const console_cmdline* preferred_console(int i)
{
    return i >= 0 && i < preferred_count ? &preferred[i] : nullptr;
}

}  // namespace orvek
