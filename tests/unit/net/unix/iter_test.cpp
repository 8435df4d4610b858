// The BPF iterator target "unix": a native program on an iterator link sees
// every AF_UNIX socket of the reader's namespace through "bpf_iter" files:
// once each, a bucket fuller than the first batch included, then once more
// without a socket; walks resumed by later reads; sockets created and
// closed between reads and while the walk holds them in its batch.
#include <algorithm>
#include <map>
#include <random>
#include <set>
#include <vector>

#include <orvek/bpf.h>
#include <orvek/checksum.h>
#include <orvek/seq_file.h>
#include <orvek/skbuff.h>
#include <orvek/task_work.h>

#include "kernel/bpf/iter_support.h"
#include "unix_support.h"

namespace unixtest {
namespace {

// What the program saw, in order.
std::vector<struct sock*> seen;
std::vector<u32> uids;
std::vector<unsigned long long> seq_nums;
int ends;
// Printed for each socket: its inode number and a newline.
bool print_inodes;
// Called on each socket with the socket, before it is recorded.
void (*on_socket)(struct sock*);

unsigned record(const void* ctx, const bpf_insn*)
{
    // The target's context: (meta, socket, uid), one 8-byte slot each.
    auto* slots = static_cast<const orvek::bpf_ctx_slot<void*>*>(ctx);
    auto* meta = static_cast<bpf_iter_meta*>(slots[0].get());
    auto* u = static_cast<unix_sock*>(slots[1].get());
    seq_nums.push_back(meta->seq_num);
    if (!u) {
        ends++;
        return 0;
    }
    struct sock* sk = &u->sk;
    EXPECT_FALSE(sock_flag(sk, SOCK_DEAD)) << "a closed socket reached the program";
    EXPECT_TRUE(sock_owned_by_user(sk)) << "the socket is locked while the program runs";
    uids.push_back(reinterpret_cast<const orvek::bpf_ctx_slot<u32>*>(&slots[2])->get());
    if (on_socket)
        on_socket(sk);
    seen.push_back(sk);
    if (print_inodes)
        seq_printf(meta->seq.get(), "%lu\n", sock_i_ino(sk));
    return 0;
}

class UnixIterTest : public UnixTest {
protected:
    int link = -1;

    void SetUp() override
    {
        UnixTest::SetUp();
        seen.clear();
        uids.clear();
        seq_nums.clear();
        ends = 0;
        print_inodes = false;
        on_socket = nullptr;
        bpf_prog* prog = iter_test::iter_prog("bpf_iter_unix", record);
        ASSERT_NE(prog, nullptr) << "the target is registered";
        EXPECT_EQ(prog->aux->ctx_arg_info_size, 1u);
        EXPECT_EQ(prog->aux->ctx_arg_info[0].offset, 8u);
        link = iter_test::iter_link(prog);
        ASSERT_GE(link, 0);
    }
    void TearDown() override
    {
        if (link >= 0)
            iter_test::close_fd(link);
        on_socket = nullptr;
        UnixTest::TearDown();
    }

    // Every AF_UNIX socket of the namespace, as the table holds them.
    static std::vector<struct sock*> table_sockets()
    {
        std::vector<struct sock*> all;
        for (hlist_head& h : unix_pernet(netns())->table.buckets)
            for (hlist_node* n = h.first; n; n = n->next)
                all.push_back(static_cast<struct sock*>(owner_of<&sock_common::sk_node>(n)));
        return all;
    }
    static std::map<struct sock*, int> counts(const std::vector<struct sock*>& v)
    {
        std::map<struct sock*, int> c;
        for (struct sock* s : v)
            c[s]++;
        return c;
    }
    // The bucket of a datagram socket bound to the abstract name addr: the
    // fold of the address's ones'-complement sum, mixed with the type, in
    // the upper half of the table.
    static unsigned abstract_bucket(const std::string& addr)
    {
        unsigned h = csum_fold(csum_partial(addr.data(), int(addr.size()), 0));
        h ^= h >> 8;
        h ^= unsigned(SOCK_DGRAM);
        return UNIX_HASH_MOD + 1 + (h & UNIX_HASH_MOD);
    }
    // count datagram sockets bound to abstract names that all hash into one
    // bucket (each checked against the bucket the bind put it in).
    std::vector<int> sockets_in_one_bucket(int count)
    {
        std::vector<int> out;
        static int serial;
        unsigned target = abstract_bucket(sun(std::string("\0it", 3) + std::to_string(serial)));
        for (int i = 0; int(out.size()) < count && i < 1000000; i++) {
            std::string addr = sun(std::string("\0it", 3) + std::to_string(serial++));
            if (abstract_bucket(addr) != target)
                continue;
            int fd = unix_socket(SOCK_DGRAM);
            EXPECT_GE(fd, 0);
            EXPECT_EQ(bind(fd, addr), 0);
            EXPECT_EQ(sk_of(fd)->sk_hash, target);
            out.push_back(fd);
        }
        EXPECT_EQ(int(out.size()), count);
        return out;
    }
};

TEST_F(UnixIterTest, EverySocketOnceAFullBucketIncludedThenTheEnd)
{
    // 20 sockets in one bucket: more than the first batch of 16 holds.
    std::vector<int> crowded = sockets_in_one_bucket(20);
    std::vector<int> others;
    for (int i = 0; i < 10; i++) {
        int a, b;
        ASSERT_EQ(unix_pair(i % 2 ? SOCK_STREAM : SOCK_DGRAM, &a, &b), 0);
        others.push_back(a);
        others.push_back(b);
    }
    int l = unix_socket(SOCK_STREAM);
    ASSERT_EQ(bind(l, sun(std::string("\0lst", 4))), 0);
    ASSERT_EQ(listen(l, 4), 0);
    int c = unix_socket(SOCK_STREAM);
    ASSERT_EQ(connect(c, sun(std::string("\0lst", 4))), 0);  // and an embryo in the listener's queue
    std::vector<struct sock*> before = table_sockets();
    std::map<struct sock*, unsigned> refs;
    for (struct sock* s : before)
        refs[s] = refcount_read(&s->sk_refcnt);

    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    EXPECT_EQ(iter_test::iter_read(it, DATA, 4096), 0) << "the program prints nothing";
    EXPECT_EQ(ends, 1);
    std::map<struct sock*, int> c1 = counts(seen);
    EXPECT_EQ(seen.size(), before.size());
    for (struct sock* s : before)
        EXPECT_EQ(c1[s], 1) << "socket inode " << sock_i_ino(s);
    for (int fd : crowded)
        EXPECT_EQ(c1[sk_of(fd)], 1);
    for (u32 uid : uids)
        EXPECT_EQ(uid, 0u) << "the owner as the reader's namespace sees it";
    // Object 0 is the header position; sockets count from 1.
    ASSERT_EQ(seq_nums.size(), seen.size() + 1);
    for (size_t i = 0; i < seen.size(); i++)
        EXPECT_EQ(seq_nums[i], i + 1);
    // Every batched reference was let go.
    for (struct sock* s : before)
        EXPECT_EQ(refcount_read(&s->sk_refcnt), refs[s]);
    // The walk is over: a later read runs nothing again.
    EXPECT_EQ(iter_test::iter_read(it, DATA, 4096), 0);
    EXPECT_EQ(ends, 1);
    iter_test::close_fd(it);
}

TEST_F(UnixIterTest, ReadsOfRandomSizesResumeTheWalkWithNothingLostOrRepeated)
{
    std::vector<int> crowded = sockets_in_one_bucket(18);
    for (int i = 0; i < 12; i++)
        ASSERT_GE(unix_socket(SOCK_DGRAM), 0);
    std::vector<struct sock*> before = table_sockets();
    print_inodes = true;
    std::mt19937 rng(217);
    for (int round = 0; round < 4; round++) {
        seen.clear();
        ends = 0;
        int it = iter_test::iter_fd(link);
        ASSERT_GE(it, 0);
        std::string out;
        long n;
        // Sizes from 1 byte (a stop in the middle of each socket's line and
        // of each batch) to more than the whole output.
        while ((n = iter_test::iter_read(it, DATA, round == 0 ? 1 : 1 + rng() % (round * 40))) > 0)
            out += get_str(DATA, size_t(n));
        EXPECT_EQ(n, 0);
        EXPECT_EQ(ends, 1);
        std::string want;
        for (struct sock* s : seen)
            want += std::to_string(sock_i_ino(s)) + "\n";
        EXPECT_EQ(out, want) << "each socket's output once, in walk order";
        std::map<struct sock*, int> c = counts(seen);
        EXPECT_EQ(seen.size(), before.size()) << "round " << round;
        for (struct sock* s : before)
            EXPECT_EQ(c[s], 1) << "round " << round << " inode " << sock_i_ino(s);
        iter_test::close_fd(it);
    }
}

TEST_F(UnixIterTest, SocketsCreatedAndClosedBetweenReads)
{
    std::vector<int> fds_made;
    for (int i = 0; i < 30; i++) {
        int fd = unix_socket(i % 3 ? SOCK_DGRAM : SOCK_STREAM);
        ASSERT_GE(fd, 0);
        fds_made.push_back(fd);
    }
    std::vector<int> crowded = sockets_in_one_bucket(17);
    fds_made.insert(fds_made.end(), crowded.begin(), crowded.end());
    std::vector<struct sock*> original = table_sockets();
    print_inodes = true;
    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    std::set<struct sock*> closed, created;
    std::set<unsigned> created_buckets;
    std::mt19937 rng(4949);
    long n;
    while ((n = iter_test::iter_read(it, DATA, 1 + rng() % 7)) > 0) {
        std::set<struct sock*> shown(seen.begin(), seen.end());
        // Close one socket not yet shown, and make a new one.
        for (size_t i = 0; i < fds_made.size(); i++) {
            struct sock* s = sk_of(fds_made[i]);
            if (!shown.count(s) && rng() % 4 == 0) {
                closed.insert(s);
                sock_hold(s);  // the record stays for the checks below
                close(fds_made[i]);
                fds_made.erase(fds_made.begin() + long(i));
                break;
            }
        }
        if (rng() % 2) {
            int fd = unix_socket(SOCK_DGRAM);
            ASSERT_GE(fd, 0);
            created.insert(sk_of(fd));
            created_buckets.insert(sk_of(fd)->sk_hash);
        }
    }
    EXPECT_EQ(n, 0);
    EXPECT_EQ(ends, 1);
    EXPECT_FALSE(closed.empty());
    std::map<struct sock*, int> c = counts(seen);
    std::set<struct sock*> closed_seen;
    for (struct sock* s : original) {
        if (closed.count(s))
            continue;
        // A socket made in front of the position in the same bucket moves
        // the bucket's sockets one place on: the one before the position
        // comes again. Elsewhere each is shown exactly once.
        if (created_buckets.count(s->sk_hash)) {
            EXPECT_GE(c[s], 1) << sock_i_ino(s);
        } else {
            EXPECT_EQ(c[s], 1) << sock_i_ino(s);
        }
    }
    for (struct sock* s : created)
        EXPECT_LE(c[s], 2);
    // A socket closed before it was shown is never shown.
    for (struct sock* s : closed) {
        EXPECT_EQ(c[s], 0) << sock_i_ino(s);
        sock_put(s);
    }
    iter_test::close_fd(it);
}

// The program closes the other sockets of a full bucket while the walk holds
// them in its batch: they are skipped, nothing else is.
std::vector<int>* victims;

void close_victims(struct sock*)
{
    if (!victims || victims->empty())
        return;
    for (int fd : *victims)
        close_fd(unsigned(fd));
    victims->clear();
    task_work_run();  // the releases run now, while the batch holds the sockets
}

TEST_F(UnixIterTest, SocketsClosedWhileInTheBatchAreSkipped)
{
    std::vector<int> crowded = sockets_in_one_bucket(6);
    std::vector<struct sock*> all = table_sockets();
    // The bucket's first socket in table order makes the program close the
    // other five.
    struct sock* first = sk_of(crowded[0]);
    for (struct sock* s : all)
        if (s->sk_hash == first->sk_hash) {
            first = s;
            break;
        }
    std::vector<int> to_close;
    std::set<struct sock*> closing;
    int first_fd = -1;
    for (int fd : crowded) {
        if (sk_of(fd) == first) {
            first_fd = fd;
        } else {
            to_close.push_back(fd);
            closing.insert(sk_of(fd));
            sock_hold(sk_of(fd));  // the records stay for the checks below
        }
    }
    ASSERT_GE(first_fd, 0);
    for (int fd : to_close)
        fds.erase(std::find(fds.begin(), fds.end(), fd));
    victims = &to_close;
    // The closing happens at the first socket of that bucket.
    static struct sock* trigger;
    trigger = first;
    on_socket = [](struct sock* s) {
        if (s == trigger)
            close_victims(s);
    };
    int it = iter_test::iter_fd(link);
    ASSERT_GE(it, 0);
    EXPECT_EQ(iter_test::iter_read(it, DATA, 4096), 0);
    victims = nullptr;
    EXPECT_EQ(ends, 1);
    std::map<struct sock*, int> c = counts(seen);
    EXPECT_EQ(c[first], 1);
    for (struct sock* s : closing) {
        EXPECT_EQ(c[s], 0) << "closed while batched";
        EXPECT_TRUE(sock_flag(s, SOCK_DEAD));
    }
    for (struct sock* s : all) {
        if (!closing.count(s)) {
            EXPECT_EQ(c[s], 1);
        }
    }
    // The batch let its references go: ours are the last.
    for (struct sock* s : closing) {
        EXPECT_EQ(refcount_read(&s->sk_refcnt), 1u);
        sock_put(s);
    }
    iter_test::close_fd(it);
}

}  // namespace
}  // namespace unixtest
