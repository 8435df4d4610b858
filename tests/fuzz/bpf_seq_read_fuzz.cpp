// The iterator read loop under a fuzzed script: the input's first byte
// gives the number of objects of a test target, then three bytes per
// object (its output length, up to past the 32768-byte buffer, and whether
// the target skips it or the program asks for up to three retries), the
// rest the sizes of the reads. The reads go on, cycling through the sizes,
// until the end; their bytes must be the model's concatenated output,
// every size respected, -EAGAIN only for a retry, -E2BIG only at an object
// too large for the buffer once everything before it is read, and the
// program runs once at the end.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/bpf_jit.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/fdtable.h>
#include <orvek/fs.h>
#include <orvek/host/platform.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>
#include <orvek/uaccess.h>

#include "fuzz_boot.h"

namespace orvek {
namespace {

constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long UPAGES = 4;
constexpr size_t MAX_READ = UPAGES * 4096;
constexpr size_t BUF_SIZE = 32768;

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct object {
    size_t len;
    bool skip;
    int retries;
};
std::vector<object> objs;
std::vector<int> runs;
int end_calls;
std::string pattern;

[[noreturn]] void fail(const char* what, long v)
{
    std::fprintf(stderr, "bpf_seq_read: %s (%ld)\n", what, v);
    std::abort();
}

struct test_ctx {
    bpf_iter_meta* meta;
    uintptr_t obj;  // index + 1, 0 at the end
};

unsigned objs_prog(const void* ctx, const bpf_insn*)
{
    auto* c = static_cast<const test_ctx*>(ctx);
    if (!c->obj) {
        end_calls++;
        return 0;
    }
    size_t i = c->obj - 1;
    runs[i]++;
    if (objs[i].retries > 0) {
        objs[i].retries--;
        return 1;
    }
    seq_write(c->meta->seq.get(), pattern.data() + i % 26, objs[i].len);
    return 0;
}

void* objs_get(loff_t pos) { return size_t(pos) < objs.size() ? reinterpret_cast<void*>(pos + 1) : nullptr; }

void* objs_start(seq_file*, loff_t* pos) { return objs_get(*pos); }

void* objs_next(seq_file*, void*, loff_t* pos)
{
    ++*pos;
    return objs_get(*pos);
}

int objs_run(seq_file* seq, void* v, bool in_stop)
{
    bpf_iter_meta meta{};
    meta.seq = seq;
    bpf_prog* prog = bpf_iter_get_info(&meta, in_stop);
    if (!prog)
        return 0;
    test_ctx ctx = {&meta, uintptr_t(v)};
    return bpf_iter_run_prog(prog, &ctx);
}

int objs_show(seq_file* seq, void* v)
{
    if (objs[uintptr_t(v) - 1].skip)
        return SEQ_SKIP;
    return objs_run(seq, v, false);
}

void objs_stop(seq_file* seq, void* v)
{
    if (!v)
        objs_run(seq, nullptr, true);
}

const seq_operations objs_ops = {
    .start = objs_start,
    .stop = objs_stop,
    .next = objs_next,
    .show = objs_show,
};
const bpf_iter_seq_info objs_seq_info = {.seq_ops = &objs_ops};
const bpf_iter_reg objs_reg = {.target = "fuzz_objs", .seq_info = &objs_seq_info};

unsigned long page_dir;
bpf_link* link;

void setup(void*)
{
    page_dir = host_pgdir_alloc();
    if (host_user_map(page_dir, UBASE, UPAGES * 4096, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    if (bpf_iter_reg_target(&objs_reg))
        std::abort();
    // A program as an iterator program names its target; none can be
    // loaded in this build.
    bpf_prog* prog = bpf_prog_alloc_native(26, objs_prog);
    if (!prog)
        std::abort();
    prog->expected_attach_type = BPF_TRACE_ITER;
    prog->aux->attach_func_name = "bpf_iter_fuzz_objs";
    prog->aux->attach_btf_id = 0x4000fade;
    if (!bpf_iter_prog_supported(prog))
        std::abort();
    bpf_attr a{};
    a.link_create.attach_type = BPF_TRACE_ITER;
    int fd = bpf_iter_link_attach(&a, KERNEL_BPFPTR(&a), prog);
    if (fd < 0)
        std::abort();
    link = bpf_link_get_from_fd(unsigned(fd));
    if (IS_ERR(link))
        std::abort();
    // Object i writes len bytes of the alphabet from its letter i % 26 on.
    std::string run;
    for (int i = 0; i < 26; i++)
        run += char('a' + i);
    while (pattern.size() < BUF_SIZE + 700)
        pattern += run;
}

std::string expected_bytes(size_t i, size_t len)
{
    return pattern.substr(i % 26, len);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    if (in->size < 1)
        return;
    size_t n = in->data[0] % 48;
    if (in->size < 1 + 3 * n + 2)
        return;
    objs.assign(n, {});
    runs.assign(n, 0);
    end_calls = 0;
    int asked = 0;
    std::string want;
    bool oversize = false;
    for (size_t i = 0; i < n; i++) {
        const u8* p = in->data + 1 + 3 * i;
        size_t len = size_t(p[0] | p[1] << 8);
        if (p[2] & 0x80)
            len += BUF_SIZE - 256;  // near and past the buffer's end
        objs[i] = {len, (p[2] & 1) != 0, (p[2] >> 1) & 3};
        if (objs[i].skip || oversize)
            continue;
        asked += objs[i].retries;
        // A full buffer counts as overflowed.
        if (len >= BUF_SIZE) {
            oversize = true;
            continue;
        }
        want += expected_bytes(i, len);
    }
    const u8* sizes = in->data + 1 + 3 * n;
    size_t nsizes = (in->size - 1 - 3 * n) / 2;

    unsigned long saved_dir = current->thread.page_dir;
    current->thread.page_dir = page_dir;
    int fd = bpf_iter_new_fd(link);
    if (fd < 0)
        fail("no iterator file", fd);
    file* f = fget(unsigned(fd));
    std::string got;
    int eagain = 0;
    long r = 0;
    for (size_t call = 0;; call++) {
        if (call > 4 * (n + 8) + size_t(asked) + want.size())
            fail("the reads do not end", long(call));
        const u8* s = sizes + 2 * (call % nsizes);
        size_t size = 1 + size_t(s[0] | s[1] << 8) % MAX_READ;
        r = long(f->f_op->read(f, reinterpret_cast<char __user*>(UBASE), size, &f->f_pos));
        if (r > 0) {
            if (size_t(r) > size)
                fail("more bytes than asked", r);
            std::string part(size_t(r), '\0');
            if (copy_from_user(part.data(), reinterpret_cast<const void __user*>(UBASE), size_t(r)))
                fail("user copy", r);
            // Only the new bytes are compared: the earlier ones were, and
            // comparing all of them again makes a run of short reads take
            // time quadratic in the output.
            if (got.size() + part.size() > want.size() || want.compare(got.size(), part.size(), part) != 0)
                fail("bytes that are not the output", long(got.size() + part.size()));
            got += part;
            continue;
        }
        if (r == -EAGAIN) {
            if (++eagain > asked)
                fail("-EAGAIN without a retry", eagain);
            continue;
        }
        break;
    }
    if (got.size() != want.size())
        fail("output missing", long(want.size() - got.size()));
    if (oversize) {
        if (r != -E2BIG)
            fail("an oversize object is not -E2BIG", r);
    } else {
        if (r != 0)
            fail("an unexpected result", r);
        if (end_calls != 1)
            fail("end calls", end_calls);
    }
    fput(f);
    close_fd(unsigned(fd));
    fuzz::settle();
    current->thread.page_dir = saved_dir;
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // Every initcall runs: the iterator targets and descriptor tables are
    // the board's.
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
