// The BPF iterator target "ksym": a native program on an iterator link
// prints each symbol the walk gives it as /proc/kallsyms does. This program
// has no kernel table of its own (the kallsyms tests cover the table's
// walk), so the symbols are the BPF images listed here: every one once, in
// listing order, the same text whatever the read sizes, a symbol added
// behind the position seen by the reads after it, one final call.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <orvek/bpf_jit.h>
#include <orvek/cred.h>
#include <orvek/kallsyms.h>
#include <orvek/rcupdate.h>
#include <orvek/sched.h>
#include <orvek/seq_file.h>

#include "bpf_support.h"
#include "kernel/bpf/iter_support.h"

namespace bpf_ksym_iter_tests {
namespace {

using namespace bpf_test;
using orvek::bpf_insn;

constexpr unsigned long UBUF = UBASE + 0x1000;
constexpr size_t UBUF_SIZE = 0x3000;

int end_calls;
std::vector<std::string> names_seen;
// Whether the reader may see addresses, as the iterator was set up.
std::vector<int> show_values;

unsigned ksym_prog(const void* ctx, const bpf_insn*)
{
    // The target's context: (meta, iterator), one 8-byte slot each.
    auto* slots = static_cast<const orvek::bpf_ctx_slot<void*>*>(ctx);
    auto* meta = static_cast<orvek::bpf_iter_meta*>(slots[0].get());
    auto* it = static_cast<orvek::kallsym_iter*>(slots[1].get());
    if (!it) {
        end_calls++;
        return 0;
    }
    names_seen.push_back(it->name);
    show_values.push_back(it->show_value);
    void* value = it->show_value ? reinterpret_cast<void*>(it->value) : nullptr;
    if (it->module_name[0])
        orvek::seq_printf(meta->seq.get(), "%px %c %s\t[%s]\n", value, it->type, it->name, it->module_name);
    else
        orvek::seq_printf(meta->seq.get(), "%px %c %s\n", value, it->type, it->name);
    return 0;
}

std::string read_all(int fd, size_t size, std::mt19937* rng = nullptr, long* last = nullptr)
{
    std::string text;
    long n;
    for (;;) {
        size_t want = rng ? 1 + (*rng)() % size : size;
        n = iter_test::iter_read(fd, UBUF, want);
        if (n <= 0)
            break;
        std::string part(size_t(n), '\0');
        get_bytes(UBUF, part.data(), size_t(n));
        text += part;
    }
    if (last)
        *last = n;
    return text;
}

class KsymIter : public ::testing::Test {
protected:
    static constexpr int COUNT = 300;
    alignas(16) static inline unsigned char code[COUNT + 1][16];
    std::vector<orvek::bpf_ksym*> syms;
    int link = -1;

    orvek::bpf_ksym* add(int i)
    {
        auto* k = new orvek::bpf_ksym{};
        orvek::INIT_LIST_HEAD(&k->lnode);
        k->start = reinterpret_cast<unsigned long>(code[i]);
        k->end = k->start + 16;
        std::snprintf(k->name, sizeof(k->name), "bpf_prog_%016x_ksym_iter_%d", i, i);
        orvek::bpf_ksym_add(k);
        syms.push_back(k);
        return k;
    }
    void SetUp() override
    {
        end_calls = 0;
        names_seen.clear();
        show_values.clear();
        for (int i = 0; i < COUNT; i++)
            add(i);
        orvek::bpf_prog* prog = iter_test::iter_prog("bpf_iter_ksym", ksym_prog);
        ASSERT_NE(prog, nullptr) << "the target is registered";
        EXPECT_EQ(prog->aux->ctx_arg_info_size, 1u);
        EXPECT_EQ(prog->aux->ctx_arg_info[0].offset, 8u);
        EXPECT_EQ(prog->aux->ctx_arg_info[0].btf_id, 0u);
        link = iter_test::iter_link(prog);
        ASSERT_GE(link, 0);
    }
    void TearDown() override
    {
        if (link >= 0)
            iter_test::close_fd(link);
        for (orvek::bpf_ksym* k : syms) {
            orvek::bpf_ksym_del(k);
            orvek::synchronize_rcu();
            delete k;
        }
        syms.clear();
    }
    // The listing as the BPF symbol list gives it, in /proc/kallsyms lines.
    static std::string model()
    {
        std::string text;
        char name[orvek::KSYM_NAME_LEN], line[orvek::KSYM_NAME_LEN + 64];
        unsigned long value;
        char type;
        for (unsigned i = 0; orvek::bpf_get_kallsym(i, &value, &type, name) == 0; i++) {
            std::snprintf(line, sizeof(line), "%08lx %c %s\t[bpf]\n", show_values.empty() || show_values[0] ? value : 0,
                          type, name);
            text += line;
        }
        return text;
    }
};

TEST_F(KsymIter, EverySymbolOnceInListingOrderThenOneFinalCall)
{
    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    long last;
    std::string text = read_all(it, UBUF_SIZE, nullptr, &last);
    EXPECT_EQ(last, 0);
    EXPECT_EQ(end_calls, 1);
    EXPECT_EQ(text, model());
    for (int i = 0; i < COUNT; i++) {
        std::string name = syms[size_t(i)]->name;
        EXPECT_EQ(std::count(names_seen.begin(), names_seen.end(), name), 1) << name;
    }
    // Over: reading again runs nothing.
    EXPECT_EQ(iter_test::iter_read(it, UBUF, 4096), 0);
    EXPECT_EQ(end_calls, 1);
    iter_test::close_fd(it);
}

TEST_F(KsymIter, ReadsOfAnySizeResumeWithTheSameText)
{
    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    std::string whole = read_all(it, UBUF_SIZE);
    iter_test::close_fd(it);
    ASSERT_FALSE(whole.empty());
    std::mt19937 rng(145);
    for (size_t max : {size_t(1), size_t(7), size_t(60), size_t(700)}) {
        end_calls = 0;
        names_seen.clear();
        it = iter_test::iter_fd(link);
        ASSERT_GE(it, 0);
        long last;
        EXPECT_EQ(read_all(it, max, &rng, &last), whole) << "reads of up to " << max << " bytes";
        EXPECT_EQ(last, 0);
        EXPECT_EQ(end_calls, 1);
        // A symbol is shown once even when its line is split over reads.
        for (int i = 0; i < COUNT; i++) {
            std::string name = syms[size_t(i)]->name;
            EXPECT_EQ(std::count(names_seen.begin(), names_seen.end(), name), 1) << name;
        }
        iter_test::close_fd(it);
    }
}

TEST_F(KsymIter, ASymbolAddedBehindThePositionIsSeenByLaterReads)
{
    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    // The first read stops early in the list.
    ASSERT_GT(iter_test::iter_read(it, UBUF, 100), 0);
    ASSERT_LT(names_seen.size(), size_t(COUNT));
    orvek::bpf_ksym* late = add(COUNT);  // at the list's end
    read_all(it, 4096);
    EXPECT_EQ(end_calls, 1);
    EXPECT_EQ(std::count(names_seen.begin(), names_seen.end(), std::string(late->name)), 1);
    EXPECT_EQ(names_seen.back(), std::string(late->name));
    iter_test::close_fd(it);
}

TEST_F(KsymIter, AddressesAreShownAsTheOpenersCredentialsAllow)
{
    // Whatever the policy says for the opener, every symbol of the walk
    // carries the same decision, taken when the file was opened.
    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    read_all(it, UBUF_SIZE);
    ASSERT_FALSE(show_values.empty());
    int expect = orvek::kallsyms_show_value(orvek::current_cred()) ? 1 : 0;
    for (int v : show_values)
        EXPECT_EQ(v, expect);
    iter_test::close_fd(it);
}

}  // namespace
}  // namespace bpf_ksym_iter_tests
