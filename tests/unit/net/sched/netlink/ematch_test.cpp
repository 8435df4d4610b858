// Extended matches: the registry, validation of trees (with the module
// request for a missing kind), dumps read back by validation, and runs of
// random trees against a recursive model of the evaluation.
#include <random>

#include "tc_fixture.h"
#include "lib/test_support.h"

#include <orvek/errno.h>
#include <orvek/net_namespace.h>
#include <orvek/pkt_cls.h>
#include <orvek/rtnetlink.h>
#include <orvek/skbuff.h>
#include <orvek/tc_ematch.h>

namespace tctest {

using namespace orvek;

// The matches run, by match id, in order.
std::vector<u16>& em_calls()
{
    // Function-local so that it exists before its first use. The match callback below has no
    // captures and can reach its log only through a global such as this.
    static std::vector<u16> c;
    return c;
}

// Kind 100: a simple match whose u32 data is its answer (bit 0).
tcf_em_ops& bit_kind()
{
    // Each call returns the same object, which matters because the registry hands back its
    // address: the Registry test compares the lookup result with &bit_kind().
    static tcf_em_ops o = [] {
        tcf_em_ops k{};
        k.kind = 100;
        k.match = [](sk_buff*, tcf_em_entry* em, tcf_pkt_info*) {
            em_calls().push_back(em->matchid);
            // The value sits in em->data itself only for entries flagged TCF_EM_SIMPLE; without
            // the flag data holds the address of a copy, so the trees that are run with this kind
            // set it.
            return int(em->data & 1);
        };
        return k;
    }();
    return o;
}

// Kind 77: what the module "ematch-kind-77" registers.
tcf_em_ops& late_kind()
{
    // SetUp leaves this kind unregistered, so the first tree naming 77 has to go through a module
    // request.
    static tcf_em_ops o = [] {
        tcf_em_ops k{};
        k.kind = 77;
        k.match = [](sk_buff*, tcf_em_entry*, tcf_pkt_info*) { return 1; };
        return k;
    }();
    return o;
}

namespace {

// An aggregate, so the tables below fill it by position as {kind, flags, value, matchid}.
struct entry {
    u16 kind = 100;  // 0: container
    u16 flags = 0;
    u32 value = 0;   // the answer, or the container's target
    u16 matchid = 0;
};

// The tree attribute (type 1) of a list of entries, with list attribute
// numbers given (default 1, 2, ...).
std::vector<u8> tree_attr(const std::vector<entry>& es, int nmatches = -1, std::vector<u16> numbers = {})
{
    // The length field counts the 4-byte header and the payload but not the padding. Padding is
    // measured from the start of the buffer, which works because each buffer starts empty and
    // every append leaves it a multiple of 4.
    auto put_attr = [](std::vector<u8>& b, u16 type, const std::vector<u8>& payload) {
        u16 h[2] = {u16(4 + payload.size()), type};
        b.insert(b.end(), reinterpret_cast<u8*>(h), reinterpret_cast<u8*>(h) + 4);
        b.insert(b.end(), payload.begin(), payload.end());
        while (b.size() % 4)
            b.push_back(0);
    };
    std::vector<u8> list;
    for (size_t i = 0; i < es.size(); i++) {
        // An 8-byte match header followed by the 4-byte value: with its attribute header each
        // entry takes 16 bytes.
        std::vector<u8> p(12);
        tcf_ematch_hdr h{es[i].matchid, es[i].kind, es[i].flags, 0};
        std::memcpy(p.data(), &h, 8);
        std::memcpy(p.data() + 8, &es[i].value, 4);
        put_attr(list, numbers.empty() ? u16(i + 1) : numbers[i], p);
    }
    // A count given by the caller goes out unchecked, which lets a case announce 2 matches and
    // carry 1; a negative one stands for the real count.
    tcf_ematch_tree_hdr th{u16(nmatches < 0 ? es.size() : size_t(nmatches)), 0};
    std::vector<u8> inner;
    put_attr(inner, TCA_EMATCH_TREE_HDR, std::vector<u8>(reinterpret_cast<u8*>(&th), reinterpret_cast<u8*>(&th) + 4));
    put_attr(inner, TCA_EMATCH_TREE_LIST, list);
    std::vector<u8> top;
    put_attr(top, 1, inner);
    return top;
}

// The filter instance a tree belongs to: of a block in the initial
// namespace.
tcf_proto* instance()
{
    // Zeroed statics with just the tp, chain, block, net path filled in. Repeated calls store the
    // same pointers again.
    static tcf_block block{};
    static tcf_chain chain{};
    static tcf_proto tp{};
    block.net = &init_net;
    chain.block = &block;
    tp.chain = &chain;
    return &tp;
}

// The attribute is taken by value, giving validation a writable buffer that is gone before the
// caller runs the tree. RTNL is released whatever the result.
int validate(std::vector<u8> attr, tcf_em_tree* tree)
{
    rtnl_lock();
    int err = tcf_em_tree_validate(instance(), reinterpret_cast<nlattr*>(attr.data()), tree);
    rtnl_unlock();
    return err;
}

// The evaluation as a recursion: a container's sequence is one more entry
// of its own sequence.
constexpr int OVERFLOW = -100;
// Runs the sequence starting at index i and returns its result, appending consulted match ids to
// calls. A container jumps forward to e.value and afterwards goes on with the next index, so an
// entry can be consulted twice: a true AND container at 0 with target 1 runs entry 1 inside the
// container and again after it.
int model_seq(const std::vector<entry>& es, size_t i, int depth, std::vector<u16>* calls)
{
    int r = 0;
    while (i < es.size()) {
        const entry& e = es[i];
        if (e.kind == 0) {
            if (depth >= NET_EMATCH_STACK)
                return OVERFLOW;
            r = model_seq(es, e.value, depth + 1, calls);
            // Passed up before the inversion below, which would turn -100 into 0 and hide the
            // overflow.
            if (r == OVERFLOW)
                return r;
        } else {
            calls->push_back(e.matchid);
            r = int(e.value & 1);
        }
        if (e.flags & TCF_EM_INVERT)
            r = !r;
        // The relation applies to the result after inversion. A false result ends at an AND and a
        // true one at an OR; otherwise the next entry decides.
        u16 rel = e.flags & TCF_EM_REL_MASK;
        if (rel == TCF_EM_REL_END || (rel == TCF_EM_REL_AND && !r) || (rel == TCF_EM_REL_OR && r))
            return r;
        i++;
    }
    // Reached when the last entry's AND or OR has nothing after it; its own result then stands.
    return r;
}

class Ematch : public ::testing::Test {
protected:
    sk_buff* skb = nullptr;
    void SetUp() override
    {
        // Registration happens once per process, since a second one for kind 100 would be refused
        // with -EEXIST.
        static bool registered = [] { return tcf_em_register(&bit_kind()) == 0; }();
        ASSERT_TRUE(registered);
        module_requests_seen().clear();
        em_calls().clear();
        skb = alloc_skb(64, GFP_KERNEL);
    }
    void TearDown() override { kfree_skb(skb); }
    // Empties the call log first, so em_calls() afterwards describes this run alone. The result is
    // passed on raw, including -1 on stack overflow.
    int run(tcf_em_tree* t)
    {
        em_calls().clear();
        tcf_pkt_info info{};
        return __tcf_em_tree_match(skb, t, &info);
    }
};

TEST_F(Ematch, Registry)
{
    tcf_em_ops no_match{};
    no_match.kind = 5;
    EXPECT_EQ(tcf_em_register(&no_match), -EINVAL);
    // A distinct object with the same kind number: duplicates are detected by kind, not by
    // address.
    tcf_em_ops dup = bit_kind();
    EXPECT_EQ(tcf_em_register(&dup), -EEXIST);
    EXPECT_EQ(tcf_em_lookup(100), &bit_kind());
    EXPECT_EQ(tcf_em_lookup(5), nullptr);
}

TEST_F(Ematch, RefusedTrees)
{
    const u16 AND = TCF_EM_REL_AND;
    struct {
        const char* what;
        std::vector<u8> attr;
        int error;
    } cases[] = {
        {"a container jumping to itself", tree_attr({{0, AND, 0}, {100, 0, 1}}), -EINVAL},
        {"a container jumping back", tree_attr({{100, AND, 1}, {0, 0, 0}, {100, 0, 1}}), -EINVAL},
        {"a container past the end", tree_attr({{0, 0, 2}, {100, 0, 1}}), -EINVAL},
        {"list numbered 1, 3", tree_attr({{100, AND, 1}, {100, 0, 1}}, -1, {1, 3}), -EINVAL},
        {"fewer matches than announced", tree_attr({{100, 0, 1}}, 2), -EINVAL},
        {"more matches than announced", tree_attr({{100, AND, 1}, {100, 0, 1}}, 1), -EINVAL},
        {"relation 3", tree_attr({{100, 3, 1}}), -EINVAL},
        {"a kind that stays missing", tree_attr({{9, 0, 1}}), -ENOENT},
    };
    for (auto& c : cases) {
        tcf_em_tree t;
        EXPECT_EQ(validate(c.attr, &t), c.error) << c.what;
        EXPECT_EQ(t.matches, nullptr) << c.what << ": the partial tree is gone";
    }
    // One request for the whole table: the other cases use containers or the registered kind 100.
    EXPECT_EQ(module_requests_seen(), std::vector<std::string>{"ematch-kind-9"});
    tcf_em_tree t;
    rtnl_lock();
    EXPECT_EQ(tcf_em_tree_validate(instance(), nullptr, &t), 0);
    rtnl_unlock();
    EXPECT_EQ(t.hdr.nmatches, 0);
}

TEST_F(Ematch, AModuleLoadMakesTheRequestRunAgain)
{
    tcf_em_tree t;
    // The load succeeds, yet this call still answers -EAGAIN; the caller has to validate again to
    // get a tree.
    EXPECT_EQ(validate(tree_attr({{77, 0, 1}}), &t), -EAGAIN);
    EXPECT_EQ(module_requests_seen(), std::vector<std::string>{"ematch-kind-77"});
    ASSERT_EQ(validate(tree_attr({{77, 0, 1}}), &t), 0);
    EXPECT_EQ(run(&t), 1);
    // The tree goes before its kind is withdrawn, because its entry still uses that kind.
    // Unregistering leaves 77 missing again for a repeated run.
    tcf_em_tree_destroy(&t);
    tcf_em_unregister(&late_kind());
}

TEST_F(Ematch, EarlyEndsAndInversion)
{
    const u16 AND = TCF_EM_REL_AND, OR = TCF_EM_REL_OR, END = TCF_EM_REL_END;
    struct {
        const char* what;
        std::vector<entry> es;
        int result;
        std::vector<u16> calls;
    } cases[] = {
        {"X fails an AND", {{100, AND, 0, 1}, {100, OR, 1, 2}, {100, END, 1, 3}}, 0, {1}},
        {"X and Y match", {{100, AND, 1, 1}, {100, OR, 1, 2}, {100, END, 0, 3}}, 1, {1, 2}},
        {"Y fails its OR", {{100, AND, 1, 1}, {100, OR, 0, 2}, {100, END, 0, 3}}, 0, {1, 2, 3}},
        {"an inverted container of a match",
         {{0, TCF_EM_INVERT | END, 1, 0}, {100, AND, 1, 1}, {100, END, 1, 2}}, 0, {1, 2}},
        {"an inverted single match", {{100, TCF_EM_INVERT, 0, 1}}, 1, {1}},
    };
    for (auto& c : cases) {
        // Containers are left out, as their value is a jump target rather than match data. The
        // flag must be set before the attribute is built.
        for (auto& e : c.es)
            if (e.kind)
                e.flags |= TCF_EM_SIMPLE;
        std::vector<u8> a = tree_attr(c.es);
        tcf_em_tree t;
        ASSERT_EQ(validate(a, &t), 0) << c.what;
        EXPECT_EQ(run(&t), c.result) << c.what;
        EXPECT_EQ(em_calls(), c.calls) << c.what;
        tcf_em_tree_destroy(&t);
    }
}

// Data of a kind without a change hook is copied, dumped back and freed.
TEST_F(Ematch, CopiedDataComesBackInTheDump)
{
    std::vector<entry> es = {{100, TCF_EM_REL_END, 0xdeadbeef, 3}};
    std::vector<u8> a = tree_attr(es);
    tcf_em_tree t;
    ASSERT_EQ(validate(a, &t), 0);
    EXPECT_EQ(t.matches[0].datalen, 4u);
    EXPECT_NE(t.matches[0].data, 0xdeadbeeful) << "a copy, not the value";
    sk_buff* msg = alloc_skb(512, GFP_KERNEL);
    ASSERT_EQ(tcf_em_tree_dump(msg, &t, 1), 0);
    EXPECT_EQ(std::vector<u8>(msg->data, msg->data + msg->len), a);
    // A full message: the dump fails and leaves nothing behind.
    sk_buff* tiny = alloc_skb(64, GFP_KERNEL);
    // Of the 20 bytes left, the outer nest header takes 4, the tree header attribute 8 and the
    // list nest header 4. The remaining 4 cannot hold the 16-byte match.
    skb_put(tiny, unsigned(skb_tailroom(tiny)) - 20);  // room for the nests, not the match
    unsigned before = tiny->len;
    EXPECT_EQ(tcf_em_tree_dump(tiny, &t, 1), -1);
    EXPECT_EQ(tiny->len, before);
    kfree_skb(tiny);
    kfree_skb(msg);
    tcf_em_tree_destroy(&t);
}

TEST_F(Ematch, ThirtyThreeNestedContainersOverflow)
{
    for (int n : {32, 33}) {
        std::vector<entry> es;
        // Container i jumps to i + 1 and the final match answers 1, so n containers are open at
        // once when it is reached; 32 still fit.
        for (int i = 0; i < n; i++)
            es.push_back({0, TCF_EM_REL_END, u32(i + 1), 0});
        es.push_back({100, TCF_EM_SIMPLE, 1, 7});
        tcf_em_tree t;
        ASSERT_EQ(validate(tree_attr(es), &t), 0);
        libtest::log_capture cap;
        int r = run(&t);
        if (n == 32) {
            EXPECT_EQ(r, 1);
        } else {
            EXPECT_EQ(r, -1);
            EXPECT_NE(cap.text().find("tc ematch: local stack overflow, increase NET_EMATCH_STACK"), std::string::npos);
        }
        tcf_em_tree_destroy(&t);
    }
}

// Random trees: the run agrees with the model in result and in the
// matches it consulted; the dump, validated again, runs the same.
TEST_F(Ematch, RandomTreesAgreeWithTheModel)
{
    // The fixed seed makes a failing round repeatable by its number.
    std::mt19937 rng(110);
    for (int round = 0; round < 400; round++) {
        size_t n = 1 + rng() % 14;
        std::vector<entry> es(n);
        for (size_t i = 0; i < n; i++) {
            entry& e = es[i];
            e.matchid = u16(i + 1);
            // Draws relations 0 to 2, as 3 is refused by validation.
            e.flags = u16(rng() % 3) | ((rng() & 1) ? TCF_EM_INVERT : 0);
            if (i + 1 < n && rng() % 4 == 0) {
                e.kind = 0;
                // Picks a target from i + 1 to n - 1: with n = 5 and i = 2 that is 3 or 4. The
                // guard above keeps the modulus from being zero. As jumps go forward among at most
                // 14 entries, nesting stays at 13 or less and cannot overflow.
                e.value = u32(i + 1 + rng() % (n - i - 1));
            } else {
                e.flags |= TCF_EM_SIMPLE;
                e.value = rng() & 1;
            }
        }
        std::vector<u16> expect_calls;
        int expect = model_seq(es, 0, 0, &expect_calls);
        tcf_em_tree t;
        ASSERT_EQ(validate(tree_attr(es), &t), 0) << round;
        EXPECT_EQ(run(&t), expect) << round;
        EXPECT_EQ(em_calls(), expect_calls) << round;

        sk_buff* msg = alloc_skb(4096, GFP_KERNEL);
        ASSERT_EQ(tcf_em_tree_dump(msg, &t, 1), 0);
        std::vector<u8> dumped(msg->data, msg->data + msg->len);
        kfree_skb(msg);
        EXPECT_EQ(dumped, tree_attr(es)) << round << ": the dump is the request";
        tcf_em_tree t2;
        ASSERT_EQ(validate(dumped, &t2), 0);
        EXPECT_EQ(run(&t2), expect);
        tcf_em_tree_destroy(&t2);
        tcf_em_tree_destroy(&t);
    }
}

}  // namespace
}  // namespace tctest
