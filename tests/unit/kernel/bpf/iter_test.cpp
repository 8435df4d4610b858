// Iterators: the target registry, iterator links (attach errors, fdinfo,
// link information, program replacement), "bpf_iter" files read with the
// read loop's limits against a model of a test target's output, the map,
// map-element, program, link and task targets checked against the objects
// that exist, a pinned link's open, the number iterator, and bpf_loop and
// bpf_for_each_map_elem through loaded programs.
#include <algorithm>
#include <map>
#include <set>
#include <random>
#include <string>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/bpf_map_types.h>
#include <orvek/bpf_protos.h>
#include <orvek/fdtable.h>
#include <orvek/mm.h>
#include <orvek/mm_types.h>
#include <orvek/pid.h>
#include <orvek/rwsem.h>
#include <orvek/sched/mm.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>

#include "kernel/bpf/iter_support.h"
#include "real_maps.h"

namespace bpf_iter_tests {
namespace {

using namespace bpf_test;
using namespace iter_test;
using orvek::bpf_insn;
using orvek::u32;
using orvek::u64;
using orvek::s64;

// The read buffer runs from UBASE + 0x1000 up to UBASE + 0x4000, so it covers the addresses of the
// log, the type information and the function records below. A test that loads a program with those
// must not expect read data to survive, nor the other way round.
constexpr unsigned long UBUF = UBASE + 0x1000;  // read buffer
constexpr size_t UBUF_SIZE = 0x3000;
// Instructions have 0x800 bytes before the next region begins, which is room for 256 of them at 8
// bytes each.
constexpr unsigned long INSNS_AT = UBASE + 0x800;
constexpr unsigned long ULOG = UBASE + 0x1000;  // the verifier's log (loops)
constexpr unsigned ULOG_SIZE = 0x2000;
constexpr unsigned long UBTF = UBASE + 0x3000;    // type information (loops)
constexpr unsigned long UFINFO = UBASE + 0x3800;  // function records (loops)
// Written by Loops::load when a load fails. A load that succeeds leaves the text of the previous
// failure here, so look at it only after a failed load.
std::string last_log;

// Copies exactly n bytes out of user memory and keeps NUL bytes, so a test can check a terminator
// and the byte after it.
std::string user_string(unsigned long at, size_t n)
{
    std::string s(n, '\0');
    get_bytes(at, s.data(), n);
    return s;
}

// Reads everything in chunks of size and returns the text; *err is the
// result that ended the reading (0 at the end).
std::string read_all(int fd, size_t size, long* err = nullptr)
{
    std::string text;
    long n;
    // Only the n bytes a read returned are copied, since the rest of the buffer may hold older
    // data. Zero or a negative result ends the loop and is what *err receives.
    while ((n = iter_read(fd, UBUF, size)) > 0)
        text += user_string(UBUF, size_t(n));
    if (err)
        *err = n;
    return text;
}

// ---- A test target: objects with a chosen output length each -------------------------------

struct obj_model {
    // Object i writes its length in copies of one letter, 'a' + i % 26, so a lost, repeated or
    // reordered object shows up in the text.
    std::vector<size_t> lens;      // bytes each object's program run writes
    std::vector<bool> skip;        // objects the target itself skips
    // The program counts an entry down on each run that asks for a retry; at zero the object is
    // written as usual.
    std::map<size_t, int> retry;   // object -> runs that ask for a retry
    std::vector<int> runs;         // program runs per object
    // Starts as all ones, so an object whose program never ran can't be mistaken for number 0.
    std::vector<unsigned long long> seq_nums;     // sequence number of each object's last run
    int end_calls = 0;
    // One entry per program run, the end call included, in the order of the runs.
    std::vector<unsigned long long> sessions;
    // Sizes every per-object vector to n. Tests then change lens but keep its size, because the
    // number of objects is taken from lens while the program indexes runs and seq_nums with the
    // same index. Call it before reading, as the walk looks at the model live.
    void reset(size_t n)
    {
        lens.assign(n, 0);
        skip.assign(n, false);
        retry.clear();
        runs.assign(n, 0);
        seq_nums.assign(n, ~0ull);
        end_calls = 0;
        sessions.clear();
    }
    // The text a complete walk must give: skipped objects add nothing, and retries don't matter
    // because a retried run writes nothing. Lengths {5, 7, 3} give "aaaaabbbbbbbccc".
    std::string expected() const
    {
        std::string s;
        for (size_t i = 0; i < lens.size(); i++)
            if (!skip[i])
                s += std::string(lens[i], char('a' + i % 26));
        return s;
    }
};
obj_model model;

// The context the program body receives. The object travels as index + 1, so that index 0 differs
// from the null object of the end call.
struct test_ctx {
    orvek::bpf_iter_meta* meta;
    uintptr_t obj;  // object index + 1, 0 at the end
};

// Native body of the test program. It notes the session first, then either counts the end call or
// handles one object. The run and its sequence number are recorded before the retry check, so
// runs[i] includes the runs that asked for a retry and seq_nums[i] is that of the last one.
unsigned objs_prog(const void* ctx, const bpf_insn*)
{
    auto* c = static_cast<const test_ctx*>(ctx);
    model.sessions.push_back(c->meta->session_id);
    if (!c->obj) {
        model.end_calls++;
        return 0;
    }
    size_t i = c->obj - 1;
    model.runs[i]++;
    model.seq_nums[i] = c->meta->seq_num;
    auto r = model.retry.find(i);
    // Result 1 asks for the same object again. It is returned before anything is written, so no
    // partial output has to be undone.
    if (r != model.retry.end() && r->second > 0) {
        r->second--;
        return 1;
    }
    std::string out(model.lens[i], char('a' + i % 26));
    orvek::seq_write(c->meta->seq.get(), out.data(), out.size());
    return 0;
}

// Turns a position into an element, or null past the last object. With 3 objects, position 2 gives
// the pointer value 3 and position 3 gives null. The pointer is just a number and must not be
// dereferenced.
void* objs_get(orvek::loff_t pos) { return size_t(pos) < model.lens.size() ? reinterpret_cast<void*>(pos + 1) : nullptr; }

void* objs_start(orvek::seq_file*, orvek::loff_t* pos) { return objs_get(*pos); }

// The position advances before the lookup, also when that leads past the end. Otherwise a later
// start at the same position would show the last object again.
void* objs_next(orvek::seq_file*, void*, orvek::loff_t* pos)
{
    ++*pos;
    return objs_get(*pos);
}

// Shared by show and stop. The meta data and the context live on this stack frame, so the program
// may use them only while it runs.
int objs_run(orvek::seq_file* seq, void* v, bool in_stop)
{
    orvek::bpf_iter_meta meta{};
    meta.seq = seq;
    orvek::bpf_prog* prog = orvek::bpf_iter_get_info(&meta, in_stop);
    // Without a program to run there is nothing to do, which counts as success. In stop this is
    // how a repeated end call is kept from running the program twice.
    if (!prog)
        return 0;
    test_ctx ctx = {&meta, uintptr_t(v)};
    return orvek::bpf_iter_run_prog(prog, &ctx);
}

int objs_show(orvek::seq_file* seq, void* v)
{
    // The check comes before the program is run, so a skipped object leaves runs at 0 and takes no
    // sequence number.
    if (model.skip[uintptr_t(v) - 1])
        return orvek::SEQ_SKIP;
    return objs_run(seq, v, false);
}

// Stop is called at the end of each batch, not just at the end of the walk. A null element means
// the walk ran out of objects, and only then does the program get its end call; a read that stops
// midway passes its current element.
void objs_stop(orvek::seq_file* seq, void* v)
{
    if (!v)
        objs_run(seq, nullptr, true);
}

const orvek::seq_operations objs_ops = {
    .start = objs_start,
    .stop = objs_stop,
    .next = objs_next,
    .show = objs_show,
};
const orvek::bpf_iter_seq_info objs_seq_info = {.seq_ops = &objs_ops};
const orvek::bpf_iter_reg objs_reg = {.target = "test_objs", .seq_info = &objs_seq_info};

void register_objs()
{
    // Registration outlives a single test, so the target is registered once per process, by
    // whichever test comes first.
    static bool done = false;
    if (!done) {
        ASSERT_EQ(orvek::bpf_iter_reg_target(&objs_reg), 0);
        done = true;
    }
}

// Fixture of the iterator tests. Vector links holds link descriptors and iterator file descriptors
// alike, and teardown closes them. A test that closes one by itself must clear the vector, or the
// number would be closed a second time.
struct Iter : RealMaps {
    std::vector<int> links;
    int saved_jit = 0;
    // Descriptor 0 names no map to the map-element target: keep it taken.
    // Programs run in the interpreter.
    void SetUp() override
    {
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
        ASSERT_GE(create(map_attr(orvek::BPF_MAP_TYPE_ARRAY, 4, 4, 1)), 0);
    }
    void TearDown() override
    {
        for (int fd : links)
            close_fd(fd);
        links.clear();
        RealMaps::TearDown();
        // Closing the descriptors may leave frees waiting for a grace period and for the work
        // queue. Both are drained here, in this order, so that nothing left over from one test
        // runs during the next.
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
        orvek::bpf_jit_enable = saved_jit;
    }
    // A link on target with body func: its descriptor.
    int link(const char* attach_name, orvek::bpf_func_t func, const void* opts = nullptr, u32 len = 0)
    {
        orvek::bpf_prog* prog = iter_prog(attach_name, func);
        EXPECT_NE(prog, nullptr) << attach_name;
        if (!prog)
            return -1;
        // A successful attach takes over the program reference. After a failure the reference is
        // still held here and has to be dropped.
        int fd = iter_link(prog, opts, len);
        if (fd < 0)
            orvek::bpf_prog_put(prog);
        else
            links.push_back(fd);
        return fd;
    }
    // The new file is recorded for teardown only when it opened. An error goes back to the test
    // unchanged.
    int open_iter(int link_fd)
    {
        int fd = iter_fd(link_fd);
        if (fd >= 0)
            links.push_back(fd);
        return fd;
    }
};

// ---- Registry and links ----------------------------------------------------------------------

TEST_F(Iter, TheBuiltInTargetsAreRegisteredAndUnknownNamesAreNot)
{
    for (const char* name : {"bpf_iter_bpf_map", "bpf_iter_bpf_map_elem", "bpf_iter_bpf_prog", "bpf_iter_bpf_link",
                             "bpf_iter_task", "bpf_iter_task_file", "bpf_iter_task_vma", "bpf_iter_udp", "bpf_iter_ksym", "bpf_iter_unix",
                             "bpf_iter_ipv6_route"}) {
        // The program is only created, not attached: iter_prog returns null unless a registered
        // target matches the name, and a match fills in the argument descriptions checked here.
        orvek::bpf_prog* p = iter_prog(name, objs_prog);
        ASSERT_NE(p, nullptr) << name;
        EXPECT_GE(p->aux->ctx_arg_info_size, 1u) << name;
        // Each argument is described where it lies, after the meta data.
        for (u32 i = 0; i < p->aux->ctx_arg_info_size; i++) {
            EXPECT_GE(p->aux->ctx_arg_info[i].offset, 8u) << name;
            EXPECT_NE(p->aux->ctx_arg_info[i].reg_type, 0u) << name;
        }
        orvek::bpf_prog_put(p);
    }
    // The names fail in different ways: an unknown target, the bare prefix without a target, a
    // misspelt prefix and a target without its prefix.
    for (const char* name : {"bpf_iter_nothing", "bpf_iter", "bpf_ite_task", "task"})
        EXPECT_EQ(iter_prog(name, objs_prog), nullptr) << name;
}

TEST_F(Iter, LinkCreationErrors)
{
    register_objs();
    // One program serves all the attempts below. Each failed attach leaves its reference with the
    // test, and the last, successful one takes it, so the test has no reference to drop.
    orvek::bpf_prog* prog = iter_prog("bpf_iter_test_objs", objs_prog);
    ASSERT_NE(prog, nullptr);
    orvek::bpf_attr a{};
    a.link_create.target_fd = 3;
    EXPECT_EQ(orvek::bpf_iter_link_attach(&a, orvek::KERNEL_BPFPTR(&a), prog), -EINVAL);
    a = {};
    a.link_create.flags = 1;
    EXPECT_EQ(orvek::bpf_iter_link_attach(&a, orvek::KERNEL_BPFPTR(&a), prog), -EINVAL);
    unsigned char opts[24] = {};
    // Options and their length must come together: a length without a pointer is refused, and so
    // is a pointer with length 0.
    EXPECT_EQ(iter_link(prog, nullptr, 4), -EINVAL);
    EXPECT_EQ(iter_link(prog, opts, 0), -EINVAL);
    // Byte 20 lies beyond the 16 bytes of options that are understood. A nonzero byte there means
    // an option that would be ignored, hence the error; once it is zero again, the same length of
    // 24 passes.
    opts[20] = 1;
    EXPECT_EQ(iter_link(prog, opts, 24), -E2BIG);
    // A program whose attach type id names no target.
    prog->aux->attach_btf_id = 12345;
    EXPECT_EQ(iter_link(prog, nullptr, 0), -ENOENT);
    prog->aux->attach_btf_id = target_btf_id("bpf_iter_test_objs");
    // A sleepable program needs a target that may reschedule.
    prog->aux->sleepable = true;
    EXPECT_EQ(iter_link(prog, nullptr, 0), -EINVAL);
    prog->aux->sleepable = false;
    opts[20] = 0;
    int fd = iter_link(prog, opts, 24);  // zero tail beyond 16 bytes: accepted
    ASSERT_GE(fd, 0);
    links.push_back(fd);
    // Only iterator links open iterator files.
    orvek::bpf_link* l = orvek::bpf_link_get_from_fd(unsigned(fd));
    ASSERT_FALSE(orvek::IS_ERR(l));
    EXPECT_TRUE(orvek::bpf_link_is_iter(l));
    orvek::bpf_link_put(l);
}

TEST_F(Iter, LinkInfoNameBufferRules)
{
    int fd = link("bpf_iter_bpf_map", objs_prog);
    ASSERT_GE(fd, 0);
    constexpr unsigned long UINFO = UBASE + 0x200, UNAME = UBASE + 0x300;
    // Runs the information call through user memory and copies the structure back whatever the
    // result, so out shows what the kernel wrote even after an error.
    auto get_info = [&](u64 name, u32 name_len, orvek::bpf_link_info* out) {
        orvek::bpf_link_info info{};
        info.iter.target_name = name;
        info.iter.target_name_len = name_len;
        put_bytes(UINFO, &info, sizeof(info));
        orvek::bpf_attr a{};
        a.info.bpf_fd = unsigned(fd);
        a.info.info_len = sizeof(info);
        a.info.info = UINFO;
        long r = bpf(orvek::BPF_OBJ_GET_INFO_BY_FD, a);
        get_bytes(UINFO, out, sizeof(*out));
        return r;
    };
    orvek::bpf_link_info out;
    // The x bytes are a marker: any byte the kernel did not write still reads as x.
    put_bytes(UNAME, "xxxxxxxxxx", 10);
    // The name needs 8 bytes, 7 letters and a NUL. A buffer of 4 gets what fits with a terminator,
    // "bpf\0", and the x in the fifth byte shows that nothing was written beyond it.
    EXPECT_EQ(get_info(UNAME, 4, &out), -ENOSPC);
    EXPECT_EQ(user_string(UNAME, 5), std::string("bpf\0x", 5));
    EXPECT_EQ(get_info(UNAME, 0, &out), -EINVAL);
    EXPECT_EQ(get_info(0, 8, &out), -EINVAL);
    // With neither buffer nor length the call succeeds and just reports the size needed, so a
    // caller can ask first and then fetch the name with 8 bytes.
    EXPECT_EQ(get_info(0, 0, &out), 0);
    EXPECT_EQ(out.iter.target_name_len, 8u);
    EXPECT_EQ(out.type, u32(orvek::BPF_LINK_TYPE_ITER));
    EXPECT_EQ(get_info(UNAME, 8, &out), 0);
    EXPECT_EQ(user_string(UNAME, 8), std::string("bpf_map\0", 8));
    EXPECT_EQ(fdinfo(fd).find("target_name:\tbpf_map\n") != std::string::npos, true) << fdinfo(fd);
}

unsigned other_prog(const void*, const bpf_insn*) { return 0; }

TEST_F(Iter, ReplacingTheProgramChecksTheOldOneAndTheTarget)
{
    register_objs();
    model.reset(2);
    model.lens = {1, 1};
    int fd = link("bpf_iter_test_objs", objs_prog);
    ASSERT_GE(fd, 0);
    // This file is opened before the replacement, so that it can show below which program an
    // already open file runs.
    int before = open_iter(fd);
    ASSERT_GE(before, 0);
    orvek::bpf_link* l = orvek::bpf_link_get_from_fd(unsigned(fd));
    ASSERT_FALSE(orvek::IS_ERR(l));
    orvek::bpf_prog* other_target = iter_prog("bpf_iter_bpf_map", other_prog);
    ASSERT_NE(other_target, nullptr);
    // A program for another target is refused even though no old program is named, because the
    // link stays bound to its target.
    EXPECT_EQ(l->ops->update_prog(l, other_target, nullptr), -EINVAL);
    orvek::bpf_prog* same = iter_prog("bpf_iter_test_objs", other_prog);
    ASSERT_NE(same, nullptr);
    // The third argument is the program the caller believes to be attached. It isn't other_target,
    // so nothing is replaced; passing null in the next call leaves that check out.
    EXPECT_EQ(l->ops->update_prog(l, same, other_target), -EPERM);
    EXPECT_EQ(l->ops->update_prog(l, same, nullptr), 0);
    EXPECT_EQ(l->prog, same);
    // The refused program still belongs to the test. The accepted one now belongs to the link and
    // is not dropped here.
    orvek::bpf_prog_put(other_target);
    orvek::bpf_link_put(l);
    // The file opened before keeps the old program; one opened now runs the new.
    EXPECT_EQ(read_all(before, 100), "ab");
    int after = open_iter(fd);
    ASSERT_GE(after, 0);
    EXPECT_EQ(read_all(after, 100), "");
}

// ---- The read loop ---------------------------------------------------------------------------

TEST_F(Iter, OneByteReadsRunEachObjectOnce)
{
    register_objs();
    model.reset(3);
    model.lens = {5, 7, 3};
    int fd = link("bpf_iter_test_objs", objs_prog);
    ASSERT_GE(fd, 0);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    // The single byte asked for makes the program write all 5 bytes of object 0. The other 4 wait
    // in the file's buffer and are handed out by later reads, so the run counts stay at {1, 0, 0}
    // until they are used up.
    EXPECT_EQ(iter_read(it, UBUF, 1), 1);
    EXPECT_EQ(user_string(UBUF, 1), "a");
    EXPECT_EQ(model.runs, (std::vector<int>{1, 0, 0}));
    std::string rest = read_all(it, 1);
    EXPECT_EQ("a" + rest, model.expected());
    EXPECT_EQ(model.runs, (std::vector<int>{1, 1, 1}));
    EXPECT_EQ(model.seq_nums, (std::vector<unsigned long long>{0, 1, 2}));
    EXPECT_EQ(model.end_calls, 1);
    // Done: later reads return nothing and run nothing again.
    EXPECT_EQ(iter_read(it, UBUF, 100), 0);
    EXPECT_EQ(model.end_calls, 1);
}

// Plays 20 random walks against the model and compares the text, the number of runs, the end call
// and the sequence numbers. The seed is fixed, so a failing round can be repeated.
TEST_F(Iter, RandomReadSizesSkipsAndRetriesMatchTheModel)
{
    register_objs();
    std::mt19937 rng(217);
    for (int round = 0; round < 20; round++) {
        size_t n = rng() % 200;
        model.reset(n);
        for (size_t i = 0; i < n; i++) {
            // A quarter of the objects write nothing on purpose, since an empty object must take
            // the walk forward without ending the read.
            model.lens[i] = rng() % 4 == 0 ? 0 : rng() % 300;
            model.skip[i] = rng() % 10 == 0;
            if (rng() % 15 == 0)
                model.retry[i] = 1 + int(rng() % 2);
        }
        int asked = 0;
        // A skipped object never runs its program, so the retries planned for it are never asked
        // for and don't count.
        for (auto& [i, n] : model.retry)
            asked += model.skip[i] ? 0 : n;
        int fd = link("bpf_iter_test_objs", objs_prog);
        ASSERT_GE(fd, 0);
        int it = open_iter(fd);
        ASSERT_GE(it, 0);
        std::string text;
        int eagain = 0;
        for (;;) {
            // About half the reads are limited to 64 bytes and the others to the whole buffer.
            // Small ones split an object over several reads, large ones may take in several
            // objects at once.
            size_t size = 1 + rng() % (rng() % 2 ? 64 : UBUF_SIZE);
            long r = iter_read(it, UBUF, size);
            if (r == -EAGAIN) {
                eagain++;
                // A retry that never clears would keep this loop going for ever; the bound turns
                // that into a failure.
                ASSERT_LT(eagain, 1000);
                continue;
            }
            ASSERT_GE(r, 0);
            if (r == 0)
                break;
            ASSERT_LE(size_t(r), size);
            text += user_string(UBUF, size_t(r));

        }
        std::string want = model.expected();
        // The length of the common prefix. Reporting it gives the place of the first difference
        // without printing both texts, and together with the equal sizes it proves the texts
        // equal.
        size_t diff = std::mismatch(text.begin(), text.end(), want.begin(), want.end()).first - text.begin();
        EXPECT_EQ(text.size(), want.size()) << "round " << round;
        EXPECT_EQ(diff, want.size()) << "round " << round << " first difference";

        int retries = 0;
        for (size_t i = 0; i < n; i++) {
            if (!model.skip[i]) {
                EXPECT_GE(model.runs[i], 1);
                // Every run beyond the first was caused by a retry. An object run twice for
                // another reason would push the sum above the number asked for.
                retries += model.runs[i] - 1;
            }
        }
        EXPECT_EQ(retries, asked) << "each retry asked once";
        EXPECT_LE(eagain, retries) << "a retry after output ends the read with that output";
        EXPECT_EQ(model.end_calls, 1);
        // Sequence numbers count the shown objects, skipped ones excluded.
        u64 shown = 0;
        for (size_t i = 0; i < n; i++) {
            if (model.skip[i])
                continue;
            // A retried object must keep its number. If it took a new one for each run, the
            // objects after it would be numbered too high.
            EXPECT_EQ(model.seq_nums[i], shown) << i;
            shown++;
        }
        close_fd(it);
        close_fd(fd);
        // The descriptors were just closed. Leaving their numbers in the list would make teardown
        // close them again, or close whatever had reused them.
        links.clear();
    }
}

TEST_F(Iter, AnObjectLargerThanTheBufferIsE2big)
{
    register_objs();
    model.reset(2);
    // The file's buffer holds 32768 bytes, so this object is one byte too large however small the
    // read is.
    model.lens = {32769, 1};
    int fd = link("bpf_iter_test_objs", objs_prog);
    ASSERT_GE(fd, 0);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    EXPECT_EQ(iter_read(it, UBUF, 100), -E2BIG);
    // One that fills the buffer but for its last byte is read whole, after
    // an earlier object.
    model.reset(2);
    model.lens = {3, 32767};
    // A second file on the same link starts again at object 0 with its own buffer, so the failed
    // walk above has no effect on it. The model is reset before the file is opened.
    int it2 = open_iter(fd);
    ASSERT_GE(it2, 0);
    // The first read ends after object 0, whose 3 bytes would not fit into the buffer together
    // with the 32767 of the next one.
    EXPECT_EQ(iter_read(it2, UBUF, 100), 3);
    long total = 0, n;
    // The user buffer takes 12288 bytes at a time, so the large object arrives as 12288 + 12288 +
    // 8191 = 32767 bytes while being produced once.
    while ((n = iter_read(it2, UBUF, UBUF_SIZE)) > 0)
        total += n;
    EXPECT_EQ(n, 0);
    EXPECT_EQ(total, 32767);
    // A full buffer counts as overflowed.
    model.reset(1);
    model.lens = {32768};
    int it4 = open_iter(fd);
    ASSERT_GE(it4, 0);
    EXPECT_EQ(iter_read(it4, UBUF, 100), -E2BIG);
    // An object too large after a smaller one: the first read returns the
    // smaller one's output, the next the error.
    model.reset(2);
    model.lens = {3, 40000};
    int it3 = open_iter(fd);
    ASSERT_GE(it3, 0);
    // The error is held back for one read: returning it at once would lose the 3 bytes already
    // produced.
    EXPECT_EQ(iter_read(it3, UBUF, 100), 3);
    EXPECT_EQ(iter_read(it3, UBUF, 100), -E2BIG);
}

TEST_F(Iter, ARetryIsEagainAndReadingAgainRetriesTheSameObject)
{
    register_objs();
    model.reset(2);
    model.lens = {2, 2};
    // Object 0 asks for one retry while the read has no output yet, so there is nothing to return
    // but the error. The position stays on the object, which therefore runs twice and is written
    // once.
    model.retry[0] = 1;
    int fd = link("bpf_iter_test_objs", objs_prog);
    ASSERT_GE(fd, 0);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    EXPECT_EQ(iter_read(it, UBUF, 100), -EAGAIN);
    EXPECT_EQ(read_all(it, 100), "aabb");
    EXPECT_EQ(model.runs, (std::vector<int>{2, 1}));
}

// A single read goes through at most a million objects, so that a walk without output can't hold
// the processor for an unlimited time. The test uses just over a million to hit that limit once.
TEST_F(Iter, AMillionObjectsWithoutOutputAreEagain)
{
    register_objs();
    model.reset(1000001);
    int fd = link("bpf_iter_test_objs", objs_prog);
    ASSERT_GE(fd, 0);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    EXPECT_EQ(iter_read(it, UBUF, 100), -EAGAIN);
    // The second read takes up the walk where the first left it, needs few steps to finish, and
    // makes the end call that was still due.
    EXPECT_EQ(iter_read(it, UBUF, 100), 0);
    EXPECT_EQ(model.end_calls, 1);
    // With output the read returns it and goes on from there.
    model.reset(1000005);
    model.lens[0] = 1;
    int it2 = open_iter(fd);
    ASSERT_GE(it2, 0);
    // Object 0 gives the only output. The read returns that byte instead of an error, and no end
    // call has been made because the walk isn't over.
    EXPECT_EQ(iter_read(it2, UBUF, 100), 1);
    EXPECT_EQ(model.end_calls, 0);
    EXPECT_EQ(iter_read(it2, UBUF, 100), 0);
    EXPECT_EQ(model.end_calls, 1);
    // Each object ran exactly once, so the break between the two reads neither skipped nor
    // repeated one. The loop stops at the first mismatch rather than printing up to a million of
    // them.
    for (size_t i = 0; i < model.runs.size(); i++)
        ASSERT_EQ(model.runs[i], 1) << i;
}

TEST_F(Iter, EachFileHasItsOwnSessionAndNoSeek)
{
    register_objs();
    model.reset(1);
    model.lens = {1};
    int fd = link("bpf_iter_test_objs", objs_prog);
    ASSERT_GE(fd, 0);
    int a = open_iter(fd), b = open_iter(fd);
    ASSERT_GE(a, 0);
    ASSERT_GE(b, 0);
    EXPECT_EQ(read_all(a, 10), "a");
    EXPECT_EQ(read_all(b, 10), "a");
    // Each file runs its program twice, for the object and for the end call. File a was read to
    // its end before b, so entries 0 and 1 are from a and entries 2 and 3 from b. The size must
    // hold before the entries are indexed.
    ASSERT_EQ(model.sessions.size(), 4u);
    EXPECT_EQ(model.sessions[0], model.sessions[1]);
    EXPECT_NE(model.sessions[0], model.sessions[2]);
    EXPECT_LT(orvek::host_syscall(19, unsigned(a), 0, 0), 0) << "no seek";
    // Read through the system call as a reader does: the walk is done.
    EXPECT_EQ(orvek::host_syscall(3, unsigned(b), UBUF, 10), 0);
    int c = open_iter(fd);
    ASSERT_GE(c, 0);
    EXPECT_EQ(orvek::host_syscall(3, unsigned(c), UBUF, 10), 1);
    EXPECT_EQ(user_string(UBUF, 1), "a");
    // The file is read-only and named "bpf_iter".
    orvek::file* f = orvek::fget(unsigned(a));
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->f_op, &orvek::bpf_iter_fops);
    orvek::fput(f);
}

TEST_F(Iter, APinnedLinkOpensAnIteratorFile)
{
    register_objs();
    model.reset(2);
    model.lens = {1, 2};
    int fd = link("bpf_iter_test_objs", objs_prog);
    ASSERT_GE(fd, 0);
    // This reference keeps the link alive while the inode built below points to it, so it is
    // dropped last, after the file has been released.
    orvek::bpf_link* l = orvek::bpf_link_get_from_fd(unsigned(fd));
    ASSERT_FALSE(orvek::IS_ERR(l));
    // The BPF file system's open of a pinned iterator link: the inode
    // holds the link.
    orvek::inode ino{};
    ino.i_private = l;
    orvek::file f{};
    f.f_op = &orvek::bpf_iter_fops;
    f.f_mode = orvek::FMODE_READ;
    ASSERT_EQ(orvek::bpf_iter_fops.open(&ino, &f), 0);
    orvek::loff_t pos = 0;
    // The position is a variable of the test, not the file's own field, so the check on pos shows
    // that read advances the one it is given: 1 + 2 = 3 bytes.
    EXPECT_EQ(orvek::bpf_iter_fops.read(&f, reinterpret_cast<char __user*>(UBUF), 100, &pos), 3);
    EXPECT_EQ(user_string(UBUF, 3), "abb");
    EXPECT_EQ(pos, 3);
    // No descriptor stands for this file, so nothing else would free what open set up for it.
    orvek::bpf_iter_fops.release(&ino, &f);
    orvek::bpf_link_put(l);
}

// ---- Object targets --------------------------------------------------------------------------

std::vector<u32> seen_ids;
// The recording programs below share these two. Clear seen_ids and null_runs before a walk, or
// results of an earlier walk are counted too.
int null_runs;

// Argument 0 of a context is the meta data and argument 1 the object, which is null in the end
// call. This body writes nothing, so one read goes through all the maps.
unsigned record_map(const void* ctx, const bpf_insn*)
{
    auto* map = iter_test::iter_arg<const orvek::bpf_map*>(ctx, 1);
    if (map)
        seen_ids.push_back(map->id);
    else
        null_runs++;
    return 0;
}

// One byte per map: a walk read one byte at a time stops after each map.
unsigned print_map(const void* ctx, const bpf_insn*)
{
    auto* meta = iter_test::iter_arg<orvek::bpf_iter_meta*>(ctx, 0);
    auto* map = iter_test::iter_arg<const orvek::bpf_map*>(ctx, 1);
    if (map) {
        seen_ids.push_back(map->id);
        orvek::seq_write(meta->seq.get(), "m", 1);
    } else {
        null_runs++;
    }
    return 0;
}

TEST_F(Iter, TheMapTargetShowsEveryMapAndOneEnd)
{
    std::vector<u32> mine;
    for (int i = 0; i < 3; i++) {
        long m = create(map_attr(orvek::BPF_MAP_TYPE_ARRAY, 4, 4, 2));
        ASSERT_GE(m, 0);
        mine.push_back(real_map(m)->id);
    }
    seen_ids.clear();
    null_runs = 0;
    int fd = link("bpf_iter_bpf_map", record_map);
    ASSERT_GE(fd, 0);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    EXPECT_EQ(read_all(it, 100), "");
    EXPECT_EQ(null_runs, 1);
    // The walk goes by id, and a resumed walk relies on that order to find its place again.
    EXPECT_TRUE(std::is_sorted(seen_ids.begin(), seen_ids.end()));
    for (u32 id : mine)
        EXPECT_NE(std::find(seen_ids.begin(), seen_ids.end(), id), seen_ids.end()) << id;
    // Every id seen belongs to a live map.
    for (u32 id : seen_ids) {
        u32 at = id;
        // The lookup returns the map with this id or, if there is none, the next higher one, and
        // stores the id it found in at. An unchanged at therefore proves that the id itself
        // belongs to a map. The reference it took is dropped below.
        orvek::bpf_map* m = orvek::bpf_map_get_curr_or_next(&at);
        ASSERT_NE(m, nullptr);
        EXPECT_EQ(at, id);
        orvek::bpf_map_put(m);
    }
}

TEST_F(Iter, AMapCreatedMidWalkAboveThePositionIsSeen)
{
    long first = create(map_attr(orvek::BPF_MAP_TYPE_ARRAY, 4, 4, 2));
    ASSERT_GE(first, 0);
    seen_ids.clear();
    null_runs = 0;
    int fd = link("bpf_iter_bpf_map", print_map);
    ASSERT_GE(fd, 0);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    // One byte is one map, so the walk now rests just after the first map while the next one is
    // created. With record_map, which writes nothing, the whole walk would already be over.
    ASSERT_EQ(iter_read(it, UBUF, 1), 1);
    long later = create(map_attr(orvek::BPF_MAP_TYPE_ARRAY, 4, 4, 2));
    ASSERT_GE(later, 0);
    read_all(it, 1);
    EXPECT_NE(std::find(seen_ids.begin(), seen_ids.end(), real_map(later)->id), seen_ids.end());
    EXPECT_EQ(null_runs, 1);
}

// One run of record_elem. Key and value are copied because the pointers the program gets are good
// only during the run.
struct elem_seen {
    bool end;
    std::vector<unsigned char> key, value;
};
std::vector<elem_seen> elems;
// The program copies this many bytes of key and value, so set both to fit the attached map before
// reading.
u32 elem_key_size, elem_value_size;

unsigned record_elem(const void* ctx, const bpf_insn*)
{
    auto* c = static_cast<const orvek::bpf_iter__bpf_map_elem*>(ctx);
    // A null key marks the end call, for which there is no value to copy either.
    elem_seen e{!c->key.get(), {}, {}};
    if (c->key.get()) {
        auto* k = static_cast<const unsigned char*>(c->key.get());
        auto* v = static_cast<const unsigned char*>(c->value.get());
        e.key.assign(k, k + elem_key_size);
        e.value.assign(v, v + elem_value_size);
    }
    elems.push_back(e);
    return 0;
}

TEST_F(Iter, TheMapElementTargetWalksTheAttachedMap)
{
    // Array, hash and per-CPU array differ in which elements exist and in how their values are
    // stored, and each must give the same kind of walk.
    for (unsigned type : {orvek::BPF_MAP_TYPE_ARRAY, orvek::BPF_MAP_TYPE_HASH, orvek::BPF_MAP_TYPE_PERCPU_ARRAY}) {
        long m = create(map_attr(type, 4, 8, 4));
        ASSERT_GE(m, 0);
        std::map<bytes, bytes> want;
        for (u32 k = 0; k < 3; k++) {
            bytes v = u64_bytes(0x1000 + k);
            ASSERT_EQ(map_update(m, u32_bytes(k), v), 0);
            want[u32_bytes(k)] = v;
        }
        // Array elements exist from the start, so index 3, which was never updated, appears with a
        // zero value. A hash shows just the 3 keys put in.
        if (type != orvek::BPF_MAP_TYPE_HASH)
            want[u32_bytes(3)] = bytes(8, 0);
        elems.clear();
        elem_key_size = 4;
        elem_value_size = 8;
        orvek::bpf_iter_link_info li{};
        li.map.map_fd = unsigned(m);
        int fd = link("bpf_iter_bpf_map_elem", record_elem, &li, sizeof(li));
        ASSERT_GE(fd, 0) << type;
        EXPECT_NE(fdinfo(fd).find("map_id:\t" + std::to_string(real_map(m)->id) + "\n"), std::string::npos)
            << fdinfo(fd);
        int it = open_iter(fd);
        ASSERT_GE(it, 0);
        EXPECT_EQ(read_all(it, 100), "");
        // One record more than there are elements, for the end call. As the results are gathered
        // by key below, this count is also what catches an element shown twice.
        ASSERT_EQ(elems.size(), want.size() + 1) << type;
        EXPECT_TRUE(elems.back().end);
        // Comparing by key leaves the order open, which a hash does not promise.
        std::map<bytes, bytes> got;
        for (size_t i = 0; i + 1 < elems.size(); i++)
            got[elems[i].key] = elems[i].value;
        EXPECT_EQ(got, want) << type;
        // The link holds the map while its descriptor is closed.
        close_fd(int(m));
        // The map's descriptor is gone by now. Opening and walking again works only if the link
        // has kept the map alive.
        int it2 = open_iter(fd);
        ASSERT_GE(it2, 0);
        elems.clear();
        read_all(it2, 100);
        EXPECT_EQ(elems.size(), want.size() + 1);
    }
}

TEST_F(Iter, MapElementAttachChecks)
{
    orvek::bpf_iter_link_info li{};
    orvek::bpf_prog* p = iter_prog("bpf_iter_bpf_map_elem", record_elem);
    ASSERT_NE(p, nullptr);
    // Descriptor 0 counts as not given, although the fixture keeps a map there, so the attach
    // fails instead of quietly taking that map.
    EXPECT_EQ(iter_link(p, &li, sizeof(li)), -EBADF);
    long q = create(map_attr(orvek::BPF_MAP_TYPE_QUEUE, 0, 4, 4));
    ASSERT_GE(q, 0);
    li.map.map_fd = unsigned(q);
    EXPECT_EQ(iter_link(p, &li, sizeof(li)), -EINVAL);
    long pa = create(map_attr(orvek::BPF_MAP_TYPE_PERCPU_ARRAY, 4, 12, 2));
    ASSERT_GE(pa, 0);
    li.map.map_fd = unsigned(pa);
    // A per-CPU value of 12 bytes is 16 to the program.
    p->aux->max_rdwr_access = 17;
    EXPECT_EQ(iter_link(p, &li, sizeof(li)), -EACCES);
    p->aux->max_rdwr_access = 16;
    // The key is read-only to the program and 4 bytes long: an access reaching 5 bytes is refused,
    // one reaching 4 is accepted below.
    p->aux->max_rdonly_access = 5;
    EXPECT_EQ(iter_link(p, &li, sizeof(li)), -EACCES);
    p->aux->max_rdonly_access = 4;
    // A failed attach keeps no user reference on the map.
    EXPECT_EQ(orvek::atomic64_read(&real_map(pa)->usercnt), 1);
    int fd = iter_link(p, &li, sizeof(li));
    ASSERT_GE(fd, 0);
    links.push_back(fd);
    // One user reference comes from the map's creation and the second from the link.
    EXPECT_EQ(orvek::atomic64_read(&real_map(pa)->usercnt), 2);
    orvek::bpf_link_info info{};
    orvek::bpf_link* l = orvek::bpf_link_get_from_fd(unsigned(fd));
    ASSERT_FALSE(orvek::IS_ERR(l));
    EXPECT_EQ(l->ops->fill_link_info(l, &info), 0);
    EXPECT_EQ(info.iter.map.map_id, real_map(pa)->id);
    orvek::bpf_link_put(l);
    close_fd(fd);
    links.clear();
    // The link gives up its map reference only after the deferred work has run, so the count is
    // checked after both have been drained.
    orvek::rcu_barrier();
    wq_boot::run_queued_work();
    EXPECT_EQ(orvek::atomic64_read(&real_map(pa)->usercnt), 1);
}

unsigned record_prog(const void* ctx, const bpf_insn*)
{
    auto* p = iter_test::iter_arg<orvek::bpf_prog*>(ctx, 1);
    if (p)
        seen_ids.push_back(p->aux->id);
    else
        null_runs++;
    return 0;
}

unsigned record_link(const void* ctx, const bpf_insn*)
{
    auto* l = iter_test::iter_arg<orvek::bpf_link*>(ctx, 1);
    if (l)
        seen_ids.push_back(l->id);
    else
        null_runs++;
    return 0;
}

TEST_F(Iter, TheProgramAndLinkTargetsShowWhatExists)
{
    // The smallest program that loads: r0 = 0, then exit. The registers and constants it needs are
    // zero already.
    bpf_insn ret0[2] = {};
    ret0[0].code = 0xb7;
    ret0[1].code = 0x95;
    put_bytes(INSNS_AT, ret0, sizeof(ret0));
    orvek::bpf_attr a{};
    a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SOCKET_FILTER;
    a.prog_load.insns = INSNS_AT;
    a.prog_load.insn_cnt = 2;
    long pfd = bpf(orvek::BPF_PROG_LOAD, a);
    ASSERT_GE(pfd, 0);
    fds.push_back(pfd);
    orvek::bpf_prog* loaded = orvek::bpf_prog_get(u32(pfd));
    ASSERT_FALSE(orvek::IS_ERR(loaded));
    u32 loaded_id = loaded->aux->id;
    // The reference was needed just to read the id. The descriptor keeps the program loaded during
    // the walk.
    orvek::bpf_prog_put(loaded);

    seen_ids.clear();
    null_runs = 0;
    int fd = link("bpf_iter_bpf_prog", record_prog);
    ASSERT_GE(fd, 0);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    read_all(it, 100);
    EXPECT_NE(std::find(seen_ids.begin(), seen_ids.end(), loaded_id), seen_ids.end());
    EXPECT_EQ(null_runs, 1) << "one null program per completed walk";

    seen_ids.clear();
    null_runs = 0;
    int lfd = link("bpf_iter_bpf_link", record_link);
    ASSERT_GE(lfd, 0);
    int lit = open_iter(lfd);
    ASSERT_GE(lit, 0);
    read_all(lit, 100);
    // Both links were made before the walk, so it must show the earlier one and also the very link
    // it is being read through.
    for (int l : {fd, lfd}) {
        orvek::bpf_link* k = orvek::bpf_link_get_from_fd(unsigned(l));
        ASSERT_FALSE(orvek::IS_ERR(k));
        EXPECT_NE(std::find(seen_ids.begin(), seen_ids.end(), k->id), seen_ids.end());
        orvek::bpf_link_put(k);
    }
    EXPECT_EQ(null_runs, 1);
}

// ---- Task targets ----------------------------------------------------------------------------

std::vector<orvek::task_struct*> seen_tasks;
// A program reads each context argument with one 64-bit load and uses the
// low word: the slot must hold the argument's value, so that the low word
// is the argument on either byte order. Constant evaluation sees values,
// not memory, and rejects a slot that keeps its argument in a narrower
// member overlaid on the 8 bytes (the high word on the board).
static_assert([] {
    orvek::bpf_ctx_slot<u32> fd{7};
    orvek::bpf_ctx_slot<int> bucket{-2};
    // A negative argument must be sign-extended over the slot: -2 becomes 0xfffffffffffffffe,
    // which is ~1, so the low word and the full value agree.
    return fd.slot == 7 && fd.get() == 7 && bucket.slot == ~u64(1) && bucket.get() == -2;
}());

TEST(IterContext, PointerArgumentIsTheLowWordOfItsSlot)
{
    int obj = 0;
    orvek::bpf_ctx_slot<int*> s{&obj};
    // What the program's 64-bit load gives, and the pointer it then uses.
    EXPECT_EQ(s.slot, u64(std::uintptr_t(&obj)));
    EXPECT_EQ(u32(s.slot), u32(std::uintptr_t(&obj)));
    EXPECT_EQ(s.get(), &obj);
    s.set(nullptr);
    EXPECT_EQ(s.slot, 0u) << "a null argument is a zero slot";
}

std::vector<std::pair<u32, orvek::file*>> seen_files;

unsigned record_task(const void* ctx, const bpf_insn*)
{
    auto* task = iter_test::iter_arg<orvek::task_struct*>(ctx, 1);
    if (task)
        seen_tasks.push_back(task);
    else
        null_runs++;
    return 0;
}

// The arguments are the meta data, the task, the descriptor number and the file. One byte is
// written per file, so the bytes read can be counted against the files recorded.
unsigned record_file(const void* ctx, const bpf_insn*)
{
    auto* f = iter_test::iter_arg<orvek::file*>(ctx, 3);
    u32 fdnum = iter_test::iter_arg<u32>(ctx, 2);
    if (f) {
        seen_files.push_back({fdnum, f});
        orvek::seq_write(iter_test::iter_arg<orvek::bpf_iter_meta*>(ctx, 0)->seq.get(), "f", 1);
    } else {
        null_runs++;
    }
    return 0;
}

TEST_F(Iter, TaskFiltersAllTidAndErrors)
{
    seen_tasks.clear();
    null_runs = 0;
    int fd = link("bpf_iter_task", record_task);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(fdinfo(fd).find("task_type:\tALL\n") != std::string::npos, true) << fdinfo(fd);
    // Without a filter no thread id line may appear, not even one with 0.
    EXPECT_EQ(fdinfo(fd).find("tid:"), std::string::npos);
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    read_all(it, 100);
    EXPECT_NE(std::find(seen_tasks.begin(), seen_tasks.end(), orvek::current), seen_tasks.end());
    EXPECT_EQ(null_runs, 1);

    orvek::bpf_iter_link_info li{};
    u32 me = u32(orvek::__task_pid_nr_ns(orvek::current, orvek::PIDTYPE_PID, nullptr));
    li.task.tid = me;
    li.task.pid = me;
    // A thread filter and a process filter exclude each other, even when both name the same task.
    EXPECT_EQ(iter_link(iter_prog("bpf_iter_task", record_task), &li, sizeof(li)), -EINVAL);
    li.task.pid = 0;
    int tfd = link("bpf_iter_task", record_task, &li, sizeof(li));
    ASSERT_GE(tfd, 0);
    EXPECT_NE(fdinfo(tfd).find("task_type:\tTID\ntid:\t" + std::to_string(me) + "\n"), std::string::npos)
        << fdinfo(tfd);
    seen_tasks.clear();
    null_runs = 0;
    int tit = open_iter(tfd);
    ASSERT_GE(tit, 0);
    read_all(tit, 100);
    // Equality, not mere presence: the thread filter must leave out the other threads of the
    // process.
    EXPECT_EQ(seen_tasks, std::vector<orvek::task_struct*>{orvek::current});
    EXPECT_EQ(null_runs, 1);

    // A thread that does not exist: only the end call.
    li.task.tid = 30000;
    int gone = link("bpf_iter_task", record_task, &li, sizeof(li));
    ASSERT_GE(gone, 0);
    seen_tasks.clear();
    null_runs = 0;
    int git = open_iter(gone);
    ASSERT_GE(git, 0);
    // The walk finds no thread, yet it counts as complete and the program gets its end call.
    read_all(git, 100);
    EXPECT_TRUE(seen_tasks.empty());
    EXPECT_EQ(null_runs, 1);

    // The process filter on this process.
    li = {};
    li.task.pid = u32(orvek::__task_pid_nr_ns(orvek::current, orvek::PIDTYPE_TGID, nullptr));
    int pfd = link("bpf_iter_task", record_task, &li, sizeof(li));
    ASSERT_GE(pfd, 0);
    EXPECT_NE(fdinfo(pfd).find("task_type:\tPID\npid:\t"), std::string::npos);
    orvek::bpf_link* l = orvek::bpf_link_get_from_fd(unsigned(pfd));
    ASSERT_FALSE(orvek::IS_ERR(l));
    orvek::bpf_link_info info{};
    EXPECT_EQ(l->ops->fill_link_info(l, &info), 0);
    EXPECT_EQ(info.iter.task.pid, li.task.pid);
    EXPECT_EQ(info.iter.task.tid, 0u);
    orvek::bpf_link_put(l);
    seen_tasks.clear();
    null_runs = 0;
    int pit = open_iter(pfd);
    ASSERT_GE(pit, 0);
    read_all(pit, 100);
    ASSERT_FALSE(seen_tasks.empty());
    EXPECT_EQ(seen_tasks[0], orvek::current->group_leader);
    // The set drops duplicates, so equal sizes mean that no thread was shown twice.
    std::set<orvek::task_struct*> unique(seen_tasks.begin(), seen_tasks.end());
    EXPECT_EQ(unique.size(), seen_tasks.size()) << "each thread once";
    EXPECT_EQ(null_runs, 1);
}

TEST_F(Iter, TaskFileShowsTheOpenFilesOfTheTask)
{
    orvek::bpf_iter_link_info li{};
    li.task.tid = u32(orvek::__task_pid_nr_ns(orvek::current, orvek::PIDTYPE_PID, nullptr));
    int fd = link("bpf_iter_task_file", record_file, &li, sizeof(li));
    ASSERT_GE(fd, 0);
    seen_files.clear();
    null_runs = 0;
    int it = open_iter(fd);
    ASSERT_GE(it, 0);
    // One byte per file, read a byte at a time: each file once, and the
    // reads end.
    long n;
    size_t bytes_read = 0;
    // The bound turns an endless walk into a failure: if it stops the loop, n is still positive
    // and the check for 0 below fails.
    for (int reads = 0; (n = iter_read(it, UBUF, 1)) > 0 && reads < 1000; reads++)
        bytes_read += size_t(n);
    EXPECT_EQ(n, 0);
    EXPECT_EQ(bytes_read, seen_files.size());
    EXPECT_EQ(null_runs, 1);
    // The link's and the iterator's own descriptors are among them, with
    // their files.
    for (int d : {fd, it}) {
        // The reference keeps the file in place while its address is compared with the recorded
        // one.
        orvek::file* f = orvek::fget(unsigned(d));
        ASSERT_NE(f, nullptr);
        EXPECT_NE(std::find(seen_files.begin(), seen_files.end(), std::make_pair(u32(d), f)), seen_files.end()) << d;
        orvek::fput(f);
    }
    EXPECT_TRUE(std::is_sorted(seen_files.begin(), seen_files.end(),
                               [](auto& a, auto& b) { return a.first < b.first; }));
}

std::vector<std::pair<unsigned long, unsigned long>> seen_areas;

unsigned record_vma(const void* ctx, const bpf_insn*)
{
    auto* task = iter_test::iter_arg<orvek::task_struct*>(ctx, 1);
    auto* vma = iter_test::iter_arg<orvek::vm_area_struct*>(ctx, 2);
    // A null area is the end call. It returns before the task is compared, as the task matters
    // only for a real area.
    if (!vma) {
        null_runs++;
        return 0;
    }
    EXPECT_EQ(task, orvek::current);
    seen_areas.push_back({vma->vm_start, vma->vm_end});
    orvek::seq_write(iter_test::iter_arg<orvek::bpf_iter_meta*>(ctx, 0)->seq.get(), "v", 1);
    return 0;
}

// The address space's areas, lowest first.
std::vector<std::pair<unsigned long, unsigned long>> current_areas()
{
    std::vector<std::pair<unsigned long, unsigned long>> want;
    if (orvek::mm_struct* mm = orvek::current->mm) {
        orvek::mmap_read_lock(mm);
        // The lookup gives the first area that ends above the address, so passing the end of one
        // area leads to the next, over any gap. The lock keeps the list unchanged meanwhile.
        for (orvek::vm_area_struct* v = orvek::find_vma(mm, 0); v; v = orvek::find_vma(mm, v->vm_end))
            want.push_back({v->vm_start, v->vm_end});
        orvek::mmap_read_unlock(mm);
    }
    return want;
}

// The task's areas: this test process gets an address space of its own
// for the test, with four areas that cannot merge (they are apart or their
// protections differ); the reads go to the user pages the tests share.
TEST_F(Iter, TaskVmaShowsEveryAreaInOrderAndResumesAfterAnUnmap)
{
    orvek::mm_struct* mm = orvek::mm_alloc();
    ASSERT_NE(mm, nullptr);
    // Both pointers are saved and must be put back at the end. From here on the checks are EXPECT
    // and not ASSERT, because an early return would leave the task in the temporary address space
    // for the tests that follow.
    orvek::mm_struct* saved_mm = orvek::current->mm;
    orvek::mm_struct* saved_active = orvek::current->active_mm;
    mm->map_base = 0x40000000;
    mm->get_area = orvek::arch_get_unmapped_area;
    orvek::current->mm = mm;
    orvek::current->active_mm = mm;
    constexpr unsigned long NR_MMAP2 = 192, NR_MUNMAP = 91, PG = 4096;
    constexpr unsigned long VBUF = 0x30000000;
    auto map = [](unsigned long at, unsigned long len, unsigned long prot) {
        // A nonzero address also sets the 0x10 flag, and the checks below expect the mapping at
        // exactly that address.
        return orvek::host_syscall(NR_MMAP2, at, len, prot, 0x22 | (at ? 0x10 : 0), ~0ul, 0);
    };
    long a1 = map(0x31000000, 2 * PG, 3);
    long a2 = map(0x31010000, PG, 1);
    long a3 = map(0x31020000, PG, 7);
    long buf = map(VBUF, PG, 3);
    EXPECT_EQ(a1, 0x31000000);
    EXPECT_EQ(a2, 0x31010000);
    EXPECT_EQ(a3, 0x31020000);
    EXPECT_EQ(buf, long(VBUF));
    auto want = current_areas();
    EXPECT_GE(want.size(), 4u);

    orvek::bpf_iter_link_info li{};
    li.task.tid = u32(orvek::__task_pid_nr_ns(orvek::current, orvek::PIDTYPE_PID, nullptr));
    int fd = link("bpf_iter_task_vma", record_vma, &li, sizeof(li));
    EXPECT_GE(fd, 0);
    seen_areas.clear();
    null_runs = 0;
    int it = open_iter(fd);
    EXPECT_GE(it, 0);
    long n, total = 0;
    for (int reads = 0; (n = iter_read(it, UBUF, 100)) > 0 && reads < 100; reads++)
        total += n;
    EXPECT_EQ(n, 0);
    // The program writes one byte per area, so the bytes read equal the number of areas.
    EXPECT_EQ(total, long(want.size()));
    EXPECT_EQ(seen_areas, want);
    EXPECT_EQ(null_runs, 1);

    // One area per read; the area after the first one goes between reads:
    // the walk goes on with the first area not yet shown.
    seen_areas.clear();
    null_runs = 0;
    int it2 = open_iter(fd);
    EXPECT_GE(it2, 0);
    EXPECT_EQ(iter_read(it2, UBUF, 1), 1);
    EXPECT_EQ(seen_areas.size(), 1u);
    // Between reads the address space is not locked.
    EXPECT_TRUE(orvek::down_write_trylock(&mm->mmap_lock));
    orvek::up_write(&mm->mmap_lock);
    // The checks above don't stop the test, so the sizes are tested again before the vectors are
    // indexed.
    if (seen_areas.size() == 1 && want.size() >= 4) {
        auto first = seen_areas[0];
        auto next = want[1];
        // Removes the area the walk would show next. A walk that had kept a pointer to it, or that
        // counted areas instead of going by address, would now go wrong.
        EXPECT_EQ(orvek::host_syscall(NR_MUNMAP, next.first, next.second - next.first), 0);
        // The body is empty because the bytes don't matter: the program records the areas in
        // seen_areas as the reads go on.
        for (int reads = 0; (n = iter_read(it2, UBUF, 1)) > 0 && reads < 100; reads++) {
        }
        EXPECT_EQ(n, 0);
        std::vector<std::pair<unsigned long, unsigned long>> want2 = {first};
        // The expected rest comes from the address space as it is now, so the removed area is
        // missing and the areas above the first one follow in order.
        for (auto& v : current_areas())
            if (v.first > first.first)
                want2.push_back(v);
        EXPECT_EQ(seen_areas, want2);
        EXPECT_EQ(null_runs, 1);
    }
    // The files and the link are closed while the temporary address space still exists, and the
    // list is cleared so that teardown won't close them again.
    close_fd(it);
    close_fd(it2);
    close_fd(fd);
    links.clear();
    orvek::current->mm = saved_mm;
    orvek::current->active_mm = saved_active;
    // Comes after the task has its old address space back, so that current never points to one
    // whose reference was given up.
    orvek::mmput(mm);
}

// ---- Loops -----------------------------------------------------------------------------------

TEST(IterNum, RangesAndLimits)
{
    orvek::bpf_iter_num it;
    // The end is exclusive: the smallest int and an end 3 above it give three values. The start is
    // written as a subtraction because 2147483648 does not fit an int.
    ASSERT_EQ(orvek::bpf_iter_num_new(&it, -2147483647 - 1, -2147483645), 0);
    std::vector<int> got;
    while (int* v = orvek::bpf_iter_num_next(&it))
        got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{-2147483647 - 1, -2147483647, -2147483646}));
    EXPECT_EQ(orvek::bpf_iter_num_next(&it), nullptr);
    // A range holds at most 8388608 numbers, so one more is an error. A refused range leaves the
    // iterator empty, which makes calling next after a failure harmless.
    EXPECT_EQ(orvek::bpf_iter_num_new(&it, 0, 8388609), -E2BIG);
    EXPECT_EQ(orvek::bpf_iter_num_next(&it), nullptr);
    EXPECT_EQ(orvek::bpf_iter_num_new(&it, 0, 8388608), 0);
    // A start above the end is an error, while an equal start and end, tried next, is a valid
    // range without numbers.
    EXPECT_EQ(orvek::bpf_iter_num_new(&it, 5, 4), -EINVAL);
    EXPECT_EQ(orvek::bpf_iter_num_next(&it), nullptr);
    ASSERT_EQ(orvek::bpf_iter_num_new(&it, 3, 3), 0);
    EXPECT_EQ(orvek::bpf_iter_num_next(&it), nullptr);
    // At the top of the int range the iterator must stop after 2147483646 without its counter
    // overflowing.
    ASSERT_EQ(orvek::bpf_iter_num_new(&it, 2147483645, 2147483647), 0);
    got.clear();
    while (int* v = orvek::bpf_iter_num_next(&it))
        got.push_back(*v);
    EXPECT_EQ(got, (std::vector<int>{2147483645, 2147483646}));
    ASSERT_EQ(orvek::bpf_iter_num_new(&it, 1, 9), 0);
    // Destroying an iterator with 8 numbers left empties it, so next gives null afterwards.
    orvek::bpf_iter_num_destroy(&it);
    EXPECT_EQ(orvek::bpf_iter_num_next(&it), nullptr);
}

bpf_insn ins(unsigned char code, unsigned char dst, unsigned char src, short off, int imm)
{
    bpf_insn i{};
    i.code = code;
    i.dst_reg = dst;
    i.src_reg = src;
    i.off = off;
    i.imm = imm;
    return i;
}

// Fixture of the tests that load programs with callbacks. The JIT is switched off because the
// expected refusal is the interpreter's, and the setting is restored after the deferred frees have
// run.
struct Loops : RealMaps {
    int saved_jit = 0;
    void SetUp() override
    {
        saved_jit = orvek::bpf_jit_enable;
        orvek::bpf_jit_enable = 0;
    }
    void TearDown() override
    {
        RealMaps::TearDown();
        orvek::rcu_barrier();
        wq_boot::run_queued_work();
        orvek::bpf_jit_enable = saved_jit;
    }
    // The type information a program with a callback needs: a function
    // prototype and two static functions, the program and its callback.
    long load_btf()
    {
        // Each record starts with a name offset, a word with the kind and a size or type id; the
        // integer has one more word for its encoding. Ids count from 1 in this order, so moving a
        // record changes the ids that the other records and the function records use.
        std::vector<u32> types = {
            1, (orvek::BTF_KIND_INT << 24), 4, (1u << 24) | 32,  // 1: int
            0, (orvek::BTF_KIND_FUNC_PROTO << 24), 1,           // 2: int (void)
            5, (orvek::BTF_KIND_FUNC << 24), 2,                 // 3: main
            10, (orvek::BTF_KIND_FUNC << 24), 2,                // 4: cb
        };
        // Names are found by byte offset: int at 1, main at 5 and cb at 10. The literal's own
        // terminator ends the last name and is counted in str_len.
        const char strs[] = "\0int\0main\0cb";
        orvek::btf_header h{};
        h.magic = orvek::BTF_MAGIC;
        h.version = 1;
        h.hdr_len = sizeof(h);
        h.type_off = 0;
        // Both offsets count from the end of the header. The 13 words of types take 52 bytes, so
        // the strings begin at 52, and the blob is the header plus 52 + 13 bytes.
        h.type_len = u32(types.size() * 4);
        h.str_off = h.type_len;
        h.str_len = sizeof(strs);
        std::vector<unsigned char> blob(sizeof(h) + h.type_len + h.str_len);
        std::memcpy(blob.data(), &h, sizeof(h));
        std::memcpy(blob.data() + sizeof(h), types.data(), h.type_len);
        std::memcpy(blob.data() + sizeof(h) + h.type_len, strs, sizeof(strs));
        put_bytes(UBTF, blob.data(), blob.size());
        orvek::bpf_attr a{};
        a.btf_load.btf = UBTF;
        a.btf_load.btf_size = u32(blob.size());
        long fd = bpf(orvek::BPF_BTF_LOAD, a);
        if (fd >= 0)
            fds.push_back(fd);
        return fd;
    }
    // Loads main (the instructions before cb) and its callback cb.
    long load(const std::vector<bpf_insn>& p, int cb)
    {
        // The type information has to be loaded first, since the program refers to it by
        // descriptor.
        long btf = load_btf();
        EXPECT_GE(btf, 0);
        put_bytes(INSNS_AT, p.data(), p.size() * sizeof(bpf_insn));
        // Two records of an instruction index and a type id, 8 bytes each: main starts at 0 with
        // type 3, the callback at cb with type 4.
        u32 finfo[4] = {0, 3, u32(cb), 4};
        put_bytes(UFINFO, finfo, sizeof(finfo));
        orvek::bpf_attr a{};
        a.prog_load.prog_type = orvek::BPF_PROG_TYPE_SOCKET_FILTER;
        a.prog_load.insns = INSNS_AT;
        a.prog_load.insn_cnt = u32(p.size());
        a.prog_load.prog_btf_fd = u32(btf);
        a.prog_load.func_info_rec_size = 8;
        a.prog_load.func_info = UFINFO;
        a.prog_load.func_info_cnt = 2;
        a.prog_load.log_buf = ULOG;
        a.prog_load.log_size = ULOG_SIZE;
        a.prog_load.log_level = 1;
        long fd = bpf(orvek::BPF_PROG_LOAD, a);
        // After a failure the log is cut at its first NUL, so that a search doesn't find old text
        // further on in the buffer.
        if (fd >= 0)
            fds.push_back(fd);
        else
            last_log = user_string(ULOG, ULOG_SIZE).c_str();
        return fd;
    }
    // Accepts what loop_prog and for_each_prog return, so a program can be built and loaded in one
    // expression.
    long load(const std::pair<std::vector<bpf_insn>, int>& p) { return load(p.first, p.second); }
};

// The common tail of the programs: r0 = (r0 & 0xffff) | calls at fp-8 << 16.
void result_tail(std::vector<bpf_insn>& p)
{
    // Packs the helper's result and the callback's count into one return value: a result of 3 with
    // a count of 3 gives 0x30003. It overwrites r1 and ends the program, so it has to come last in
    // main.
    p.push_back(ins(0x79, 1, 10, -8, 0));
    p.push_back(ins(0x67, 1, 0, 0, 16));
    p.push_back(ins(0x57, 0, 0, 0, 0xffff));
    p.push_back(ins(0x4f, 0, 1, 0, 0));
    p.push_back(ins(0x95, 0, 0, 0, 0));
}

// bpf_loop(count, callback, fp-8, flags); the callback counts its calls
// at fp-8 and returns 1 at index stop (or cb_ret_bad as its result).
std::pair<std::vector<bpf_insn>, int> loop_prog(int count, int flags, int stop, int cb_ret = -1)
{
    std::vector<bpf_insn> p;
    // The counter is cleared first because the callback reads it before writing it, and the
    // verifier does not accept a read of stack that was never written.
    p.push_back(ins(0x7a, 10, 0, -8, 0));                      // 0: *(u64*)(fp-8) = 0
    p.push_back(ins(0xbf, 6, 1, 0, 0));                        // 1: r6 = ctx
    p.push_back(ins(0xb7, 1, 0, 0, count));                    // 2: r1 = count
    // Source register 4 marks the constant as the distance to a subprogram. It is filled in
    // further down, once the callback's place is known.
    p.push_back(ins(0x18, 2, 4, 0, 0));                        // 3: r2 = callback
    p.push_back(ins(0, 0, 0, 0, 0));
    p.push_back(ins(0xbf, 3, 10, 0, 0));                       // 5: r3 = fp
    p.push_back(ins(0x07, 3, 0, 0, -8));                       // 6: r3 -= 8
    p.push_back(ins(0xb7, 4, 0, 0, flags));                    // 7: r4 = flags
    p.push_back(ins(0x85, 0, 0, 0, orvek::BPF_FUNC_loop));     // 8
    result_tail(p);                                            // 9..13
    int cb = int(p.size());
    // The distance counts from the instruction after the load's first slot. Main has 9 + 5 = 14
    // instructions, so cb is 14 and the constant 14 - 3 - 1 = 10. Adding an instruction before
    // slot 3 means changing this index.
    p[3].imm = cb - 3 - 1;
    p.push_back(ins(0x79, 0, 2, 0, 0));                        // r0 = *(u64*)(ctx)
    p.push_back(ins(0x07, 0, 0, 0, 1));                        // r0 += 1
    p.push_back(ins(0x7b, 2, 0, 0, 0));                        // *(u64*)(ctx) = r0
    // A fixed result makes the callback return cb_ret every time, and stop is then not used.
    if (cb_ret >= 0) {
        p.push_back(ins(0xb7, 0, 0, 0, cb_ret));
        p.push_back(ins(0x95, 0, 0, 0, 0));
        return {p, cb};
    }
    p.push_back(ins(0xb7, 0, 0, 0, 0));                        // r0 = 0
    // The jump leaps over one instruction, so r0 stays 0 and the loop goes on, except at index
    // stop, where r0 becomes 1 and ends it.
    p.push_back(ins(0x55, 1, 0, 1, stop));                     // if r1 != stop skip
    p.push_back(ins(0xb7, 0, 0, 0, 1));                        // r0 = 1
    p.push_back(ins(0x95, 0, 0, 0, 0));
    return {p, cb};
}

// The verifier checks every call with its callback; this platform runs
// programs in the interpreter, which refuses callbacks as the last step
// (callbacks are called by address, which only the board's JIT gives), so
// a program that passes every check fails there and nowhere before.
constexpr const char* INTERP_REFUSAL = "callbacks are not allowed in non-JITed programs";

TEST_F(Loops, LoopCallsPassTheVerifierWithTheirCallbacks)
{
    // The count 8388609 is above the helper's limit, but the helper checks that when it is called.
    // The verifier has to let it through, and the load fails just at the interpreter's refusal.
    for (int count : {0, 5, 8388609}) {
        for (int flags : {0, 1}) {
            EXPECT_EQ(load(loop_prog(count, flags, 2)), -EINVAL);
            EXPECT_NE(last_log.find(INTERP_REFUSAL), std::string::npos) << count << " " << flags << last_log;
        }
    }
}

TEST_F(Loops, TheVerifierChecksTheCallbackResult)
{
    // With a callback result of 1 the load gets as far as the interpreter's refusal, which shows
    // that the verifier accepted it. With 2 below, the other message appears and the refusal does
    // not, so the verifier itself stopped the load.
    EXPECT_EQ(load(loop_prog(3, 0, -1, 1)), -EINVAL);
    EXPECT_NE(last_log.find(INTERP_REFUSAL), std::string::npos) << last_log;
    // A callback must return 0 or 1.
    EXPECT_EQ(load(loop_prog(3, 0, -1, 2)), -EINVAL);
    EXPECT_NE(last_log.find("callback return"), std::string::npos) << last_log;
    EXPECT_EQ(last_log.find(INTERP_REFUSAL), std::string::npos) << last_log;
}

// The helper itself, as a call that is not inlined makes it.
std::vector<unsigned long long> loop_calls;
// Stops the loop once ctx calls were made: with ctx 3 it returns 1 at index 2. A context of 0
// matches no index used here, so that loop runs to its count.
u64 loop_cb(u64 i, u64 ctx, u64, u64, u64)
{
    loop_calls.push_back(i);
    return i + 1 == ctx ? 1 : 0;
}

TEST(BpfLoop, TheHelperCallsBackWithTheIndexAndContext)
{
    u64 cb = u64(uintptr_t(&loop_cb));
    loop_calls.clear();
    // A count of 0 succeeds without calling back.
    EXPECT_EQ(orvek::bpf_loop(0, cb, 0, 0, 0), 0u);
    EXPECT_TRUE(loop_calls.empty());
    // The result is the number of calls made, the stopping one included: indexes 0, 1 and 2 give 3
    // of the 10 asked for.
    EXPECT_EQ(orvek::bpf_loop(10, cb, 3, 0, 0), 3u);
    EXPECT_EQ(loop_calls, (std::vector<unsigned long long>{0, 1, 2}));
    EXPECT_EQ(orvek::bpf_loop(4, cb, 0, 0, 0), 4u);
    // The helper returns an unsigned value, so an error has to be cast to signed before it is
    // compared.
    EXPECT_EQ(s64(orvek::bpf_loop(8388609, cb, 0, 0, 0)), -E2BIG);
    EXPECT_EQ(s64(orvek::bpf_loop(1, cb, 0, 2, 0)), -EINVAL);
}

// bpf_for_each_map_elem(map, callback, fp-8, flags): the callback adds each
// value's first word to fp-8's count... here it counts calls and returns 1
// once it saw stop calls.
std::pair<std::vector<bpf_insn>, int> for_each_prog(int map_fd, int flags, int stop)
{
    // Built like loop_prog, with the callback again at index 14. Its callback adds the 32-bit word
    // of each value to the sum at fp-8 and returns 1 at the element whose key equals stop.
    std::vector<bpf_insn> p;
    p.push_back(ins(0x7a, 10, 0, -8, 0));                      // 0
    // Source register 1 marks the constant as a map descriptor, which loading replaces by the map.
    // The second slot belongs to the same load.
    p.push_back(ins(0x18, 1, 1, 0, map_fd));                   // 1: r1 = map
    p.push_back(ins(0, 0, 0, 0, 0));
    p.push_back(ins(0x18, 2, 4, 0, 0));                        // 3: r2 = callback
    p.push_back(ins(0, 0, 0, 0, 0));
    p.push_back(ins(0xbf, 3, 10, 0, 0));                       // 5
    p.push_back(ins(0x07, 3, 0, 0, -8));                       // 6
    p.push_back(ins(0xb7, 4, 0, 0, flags));                    // 7
    p.push_back(ins(0x85, 0, 0, 0, orvek::BPF_FUNC_for_each_map_elem));  // 8
    result_tail(p);
    int cb = int(p.size());
    p[3].imm = cb - 3 - 1;
    // callback(map, key, value, ctx)
    p.push_back(ins(0x79, 0, 4, 0, 0));                        // r0 = *(u64*)ctx
    p.push_back(ins(0x61, 5, 3, 0, 0));                        // r5 = *(u32*)value
    p.push_back(ins(0x0f, 0, 5, 0, 0));                        // r0 += r5
    p.push_back(ins(0x7b, 4, 0, 0, 0));                        // *(u64*)ctx = r0
    // From here r1 holds the key instead of the map pointer, which the callback does not need.
    p.push_back(ins(0x61, 1, 2, 0, 0));                        // r1 = *(u32*)key
    p.push_back(ins(0xb7, 0, 0, 0, 0));
    p.push_back(ins(0x55, 1, 0, 1, stop));                     // if key != stop skip
    p.push_back(ins(0xb7, 0, 0, 0, 1));
    p.push_back(ins(0x95, 0, 0, 0, 0));
    return {p, cb};
}

TEST_F(Loops, ForEachMapElemCallsPassTheVerifierForMapsWithAWalk)
{
    long m = create(map_attr(orvek::BPF_MAP_TYPE_ARRAY, 4, 4, 5));
    ASSERT_GE(m, 0);
    EXPECT_EQ(load(for_each_prog(int(m), 0, 1)), -EINVAL);
    EXPECT_NE(last_log.find(INTERP_REFUSAL), std::string::npos) << last_log;
    // A map type without the walk is refused at the call.
    long q = create(map_attr(orvek::BPF_MAP_TYPE_QUEUE, 0, 4, 4));
    ASSERT_GE(q, 0);
    // A queue has no keys to walk. The message checked next shows that the load stopped at this
    // call, before the interpreter could refuse it.
    EXPECT_LT(load(for_each_prog(int(q), 0, 1)), 0);
    EXPECT_NE(last_log.find("callback function not allowed for map"), std::string::npos) << last_log;
}

// The helper through the map type's walk, with a callback as a program's
// would be called: (map, key, value, context).
struct each_ctx {
    u64 sum;
    u32 calls;
    u32 stop;
};
// Key, value and context arrive as addresses in 64-bit integers. The element is added and counted
// before the stop test, so the stopping element is part of both the sum and the count.
u64 each_cb(u64, u64 key, u64 value, u64 ctx, u64)
{
    auto* c = reinterpret_cast<each_ctx*>(uintptr_t(ctx));
    u32 k = *reinterpret_cast<u32*>(uintptr_t(key));
    c->sum += *reinterpret_cast<u32*>(uintptr_t(value));
    c->calls++;
    return k == c->stop ? 1 : 0;
}

TEST_F(Loops, ForEachMapElemWalksTheMapThroughItsType)
{
    for (unsigned type : {orvek::BPF_MAP_TYPE_ARRAY, orvek::BPF_MAP_TYPE_HASH}) {
        long m = create(map_attr(type, 4, 4, 5));
        ASSERT_GE(m, 0);
        // The keys 0 to 4 hold 1 to 5, so a complete walk adds up to 15.
        for (u32 k = 0; k < 5; k++)
            ASSERT_EQ(map_update(m, u32_bytes(k), u32_bytes(k + 1)), 0);
        u64 map = u64(uintptr_t(real_map(m)));
        u64 cb = u64(uintptr_t(&each_cb));
        // No key is 99, so this walk runs to its end.
        each_ctx c{0, 0, 99};
        // The walks need the RCU read lock held. The checks inside are EXPECT, so none of them can
        // leave the test with the lock still taken.
        orvek::rcu_read_lock();
        EXPECT_EQ(orvek::bpf_for_each_map_elem(map, cb, u64(uintptr_t(&c)), 0, 0), 5u) << type;
        EXPECT_EQ(c.sum, 15u);
        EXPECT_EQ(c.calls, 5u);
        // Stopping at key 1 takes 2 calls in an array, which is walked by index. A hash may meet
        // the key at any place, so for it just the upper bound of 5 is checked.
        c = {0, 0, 1};
        u64 r = orvek::bpf_for_each_map_elem(map, cb, u64(uintptr_t(&c)), 0, 0);
        EXPECT_EQ(r, u64(c.calls)) << "the stopping element counts";
        EXPECT_LE(c.calls, 5u);
        if (type == orvek::BPF_MAP_TYPE_ARRAY) {
            EXPECT_EQ(c.calls, 2u);
        }
        c = {0, 0, 99};
        // Flags must be 0. The count of 0 below shows that the call is refused before the first
        // element is visited.
        EXPECT_EQ(s64(orvek::bpf_for_each_map_elem(map, cb, u64(uintptr_t(&c)), 1, 0)), -EINVAL);
        EXPECT_EQ(c.calls, 0u);
        orvek::rcu_read_unlock();
    }
}

}  // namespace
}  // namespace bpf_iter_tests
