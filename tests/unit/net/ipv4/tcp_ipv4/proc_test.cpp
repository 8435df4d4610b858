// /proc/net/tcp: the header, then listeners, then the established table's
// connections, TIME_WAIT minisockets and requests, each in its own line
// format, padded to 149 columns; a reader taking small pieces gets the
// same text as one taking it whole.
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include <orvek/cred.h>
#include <orvek/inet_hashtables.h>
#include <orvek/jiffies.h>
#include <orvek/list_nulls.h>
#include <orvek/seq_file.h>
#include <orvek/slab.h>
#include <orvek/uio.h>
#include <orvek/vmalloc.h>

#include "proc/internal.h"
#include "tcp4_support.h"

namespace tcp4test {
namespace {

// A /proc/net file of the initial namespace, read in calls of chunk bytes.
std::string read_proc_net(const char* name, size_t chunk = 4096, std::function<void()> after_first = {})
{
    proc_dir_entry* de = pde_subdir_find(init_net.proc_net, name, unsigned(std::strlen(name)));
    EXPECT_NE(de, nullptr);
    if (!de)
        return "";
    inode ino{};
    ino.i_private = de->data;
    file f{};
    f.f_mode = FMODE_READ;
    f.f_inode = &ino;
    f.f_cred = current_cred();
    seq_file sf{};
    mutex_init(&sf.lock);
    sf.op = de->seq_ops;
    sf.file = &f;
    alignas(8) unsigned char state[64] = {};
    struct net* net = &init_net;
    std::memcpy(state, &net, sizeof(net));
    sf.private_ = state;
    f.private_data = &sf;
    std::string text;
    std::string buf(chunk, '\0');
    loff_t pos = 0;
    for (;;) {
        kvec v = {buf.data(), chunk};
        iov_iter iter;
        iov_iter_kvec(&iter, ITER_DEST, &v, 1, chunk);
        kiocb io;
        init_sync_kiocb(&io, &f);
        io.ki_pos = pos;
        ssize_t n = seq_read_iter(&io, &iter);
        EXPECT_GE(n, 0);
        if (n <= 0)
            break;
        pos = io.ki_pos;
        text.append(buf.data(), size_t(n));
        if (after_first) {
            after_first();
            after_first = {};
        }
    }
    kvfree(sf.buf);
    return text;
}

std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
        out.push_back(text.substr(start, nl - start));
    return out;
}

std::string trimmed(const std::string& s) { return s.substr(0, s.find_last_not_of(' ') + 1); }

class ProcNetTcp : public Tcp4Test {
protected:
    std::vector<void*> objects;
    template <class T>
    T* zeroed()
    {
        void* p = kzalloc(sizeof(T), GFP_KERNEL);
        EXPECT_NE(p, nullptr);
        objects.push_back(p);
        return static_cast<T*>(p);
    }
    static void common(sock_common* c, int state, be32 laddr, u16 lport, be32 raddr, u16 rport)
    {
        c->sk_net = &init_net;
        c->sk_family = AF_INET;
        c->sk_state = u8(state);
        c->sk_rcv_saddr = laddr;
        c->sk_num = lport;
        c->sk_daddr = raddr;
        c->sk_dport = cpu_to_be16(rport);
        refcount_set(&c->sk_refcnt, 1);
    }
    std::vector<struct sock*> hashed;
    void ehash(sock_common* c)
    {
        auto* sk = reinterpret_cast<struct sock*>(c);
        local_bh_disable();
        ASSERT_TRUE(inet_ehash_insert(sk, nullptr, nullptr));
        local_bh_enable();
        hashed.push_back(sk);
    }
    void TearDown() override
    {
        local_bh_disable();
        for (struct sock* sk : hashed)
            hlist_nulls_del_init_rcu(&sk->sk_node);
        local_bh_enable();
        for (void* p : objects)
            kfree(p);
        Tcp4Test::TearDown();
    }
};

TEST_F(ProcNetTcp, EachKindOfEntryHasItsLine)
{
    inet_hashinfo* h = init_net.ipv4.tcp_death_row.hashinfo;
    ASSERT_NE(h, nullptr);
    // A listener on *:5000 with 3 children waiting and a Fast Open queue of 7.
    struct sock* l = tcp_to_sk(zeroed<tcp_sock>());
    common(l, TCP_LISTEN, be32{}, 5000, be32{}, 0);
    inet_sk(l)->inet_sport = port(5000);
    l->sk_ack_backlog = 3;
    inet_csk(l)->accept_queue.fastopenq.fastopen_max_qlen = 7;
    tcp_sk(l)->snd_cwnd = 10;
    hlist_nulls_add_head_rcu(&l->sk_node, &h->lhash2[0].nulls_head);
    // A connection in initial slow start, 100 bytes unacknowledged, 50
    // unread, its retransmission due in 3 s.
    struct sock* e = tcp_to_sk(zeroed<tcp_sock>());
    common(e, TCP_ESTABLISHED, ip(127, 0, 0, 1), 5000, ip(127, 0, 0, 2), 40000);
    inet_sk(e)->inet_sport = port(5000);
    tcp_sk(e)->write_seq = 1100;
    tcp_sk(e)->snd_una = 1000;
    tcp_sk(e)->rcv_nxt = 2050;
    tcp_sk(e)->copied_seq = 2000;
    tcp_sk(e)->snd_cwnd = 10;
    tcp_sk(e)->snd_ssthresh = TCP_INFINITE_SSTHRESH;
    inet_csk(e)->pending = ICSK_TIME_RETRANS;
    inet_csk(e)->timeout = jiffies + 300;
    inet_csk(e)->retransmits = 2;
    inet_csk(e)->rto = 200;
    inet_csk(e)->ack.ato = 4;
    inet_csk(e)->ack.quick = 1;
    ehash(e);
    // A minisocket 60 s from its end.
    auto* tw = zeroed<tcp_timewait_sock>();
    common(tw, TCP_TIME_WAIT, ip(127, 0, 0, 1), 5001, ip(127, 0, 0, 2), 40001);
    tw->tw_substate = TCP_TIME_WAIT;
    tw->tw_timer.expires = jiffies + 6000;
    ehash(tw);
    // A request of the listener, fired twice, due in 1 s.
    auto* req = zeroed<tcp_request_sock>();
    common(req, TCP_NEW_SYN_RECV, ip(127, 0, 0, 1), 5000, ip(127, 0, 0, 3), 40002);
    req->rsk_listener = l;
    req->num_timeout = 2;
    req->rsk_timer.expires = jiffies + 100;
    ehash(req);

    std::vector<std::string> lines = lines_of(read_proc_net("tcp"));
    ASSERT_EQ(lines.size(), 5u);
    for (const std::string& line : lines)
        EXPECT_EQ(line.size(), 149u) << line;
    EXPECT_EQ(trimmed(lines[0]),
              "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode");
    // The socket's address (printed by the pointer policy) stands between
    // the reference count and the rest.
    auto expect_line = [](const std::string& line, const std::string& head, const std::string& tail) {
        EXPECT_EQ(line.compare(0, head.size(), head), 0) << line << "\n" << head;
        EXPECT_TRUE(line.size() >= head.size() + tail.size() &&
                    line.compare(line.size() - tail.size(), tail.size(), tail) == 0)
            << line << "\n" << tail;
        EXPECT_EQ(line.find(' ', head.size()), tail.empty() ? std::string::npos : line.size() - tail.size());
    };
    char want[256];
    expect_line(trimmed(lines[1]),
                "   0: 00000000:1388 00000000:0000 0A 00000000:00000003 00:00000000 00000000     0        0 0 1 ",
                " 0 0 0 10 7");
    // The established table's order is its hash's: find each line by its
    // state column.
    std::map<std::string, std::string> by_state;
    for (size_t i = 2; i < lines.size(); i++)
        by_state[lines[i].substr(34, 2)] = trimmed(lines[i].substr(6));
    // Addresses as their network-order word (127.0.0.1 reads 0100007F on
    // the board and on this host alike).
    auto addr = [](be32 a) {
        char s[16];
        std::snprintf(s, sizeof(s), "%08X", unsigned(u32(a)));
        return std::string(s);
    };
    std::snprintf(want, sizeof(want), "%s:1388 %s:9C40 01 00000064:00000032 01:0000012C 00000002     0        0 0 1 ",
                  addr(ip(127, 0, 0, 1)).c_str(), addr(ip(127, 0, 0, 2)).c_str());
    expect_line(by_state["01"], want, " 200 4 2 10 -1");
    std::snprintf(want, sizeof(want), "%s:1389 %s:9C41 06 00000000:00000000 03:00001770 00000000     0        0 0 1 ",
                  addr(ip(127, 0, 0, 1)).c_str(), addr(ip(127, 0, 0, 2)).c_str());
    expect_line(by_state["06"], want, "");
    std::snprintf(want, sizeof(want), "%s:1388 %s:9C42 03 00000000:00000000 01:00000064 00000002     0        0 0 0 ",
                  addr(ip(127, 0, 0, 1)).c_str(), addr(ip(127, 0, 0, 3)).c_str());
    expect_line(by_state["03"], want, "");

    // Read 200 bytes at a time, resuming each time where it stopped.
    std::string whole = read_proc_net("tcp");
    EXPECT_EQ(read_proc_net("tcp", 200), whole);
    EXPECT_EQ(read_proc_net("tcp", 151), whole);

    local_bh_disable();
    hlist_nulls_del_init_rcu(&l->sk_node);
    local_bh_enable();
}

// A reader stopped before a listener that then closes resumes with the
// established entries from their start, whatever bucket the listener was in.
TEST_F(ProcNetTcp, AReadResumedAfterTheListenersWentListsEveryConnection)
{
    inet_hashinfo* h = init_net.ipv4.tcp_death_row.hashinfo;
    ASSERT_NE(h, nullptr);
    // Two connections in different buckets, the first one's index within
    // the listener table's range; the listener in that bucket of its table.
    unsigned b[2] = {};
    u16 rport = 40000;
    for (int i = 0; i < 2; i++) {
        struct sock* e = tcp_to_sk(zeroed<tcp_sock>());
        inet_sk(e)->inet_sport = port(5000);
        for (;; rport++) {
            common(e, TCP_ESTABLISHED, ip(127, 0, 0, 1), 5000, ip(127, 0, 0, 2), rport);
            b[i] = inet_ehashfn(&init_net, e->sk_rcv_saddr, e->sk_num, e->sk_daddr, e->sk_dport) & h->ehash_mask;
            if (i == 0 ? b[0] <= h->lhash2_mask : b[1] > b[0])
                break;
        }
        rport++;
        ehash(e);
    }
    struct sock* l = tcp_to_sk(zeroed<tcp_sock>());
    common(l, TCP_LISTEN, be32{}, 5000, be32{}, 0);
    inet_sk(l)->inet_sport = port(5000);
    hlist_nulls_add_head_rcu(&l->sk_node, &h->lhash2[b[0]].nulls_head);
    // The first read takes the header only; the listener closes before the
    // next.
    std::vector<std::string> lines = lines_of(read_proc_net("tcp", 150, [&] {
        local_bh_disable();
        hlist_nulls_del_init_rcu(&l->sk_node);
        local_bh_enable();
    }));
    ASSERT_EQ(lines.size(), 3u);
    // Each connection once, by its remote port.
    std::set<std::string> rports = {lines[1].substr(29, 4), lines[2].substr(29, 4)};
    EXPECT_EQ(rports.size(), 2u) << lines[1] << "\n" << lines[2];
}

}  // namespace
}  // namespace tcp4test
