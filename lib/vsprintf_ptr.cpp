// Pointer extensions: the "%p" dispatcher, pointer hashing, restricted and raw
// pointers, error pointers, addresses, symbols and nested formats.
#include <orvek/bug.h>
#include <orvek/capability.h>
#include <orvek/cred.h>
#include <orvek/err.h>
#include <orvek/errname.h>
#include <orvek/export.h>
#include <orvek/init.h>
#include <orvek/kallsyms.h>
#include <orvek/kernel.h>
#include <orvek/preempt.h>
#include <orvek/printk.h>
#include <orvek/random.h>
#include <orvek/sched.h>
#include <orvek/siphash.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "vsprintf_internal.h"

namespace orvek {

// Routes a pointer conversion by its first letter to the function that formats it, and itself
// prints bare pointers, error pointers, symbols and nested formats. A plain pointer goes through
// default_pointer, which prints the address only if this flag is set and otherwise a keyed hash.
// The key is filled by a notifier registered at subsys_initcall time; until it has run, a
// placeholder is printed. Both boot options are early parameters, so they can change this before
// then. The formatters take the write position and return the new one.
bool no_hash_pointers;
// The sysctl "kptr_restrict" of the log's table (0 to 2; only the
// administrator may write it).
int kptr_restrict;

namespace {

// The key is written once, before the flag; a reader that sees the flag set
// sees the key.
sip_key128 ptr_key;
u8 filled_random_ptr_key;
// Set at boot to hash without the random key, so values are available before the key exists.
bool debug_boot_weak_hash;

// Called once random numbers are available. The flag is written last because ptr_to_hashval takes
// it as proof that the key is complete.
int fill_ptr_key(notifier_block* nb, unsigned long action, void* data)
{
    get_random_bytes(&ptr_key, sizeof ptr_key);
    // Keeps the compiler from moving the key's bytes past the store to the flag.
    barrier();
    WRITE_ONCE(filled_random_ptr_key, u8(1));
    return 0;
}

constinit notifier_block fill_ptr_key_nb = {.notifier_call = fill_ptr_key, .priority = 0};

// Whether a hashed value of ptr can be made: false until the key is filled.
bool ptr_to_hashval(const void* ptr, unsigned long* hashval_out)
{
    // Tested before the key's flag, so this path needs no key and gives the same value for the
    // same address on each boot.
    if (unlikely(debug_boot_weak_hash)) {
        *hashval_out = u32(reinterpret_cast<unsigned long>(ptr) * 1640531527u);
        return true;
    }
    if (!READ_ONCE(filled_random_ptr_key))
        return false;
    // The counterpart of the barrier in fill_ptr_key: the compiler may not read the key before the
    // flag.
    barrier();
    *hashval_out = u32(siphash_1u32(u32(reinterpret_cast<unsigned long>(ptr)), &ptr_key));
    return true;
}

// Equal pointers give equal output once the key is set, so log lines can still be matched without
// showing the address.
vsp_pos ptr_to_id(vsp_pos buf, const void* ptr, format_spec fspec)
{
    // NULL and error values are no secret and help debugging.
    if (IS_ERR_OR_NULL(ptr))
        return pointer_string(buf, ptr, fspec);

    unsigned long hashval;
    if (!ptr_to_hashval(ptr, &hashval)) {
        // Replaces the caller's width, so the placeholder takes the columns of a full pointer: 8
        // for a 4-byte one.
        fspec.field_width = 2 * int(sizeof(ptr));
        return error_string(buf, "(ptrval)", fspec);
    }
    return pointer_string(buf, reinterpret_cast<const void*>(hashval), fspec);
}

// Level 0 treats the pointer like a plain one. Level 1 shows the real address to a privileged
// reader and zeros to others. Any other level prints zeros for everyone.
vsp_pos restricted_pointer(vsp_pos buf, const void* ptr, format_spec fspec)
{
    switch (kptr_restrict) {
    case 0:
        return default_pointer(buf, ptr, fspec);
    case 1:
        // The reader's privileges are unknown in interrupt context.
        if (preempt_count() & (HARDIRQ_MASK | SOFTIRQ_OFFSET | NMI_MASK)) {
            // Pads the marker to the width of a pointer unless the caller chose one.
            if (fspec.field_width == -1)
                fspec.field_width = 2 * int(sizeof(ptr));
            return error_string(buf, "pK-error", fspec);
        }
        // The privileged reader must also act with its own ids.
        if (const cred* c = current_cred();
            !has_capability_noaudit(current, CAP_SYSLOG) || c->euid != c->uid || c->egid != c->gid)
            ptr = nullptr;
        break;
    default:
        ptr = nullptr;
        break;
    }
    return pointer_string(buf, ptr, fspec);
}

// Prints the error's symbolic name if errname knows it and the signed number if not; an unknown
// -1234 prints as "-1234". pointer() calls this only for error values.
vsp_pos err_ptr(vsp_pos buf, void* ptr, format_spec fspec)
{
    int err = int(PTR_ERR(ptr));
    const char* sym = errname(err);
    if (sym)
        return string_nocheck(buf, sym, fspec);
    // No name: the number, with the conversion's own width and flags.
    fspec.flags |= SIGN;
    // The value is sign-extended to 64 bits below, and SIGN makes number() read it as negative.
    fspec.base = 10;
    return number(buf, static_cast<unsigned long long>(static_cast<long long>(err)), fspec);
}

// The argument points to the address, which is read through it. The caller's width is used only
// for the check_pointer error text.
vsp_pos address_val(vsp_pos buf, const void* addr, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, addr, fspec))
        return buf;
    // Physical and bus addresses are both 32 bits wide in this build.
    unsigned long long num = *static_cast<const phys_addr_t*>(addr);
    return special_hex_number(buf, num, int(sizeof(phys_addr_t)));
}

// Looks the address up by name. 'B' is for backtraces, 's' leaves out the offset, other letters
// print it, and a following 'b', or "Rb" after 'S', adds the build id.
vsp_pos symbol_string(vsp_pos buf, void* ptr, format_spec fspec, const char* fmt)
{
    // The lookup functions take no length, so the buffer must have the full KSYM_SYMBOL_LEN.
    char sym[KSYM_SYMBOL_LEN];
    auto value = reinterpret_cast<unsigned long>(ptr);

    if (fmt[0] == 'B' && fmt[1] == 'b')
        sprint_backtrace_build_id(sym, value);
    else if (fmt[0] == 'B')
        sprint_backtrace(sym, value);
    else if (fmt[0] != 's' && (fmt[1] == 'b' || (fmt[1] == 'R' && fmt[2] == 'b')))
        sprint_symbol_build_id(sym, value);
    else if (fmt[0] != 's')
        sprint_symbol(sym, value);
    else
        sprint_symbol_no_offset(sym, value);
    return string_nocheck(buf, sym, fspec);
}

// Expands a format and argument list inside the outer one, calling vsnprintf again, so each level
// of nesting uses more stack.
vsp_pos va_format(vsp_pos buf, nested_format* va_fmt, format_spec fspec, const char* fmt)
{
    if (check_pointer(&buf, va_fmt, fspec))
        return buf;
    // Works on a copy, because formatting consumes the list and the caller's own must stay usable.
    va_list va;
    va_copy(va, *va_fmt->args);
    // The nested text goes into the room left; its length counts in full.
    buf = vsp_advance(buf, size_t(vsnprintf(vsp_at(buf), vsp_room(buf), va_fmt->fmt, va)));
    va_end(va);
    return buf;
}

// Prints an error text and warns once; the argument is never read.
vsp_pos rust_fmt_argument(vsp_pos buf, format_spec fspec)
{
    WARN_ONCE(1, "Please remove %%pA from non-Rust code\n");
    return error_string(buf, "(%pA?)", fspec);
}

}  // namespace

// Prints the address itself in lower-case hex, with no hashing. The other functions use it for
// values that may be shown or are already replaced.
vsp_pos pointer_string(vsp_pos buf, const void* ptr, format_spec fspec)
{
    fspec.base = 16;
    fspec.flags |= SMALL;
    // Without a width, all digits are shown: a 4-byte pointer 0xc0de prints as "0000c0de". A width
    // given by the caller is kept, and zero padding is not added.
    if (fspec.field_width == -1) {
        fspec.field_width = 2 * int(sizeof(ptr));
        fspec.flags |= ZEROPAD;
    }
    return number(buf, reinterpret_cast<unsigned long>(ptr), fspec);
}

vsp_pos default_pointer(vsp_pos buf, const void* ptr, format_spec fspec)
{
    if (unlikely(no_hash_pointers))
        return pointer_string(buf, ptr, fspec);
    return ptr_to_id(buf, ptr, fspec);
}

// fmt points at the letter after "%p". Most formatters get it unchanged and read their options
// from fmt[1] on; an unknown letter falls back to the plain pointer form.
vsp_pos pointer(const char* fmt, vsp_pos buf, void* ptr, format_spec fspec)
{
    switch (*fmt) {
    case 'S':
    case 's':
    case 'B':
        return symbol_string(buf, ptr, fspec, fmt);
    case 'R':
    case 'r':
        return resource_string(buf, ptr, fspec, fmt);
    case 'h':
        return hex_string(buf, ptr, fspec, fmt);
    case 'b':
        if (fmt[1] == 'l')
            return bitmap_list_string(buf, ptr, fspec, fmt);
        return bitmap_string(buf, ptr, fspec, fmt);
    case 'M':
    case 'm':
        return mac_address_string(buf, ptr, fspec, fmt);
    case 'I':
    case 'i':
        return ip_addr_string(buf, ptr, fspec, fmt);
    case 'E':
        return escaped_string(buf, ptr, fspec, fmt);
    case 'U':
        return uuid_string(buf, ptr, fspec, fmt);
    case 'V':
        return va_format(buf, static_cast<nested_format*>(ptr), fspec, fmt);
    case 'K':
        return restricted_pointer(buf, ptr, fspec);
    case 'N':
        return netdev_bits(buf, ptr, fspec, fmt);
    case '4':
        return fourcc_string(buf, ptr, fspec, fmt);
    case 'a':
        return address_val(buf, ptr, fspec, fmt);
    case 'd':
        return dentry_name(buf, ptr, fspec, fmt);
    case 't':
        return time_and_date(buf, ptr, fspec, fmt);
    case 'C':
        // There is no clock framework to name clocks.
        return error_string(buf, "(%pC?)", fspec);
    case 'D':
        return file_dentry_name(buf, ptr, fspec, fmt);
    case 'g':
        return bdev_name(buf, ptr, fspec, fmt);
    case 'G':
        return flags_string(buf, ptr, fspec, fmt);
    case 'O':
        // The node formatters expect their own letter at fmt[0], so the leading one is skipped
        // here and for 'f'.
        return device_node_string(buf, ptr, fspec, fmt + 1);
    case 'f':
        return fwnode_string(buf, ptr, fspec, fmt + 1);
    case 'A':
        return rust_fmt_argument(buf, fspec);
    case 'x':
        return pointer_string(buf, ptr, fspec);
    case 'e':
        // A pointer that is not an error value is treated as a plain one and normally hashed.
        if (!IS_ERR(ptr))
            return default_pointer(buf, ptr, fspec);
        return err_ptr(buf, ptr, fspec);
    case 'u':
    case 'k':
        // Only "us" and "ks" are accepted; any other second letter prints the error text.
        if (fmt[1] == 's')
            return string(buf, static_cast<const char*>(ptr), fspec);
        return error_string(buf, "(einval)", fspec);
    default:
        return default_pointer(buf, ptr, fspec);
    }
}

// The early boot options "no_hash_pointers" and "debug_boot_weak_hash".
int no_hash_pointers_enable(char* str)
{
    // A repeated option returns here, so the notice is printed once.
    if (no_hash_pointers)
        return 0;
    no_hash_pointers = true;

    pr_warn("**********************************************************\n");
    pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
    pr_warn("**                                                      **\n");
    pr_warn("** This system shows unhashed kernel memory addresses   **\n");
    pr_warn("** via the console, logs, and other interfaces. This    **\n");
    pr_warn("** might reduce the security of your system.            **\n");
    pr_warn("**                                                      **\n");
    pr_warn("** If you see this message and you are not debugging    **\n");
    pr_warn("** the kernel, report this immediately to your system   **\n");
    pr_warn("** administrator!                                       **\n");
    pr_warn("**                                                      **\n");
    pr_warn("**   NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE NOTICE   **\n");
    pr_warn("**********************************************************\n");
    return 0;
}

// Affects only the hash. If no_hash_pointers is set too, default_pointer never reaches it.
int debug_boot_weak_hash_enable(char* str)
{
    debug_boot_weak_hash = true;
    pr_info("debug_boot_weak_hash enabled\n");
    return 0;
}

early_param("no_hash_pointers", no_hash_pointers_enable);
early_param("debug_boot_weak_hash", debug_boot_weak_hash_enable);

int vsprintf_init_hashval()
{
    // Runs the notifier at once if the random generator is ready, or later when it becomes so. The
    // block must therefore stay valid, which its static storage ensures.
    execute_with_initialized_rng(&fill_ptr_key_nb);
    return 0;
}
subsys_initcall(vsprintf_init_hashval);

EXPORT_SYMBOL(no_hash_pointers);

}  // namespace orvek
