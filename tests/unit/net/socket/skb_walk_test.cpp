// Walks over packet buffers that change nothing: the sequential reader and
// the text search over it, scatterlists, the dump, page ranges appended as
// fragments (also an iterator's pages), splicing into a real pipe and
// sending through a socket.
#include <orvek/pipe_fs_i.h>
#include <orvek/scatterlist.h>
#include <orvek/skbuff_walk.h>
#include <orvek/slab.h>
#include <orvek/splice.h>
#include <orvek/textsearch.h>

#include "lib/test_support.h"
#include "skb_layers.h"
#include "sock_fixture.h"

namespace socktest {
namespace {

// A search that gathers every block the reader hands out, so that matches
// across block boundaries are found; the blocks seen are recorded.
struct gather_config {
    textsearch_config conf;
    unsigned len;
    char pattern[32];
};
std::vector<std::string> blocks_seen;

textsearch_config* gather_init(const void* pattern, unsigned len, gfp_t gfp, int)
{
    auto* c = static_cast<gather_config*>(kzalloc(sizeof(gather_config), gfp));
    c->len = len;
    std::memcpy(c->pattern, pattern, len);
    return &c->conf;
}
unsigned gather_find(textsearch_config* conf, textsearch_state* state)
{
    auto* c = reinterpret_cast<gather_config*>(conf);
    std::string all;
    blocks_seen.clear();
    const u8* data;
    while (unsigned n = conf->get_next_block(unsigned(all.size()), &data, conf, state)) {
        blocks_seen.emplace_back(reinterpret_cast<const char*>(data), n);
        all.append(reinterpret_cast<const char*>(data), n);
    }
    size_t at = all.find(std::string(c->pattern, c->len));
    return at == std::string::npos ? 0xFFFFFFFFu : unsigned(at);
}
void* gather_pattern(textsearch_config* conf) { return reinterpret_cast<gather_config*>(conf)->pattern; }
unsigned gather_pattern_len(textsearch_config* conf) { return reinterpret_cast<gather_config*>(conf)->len; }

textsearch_algo gather_algo = {.name = "skbgather", .init = gather_init, .find = gather_find, .destroy = nullptr,
                               .get_pattern = gather_pattern, .get_pattern_len = gather_pattern_len,
                               .owner = nullptr, .next = nullptr, .prev = nullptr};

class SkbWalkTest : public SockTest {
protected:
    void SetUp() override
    {
        SockTest::SetUp();
        static bool registered = false;
        if (!registered) {
            ASSERT_EQ(textsearch_register(&gather_algo), 0);
            registered = true;
        }
    }
};

TEST_F(SkbWalkTest, SequentialReadHandsOutEveryLayerAsBlocks)
{
    sk_buff* skb = three_layer_skb();
    for (unsigned from = 0; from <= kModel.size(); from++) {
        for (unsigned to = from; to <= kModel.size(); to++) {
            skb_seq_state st;
            skb_prepare_seq_read(skb, from, to, &st);
            std::string got;
            const u8* data;
            unsigned consumed = 0;
            while (unsigned n = skb_seq_read(consumed, &data, &st)) {
                // A block never crosses a layer: it ends at the linear part's,
                // a fragment's or a member's end, or runs past to.
                got.append(reinterpret_cast<const char*>(data), n);
                consumed += n;
            }
            skb_abort_seq_read(&st);
            // Blocks run to their layer's end, so the reader may hand out
            // bytes past `to`; the first to - from are the range.
            ASSERT_GE(got.size(), to - from) << from << "," << to;
            EXPECT_EQ(got.substr(0, to - from), kModel.substr(from, to - from)) << from << "," << to;
        }
    }
    kfree_skb(skb);
}

TEST_F(SkbWalkTest, FindTextAgreesWithASearchOfTheBytes)
{
    sk_buff* skb = three_layer_skb();
    struct row {
        std::string pattern;
        unsigned from, to;
    };
    const row rows[] = {
        {"head", 0, 29}, {"dfr", 0, 29},       // across linear and fragment
        {"onefrag", 0, 29},                    // across two fragments
        {"twotail", 0, 29},                    // into the frag list
        {"part", 0, 29},  {"part", 0, 28},     // ends after to
        {"frag", 5, 29},  {"zzz", 0, 29},      {"tail", 20, 29},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.pattern + "@" + std::to_string(r.from));
        textsearch_config* conf = textsearch_prepare("skbgather", r.pattern.data(), unsigned(r.pattern.size()),
                                                     GFP_KERNEL, 0);
        ASSERT_FALSE(IS_ERR(conf));
        std::string range = kModel.substr(r.from, r.to - r.from);
        size_t at = range.find(r.pattern);
        unsigned want = at == std::string::npos ? 0xFFFFFFFFu : unsigned(at);
        EXPECT_EQ(skb_find_text(skb, r.from, r.to, conf), want);
        textsearch_destroy(conf);
    }
    kfree_skb(skb);
}

TEST_F(SkbWalkTest, ScatterlistEntriesFollowTheLayers)
{
    sk_buff* skb = three_layer_skb();
    scatterlist sg[8];
    sg_init_table(sg, 8);
    int n = skb_to_sgvec(skb, sg, 2, 25);  // "adfrag-onefrag-twotail-pa"
    ASSERT_EQ(n, 4);
    std::string got;
    for (int i = 0; i < n; i++)
        got.append(static_cast<const char*>(sg_virt(&sg[i])), sg[i].length);
    EXPECT_EQ(got, kModel.substr(2, 25));
    EXPECT_TRUE(sg_is_last(&sg[3]));
    EXPECT_EQ(skb_to_sgvec_nomark(skb, sg, 4, 8), 1);  // one fragment exactly
    // A table whose end comes too early.
    scatterlist small[2];
    sg_init_table(small, 2);
    EXPECT_EQ(skb_to_sgvec(skb, small, 0, 29), -EMSGSIZE);
    kfree_skb(skb);
}

TEST_F(SkbWalkTest, DumpOfAShortViewShowsTheFirst304BytesOnly)
{
    sk_buff* skb = alloc_skb(1100, GFP_KERNEL);
    skb_reserve(skb, 32);
    std::memset(skb_put(skb, 1000), 0xab, 1000);
    skb->protocol = cpu_to_be16(0x0800);
    {
        console_capture cap;
        skb_dump("", skb, false);
        const std::string& t = cap.text();
        EXPECT_NE(t.find("skb len=1000 headroom=32 headlen=1000"), std::string::npos) << t;
        EXPECT_NE(t.find("proto=0x0800"), std::string::npos);
        EXPECT_EQ(t.find("headroom: "), std::string::npos);
        EXPECT_EQ(t.find("tailroom: "), std::string::npos);
        size_t lines = 0;
        for (size_t at = t.find("skb linear:"); at != std::string::npos; at = t.find("skb linear:", at + 1))
            lines++;
        EXPECT_EQ(lines, 19u);  // 304 bytes, 16 a line
    }
    {
        console_capture cap;
        skb_dump("", skb, true);
        EXPECT_NE(cap.text().find("skb headroom: "), std::string::npos);
        EXPECT_NE(cap.text().find("skb tailroom: "), std::string::npos);
    }
    kfree_skb(skb);
}

TEST_F(SkbWalkTest, AppendedPageRangesGrowTheLastFragment)
{
    sk_buff* skb = alloc_skb(64, GFP_KERNEL);
    page* p = alloc_page(GFP_KERNEL);
    EXPECT_EQ(skb_append_pagefrags(skb, p, 0, 100, 1), 0);
    EXPECT_EQ(skb_append_pagefrags(skb, p, 100, 50, 1), 0);  // continues: grows even at the maximum
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 1u);
    EXPECT_EQ(skb_frag_size(&skb_shinfo(skb)->frags[0]), 150u);
    EXPECT_EQ(skb_append_pagefrags(skb, p, 300, 10, 1), -EMSGSIZE);
    EXPECT_EQ(skb_append_pagefrags(skb, p, 300, 10, 2), 0);
    EXPECT_EQ(skb->len, 0u);  // lengths are the caller's
    skb->len = skb->data_len = 160;
    put_page(p);
    kfree_skb(skb);
}

TEST_F(SkbWalkTest, SplicingIntoAPipeReadsBackTheBytes)
{
    ASSERT_EQ(call(sys_pipe2, {UMEM, 0}), 0);
    int rfd = get<int>(UMEM), wfd = get<int>(UMEM + 4);
    fds.push_back(rfd);
    fds.push_back(wfd);
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    struct sock* sk = sk_of(a);
    // Linear bytes (a slab head: copied into the sock's page fragment), two
    // adjacent ranges of one page (one pipe entry), and a frag-list member.
    sk_buff* skb = text_skb("head");
    page* p = alloc_page(GFP_KERNEL);
    std::memcpy(page_address(p), "0123456789", 10);
    get_page(p);
    skb_add_rx_frag(skb, 0, p, 0, 4, 4096);
    skb_add_rx_frag(skb, 1, p, 4, 6, 4096);
    add_frag_list(skb, text_skb("tail"));
    file* pf = fget(unsigned(wfd));
    pipe_info* pipe = get_pipe_info(pf, true);
    ASSERT_NE(pipe, nullptr);
    pipe_lock(pipe);
    int n = skb_splice_bits(skb, sk, 2, pipe, 100, 0);
    u32 entries = pipe_occupancy(pipe->head, pipe->tail);
    pipe_unlock(pipe);
    fput(pf);
    EXPECT_EQ(n, 16);
    EXPECT_EQ(entries, 3u);  // copied head, the merged page ranges, the member
    ASSERT_EQ(call(sys_read, {unsigned(rfd), UMEM + 4096, 64}), 16);
    EXPECT_EQ(get_str(UMEM + 4096, 16), "ad0123456789tail");
    kfree_skb(skb);  // drops the two fragment references of p
}

// The copy of a slab head goes into the splicing task's page fragment, or
// into the sock's own when the sock is told to keep one.
TEST_F(SkbWalkTest, ASplicedHeadIsCopiedIntoTheTasksFragmentUnlessTheSockKeepsItsOwn)
{
    ASSERT_EQ(call(sys_pipe2, {UMEM, 0}), 0);
    int rfd = get<int>(UMEM), wfd = get<int>(UMEM + 4);
    fds.push_back(rfd);
    fds.push_back(wfd);
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    struct sock* sk = sk_of(a);
    ASSERT_TRUE(sk->sk_use_task_frag);
    for (bool task_frag : {true, false}) {
        SCOPED_TRACE(task_frag ? "the task's fragment" : "the sock's own");
        sk->sk_use_task_frag = task_frag;
        sk_buff* skb = text_skb("head");
        file* pf = fget(unsigned(wfd));
        pipe_info* pipe = get_pipe_info(pf, true);
        ASSERT_NE(pipe, nullptr);
        pipe_lock(pipe);
        EXPECT_EQ(skb_splice_bits(skb, sk, 0, pipe, 4, 0), 4);
        page* used = pipe->slots[pipe->tail & (pipe->slot_count - 1)].page;
        pipe_unlock(pipe);
        fput(pf);
        if (task_frag) {
            EXPECT_EQ(used, current->task_frag.page);
            EXPECT_EQ(sk->sk_frag.page, nullptr) << "the sock pins no page of its own";
        } else {
            ASSERT_NE(sk->sk_frag.page, nullptr);
            EXPECT_EQ(used, sk->sk_frag.page);
            EXPECT_NE(used, current->task_frag.page);
        }
        ASSERT_EQ(call(sys_read, {unsigned(rfd), UMEM + 4096, 64}), 4);
        EXPECT_EQ(get_str(UMEM + 4096, 4), "head");
        kfree_skb(skb);
    }
}

// Everything the peer's receive queue holds, in order, and the queue emptied.
std::string drain_peer(struct sock* peer)
{
    std::string got;
    while (sk_buff* skb = skb_dequeue(&peer->sk_receive_queue)) {
        got.append(reinterpret_cast<const char*>(skb->data), skb->len);
        kfree_skb(skb);
    }
    return got;
}

TEST_F(SkbWalkTest, SendingToASocketCoversEveryLayerInSendsItAccepts)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    struct sock* sk = sk_of(a);
    struct sock* peer = sk_of(b);
    sk_buff* skb = three_layer_skb();
    for (size_t limit : {size_t(1), size_t(3), size_t(100)}) {
        ctl().send_limit = limit;
        for (unsigned off = 0; off <= kModel.size(); off++) {
            for (unsigned len = 0; off + len <= kModel.size(); len++) {
                ctl().send_calls = 0;
                int n = skb_send_sock(sk, skb, int(off), int(len));
                ASSERT_EQ(n, int(len)) << limit << ": " << off << "+" << len;
                ASSERT_EQ(drain_peer(peer), kModel.substr(off, len)) << limit << ": " << off << "+" << len;
                if (limit == 1) {
                    EXPECT_EQ(ctl().send_calls, int(len));
                }
            }
        }
    }
    // Linear bytes go as a plain vector, fragment bytes as page vectors to
    // be taken by reference; neither waits.
    ctl().send_limit = 100;
    ASSERT_EQ(skb_send_sock(sk, skb, 0, 2), 2);
    EXPECT_EQ(ctl().last_flags, unsigned(MSG_DONTWAIT));
    ASSERT_EQ(skb_send_sock(sk, skb, 5, 2), 2);
    EXPECT_EQ(ctl().last_flags, unsigned(MSG_DONTWAIT | MSG_SPLICE_PAGES));
    drain_peer(peer);
    kfree_skb(skb);
}

TEST_F(SkbWalkTest, SendingToASocketStopsAtTheFirstRefusal)
{
    int a, b;
    ASSERT_EQ(pair(&a, &b), 0);
    struct sock* sk = sk_of(a);
    struct sock* peer = sk_of(b);
    sk_buff* skb = three_layer_skb();
    // The peer takes a few datagrams, then its receive buffer is full: the
    // bytes before the refusal count; a refusal of the first is the result.
    ctl().send_limit = 3;
    peer->sk_rcvbuf = 1;
    int n = skb_send_sock(sk, skb, 0, int(kModel.size()));
    std::string got = drain_peer(peer);
    EXPECT_EQ(n, int(got.size()));
    EXPECT_EQ(got, kModel.substr(0, got.size()));
    n = skb_send_sock(sk, skb, 0, int(kModel.size()));
    if (n > 0) {
        // Emptied, the queue took some again; once full nothing goes.
        drain_peer(peer);
    }
    atomic_set(&peer->sk_backlog.rmem_alloc, 1 << 20);
    EXPECT_EQ(skb_send_sock(sk, skb, 0, 4), -ENOMEM);
    atomic_set(&peer->sk_backlog.rmem_alloc, 0);
    // A protocol without a locked send refuses it; a sock without a socket
    // cannot send at all.
    EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 4), -EOPNOTSUPP);
    socket* s = sk->sk_socket;
    sk->sk_socket = nullptr;
    EXPECT_EQ(skb_send_sock(sk, skb, 0, 4), -EINVAL);
    EXPECT_EQ(skb_send_sock_locked(sk, skb, 0, 4), -EINVAL);
    sk->sk_socket = s;
    kfree_skb(skb);
}

TEST_F(SkbWalkTest, AnIteratorsPagesBecomeFragmentsByReference)
{
    page* pages[3];
    for (int i = 0; i < 3; i++) {
        pages[i] = alloc_page(GFP_KERNEL);
        for (unsigned k = 0; k < PAGE_SIZE; k++)
            static_cast<u8*>(page_address(pages[i]))[k] = u8(i * 31 + k * 7);
    }
    // Bytes 1 to 9000 of the three pages, with the odd start a sum has to
    // place right.
    bvec bv[3] = {{pages[0], PAGE_SIZE - 1, 1}, {pages[1], PAGE_SIZE, 0}, {pages[2], 9000 - 2 * PAGE_SIZE + 1, 0}};
    std::string model;
    for (const bvec& v : bv)
        model.append(static_cast<const char*>(page_address(v.bv_page)) + v.bv_offset, v.bv_len);
    struct row {
        ssize_t maxsize;
        u8 ip_summed;
        ssize_t added;
    };
    for (row r : {row{20000, CHECKSUM_NONE, 9000}, row{5000, CHECKSUM_NONE, 5000}, row{20000, CHECKSUM_PARTIAL, 9000}}) {
        SCOPED_TRACE(r.maxsize);
        sk_buff* skb = text_skb("abc");
        skb->ip_summed = r.ip_summed;
        skb->csum = csum_partial(skb->data, 3, 0);
        iov_iter it;
        iov_iter_bvec(&it, ITER_SOURCE, bv, 3, 9000);
        int refs = page_count(pages[1]);
        EXPECT_EQ(skb_splice_from_iter(skb, &it, r.maxsize, GFP_KERNEL), r.added);
        EXPECT_EQ(iov_iter_count(&it), size_t(9000 - r.added));
        EXPECT_EQ(skb->len, unsigned(3 + r.added));
        EXPECT_EQ(skb->data_len, unsigned(r.added));
        EXPECT_EQ(page_count(pages[1]), refs + 1);
        std::string bytes(skb->len, '\0');
        ASSERT_EQ(skb_copy_bits(skb, 0, bytes.data(), int(skb->len)), 0);
        EXPECT_EQ(bytes, "abc" + model.substr(0, size_t(r.added)));
        if (r.ip_summed == CHECKSUM_NONE) {
            EXPECT_EQ(csum_fold(skb->csum), csum_fold(csum_partial(bytes.data(), int(bytes.size()), 0)));
        }
        kfree_skb(skb);
    }
    // Every fragment in use: nothing added, the iterator as it was.
    sk_buff* full = text_skb("x");
    for (int i = 0; i < net_core.max_skb_frags; i++) {
        get_page(pages[0]);
        skb_fill_page_desc(full, i, pages[0], unsigned(i * 2), 1);
    }
    iov_iter it;
    iov_iter_bvec(&it, ITER_SOURCE, bv, 3, 9000);
    EXPECT_EQ(skb_splice_from_iter(full, &it, 9000, GFP_KERNEL), -EMSGSIZE);
    EXPECT_EQ(iov_iter_count(&it), 9000u);
    full->len += skb_shinfo(full)->nr_frags;
    full->data_len += skb_shinfo(full)->nr_frags;
    kfree_skb(full);
    // Slab memory is never handed on by reference.
    libtest::log_capture log;
    void* slab = kmalloc(64, GFP_KERNEL);
    bvec sb = {virt_to_page(slab), 32, unsigned(reinterpret_cast<unsigned long>(slab) & (PAGE_SIZE - 1))};
    iov_iter_bvec(&it, ITER_SOURCE, &sb, 1, 32);
    sk_buff* skb = text_skb("y");
    EXPECT_EQ(skb_splice_from_iter(skb, &it, 32, GFP_KERNEL), -EIO);
    EXPECT_EQ(skb_shinfo(skb)->nr_frags, 0u);
    EXPECT_EQ(iov_iter_count(&it), 32u);
    kfree_skb(skb);
    kfree(slab);
    for (page* p : pages)
        put_page(p);
}

}  // namespace
}  // namespace socktest
