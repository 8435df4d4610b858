// The boot options of the start-up code: the setup-option table and its early
// pass, the words handed to the first user program, and the options that
// start-up itself declares.
#include <orvek/bug.h>
#include <orvek/cmdline.h>
#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/jump_label.h>
#include <orvek/kstrtox.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/randomize_kstack.h>
#include <orvek/start.h>
#include <orvek/string.h>
#include <orvek/sysctl.h>
#include <orvek/utsname.h>

#include "internal.h"

namespace orvek {

// The table bounds come from the linker, under their plain names.
extern "C" const obs_kernel_param __start_orvek_setup[], __stop_orvek_setup[];

const char* init_arg_vector[MAX_INIT_ARGS + 2] = {"init", nullptr};
const char* init_env_vector[MAX_INIT_ENVS + 2] = {"HOME=/", "TERM=orvek", nullptr};
char* initramfs_init_path = const_cast<char*>("/init");
char* requested_init_path;
const char* deferred_panic_kind;
const char* deferred_panic_param;
int reset_devices;
bool ro_protection_enabled = true;
// The random kernel-stack offset of the system-call entry; off by default.
static_key randomize_kstack_offset = {{0}};

namespace {

bool early_pass_done;
__initdata char early_command_line[COMMAND_LINE_SIZE];

// Index of the first empty slot of a vector (the last slot stays null).
int first_free_slot(const char* const* vec)
{
    int i = 0;
    while (vec[i])
        i++;
    return i;
}

void clear_init_args()
{
    for (int i = 1; i < MAX_INIT_ARGS; i++)
        init_arg_vector[i] = nullptr;
}

}  // namespace

// --- The early pass ---------------------------------------------------------

__init int do_early_param(char* param, char* val, const char*, void*)
{
    for (const obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; p++) {
        if ((p->early && parameq(param, p->str)) ||
            (strcmp(param, "console") == 0 && strcmp(p->str, "earlycon") == 0)) {
            if (p->setup_func(val) != 0)
                pr_warn("Malformed early option '%s'\n", param);
        }
    }
    return 0;
}

__init void parse_early_options(char* cmdline)
{
    parse_args("early options", cmdline, nullptr, 0, 0, 0, nullptr, do_early_param);
}

__init void parse_early_param()
{
    if (early_pass_done)
        return;
    strscpy(early_command_line, boot_command_line, COMMAND_LINE_SIZE);
    parse_early_options(early_command_line);
    early_pass_done = true;
}

// --- Words for the first user program --------------------------------------

void repair_env_string(char* param, char* val)
{
    if (!val)
        return;
    // The parser wrote a zero over "=", and skipped an opening quote.
    char* name_end = param + strlen(param);
    if (val == name_end + 1) {
        *name_end = '=';
    } else if (val == name_end + 2) {
        *name_end = '=';
        memmove(val - 1, val, strlen(val) + 1);
    } else {
        BUG();
    }
}

__init int unknown_bootoption(char* param, char* val, const char*, void*)
{
    size_t len = strlen(param);

    // Asked with the bare name, before the value is joined back on. Such a
    // word is applied later by do_sysctl_args and not passed to init.
    bool is_sysctl_alias = sysctl_is_alias(param);
    repair_env_string(param, val);
    if (is_sysctl_alias)
        return 0;

    if (strncmp(param, "BOOT_IMAGE=", 11) == 0 || strncmp(param, "kexec", 5) == 0)
        return 0;

    bool had_early_param = false;
    for (const obs_kernel_param* p = __start_orvek_setup; p < __stop_orvek_setup; p++) {
        size_t n = strlen(p->str);
        if (!parameqn(param, p->str, n))
            continue;
        if (p->early) {
            // The early pass has handled the whole word.
            if (param[n] == '\0' || param[n] == '=')
                had_early_param = true;
        } else if (!p->setup_func) {
            pr_warn("Parameter %s is obsolete, ignored\n", p->str);
            return 0;
        } else if (p->setup_func(param + n)) {
            return 0;
        }
    }
    if (had_early_param)
        return 0;

    // A dotted name is a parameter of code that is not built in.
    if (memchr(param, '.', len))
        return 0;
    if (deferred_panic_kind)
        return 0;

    if (val) {
        // name=value goes to the environment, replacing an entry of that name.
        int i;
        for (i = 0; init_env_vector[i]; i++) {
            if (i == MAX_INIT_ENVS) {
                deferred_panic_kind = "env";
                deferred_panic_param = param;
            }
            if (strncmp(param, init_env_vector[i], len + 1) == 0)
                break;
        }
        // A full vector keeps its last slot null; the word is dropped with
        // the deferred panic.
        if (i <= MAX_INIT_ENVS)
            init_env_vector[i] = param;
    } else {
        int i;
        for (i = 0; init_arg_vector[i]; i++) {
            if (i == MAX_INIT_ARGS) {
                deferred_panic_kind = "init";
                deferred_panic_param = param;
            }
        }
        if (i <= MAX_INIT_ARGS)
            init_arg_vector[i] = param;
    }
    return 0;
}

__init int set_init_arg(char* param, char* val, const char*, void*)
{
    if (deferred_panic_kind)
        return 0;
    repair_env_string(param, val);
    int i = first_free_slot(init_arg_vector);
    if (i > MAX_INIT_ARGS) {
        deferred_panic_kind = "init";
        deferred_panic_param = param;
        return 0;
    }
    init_arg_vector[i] = param;
    return 0;
}

__init int ignore_unknown_bootoption(char*, char*, const char*, void*) { return 0; }

// --- The options of start-up -------------------------------------------------

namespace {

__init int set_debug_rodata(char* str)
{
    if (str && strcmp(str, "on") == 0)
        ro_protection_enabled = true;
    else if (str && strcmp(str, "off") == 0)
        ro_protection_enabled = false;
    else
        pr_warn("Invalid option string for rodata: '%s'\n", str ? str : "");
    return 0;
}

__init int early_randomize_kstack_offset(char* buf)
{
    bool on = false;
    int ret = kstrtobool(buf, &on);
    if (ret)
        return ret;
    if (on)
        static_key_enable(&randomize_kstack_offset);
    else
        static_key_disable(&randomize_kstack_offset);
    return 0;
}

__init int rdinit_setup(char* str)
{
    initramfs_init_path = str;
    clear_init_args();
    return 1;
}

__init int init_setup(char* str)
{
    requested_init_path = str;
    clear_init_args();
    return 1;
}

__init int warn_bootconfig(char*)
{
    pr_warn("WARNING: 'bootconfig' found on the kernel command line but CONFIG_BOOT_CONFIG is not set.\n");
    return 0;
}

__init int loglevel(char* str)
{
    int newlevel;
    // Only a number changes the level; anything else is reported malformed.
    if (get_option(&str, &newlevel)) {
        console_printk[0] = newlevel;
        return 0;
    }
    return -EINVAL;
}

__init int quiet_kernel(char*)
{
    console_printk[0] = 4;
    return 0;
}

__init int debug_kernel(char*)
{
    console_printk[0] = 10;
    return 0;
}

__init int set_reset_devices(char*)
{
    reset_devices = 1;
    return 1;
}

__init int early_hostname(char* arg)
{
    if (!arg)
        return 0;
    size_t bufsize = sizeof init_uts_ns.name.nodename;
    size_t maxlen = strlen(arg);
    if (maxlen >= bufsize)
        pr_warn("hostname parameter exceeds %zd characters and will be truncated\n", bufsize - 1);
    strscpy(init_uts_ns.name.nodename, arg, bufsize);
    return 0;
}

}  // namespace

early_param("rodata", set_debug_rodata);
__setup("initcall_blacklist=", initcall_blacklist);
early_param("randomize_kstack_offset", early_randomize_kstack_offset);
__setup("rdinit=", rdinit_setup);
__setup("init=", init_setup);
early_param("bootconfig", warn_bootconfig);
early_param("loglevel", loglevel);
early_param("quiet", quiet_kernel);
early_param("debug", debug_kernel);
__setup("reset_devices", set_reset_devices);
early_param("hostname", early_hostname);

EXPORT_SYMBOL(reset_devices);

}  // namespace orvek
