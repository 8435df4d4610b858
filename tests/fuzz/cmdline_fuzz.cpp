// The boot command line, as start_kernel reads it: the early pass over the
// setup-option table, the main pass over the kernel's parameters with the
// words for the first user program, and the words after "--"; then the
// option helpers (lists of numbers, sizes, option strings, argument vectors,
// token patterns, wildcards and bit lists) over the same text.
#include <orvek/bitmap.h>
#include <orvek/cmdline.h>
#include <orvek/err.h>
#include <orvek/glob.h>
#include <orvek/moduleparam.h>
#include <orvek/panic.h>
#include <orvek/parser.h>
#include <orvek/slab.h>
#include <orvek/start.h>
#include <orvek/string.h>

#include "fuzz_support.h"

namespace orvek {
namespace {

// Parameters of every value kind, for the main pass's conversions.
bool p_bool, p_invbool, p_bint;
int p_int, p_hexint;
unsigned p_uint;
long p_long;
unsigned long p_ulong;
unsigned long long p_ullong;
u8 p_byte;
short p_short;
unsigned short p_ushort;
char* p_charp;
char p_string_buf[16];
const param_string p_string = {sizeof p_string_buf, p_string_buf};
int p_array_buf[4];
unsigned p_array_num;
const param_array p_array = {4, sizeof(int), &p_array_num, &param_ops_int, p_array_buf};

const kernel_param fuzz_params[] = {
    {.name = "f.bool", .ops = &param_ops_bool, .arg = &p_bool},
    {.name = "f.invbool", .ops = &param_ops_invbool, .arg = &p_invbool},
    {.name = "f.bint", .ops = &param_ops_bint, .arg = &p_bint},
    {.name = "f.int", .ops = &param_ops_int, .arg = &p_int},
    {.name = "f.hexint", .ops = &param_ops_hexint, .arg = &p_hexint},
    {.name = "f.uint", .ops = &param_ops_uint, .arg = &p_uint},
    {.name = "f.long", .ops = &param_ops_long, .arg = &p_long},
    {.name = "f.ulong", .ops = &param_ops_ulong, .arg = &p_ulong},
    {.name = "f.ullong", .ops = &param_ops_ullong, .arg = &p_ullong},
    {.name = "f.byte", .ops = &param_ops_byte, .arg = &p_byte},
    {.name = "f.short", .ops = &param_ops_short, .arg = &p_short},
    {.name = "f.ushort", .ops = &param_ops_ushort, .arg = &p_ushort},
    {.name = "f.charp", .ops = &param_ops_charp, .arg = &p_charp},
    {.name = "f.string", .ops = &param_ops_string, .str = &p_string},
    {.name = "f.array", .ops = &param_array_ops, .arr = &p_array},
};

void reset_init_words()
{
    for (auto& w : init_arg_vector)
        w = nullptr;
    for (auto& w : init_env_vector)
        w = nullptr;
    init_arg_vector[0] = "init";
    init_env_vector[0] = "HOME=/";
    init_env_vector[1] = "TERM=orvek";
    deferred_panic_kind = nullptr;
    deferred_panic_param = nullptr;
}

// The passes of start_kernel over one copy of the line each, as it makes them.
void boot_passes(const char* line)
{
    static char early[COMMAND_LINE_SIZE], work[COMMAND_LINE_SIZE];
    strscpy(early, line, sizeof early);
    parse_early_options(early);

    strscpy(work, line, sizeof work);
    char* after_dashes = parse_args("Booting kernel", work, __start___param,
                                    unsigned(__stop___param - __start___param), -1, -1, nullptr,
                                    unknown_bootoption);
    if (!IS_ERR_OR_NULL(after_dashes))
        parse_args("Setting init args", after_dashes, nullptr, 0, -1, -1, nullptr, set_init_arg);
    // Every word handed on is a string inside the line.
    for (const char* w : init_arg_vector)
        if (w)
            (void)strlen(w);
    for (const char* w : init_env_vector)
        if (w)
            (void)strlen(w);
    reset_init_words();

    strscpy(work, line, sizeof work);
    parse_args("fuzz", work, fuzz_params, sizeof fuzz_params / sizeof fuzz_params[0], -1, -1, nullptr,
               ignore_unknown_bootoption);
    // A charp parameter keeps a copy of its value (or points into the line
    // before the allocator runs); let it go before the line goes.
    param_ops_charp.free(&p_charp);
    p_charp = nullptr;
}

void option_helpers(const char* line)
{
    int ints[9];
    get_options(line, 9, ints);
    char* s = const_cast<char*>(line);
    int v;
    for (int i = 0; i < 64 && get_option(&s, &v) == 2; ++i) {
    }
    char* end;
    memparse(line, &end);
    parse_option_str(line, "on");

    int argc = 0;
    char** argv = argv_split(GFP_KERNEL, line, &argc);
    if (argv)
        argv_free(argv);

    static const token_pattern tokens[] = {
        {1, "uid=%u"},   {2, "mode=%o"},   {3, "size=%x"},  {4, "name=%s"},
        {5, "%d:%d"},    {6, "opt"},       {7, "nr=%10d"},  {0, nullptr},
    };
    size_t n = strlen(line);
    std::unique_ptr<char[]> copy(new char[n + 1]);
    memcpy(copy.get(), line, n + 1);
    match_span args[MAX_OPT_ARGS];
    int token = match_token(copy.get(), tokens, args);
    unsigned u;
    u64 u64v;
    char small[8];
    switch (token) {
    case 1:
        match_uint(&args[0], &u);
        break;
    case 2:
        match_octal(&args[0], &v);
        break;
    case 3:
        match_hex(&args[0], &v);
        break;
    case 4:
        match_strlcpy(small, &args[0], sizeof small);
        kfree(match_strdup(&args[0]));
        break;
    case 5:
        match_int(&args[0], &v);
        match_u64(&args[1], &u64v);
        break;
    case 7:
        match_int(&args[0], &v);
        break;
    default:
        break;
    }
    match_wildcard(line, "console=tty*");
    (void)glob_match(line, "ttyS0");

    // CPU and other number lists of options, as bitmaps of a few widths.
    unsigned long bits[4];
    for (int nbits : {1, 32, 100}) {
        (void)bitmap_parselist(line, bits, nbits);
        (void)bitmap_parse(line, unsigned(n), bits, nbits);
    }
}

// "initcall_blacklist=" keeps each name it is given in boot memory for the
// life of the kernel, which is right for one boot and exhausts that memory
// over millions of runs: inputs that name it are left out.
bool names_kept_option(const uint8_t* data, size_t size)
{
    static constexpr char name[] = "initcall_blacklist";
    constexpr size_t n = sizeof name - 1;
    for (size_t i = 0; i + n <= size; ++i) {
        size_t j = 0;
        while (j < n && (data[i + j] == u8(name[j]) || (name[j] == '_' && data[i + j] == '-')))
            ++j;
        if (j == n)
            return true;
    }
    return false;
}

// The panic settings an input may change are put back: a later input must
// not find a panic that waits for days, or a warning that panics.
void reset_panic_settings()
{
    panic_timeout = 0;
    panic_on_warn = 0;
    pause_on_oops = 0;
    panic_print = 0;
}

}  // namespace

int fuzz_input(const uint8_t* data, size_t size)
{
    if (size >= size_t(COMMAND_LINE_SIZE) || names_kept_option(data, size))
        return -1;
    reset_panic_settings();
    fuzz::quiet_log();
    auto line = fuzz::exact_str(data, size);
    boot_passes(line.get());
    fuzz::quiet_log();
    option_helpers(line.get());
    return 0;
}

}  // namespace orvek

int fuzz::test_one_input(const uint8_t* data, size_t size) { return orvek::fuzz_input(data, size); }
