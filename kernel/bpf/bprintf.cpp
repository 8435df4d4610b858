// Formatted output for programs: the format grammar, the packing of the
// arguments into per-CPU areas of three nesting levels, and bpf_snprintf.
//
// A program's format and arguments are checked against a small grammar and
// the arguments packed into the binary list bstr_printf reads: numbers are
// copied, strings copied without faulting, and the pointer forms that print
// memory (addresses, symbols) rendered to text here, so the printf never
// dereferences a pointer the program handed in.
#include <orvek/bpf_protos.h>
#include <orvek/bug.h>
#include <orvek/ctype.h>
#include <orvek/errno.h>
#include <orvek/irqflags.h>
#include <orvek/mm.h>
#include <orvek/page_layout.h>
#include <orvek/percpu.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr int MAX_BPRINTF_NEST_LEVEL = 3;

struct bpf_bprintf_buffers {
    u32 bin_args[MAX_BPRINTF_NEST_LEVEL][MAX_BPRINTF_BIN_ARGS / sizeof(u32)];
};

DEFINE_PER_CPU(bpf_bprintf_buffers, bpf_bprintf_bufs);
DEFINE_PER_CPU(int, bpf_bprintf_nest_level);

// Takes the next nesting level of this CPU: its area, or none when three
// are in use (a program interrupted twice by programs that also format).
u32* try_get_buffers()
{
    irq_save_guard irqs;
    int* level = this_cpu_ptr(&bpf_bprintf_nest_level);
    if (WARN_ON_ONCE(*level >= MAX_BPRINTF_NEST_LEVEL))
        return nullptr;
    u32* area = this_cpu_ptr(&bpf_bprintf_bufs)->bin_args[*level];
    ++*level;
    return area;
}

void put_buffers()
{
    irq_save_guard irqs;
    int* level = this_cpu_ptr(&bpf_bprintf_nest_level);
    if (WARN_ON_ONCE(*level == 0))
        return;
    --*level;
}

// The character after a bare "%p" or "%s": the end of the format, white
// space or punctuation.
bool ends_conversion(char c) { return !c || isspace(u8(c)) || ispunct(u8(c)); }

// Copies the string at addr into the area without faulting, cut to the
// room left and always terminated; a failed copy stores an empty string.
// The position after it.
char* store_string(char* tmp, char* tmp_end, u32 addr, bool user)
{
    const void* src = reinterpret_cast<const void*>(uintptr_t(addr));
    long n = user ? strncpy_from_user_nofault(tmp, src, tmp_end - tmp)
                  : strncpy_from_kernel_nofault(tmp, src, tmp_end - tmp);
    if (n <= 0) {
        tmp[0] = '\0';
        n = 1;
    }
    return tmp + n;
}

char* align4(char* p) { return reinterpret_cast<char*>((uintptr_t(p) + 3) & ~uintptr_t(3)); }

}  // namespace

void bpf_bprintf_cleanup(bpf_bprintf_data* data)
{
    if (!data->bin_args)
        return;
    put_buffers();
    data->bin_args = nullptr;
}

int bpf_bprintf_prepare(const char* fmt, u32 fmt_size, const u64* raw_args, u32 num_args, bpf_bprintf_data* data)
{
    data->bin_args = nullptr;
    const char* fmt_end = static_cast<const char*>(memchr(fmt, 0, fmt_size));
    if (!fmt_end)
        return -EINVAL;
    const size_t fmt_len = size_t(fmt_end - fmt);

    // Without an area (check time, or no arguments) only the grammar and
    // the argument count are checked.
    char* tmp = nullptr;
    char* tmp_end = nullptr;
    if (data->get_bin_args && num_args) {
        u32* area = try_get_buffers();
        if (!area)
            return -EBUSY;
        data->bin_args = area;
        tmp = reinterpret_cast<char*>(area);
        tmp_end = tmp + MAX_BPRINTF_BIN_ARGS;
    }

    int err = -EINVAL;
    u32 num_spec = 0;
    for (size_t i = 0; i < fmt_len; i++) {
        const u8 c = u8(fmt[i]);
        if (c < 0x80 && !isprint(c) && !isspace(c))
            goto out;
        if (c != '%')
            continue;
        if (fmt[i + 1] == '%') {
            i++;
            continue;
        }
        if (num_spec >= num_args)
            goto out;

        i++;
        while (fmt[i] == '0' || fmt[i] == '+' || fmt[i] == '-' || fmt[i] == ' ')
            i++;
        if (fmt[i] >= '1' && fmt[i] <= '9') {
            i++;
            while (fmt[i] >= '0' && fmt[i] <= '9')
                i++;
        }

        const u64 cur = tmp ? raw_args[num_spec] : 0;
        size_t num_size;
        if (fmt[i] == 'p') {
            const char next = fmt[i + 1];
            if (ends_conversion(next) || next == 'K' || next == 'x' || next == 's' || next == 'S') {
                // A bare pointer: printed as a value, never dereferenced.
                num_size = sizeof(u32);
                goto number;
            }
            if ((next == 'k' || next == 'u') && fmt[i + 2] == 's') {
                // As for '%s', the string conversion must end there.
                if (!ends_conversion(fmt[i + 3]))
                    goto out;
                i += 2;
                if (tmp) {
                    if (tmp >= tmp_end) {
                        err = -ENOSPC;
                        goto out;
                    }
                    tmp = store_string(tmp, tmp_end, u32(cur), next == 'u');
                }
                num_spec++;
                continue;
            }
            if (next == 'B') {
                i++;
                if (tmp) {
                    // A full area cannot hold even the terminating zero.
                    if (tmp >= tmp_end) {
                        err = -ENOSPC;
                        goto out;
                    }
                    const size_t room = size_t(tmp_end - tmp);
                    int n = snprintf(tmp, room, "%pB", reinterpret_cast<void*>(uintptr_t(u32(cur))));
                    tmp += min(size_t(n) + 1, room);
                }
                num_spec++;
                continue;
            }
            if ((next == 'I' || next == 'i') && (fmt[i + 2] == '4' || fmt[i + 2] == '6')) {
                const size_t addr_len = fmt[i + 2] == '4' ? 4 : 16;
                if (tmp) {
                    if (size_t(tmp_end - tmp) < addr_len) {
                        err = -ENOSPC;
                        goto out;
                    }
                    u8 addr[16];
                    if (copy_from_kernel_nofault(addr, reinterpret_cast<const void*>(uintptr_t(u32(cur))),
                                                 addr_len))
                        memset(addr, 0, sizeof(addr));
                    const char conv[] = {'%', 'p', next, fmt[i + 2], '\0'};
                    const size_t room = size_t(tmp_end - tmp);
                    int n = snprintf(tmp, room, conv, addr);
                    tmp += min(size_t(n) + 1, room);
                }
                i += 2;
                num_spec++;
                continue;
            }
            goto out;
        }

        if (fmt[i] == 's') {
            if (!ends_conversion(fmt[i + 1]))
                goto out;
            if (tmp) {
                if (tmp >= tmp_end) {
                    err = -ENOSPC;
                    goto out;
                }
                tmp = store_string(tmp, tmp_end, u32(cur), u32(cur) < TASK_SIZE);
            }
            num_spec++;
            continue;
        }

        if (fmt[i] == 'c') {
            if (tmp) {
                if (tmp >= tmp_end) {
                    err = -ENOSPC;
                    goto out;
                }
                *tmp++ = char(cur);
            }
            num_spec++;
            continue;
        }

        num_size = sizeof(u32);
        if (fmt[i] == 'l') {
            i++;
            if (fmt[i] == 'l') {
                num_size = sizeof(u64);
                i++;
            }
        }
        if (fmt[i] != 'd' && fmt[i] != 'i' && fmt[i] != 'u' && fmt[i] != 'x' && fmt[i] != 'X')
            goto out;

    number:
        if (tmp) {
            tmp = align4(tmp);
            if (tmp > tmp_end || size_t(tmp_end - tmp) < num_size) {
                err = -ENOSPC;
                goto out;
            }
            if (num_size == sizeof(u64)) {
                // Most significant word first, as bstr_printf reads it.
                const u32 words[2] = {u32(cur >> 32), u32(cur)};
                memcpy(tmp, words, sizeof(words));
            } else {
                const u32 word = u32(cur);
                memcpy(tmp, &word, sizeof(word));
            }
            tmp += num_size;
        }
        num_spec++;
    }
    err = 0;
out:
    if (err)
        bpf_bprintf_cleanup(data);
    return err;
}

u64 bpf_snprintf(u64 str, u64 str_size, u64 fmt, u64 data, u64 data_len)
{
    const u32 len = u32(data_len);
    if (len % 8 || len > MAX_BPRINTF_VARARGS * 8 || (len && !u32(data)))
        return u64(s64(-EINVAL));
    const u32 num_args = len / 8;

    bpf_bprintf_data req = {.bin_args = nullptr, .get_bin_args = true};
    const char* format = reinterpret_cast<const char*>(uintptr_t(u32(fmt)));
    // Read-only map strings are known to be terminated.
    int err = bpf_bprintf_prepare(format, U32_MAX, reinterpret_cast<const u64*>(uintptr_t(u32(data))), num_args,
                                  &req);
    if (err < 0)
        return u64(s64(err));
    int n = bstr_printf(reinterpret_cast<char*>(uintptr_t(u32(str))), u32(str_size), format, req.bin_args);
    bpf_bprintf_cleanup(&req);
    return u64(s64(n) + 1);
}

const bpf_func_proto bpf_snprintf_proto = {
    .func = bpf_snprintf,
    .ret_type = RETK_INTEGER,
    .arg_type = {ARGK_MEM | KIND_MAYBE_NULL, ARGK_MEM_SIZE_OR_ZERO, ARGK_CONST_STR,
                 ARGK_MEM | KIND_MAYBE_NULL | KIND_RDONLY, ARGK_MEM_SIZE_OR_ZERO},
};

}  // namespace orvek
