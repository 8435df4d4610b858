// Kernel parameters of built-in code: the command-line parser and the
// boolean parameter type.
//
// TODO(interim): see <orvek/moduleparam.h>.
#include <orvek/cmdline.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/kstrtox.h>
#include <orvek/moduleparam.h>
#include <orvek/printk.h>
#include <orvek/string.h>
#include <orvek/string_helpers.h>

namespace orvek {

// An image without parameters has no such section; its bounds are then null.
ORVEK_C_BEGIN
extern "C" [[gnu::weak]] const kernel_param __start_orvek_param[];
extern "C" [[gnu::weak]] const kernel_param __stop_orvek_param[];
ORVEK_C_END

namespace {

char dash2underscore(char c) { return c == '-' ? '_' : c; }

int param_set_bool(const char* val, const kernel_param* kp)
{
    // No value means "on".
    if (!val)
        val = "1";
    return kstrtobool(val, static_cast<bool*>(kp->arg));
}

int parse_one(char* param, char* val, const char* doing, const kernel_param* params, unsigned num,
              s16 min_level, s16 max_level, void* arg, unknown_param_fn unknown)
{
    for (unsigned i = 0; i < num; i++) {
        if (!parameq(param, params[i].name))
            continue;
        if (params[i].level < min_level || params[i].level > max_level)
            return 0;
        if (!val && !params[i].ops->takes_no_value)
            return -EINVAL;
        pr_debug("handling %s with %p\n", param, reinterpret_cast<void*>(params[i].ops->set));
        return params[i].ops->set(val, &params[i]);
    }
    if (unknown) {
        pr_debug("doing %s: %s='%s'\n", doing, param, val ? val : "");
        return unknown(param, val, doing, arg);
    }
    pr_debug("Unknown argument '%s'\n", param);
    return -ENOENT;
}

}  // namespace

const kernel_param_ops param_ops_bool = {.set = param_set_bool, .takes_no_value = true};

bool parameqn(const char* a, const char* b, size_t n)
{
    for (size_t i = 0; i < n; i++) {
        if (dash2underscore(a[i]) != dash2underscore(b[i]))
            return false;
    }
    return true;
}

bool parameq(const char* a, const char* b) { return parameqn(a, b, strlen(a) + 1); }

char* parse_args(const char* doing, char* args, const kernel_param* params, unsigned num,
                 s16 min_level, s16 max_level, void* arg, unknown_param_fn unknown)
{
    char* err = nullptr;
    args = skip_spaces(args);
    if (*args)
        pr_debug("doing %s, parsing ARGS: '%s'\n", doing, args);
    while (*args) {
        char *param, *val;
        args = next_arg(args, &param, &val);
        // Everything after "--" is for the caller.
        if (!val && strcmp(param, "--") == 0)
            return err ? err : args;
        bool irq_was_disabled = irqs_disabled();
        int ret = parse_one(param, val, doing, params, num, min_level, max_level, arg, unknown);
        if (irq_was_disabled && !irqs_disabled())
            pr_warn("%s: option '%s' enabled irq's!\n", doing, param);
        switch (ret) {
        case 0:
            continue;
        case -ENOENT:
            pr_err("%s: Unknown parameter `%s'\n", doing, param);
            break;
        case -ENOSPC:
            pr_err("%s: `%s' too large for parameter `%s'\n", doing, val ? val : "", param);
            break;
        default:
            pr_err("%s: `%s' invalid for parameter `%s'\n", doing, val ? val : "", param);
            break;
        }
        err = ERR_PTR<char>(ret);
    }
    return err;
}

}  // namespace orvek
