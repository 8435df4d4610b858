// A connection checkpointed and restored under repair mode, as a process
// checkpointer moves one: the kernel's socket, with bytes lwIP has not
// acknowledged in its send queue and bytes the reader has not taken in
// its receive queue, is dumped (queues, sequence numbers, options,
// window, timestamp clock), closed silently, and put together again on a
// new socket that goes on with lwIP. Nothing is lost or doubled either
// way, lwIP never sees a reset, and the analyser finds no fault.
#include "tcp_wire.h"

namespace tcpwire {
namespace {

// The wires the restored connection carries on over.
const impairment_case REPAIR_WIRES[] = {
    {"Clean", imp(0, 0, 0, 100000)},
    {"Loss", imp(0.03, 0, 0, 1000000)},
    {"Reorder", imp(0, 0.1, 0, 1000000)},
    {"Duplicate", imp(0, 0, 0.1, 1000000)},
};

// What a checkpoint keeps of a connection.
struct checkpoint {
    u16 lport = 0, pport = 0;
    u32 snd_seq = 0, rcv_seq = 0;  // write_seq and rcv_nxt
    bytes sndq, rcvq;             // unacknowledged and unread bytes
    int mss = 0;
    tcp_info info{};
    int tstamp = 0;
    tcp_repair_window win{};
};

int select_queue(ktcp& k, int q) { return k.setint(IPPROTO_TCP, TCP_REPAIR_QUEUE, q); }

// Peeks the selected queue whole (repair mode reads only by peeking).
long peek_queue(ktcp& k, bytes* out)
{
    return k.recv(out, 1 << 20, MSG_PEEK);
}

void dump(ktcp& k, checkpoint* c)
{
    ASSERT_EQ(k.setint(IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_ON), 0);
    // Repair mode reads only by peeking.
    bytes none;
    EXPECT_EQ(k.recv(&none, 16), -EPERM);
    c->lport = k.sk()->sk_num;
    c->pport = be16_to_cpu(k.sk()->sk_dport);
    ASSERT_EQ(select_queue(k, TCP_SEND_QUEUE), 0);
    c->snd_seq = u32(k.getint(IPPROTO_TCP, TCP_QUEUE_SEQ));
    ASSERT_GE(peek_queue(k, &c->sndq), 0);
    ASSERT_EQ(select_queue(k, TCP_RECV_QUEUE), 0);
    c->rcv_seq = u32(k.getint(IPPROTO_TCP, TCP_QUEUE_SEQ));
    ASSERT_GE(peek_queue(k, &c->rcvq), 0);
    c->mss = k.getint(IPPROTO_TCP, TCP_MAXSEG);
    ASSERT_GT(c->mss, 0);
    int len = sizeof c->info;
    ASSERT_EQ(k.getopt(IPPROTO_TCP, TCP_INFO, &c->info, &len), 0);
    c->tstamp = k.getint(IPPROTO_TCP, TCP_TIMESTAMP);
    len = sizeof c->win;
    ASSERT_EQ(k.getopt(IPPROTO_TCP, TCP_REPAIR_WINDOW, &c->win, &len), 0);
    ASSERT_EQ(len, int(sizeof c->win));
}

// A new socket carrying the checkpointed connection, out of repair mode.
std::unique_ptr<ktcp> restore(const checkpoint& c)
{
    auto k = std::make_unique<ktcp>();
    k->slow_acker_rto_min();
    EXPECT_EQ(k->setint(IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_ON), 0);
    // The queues start where the checkpoint's bytes start.
    EXPECT_EQ(select_queue(*k, TCP_SEND_QUEUE), 0);
    EXPECT_EQ(k->setint(IPPROTO_TCP, TCP_QUEUE_SEQ, int(c.snd_seq - u32(c.sndq.size()))), 0);
    EXPECT_EQ(select_queue(*k, TCP_RECV_QUEUE), 0);
    EXPECT_EQ(k->setint(IPPROTO_TCP, TCP_QUEUE_SEQ, int(c.rcv_seq - u32(c.rcvq.size()))), 0);
    // The old port again, and an established connection without a
    // handshake.
    EXPECT_EQ(k->bind(kernel_ip(), c.lport), 0);
    EXPECT_EQ(k->connect(peer_ip(), c.pport), 0);
    EXPECT_EQ(k->state(), TCP_ESTABLISHED);
    auto opt = [](u32 code, u32 val) {
        tcp_repair_opt o{};
        o.opt_code = code;
        o.opt_val = val;
        return o;
    };
    std::vector<tcp_repair_opt> opts = {opt(TCPOPT_REPAIR_MSS, u32(c.mss))};
    // TCP_INFO keeps the send window's scale in the high nibble.
    if (c.info.tcpi_options & TCPI_OPT_WSCALE)
        opts.push_back(opt(TCPOPT_REPAIR_WINDOW, u32(c.info.tcpi_wscale >> 4) | u32(c.info.tcpi_wscale & 15) << 16));
    if (c.info.tcpi_options & TCPI_OPT_SACK)
        opts.push_back(opt(TCPOPT_REPAIR_SACK_PERM, 0));
    if (c.info.tcpi_options & TCPI_OPT_TIMESTAMPS)
        opts.push_back(opt(TCPOPT_REPAIR_TIMESTAMP, 0));
    EXPECT_EQ(k->setopt(IPPROTO_TCP, TCP_REPAIR_OPTIONS, opts.data(), unsigned(opts.size() * sizeof opts[0])), 0);
    EXPECT_EQ(k->setint(IPPROTO_TCP, TCP_TIMESTAMP, c.tstamp), 0);
    // The unread bytes go back into the receive queue, the unacknowledged
    // ones into the send queue (as sent already).
    EXPECT_EQ(select_queue(*k, TCP_RECV_QUEUE), 0);
    if (!c.rcvq.empty()) {
        EXPECT_EQ(k->send(c.rcvq.data(), c.rcvq.size()), long(c.rcvq.size()));
    }
    EXPECT_EQ(select_queue(*k, TCP_SEND_QUEUE), 0);
    size_t off = 0;
    while (off < c.sndq.size()) {
        long r = k->send(c.sndq.data() + off, c.sndq.size() - off);
        EXPECT_GT(r, 0);
        if (r <= 0)
            break;
        off += size_t(r);
    }
    // The window last: its edges are checked against the receive queue's
    // end, which the queued bytes moved.
    EXPECT_EQ(k->setopt(IPPROTO_TCP, TCP_REPAIR_WINDOW, &c.win, sizeof c.win), 0);
    EXPECT_EQ(k->setint(IPPROTO_TCP, TCP_REPAIR, TCP_REPAIR_OFF), 0);
    return k;
}

class Repair : public TcpWire, public ::testing::WithParamInterface<impairment_case> {};

TEST_P(Repair, ARestoredConnectionGoesOnWithItsLwipPeer)
{
    conn x(this, lw());
    ASSERT_TRUE(connect_to_lwip(x, host->peer));
    // Some traffic both ways first, so that the sequence numbers, the
    // windows and the timestamps have moved.
    x.k_out = pattern(40000, 71);
    x.l_out = pattern(30000, 72);
    ASSERT_TRUE(x.run(30000));
    // lwIP's next bytes stay unread in the kernel's receive queue.
    x.k_reading = false;
    const size_t unread = 6000;
    bytes more = pattern(unread, 73);
    x.l_out.insert(x.l_out.end(), more.begin(), more.end());
    ASSERT_TRUE(x.run_until(
        [&] { return tcp_sk(x.k->sk())->rcv_nxt - tcp_sk(x.k->sk())->copied_seq == unread && x.ls().acked == x.l_out.size(); },
        30000));
    // The kernel's next bytes are lost on the wire: they wait in its
    // retransmission queue for lwIP's acknowledgement.
    wire->impair(0).loss = 1.0;
    more = pattern(20000, 74);
    x.k_out.insert(x.k_out.end(), more.begin(), more.end());
    ASSERT_TRUE(x.run_until([&] { return x.k_sent == x.k_out.size(); }, 5000));
    run_ms(50);
    ASSERT_GT(tcp_sk(x.k->sk())->write_seq - tcp_sk(x.k->sk())->snd_una, 0u);

    checkpoint c;
    ASSERT_NO_FATAL_FAILURE(dump(*x.k, &c));
    EXPECT_EQ(c.sndq.size(), tcp_sk(x.k->sk())->write_seq - tcp_sk(x.k->sk())->snd_una);
    EXPECT_EQ(c.rcvq.size(), unread);
    EXPECT_TRUE(c.rcvq == bytes(x.l_out.end() - long(unread), x.l_out.end()));
    EXPECT_TRUE(c.sndq == bytes(x.k_out.end() - long(c.sndq.size()), x.k_out.end()));
    EXPECT_EQ(c.info.tcpi_state, TCP_ESTABLISHED);
    // Closed in repair mode, the socket sends nothing: no FIN, no reset.
    const unsigned fins = count_to(1, F_FIN), resets = count_to(1, F_RST);
    x.k.reset();
    wire->impair(0) = GetParam().imp;
    wire->impair(1) = GetParam().imp;
    run_ms(20);
    EXPECT_EQ(count_to(1, F_FIN), fins);
    EXPECT_EQ(count_to(1, F_RST), resets);

    x.k = restore(c);
    ASSERT_FALSE(HasFatalFailure());
    tcp_info after = x.k->info();
    EXPECT_EQ(after.tcpi_options, c.info.tcpi_options);
    EXPECT_EQ(after.tcpi_wscale, c.info.tcpi_wscale);
    EXPECT_EQ(tcp_sk(x.k->sk())->write_seq, c.snd_seq);
    EXPECT_EQ(tcp_sk(x.k->sk())->rcv_nxt, c.rcv_seq);

    // The restored socket resends what lwIP lacks, hands the reader the
    // unread bytes, and carries on both ways.
    x.k_reading = true;
    more = pattern(wire_bytes(120 * 1024), 75);
    x.k_out.insert(x.k_out.end(), more.begin(), more.end());
    more = pattern(wire_bytes(120 * 1024), 76);
    x.l_out.insert(x.l_out.end(), more.begin(), more.end());
    ASSERT_TRUE(x.run(120000)) << "to lwIP " << x.l_in.size() << " of " << x.k_out.size() << ", to the kernel "
                               << x.k_in.size() << " of " << x.l_out.size();
    x.expect_intact();
    EXPECT_EQ(x.k_err, 0);
    EXPECT_EQ(x.ls().error, LWPEER_TCP_OK);
    EXPECT_EQ(x.ls().state, LWPEER_TCP_ESTABLISHED);
    expect_clean_capture();
}

INSTANTIATE_TEST_SUITE_P(Wires, Repair, ::testing::ValuesIn(REPAIR_WIRES),
                         [](const ::testing::TestParamInfo<impairment_case>& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace tcpwire
