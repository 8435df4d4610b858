// CPU maps: frames an XDP program redirects to a CPU entry are carried by
// the entry's kernel thread to the receive path; the entry's own program
// passes, drops or redirects them on the way; a full ring drops; entries
// replaced or deleted with frames in flight deliver them before their
// thread exits; and the map's creation and update refuse what they must.
#include <functional>
#include <map>

#include "cpumap.h"
#include "datapath_support.h"
#include "lib/workqueue_boot.h"

#include <orvek/bpf.h>
#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/fdtable.h>
#include <orvek/filter.h>
#include <orvek/mm.h>
#include <orvek/page_alloc.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/sched/task.h>
#include <orvek/task_work.h>
#include <orvek/workqueue.h>
#include <orvek/xdp.h>

namespace cpumap_test {
namespace {

using namespace orvek;
using namespace dptest;

// A protocol of the tests' own, so that only their frames are recorded.
constexpr uint16_t ETH_P_TEST = 0x88b5;

// What each native test program runs, by its instruction area.
std::map<const bpf_insn*, std::function<u32(void*)>> g_bodies;
// The one native entry point shared by the test programs: the instruction pointer tells which body
// to run. An unregistered program makes at() throw. The const is cast away because bodies may move
// the buffer's data start.
unsigned run_body(const void* ctx, const bpf_insn* insn) { return g_bodies.at(insn)(const_cast<void*>(ctx)); }

// A native XDP program of the test, one reference held by the test.
struct test_prog {
    // The test's reference is dropped in the destructor, after the body has been erased. A program
    // must therefore outlive each map entry or device that can still run it, which is why tests
    // declare an entry's program before the map.
    bpf_prog* p;
    explicit test_prog(std::function<u32(void*)> body, u32 attach = BPF_XDP_CPUMAP)
        : p(bpf_prog_alloc_native(BPF_PROG_TYPE_XDP, run_body))
    {
        // Entry programs need the CPU map attach type, the default here. Programs meant for a
        // device are made with 0 instead, and a map update refuses those.
        p->expected_attach_type = attach;
        g_bodies[p->insnsi] = std::move(body);
    }
    test_prog(const test_prog&) = delete;
    ~test_prog()
    {
        g_bodies.erase(p->insnsi);
        bpf_prog_put(p);
    }
    int refs() const { return int(atomic64_read(&p->aux->refcnt)); }
    // A descriptor holding a reference of its own.
    int fd()
    {
        // The descriptor's reference is given back when it is closed; without this increment the
        // close would take away the test's own.
        bpf_prog_inc(p);
        return bpf_prog_new_fd(p);
    }
};

long map_create(u32 key_size, u32 value_size, u32 max_entries, u32 flags = 0)
{
    bpf_attr a;
    // The whole union is cleared, so attributes that are not set below reach the call as zero; a
    // map asked for on a NUMA node thus names node 0.
    std::memset(&a, 0, sizeof(a));
    a.map_create.map_type = BPF_MAP_TYPE_CPUMAP;
    a.map_create.key_size = key_size;
    a.map_create.value_size = value_size;
    a.map_create.max_entries = max_entries;
    a.map_create.map_flags = flags;
    return kern_sys_bpf(BPF_MAP_CREATE, &a, sizeof(a));
}

// Closes a descriptor and runs the deferred release of its file.
void close_now(int fd)
{
    EXPECT_EQ(close_fd(unsigned(fd)), 0);
    task_work_run();
}

// Lets every task that has work run it: the entries' threads, and the
// deferred frees once their grace period has passed.
void settle()
{
    // One pass is not enough, since work done in it can leave more behind: a thread that ends has
    // its entry freed later, and a frame redirected to a second map still needs that map's thread.
    for (int i = 0; i < 3; i++) {
        rcu_barrier();
        flush_workqueue(system_wq);
        wq_boot::run_queued_work();
    }
}

// A CPU map of one slot, opened by descriptor.
struct cpumap {
    // Closing the descriptor in the destructor drops the map, and settle() then lets threads and
    // deferred frees finish. Recorders, programs and devices used by the entries should be
    // declared earlier, so that they are destroyed after this.
    int fd = -1;
    bpf_map* map = nullptr;
    explicit cpumap(u32 value_size = 8)
    {
        long r = map_create(4, value_size, 1);
        EXPECT_GE(r, 0);
        fd = int(r);
        map = bpf_map_get(u32(fd));
        EXPECT_FALSE(IS_ERR(map));
        bpf_map_put(map);  // the descriptor keeps it
    }
    cpumap(const cpumap&) = delete;
    ~cpumap()
    {
        close_now(fd);
        settle();
    }
    // The value is written with a program descriptor, while a lookup reads the same field as a
    // program id. A failed update returns a negative error and the default flags allow both
    // creating and replacing.
    long update(u32 qsize, int prog_fd = 0, u64 flags = 0, u32 key = 0)
    {
        cpu_map_value v = {};
        v.qsize = qsize;
        v.bpf_prog.fd = prog_fd;
        return bpf_map_update_value(map, nullptr, &key, &v, flags);
    }
    long remove(u32 key = 0) { return map->ops->map_delete_elem(map, &key); }
    // Reads the slot directly, without taking a reference. The pointer may be compared after the
    // entry was replaced, but it must not be followed once settle() has let the old entry go.
    cpu_map_entry* entry() { return reinterpret_cast<cpu_map*>(map)->slots[0]; }
    const cpu_map_value* lookup(u32 key = 0)
    {
        return static_cast<const cpu_map_value*>(map->ops->map_lookup_elem(map, &key));
    }
};

// Frames as a driver with one order-0 page per buffer hands them to XDP.
// Each page keeps a reference of the test, so that a page that went back
// to its memory model (or was freed with its packet buffer) shows.
struct frame_source {
    net_device* dev;
    xdp_rxq_info rxq{};
    std::vector<page*> pages;
    explicit frame_source(net_device* d) : dev(d)
    {
        // The frames carry this queue's device and memory model: the first names the receiver to
        // programs and the stack, the second decides how a page is returned.
        rxq.dev = d;
        rxq.mem = {MEM_TYPE_PAGE_ORDER0, 0};
    }
    frame_source(const frame_source&) = delete;
    ~frame_source()
    {
        for (page* p : pages)
            put_page(p);
    }
    // A buffer with 256 bytes of headroom holding frame.
    xdp_buff buffer(const bytes& frame)
    {
        page* p = alloc_page(GFP_KERNEL);
        // The page now has two references, one that travels with the buffer and one of the test. A
        // count above 1 later means that the frame has not been released yet.
        get_page(p);
        pages.push_back(p);
        auto* hard = static_cast<u8*>(page_address(p));
        std::memcpy(hard + 256, frame.data(), frame.size());
        xdp_buff x{};
        x.data_hard_start = hard;
        x.data = hard + 256;
        // Equal data_meta and data mean that the buffer carries no metadata.
        x.data_meta = x.data;
        x.data_end = hard + 256 + frame.size();
        x.frame_sz = 4096;
        x.rxq = &rxq;
        return x;
    }
    // Pages still held by someone besides the test.
    int held() const
    {
        int n = 0;
        for (page* p : pages)
            n += page_count(p) > 1;
        return n;
    }
};

// The seed varies the 60 payload bytes, which lets the tests recognise single frames and check
// their order. The frame is addressed to the device, so the stack sees it as a packet for this
// host.
bytes test_frame(net_device* dev, uint8_t seed)
{
    return eth_frame(bytes(dev->dev_addr, dev->dev_addr + 6), mac(2), ETH_P_TEST, payload_of(60, seed));
}

// One receive poll: each frame is redirected to key 0 of map as an XDP
// program does, then the poll ends with the flush. The results of the
// redirects.
std::vector<int> poll_redirect(frame_source& src, bpf_map* map, int frames, uint8_t seed = 0)
{
    std::vector<int> r;
    // Redirect target and pending frames are per-CPU state of the softirq context, so bottom
    // halves stay off from the first redirect until after the flush.
    local_bh_disable();
    for (int i = 0; i < frames; i++) {
        xdp_buff x = src.buffer(test_frame(src.dev, uint8_t(seed + i)));
        // This call just records the target; the frame moves in xdp_do_redirect(), which uses that
        // record. The two have to alternate, one pair per frame.
        long act = map->ops->map_redirect(map, 0, 0);
        EXPECT_EQ(act, long(XDP_REDIRECT));
        int err = xdp_do_redirect(src.dev, &x, nullptr);
        // When the redirect fails the buffer still belongs to the caller and has to be returned
        // here, or its page would stay held.
        if (err)
            xdp_return_buff(&x);
        r.push_back(err);
    }
    // The flush hands the collected frames to the ring. Frames that do not fit are released here,
    // after their redirect already reported 0, so the returned results do not show such a loss.
    xdp_do_flush();
    local_bh_enable();
    return r;
}

// Records the packets of the test protocol that reach the stack. The log is declared before the
// recorder, which is built with its address.
struct stack_recorder {
    std::vector<recorder::call> log;
    recorder rec{&log, "test", ETH_P_TEST};
    stack_recorder() { rec.add(); }
    std::vector<bytes> payloads() const
    {
        std::vector<bytes> p;
        for (const auto& c : log)
            p.push_back(c.data);
        return p;
    }
};

std::vector<bytes> payloads_of(std::initializer_list<int> seeds)
{
    std::vector<bytes> p;
    for (int s : seeds)
        p.push_back(payload_of(60, uint8_t(s)));
    return p;
}

TEST(cpumap, a_redirected_frame_reaches_the_stack_through_the_entrys_thread)
{
    up_nic nic;
    stack_recorder stack;
    cpumap m;
    ASSERT_EQ(m.update(64), 0);
    cpu_map_entry* e = m.entry();
    ASSERT_NE(e, nullptr);
    // The expected thread name holds the CPU, which is also the key, and the map's id:
    // "cpumap/0/map:5" for a map with id 5.
    char name[32];
    std::snprintf(name, sizeof name, "cpumap/0/map:%u", m.map->id);
    EXPECT_STREQ(e->kthread->comm, name);
    EXPECT_EQ(e->queue->batch, 16u);

    frame_source src(nic.dev);
    EXPECT_EQ(poll_redirect(src, m.map, 3), std::vector<int>(3, 0));
    EXPECT_TRUE(stack.log.empty()) << "the thread runs after the poll, not inside it";
    settle();
    // An assertion and not an expectation, because the checks below read the first element of the
    // log.
    ASSERT_EQ(stack.log.size(), 3u);
    EXPECT_EQ(stack.payloads(), payloads_of({0, 1, 2})) << "in order";
    EXPECT_EQ(stack.log[0].dev, std::string(nic.dev->name));
    EXPECT_EQ(stack.log[0].pkt_type, int(PACKET_HOST));
    EXPECT_EQ(src.held(), 0) << "every page went back with its packet buffer";
}

TEST(cpumap, the_entrys_program_passes_drops_and_redirects)
{
    // One verdict of the entry's program and the number of frames, out of two sent, that should
    // arrive at the stack.
    struct row {
        const char* what;
        u32 verdict;
        bool to_other_map;  // the verdict is a redirect to the second map
        size_t want_delivered;
    };
    const row rows[] = {
        {"pass", XDP_PASS, false, 2},
        {"drop", XDP_DROP, false, 0},
        {"redirect to another CPU map", XDP_REDIRECT, true, 2},
        {"redirect without a target", XDP_REDIRECT, false, 0},
        {"aborted", XDP_ABORTED, false, 0},
        {"tx is not possible here", XDP_TX, false, 0},
        {"an unknown verdict", 9, false, 0},
    };
    up_nic nic;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        stack_recorder stack;
        cpumap other;
        ASSERT_EQ(other.update(16), 0);
        int runs = 0;
        std::string seen_dev;
        test_prog prog([&](void* ctx) -> u32 {
            auto* x = static_cast<xdp_buff*>(ctx);
            runs++;
            seen_dev = x->rxq->dev->name;
            // The helper records the second map as target and returns XDP_REDIRECT. The frames
            // then pass through that map's ring and thread, and settle() has to run both threads
            // before they show in the log.
            if (r.verdict == XDP_REDIRECT && r.to_other_map)
                return u32(other.map->ops->map_redirect(other.map, 0, 0));
            // Key 5 is past the single slot, so the helper returns the fallback taken from its
            // flags. That is 0, XDP_ABORTED, and the thread drops the frame.
            if (r.verdict == XDP_REDIRECT)
                return u32(other.map->ops->map_redirect(other.map, 5, 0));
            return r.verdict;
        });
        {
            // The map lives in an inner scope, so that its entry and the entry's program reference
            // are gone before the count is checked below.
            cpumap m;
            int fd = prog.fd();
            ASSERT_EQ(m.update(16, fd), 0);
            // The entry holds a reference of its own, so the program keeps running after its
            // descriptor is closed.
            close_now(fd);
            EXPECT_EQ(m.lookup()->bpf_prog.id, prog.p->aux->id);
            frame_source src(nic.dev);
            EXPECT_EQ(poll_redirect(src, m.map, 2), std::vector<int>(2, 0));
            settle();
            EXPECT_EQ(runs, 2);
            EXPECT_EQ(seen_dev, std::string(nic.dev->name)) << "the buffer names the receiving device";
            EXPECT_EQ(stack.log.size(), r.want_delivered);
            if (r.want_delivered) {
                EXPECT_EQ(stack.payloads(), payloads_of({0, 1}));
            }
            EXPECT_EQ(src.held(), 0) << "no frame is lost";
        }
        settle();
        EXPECT_EQ(prog.refs(), 1) << "the entry dropped its program";
    }
}

TEST(cpumap, a_program_that_moves_the_data_start_is_seen_by_the_stack)
{
    // The limit lies at 32 bytes of remaining headroom. A move of -224 leaves exactly 32 of the
    // 256 and is delivered, while -225 leaves 31 and the frame is dropped.
    struct row {
        const char* what;
        int move;  // of the data start
        bool delivered;
    };
    const row rows[] = {
        {"4 bytes pushed in front", -4, true},
        {"the whole headroom but 31 bytes used", -(256 - 32) - 1, false},
        {"the headroom but exactly 32 bytes used", -(256 - 32), true},
    };
    up_nic nic;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        stack_recorder stack;
        test_prog prog([&](void* ctx) -> u32 {
            auto* x = static_cast<xdp_buff*>(ctx);
            // The new start takes the Ethernet header along.
            u8* data = static_cast<u8*>(x->data);
            // For the 4-byte move the old and new places of the 14-byte header overlap, which
            // memmove allows and memcpy does not.
            std::memmove(data + r.move, data, ETH_HLEN);
            x->data = data + r.move;
            // The metadata pointer moves along, since it may not lie behind the data start; equal
            // pointers keep the metadata empty.
            x->data_meta = x->data;
            return XDP_PASS;
        });
        cpumap m;
        int fd = prog.fd();
        ASSERT_EQ(m.update(16, fd), 0);
        close_now(fd);
        frame_source src(nic.dev);
        poll_redirect(src, m.map, 1);
        settle();
        ASSERT_EQ(stack.log.size(), size_t(r.delivered));
        if (r.delivered) {
            // The stack sees the frame from the moved start: the bytes
            // pushed in front, then the old payload.
            bytes got = stack.log[0].data;
            // The recorded data begins after the Ethernet header: 60 payload bytes plus the bytes
            // gained, so 64 for a move of -4 and 284 for -224.
            ASSERT_EQ(got.size(), 60u + size_t(-r.move));
            EXPECT_EQ(bytes(got.end() - 60, got.end()), payload_of(60));
        }
        EXPECT_EQ(src.held(), 0);
    }
}

TEST(cpumap, a_full_ring_drops_at_the_flush)
{
    up_nic nic;
    stack_recorder stack;
    cpumap m;
    ASSERT_EQ(m.update(16), 0);
    // With a batch of 1 each consumed slot is free for the producer at once, so the whole ring is
    // usable again after a drain.
    EXPECT_EQ(m.entry()->queue->batch, 1u);
    frame_source src(nic.dev);
    // 17 frames since the thread last ran: 16 fit the ring, the 17th is
    // given back at the flush (the enqueue itself always succeeds).
    EXPECT_EQ(poll_redirect(src, m.map, 17), std::vector<int>(17, 0));
    // The page of the 17th frame is already back although the thread has not run, which shows that
    // the flush released it.
    EXPECT_EQ(src.held(), 16);
    settle();
    EXPECT_EQ(stack.log.size(), 16u);
    EXPECT_EQ(src.held(), 0);
    // With the ring drained, the next poll fits again.
    poll_redirect(src, m.map, 16, 100);
    settle();
    EXPECT_EQ(stack.log.size(), 32u);
    EXPECT_EQ(src.held(), 0);
}

TEST(cpumap, the_ring_releases_consumed_slots_in_batches)
{
    // Batching starts at 32 slots: 32 gives a batch of 16, 31 gives 1. In a small ring, held-back
    // slots would take up too much of the room.
    struct row {
        u32 size;
        u32 want_batch;
    };
    for (const row& r : {row{64, 16}, row{32, 16}, row{31, 1}, row{16, 1}, row{1, 1}}) {
        SCOPED_TRACE(r.size);
        // The ring works on storage supplied by its caller, which has to stay alive for as long as
        // the ring is used.
        std::vector<void*> slots(r.size, nullptr);
        cpu_map_ring ring;
        cpu_map_ring_init(&ring, slots.data(), r.size);
        EXPECT_EQ(ring.batch, r.want_batch);
        // The entries are made-up addresses that nothing follows. Distinct values, 0x1000, 0x1004
        // and so on, show in which order they come out.
        for (u32 i = 0; i < r.size; i++)
            ASSERT_EQ(cpu_map_ring_produce(&ring, reinterpret_cast<void*>(std::uintptr_t(0x1000 + 4 * i))), 0);
        EXPECT_EQ(cpu_map_ring_produce(&ring, reinterpret_cast<void*>(0x4)), -ENOSPC) << "full";
        // Until a whole batch was consumed, the producer still sees the
        // consumed slots as taken.
        for (u32 i = 0; i + 1 < r.want_batch; i++)
            EXPECT_EQ(std::uintptr_t(cpu_map_ring_consume(&ring)), std::uintptr_t(0x1000 + 4 * i));
        // With 64 slots, 15 have been consumed by now and the ring still reports full; the 16th
        // consumption releases all 16 together. With a batch of 1 nothing was consumed yet.
        EXPECT_EQ(cpu_map_ring_produce(&ring, reinterpret_cast<void*>(0x4)), -ENOSPC);
        EXPECT_EQ(std::uintptr_t(cpu_map_ring_consume(&ring)), std::uintptr_t(0x1000 + 4 * (r.want_batch - 1)));
        // Exactly one batch fits again. These values go into the slots at the start of the array,
        // so reading them later crosses the wrap.
        for (u32 i = 0; i < r.want_batch; i++)
            EXPECT_EQ(cpu_map_ring_produce(&ring, reinterpret_cast<void*>(std::uintptr_t(0x8000 + 4 * i))), 0);
        EXPECT_EQ(cpu_map_ring_produce(&ring, reinterpret_cast<void*>(0x4)), -ENOSPC);
        // Everything comes out in order, across the wrap.
        for (u32 i = r.want_batch; i < r.size; i++)
            EXPECT_EQ(std::uintptr_t(cpu_map_ring_consume(&ring)), std::uintptr_t(0x1000 + 4 * i));
        for (u32 i = 0; i < r.want_batch; i++)
            EXPECT_EQ(std::uintptr_t(cpu_map_ring_consume(&ring)), std::uintptr_t(0x8000 + 4 * i));
        EXPECT_EQ(cpu_map_ring_consume(&ring), nullptr);
        EXPECT_TRUE(cpu_map_ring_empty(&ring));
    }
    // A ring of size 0 has no storage at all, so it must refuse both operations before it touches
    // a slot.
    cpu_map_ring none;
    cpu_map_ring_init(&none, nullptr, 0);
    EXPECT_EQ(cpu_map_ring_produce(&none, reinterpret_cast<void*>(0x4)), -ENOSPC);
    EXPECT_EQ(cpu_map_ring_consume(&none), nullptr);
}

TEST(cpumap, frames_in_flight_reach_the_stack_when_their_entry_is_replaced_or_deleted)
{
    struct row {
        const char* what;
        bool replace;  // else delete
        u32 new_qsize;
    };
    const row rows[] = {
        {"replaced by a new entry", true, 32},
        {"emptied by an update of queue size 0", true, 0},
        {"deleted", false, 0},
    };
    up_nic nic;
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        stack_recorder stack;
        int runs = 0;
        test_prog prog([&](void*) -> u32 {
            runs++;
            return XDP_PASS;
        });
        cpumap m;
        int fd = prog.fd();
        ASSERT_EQ(m.update(16, fd), 0);
        close_now(fd);
        EXPECT_EQ(prog.refs(), 2) << "the test's and the entry's";
        // After the update the old pointer serves for comparison alone, as the entry is freed once
        // its thread has finished; its thread is read out beforehand.
        cpu_map_entry* old = m.entry();
        task_struct* old_thread = old->kthread;
        // The extra task reference keeps the structure readable after the thread has exited, so
        // its state can be checked. It is given back below.
        get_task_struct(old_thread);
        frame_source src(nic.dev);
        // The frames sit in the ring; the thread has not run yet.
        poll_redirect(src, m.map, 5);
        EXPECT_EQ(src.held(), 5);
        if (r.replace)
            ASSERT_EQ(m.update(r.new_qsize), 0);
        else
            ASSERT_EQ(m.remove(), 0);
        // A queue size of 0 covers both the delete and the update that empties the slot. In either
        // case the slot and the lookup must read as empty at once, even though the old thread
        // still has frames to deliver.
        if (r.new_qsize) {
            ASSERT_NE(m.entry(), nullptr);
            EXPECT_NE(m.entry(), old);
            EXPECT_EQ(m.entry()->queue->size, r.new_qsize);
        } else {
            EXPECT_EQ(m.entry(), nullptr);
            EXPECT_EQ(m.lookup(), nullptr);
        }
        settle();
        EXPECT_EQ(runs, 5) << "the old entry's program still saw them";
        EXPECT_EQ(stack.log.size(), 5u);
        EXPECT_EQ(src.held(), 0);
        // Either sign is accepted, as the exiting flag is set earlier than the exit state.
        EXPECT_TRUE(old_thread->exit_state != 0 || (old_thread->flags & PF_EXITING)) << "the old thread ended";
        put_task_struct(old_thread);
        EXPECT_EQ(prog.refs(), 1) << "the old entry's program reference is gone";
        if (r.new_qsize) {
            // The new seeds start at 50, and the two frames raise the log from 5 to 7 while the
            // run count stays at 5.
            poll_redirect(src, m.map, 2, 50);
            settle();
            EXPECT_EQ(stack.log.size(), 7u) << "the new entry carries frames";
            EXPECT_EQ(runs, 5) << "the new entry has no program";
        }
    }
}

TEST(cpumap, a_stopped_thread_drains_its_ring_before_it_exits)
{
    up_nic nic;
    stack_recorder stack;
    cpumap m;
    ASSERT_EQ(m.update(16), 0);
    cpu_map_entry* e = m.entry();
    frame_source src(nic.dev);
    // Frames put into the ring without waking the thread, so that only
    // the stop request can make it look at them: more than one pass takes.
    for (int i = 0; i < 12; i++) {
        xdp_buff x = src.buffer(test_frame(nic.dev, uint8_t(i)));
        // The frame descriptor is built by hand at the start of the buffer's own headroom. It
        // needs no memory of its own, but its size has to be taken off the headroom that is left.
        auto* f = static_cast<xdp_frame*>(x.data_hard_start);
        f->data = x.data;
        f->len = u16(static_cast<u8*>(x.data_end) - static_cast<u8*>(x.data));
        f->headroom = u16(256 - sizeof(xdp_frame));
        f->metasize = 0;
        // The memory model is copied into the frame, because whoever releases the frame later has
        // just the descriptor to go by.
        f->mem = src.rxq.mem;
        f->dev_rx = nic.dev;
        f->frame_sz = x.frame_sz;
        f->flags = 0;
        // Producing directly into the ring goes round the flush, which is the step that wakes the
        // thread.
        ASSERT_EQ(cpu_map_ring_produce(e->queue, f), 0);
    }
    wq_boot::run_queued_work();
    EXPECT_TRUE(stack.log.empty()) << "the thread sleeps";
    ASSERT_EQ(m.remove(), 0);
    settle();
    EXPECT_EQ(stack.payloads(), payloads_of({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
    EXPECT_EQ(src.held(), 0);
}

TEST(cpumap, generic_xdp_redirects_packets_into_the_ring)
{
    up_nic nic;
    stack_recorder stack;
    cpumap m;
    ASSERT_EQ(m.update(16), 0);
    // Attach type 0 makes this a program for the device. It sends each packet to key 0 of the map
    // and falls back to XDP_ABORTED should the slot be empty.
    test_prog redirect([&](void*) -> u32 { return u32(m.map->ops->map_redirect(m.map, 0, 0)); }, 0);
    {
        rtnl lock;
        ASSERT_EQ(dev_xdp_attach(nic.dev, nullptr, nullptr, redirect.p, nullptr, XDP_FLAGS_SKB_MODE), 0);
        // The device holds the program beside the test from here on, and this increment accounts
        // for it; the detach at the end can then drop one reference without taking the test's.
        bpf_prog_inc(redirect.p);
    }
    // 17 packets before the thread runs: the ring takes 16, the 17th is
    // refused and freed by the caller.
    for (int i = 0; i < 17; i++) {
        sk_buff* skb = rx_skb(nic.dev, test_frame(nic.dev, uint8_t(i)));
        in_bh([&] { return netif_receive_skb(skb); });
    }
    EXPECT_TRUE(stack.log.empty());
    settle();
    ASSERT_EQ(stack.log.size(), 16u);
    std::vector<bytes> want;
    for (int i = 0; i < 16; i++)
        want.push_back(payload_of(60, uint8_t(i)));
    // If the thread sent the packets through the device's program again, they would be redirected
    // back into the ring and would not reach the recorder.
    EXPECT_EQ(stack.payloads(), want) << "not run through the device's program a second time";
    {
        // The program is detached before the test ends, since its body is erased with the
        // test_prog object while the device outlives it.
        rtnl lock;
        ASSERT_EQ(dev_xdp_attach(nic.dev, nullptr, nullptr, nullptr, nullptr, XDP_FLAGS_SKB_MODE), 0);
    }
}

TEST(cpumap, every_generic_packet_of_a_pass_runs_through_the_entrys_program)
{
    up_nic nic;
    stack_recorder stack;
    std::vector<u8> seen;
    test_prog entry_prog([&](void* ctx) -> u32 {
        auto* x = static_cast<xdp_buff*>(ctx);
        // The first byte after the Ethernet header differs between the seeds and so identifies the
        // packet.
        u8 seed = static_cast<u8*>(x->data)[ETH_HLEN];
        seen.push_back(seed);
        // The packet is recorded before the verdict is chosen, so size 2 means the second one.
        // Dropping in the middle of a pass checks that the remaining packets are still handled.
        return seen.size() == 2 ? XDP_DROP : XDP_PASS;
    });
    cpumap m;
    int fd = entry_prog.fd();
    ASSERT_EQ(m.update(16, fd), 0);
    close_now(fd);
    test_prog redirect([&](void*) -> u32 { return u32(m.map->ops->map_redirect(m.map, 0, 0)); }, 0);
    {
        rtnl lock;
        ASSERT_EQ(dev_xdp_attach(nic.dev, nullptr, nullptr, redirect.p, nullptr, XDP_FLAGS_SKB_MODE), 0);
        bpf_prog_inc(redirect.p);
    }
    for (int i = 0; i < 8; i++) {
        sk_buff* skb = rx_skb(nic.dev, test_frame(nic.dev, uint8_t(10 * i)));
        in_bh([&] { return netif_receive_skb(skb); });
    }
    settle();
    std::vector<u8> want_seen;
    for (int i = 0; i < 8; i++)
        want_seen.push_back(payload_of(60, uint8_t(10 * i))[0]);
    EXPECT_EQ(seen, want_seen) << "packets 3 to 8 ran after the second was dropped";
    // Seed 10, the second packet, is absent, and the others keep their order.
    EXPECT_EQ(stack.payloads(), payloads_of({0, 20, 30, 40, 50, 60, 70}));
    {
        rtnl lock;
        ASSERT_EQ(dev_xdp_attach(nic.dev, nullptr, nullptr, nullptr, nullptr, XDP_FLAGS_SKB_MODE), 0);
    }
}

TEST(cpumap, creation_refuses_bad_attributes)
{
    struct row {
        const char* what;
        u32 key_size, value_size, max_entries, flags;
        long want;
    };
    // Each refused row differs from an accepted one in a single attribute, so the error can be put
    // down to that attribute. The board has one CPU, which makes 2 slots too many.
    const row rows[] = {
        {"one slot, program field", 4, 8, 1, 0, 0},
        {"one slot, queue size only", 4, 4, 1, 0, 0},
        {"on a NUMA node", 4, 8, 1, BPF_F_NUMA_NODE, 0},
        {"no slot", 4, 8, 0, 0, -EINVAL},
        {"8-byte keys", 8, 8, 1, 0, -EINVAL},
        {"12-byte values", 4, 12, 1, 0, -EINVAL},
        {"no preallocation asked", 4, 8, 1, BPF_F_NO_PREALLOC, -EINVAL},
        {"read-only for programs", 4, 8, 1, BPF_F_RDONLY_PROG, -EINVAL},
        {"more slots than CPUs", 4, 8, 2, 0, -E2BIG},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        long fd = map_create(r.key_size, r.value_size, r.max_entries, r.flags);
        if (r.want) {
            EXPECT_EQ(fd, r.want);
            continue;
        }
        ASSERT_GE(fd, 0);
        bpf_map* map = bpf_map_get(u32(fd));
        EXPECT_EQ(map->ops->map_mem_usage(map), sizeof(cpu_map) + 4u);
        // bpf_map_get() took a reference beside the descriptor's; both have to go for the map to
        // be freed.
        bpf_map_put(map);
        close_now(int(fd));
    }
    settle();
}

TEST(cpumap, updates_refuse_bad_requests_and_keep_the_slot)
{
    test_prog entry_prog([](void*) -> u32 { return XDP_PASS; });
    test_prog device_prog([](void*) -> u32 { return XDP_PASS; }, 0);
    cpumap m;  // descriptor 0, if free, names no program
    // Both descriptors stay open until the end, so that the row with the wrong attach type fails
    // for its type and not for a closed descriptor.
    int entry_fd = entry_prog.fd(), device_fd = device_prog.fd();
    ASSERT_EQ(m.update(32, entry_fd), 0);
    cpu_map_entry* kept = m.entry();
    struct row {
        const char* what;
        u32 key, qsize;
        int prog_fd;
        u64 flags;
        long want;
    };
    // The flag 1 << 32 would look like 0 if it were cut to 32 bits and the update would succeed.
    // The queue size 16385 is one above the limit, and 16384 is accepted further down.
    const row rows[] = {
        {"flags above 2", 0, 16, 0, 3, -EINVAL},
        {"flags in the upper word", 0, 16, 0, 1ull << 32, -EINVAL},
        {"a key past the end", 1, 16, 0, 0, -E2BIG},
        {"only if absent", 0, 16, 0, BPF_NOEXIST, -EEXIST},
        {"a queue above 16384", 0, 16385, 0, 0, -EOVERFLOW},
        {"a program of another attach type", 0, 16, device_fd, 0, -ENOMEM},
        {"no such descriptor", 0, 16, 999, 0, -ENOMEM},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.what);
        EXPECT_EQ(m.update(r.qsize, r.prog_fd, r.flags, r.key), r.want);
        // The same pointer in the slot shows that a refused update did not swap in a new entry,
        // not even one with equal settings.
        EXPECT_EQ(m.entry(), kept);
    }
    // The two references are the test's and the open descriptor's; a third would mean that the
    // refused update kept the one it took.
    EXPECT_EQ(device_prog.refs(), 2) << "the refused program's reference was given back";
    const cpu_map_value* v = m.lookup();
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v->qsize, 32u);
    EXPECT_EQ(v->bpf_prog.id, entry_prog.p->aux->id);
    u32 key = 1;
    EXPECT_EQ(m.map->ops->map_lookup_elem(m.map, &key), nullptr);
    // Deleting past the end gives -EINVAL, whereas an update with the same key gives -E2BIG.
    EXPECT_EQ(m.remove(1), -EINVAL);
    // Only if present, and a negative descriptor meaning none.
    EXPECT_EQ(m.update(16384, -1, BPF_EXIST), 0);
    EXPECT_EQ(m.lookup()->qsize, 16384u);
    EXPECT_EQ(m.lookup()->bpf_prog.id, 0u);
    // The walk of an array of one slot.
    u32 next = 7;
    // A null key asks for the first key. Key 0 is also the last, hence -ENOENT after it, and a key
    // past the end starts the walk again at 0.
    EXPECT_EQ(m.map->ops->map_get_next_key(m.map, nullptr, &next), 0);
    EXPECT_EQ(next, 0u);
    key = 0;
    EXPECT_EQ(m.map->ops->map_get_next_key(m.map, &key, &next), -ENOENT);
    key = 5;
    EXPECT_EQ(m.map->ops->map_get_next_key(m.map, &key, &next), 0);
    EXPECT_EQ(next, 0u);
    close_now(entry_fd);
    close_now(device_fd);
}

TEST(cpumap, a_four_byte_value_has_no_program)
{
    cpumap m(4);
    // With 4-byte values the queue size is the whole value, so a plain integer is passed and there
    // is no room for a program descriptor to be read.
    u32 key = 0, qsize = 8;
    EXPECT_EQ(bpf_map_update_value(m.map, nullptr, &key, &qsize, 0), 0);
    ASSERT_NE(m.entry(), nullptr);
    EXPECT_EQ(m.entry()->prog, nullptr);
    EXPECT_EQ(m.lookup()->qsize, 8u);
}

TEST(cpumap, the_redirect_helper_records_the_target)
{
    cpumap m;
    struct bpf_redirect_info* ri = bpf_net_ctx_get_ri();
    // Flag 4 lies outside the two low bits that hold the fallback verdict, so the call is refused
    // before the slot matters.
    EXPECT_EQ(m.map->ops->map_redirect(m.map, 0, 4), long(XDP_ABORTED)) << "no broadcast";
    EXPECT_EQ(m.map->ops->map_redirect(m.map, 0, XDP_PASS), long(XDP_PASS)) << "empty: the fallback";
    // A redirect without a target must also clear the record, or a following xdp_do_redirect()
    // could act on an earlier target.
    EXPECT_EQ(ri->map_id, 0x7fffffffu);
    EXPECT_EQ(ri->map_type, 0u);
    ASSERT_EQ(m.update(16), 0);
    // Cut to 32 bits this key would be 0, whose slot is now filled, and the call would wrongly
    // return XDP_REDIRECT.
    EXPECT_EQ(m.map->ops->map_redirect(m.map, 1ull << 32, XDP_DROP), long(XDP_DROP)) << "a key past 32 bits";
    EXPECT_EQ(m.map->ops->map_redirect(m.map, 0, XDP_PASS), long(XDP_REDIRECT));
    EXPECT_EQ(ri->map_id, m.map->id);
    EXPECT_EQ(ri->map_type, u32(BPF_MAP_TYPE_CPUMAP));
    // The entry itself is recorded, so the redirect does not look the key up a second time.
    EXPECT_EQ(ri->tgt_value, m.entry());
    EXPECT_EQ(ri->tgt_index, 0u);
    EXPECT_EQ(ri->flags, 0u);
    // No frame follows that would use up the record, so it is cleared by hand before the map and
    // the entry it points to go away.
    ri->map_id = 0;
    ri->map_type = 0;
}

}  // namespace
}  // namespace cpumap_test
