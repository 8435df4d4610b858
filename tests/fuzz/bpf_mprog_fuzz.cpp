// Multi-program array requests in a fuzzed order against the list model:
// each 4-byte record is an attach or detach of a direct program or a link,
// its flags (every position, id and link flag, replace, a stray bit), the
// relative object (none, a program or link by descriptor or id, another
// type's program, something that does not exist) and an expected revision
// (none, the current one, a stale one). Every answer, the active
// generation, the link slots, the revision and the references the array
// holds must match the model; the generation readers walk stays whole until
// it is replaced; at the end of the input the array is emptied and every
// program is back at its starting reference count.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <orvek/arch/pgtable.h>
#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_mprog.h>
#include <orvek/fdtable.h>
#include <orvek/host/platform.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/uaccess.h>

#include "fuzz_boot.h"
#include "kernel/bpf/mprog_model.h"

namespace orvek {
namespace {

using namespace mprog_model;

// User mapping made once by setup: the syscall's attribute sits at its start and the program's
// instructions 1024 bytes in, both inside the first page.
constexpr unsigned long UBASE = 0x10000000;
constexpr unsigned long USIZE = 2 * 4096;
constexpr unsigned long NR_BPF = 361;
constexpr int NPROGS = 8;
constexpr int NLINKS = 3;

struct fuzz_input {
    const u8* data;
    size_t size;
};

struct obj {
    int fd;
    bpf_prog* prog;
};
obj progs[NPROGS];
obj other;
// Each link gets a program of its own, not one of progs, so what links do with references never
// shows in the counts check compares.
struct {
    int fd;
    bpf_link* link;
} links[NLINKS];
// Reference counts sampled at the end of setup, with the descriptor's reference and the one load
// takes already in them. Later checks compare differences from these, not absolute counts.
s64 base[NPROGS];

[[noreturn]] void fail(const char* what, size_t step, long a, long b)
{
    std::fprintf(stderr, "bpf_mprog: %s at record %zu (%ld, %ld)\n", what, step, a, b);
    std::abort();
}

s64 refs(const bpf_prog* p) { return atomic64_read(&p->aux->refcnt); }

void nolink_release(bpf_link*) {}
// The link object comes from kzalloc in setup and holds nothing else to release, so freeing it is
// a plain kfree.
void nolink_dealloc(bpf_link* link) { kfree(link); }
const bpf_link_ops test_link_ops = {.release = nolink_release, .dealloc = nolink_dealloc};

// Goes through the real syscall to get a descriptor, then takes a second reference with
// bpf_prog_get. Neither is given back, so the returned pointer stays valid for every input.
obj load(u32 type)
{
    bpf_insn p[2] = {};
    p[0].code = 0xb7;
    p[1].code = 0x95;
    if (copy_to_user(reinterpret_cast<void __user*>(UBASE + 1024), p, sizeof(p)))
        std::abort();
    bpf_attr a;
    std::memset(&a, 0, sizeof(a));
    a.prog_load.prog_type = type;
    a.prog_load.insns = UBASE + 1024;
    a.prog_load.insn_cnt = 2;
    if (copy_to_user(reinterpret_cast<void __user*>(UBASE), &a, sizeof(a)))
        std::abort();
    long fd = host_syscall(NR_BPF, BPF_PROG_LOAD, UBASE, sizeof(a), 0, 0);
    if (fd < 0)
        fail("program load", 0, fd, 0);
    bpf_prog* prog = bpf_prog_get(u32(fd));
    if (IS_ERR(prog))
        std::abort();
    return {int(fd), prog};
}

void setup(void*)
{
    unsigned long dir = host_pgdir_alloc();
    if (host_user_map(dir, UBASE, USIZE, _PAGE_USER | _PAGE_RW | _PAGE_DIRTY | _PAGE_ACCESSED))
        std::abort();
    // copy_to_user in load resolves UBASE through this directory, so it has to be in place before
    // the first load.
    current->thread.page_dir = dir;
    bpf_jit_enable = 0;
    // Descriptor 0 names no object in these requests: keep it taken.
    load(BPF_PROG_TYPE_SOCKET_FILTER);
    for (obj& p : progs)
        p = load(BPF_PROG_TYPE_SCHED_CLS);
    other = load(BPF_PROG_TYPE_SOCKET_FILTER);
    for (auto& l : links) {
        obj lp = load(BPF_PROG_TYPE_SCHED_CLS);
        auto* link = static_cast<bpf_link*>(kzalloc(sizeof(bpf_link), GFP_KERNEL));
        bpf_link_init(link, BPF_LINK_TYPE_TCX, &test_link_ops, lp.prog);
        bpf_link_primer primer;
        if (!link || bpf_link_prime(link, &primer))
            std::abort();
        l.fd = bpf_link_settle(&primer);
        l.link = link;
    }
    // Sampled last, once no more loads or links can move the counts.
    for (int i = 0; i < NPROGS; i++)
        base[i] = refs(progs[i].prog);
}

// Stands in for the hook that owns the array: control holds the generations and the bookkeeping,
// active is the generation readers would see. The bpf_mprog calls only hand back a new generation;
// storing it in active is left to the caller.
struct owner {
    bpf_mprog_control control;
    bpf_mprog_entry* active;
};

// Runs after every record, refused ones included, so a request that fails must also leave the
// array untouched.
void check(const owner& o, const model& m, size_t step)
{
    if (o.control.count != int(m.slots.size()))
        fail("count", step, o.control.count, long(m.slots.size()));
    // All 64 slots are compared, not just the used ones: a slot past the model's end must be null,
    // which catches a tail left behind by a shift.
    for (size_t i = 0; i < 64; i++) {
        bpf_prog* want = i < m.slots.size() ? m.slots[i].prog : nullptr;
        if (o.active->progs[i] != want)
            fail("program slot", step, long(i), 0);
        if (i < m.slots.size() && o.control.links[i] != m.slots[i].link)
            fail("link slot", step, long(i), 0);
    }
    if (u64(atomic64_read(&o.control.revision)) != m.revision)
        fail("revision", step, long(atomic64_read(&o.control.revision)), long(m.revision));
    for (int i = 0; i < NPROGS; i++) {
        // Only a directly attached program costs the array a reference; a slot filled through a
        // link does not. A program of progs in one direct slot must therefore stand at its base
        // plus 1.
        s64 held = 0;
        for (const auto& s : m.slots)
            held += s.prog == progs[i].prog && !s.link;
        if (refs(progs[i].prog) != base[i] + held)
            fail("references", step, i, long(refs(progs[i].prog) - base[i]));
    }
}

// Publishes the new generation, waits until no reader can still walk the old one, and only then
// completes the update, which may drop the removed program's reference. Completing before the
// grace period would let a reader use a released program.
void finish(owner& o, bpf_mprog_entry* entry_new)
{
    bpf_mprog_entry* old = o.active;
    o.active = entry_new;
    synchronize_rcu();
    bpf_mprog_finish_update(old);
}

// Turns one byte into the relative object: b % 6 picks the kind and b / 6 which one. Kinds 1 to 3
// leave the link flag as the record set it, so a program may be named as a link and the reverse.
// With three slots, b = 17 gives kind 5 and index 2, the last slot.
u32 relative(const u8 b, u32* flags, const model& m)
{
    bool by_id = *flags & BPF_ATTACH_ID;
    switch (b % 6) {
    case 0: return 0;
    case 1: {
        const obj& p = progs[(b / 6) % NPROGS];
        return by_id ? p.prog->aux->id : u32(p.fd);
    }
    case 2: {
        const auto& l = links[(b / 6) % NLINKS];
        return by_id ? l.link->id : u32(l.fd);
    }
    case 3: return by_id ? other.prog->aux->id : u32(other.fd);
    case 4: return 0xfff0u + b / 6;
    // Names a real occupant of the array and makes the link flag agree with it, so that valid
    // relative requests come up often. The flag is changed in the caller's copy, which both the
    // model and the array then receive.
    default:
        if (m.slots.empty())
            return 0;
        const model_slot& s = m.slots[(b / 6) % m.slots.size()];
        if (s.link) {
            *flags |= BPF_ATTACH_LINK;
            for (const auto& l : links)
                if (l.link == s.link)
                    return by_id ? l.link->id : u32(l.fd);
        }
        *flags &= ~u32(BPF_ATTACH_LINK);
        return by_id ? s.prog->aux->id : [&] {
            for (const obj& p : progs)
                if (p.prog == s.prog)
                    return u32(p.fd);
            return 0u;
        }();
    }
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    owner o;
    bpf_mprog_control_init(&o.control);
    o.active = &o.control.entry_a;
    model m;
    // Byte 0 holds the operation and its pick, byte 1 the flags, byte 2 the relative object, byte
    // 3 the revision and the program to replace. A tail shorter than four bytes is ignored.
    for (size_t at = 0, step = 0; at + 4 <= in->size; at += 4, step++) {
        const u8* r = in->data + at;
        u32 flags = 0;
        const u32 bits[] = {BPF_ATTACH_REPLACE, BPF_ATTACH_BEFORE, BPF_ATTACH_AFTER, BPF_ATTACH_ID, BPF_ATTACH_LINK,
                            0x1};
        for (int i = 0; i < 6; i++)
            if (r[1] & (1u << i))
                flags |= bits[i];
        u32 rel = relative(r[2], &flags, m);
        u64 rev = 0;
        switch (r[3] % 4) {
        case 1: rev = m.revision; break;
        case 2: rev = m.revision + 1; break;
        // At revision 1, subtracting one would give 0, which means no expectation, so 7 is used as
        // the mismatch instead.
        case 3: rev = m.revision > 1 ? m.revision - 1 : 7; break;
        default: break;
        }
        bpf_prog* before[64];
        std::memcpy(before, o.active->progs, sizeof(before));
        bpf_mprog_entry* old = o.active;
        bpf_mprog_entry* entry_new = nullptr;
        // The model works on a copy that replaces m only if the request succeeds.
        model mm = m;
        int want, got;
        u8 pick = r[0] >> 2;
        if (!(r[0] & 1)) {
            // A link is never combined with the replace flag here; such a record attaches the
            // program directly.
            bool by_link = (r[0] & 2) && !(flags & BPF_ATTACH_REPLACE);
            bpf_link* link = by_link ? links[pick % NLINKS].link : nullptr;
            bpf_prog* nprog = by_link ? link->prog : pick % 9 == 8 ? other.prog : progs[pick % 9].prog;
            // Bit 2 of byte 3 takes the program to replace from an occupied slot, so that
            // replacing can succeed; otherwise it may well not be attached.
            bpf_prog* oprog = !m.slots.empty() && (r[3] & 4) ? m.slots[(r[3] >> 3) % m.slots.size()].prog
                                                            : progs[(r[3] >> 3) % NPROGS].prog;
            bpf_prog* replaced;
            want = m_attach(mm, nprog, link, oprog, flags, rel, rev, &replaced);
            // A successful direct attach hands this reference to the array. On refusal it stays
            // with the caller, who puts it back below.
            if (!link)
                bpf_prog_inc(nprog);
            got = bpf_mprog_attach(o.active, &entry_new, nprog, link, oprog, flags, rel, rev);
            if (got != want)
                fail("attach answer", step, got, want);
            if (got) {
                if (!link)
                    bpf_prog_put(nprog);
            } else {
                // Replacing edits the active generation in place and returns it; every other
                // attach must build a different one and leave the old as it was.
                if (bool(flags & BPF_ATTACH_REPLACE) != (entry_new == old))
                    fail("generation of the attach", step, 0, 0);
                if (entry_new != old && std::memcmp(before, old->progs, sizeof(before)))
                    fail("old generation changed", step, 0, 0);
                mm.revision++;
                finish(o, entry_new);
            }
        } else {
            bpf_prog* prog = nullptr;
            bpf_link* link = nullptr;
            switch (r[0] & 6) {
            case 0: break;
            case 2: prog = progs[pick % NPROGS].prog; break;
            case 4:
                link = links[pick % NLINKS].link;
                prog = link->prog;
                break;
            // Picks an occupied slot. An odd pick passes the slot's link, an even one leaves it
            // out, so a linked program is also named without its link. Byte 0 = 0x0f gives pick 3:
            // with two slots that is slot 1, link included.
            default:
                if (!m.slots.empty()) {
                    const model_slot& s = m.slots[pick % m.slots.size()];
                    prog = s.prog;
                    link = (pick & 1) ? s.link : nullptr;
                }
            }
            model_slot removed{};
            want = m_detach(mm, prog, link, flags, rel, rev, &removed);
            got = bpf_mprog_detach(o.active, &entry_new, prog, link, flags, rel, rev);
            if (got != want)
                fail("detach answer", step, got, want);
            if (!got) {
                if (entry_new == old || std::memcmp(before, old->progs, sizeof(before)))
                    fail("old generation changed", step, 0, 0);
                if (o.control.pending_release != (removed.link ? nullptr : removed.prog))
                    fail("pending release", step, 0, 0);
                // The steps of finish are spelled out here to look between them: the removed
                // program's count must not move until bpf_mprog_finish_update runs.
                s64 held = removed.link ? 0 : refs(removed.prog);
                o.active = entry_new;
                synchronize_rcu();
                if (!removed.link && refs(removed.prog) != held)
                    fail("reference dropped before the update finished", step, 0, 0);
                bpf_mprog_finish_update(old);
                mm.revision++;
            }
        }
        if (!got)
            m = mm;
        check(o, m, step);
    }
    // The control block is local to this call while the programs outlive it, so references left in
    // the array would upset the counts of the next input.
    while (!m.slots.empty()) {
        bpf_mprog_entry* entry_new;
        model_slot s = m.slots.back();
        if (bpf_mprog_detach(o.active, &entry_new, s.prog, s.link, 0, 0, 0))
            fail("emptying", 0, 0, 0);
        m.slots.pop_back();
        finish(o, entry_new);
    }
    for (int i = 0; i < NPROGS; i++)
        if (refs(progs[i].prog) != base[i])
            fail("references at the end", 0, i, 0);
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::quiet_log();
    orvek::host_boot(ORVEK_HOST_DTB, orvek::BOOT_STAGE_INITCALLS);
    // Runs once, before any input, since run relies on the programs, links and base counts it
    // leaves behind.
    fuzz::run_in_kernel(orvek::setup, nullptr);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    orvek::fuzz_input in{data, size};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
