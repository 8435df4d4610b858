// Bytes as the QCA8K switch's management frames: register acknowledgements
// and counter autocast frames reach the driver's handlers while register
// requests and counter requests start, end and time out. Nothing may read
// past a frame, and once a counter request has ended its caller's array
// must not change.
//
// Input: records of an operation byte and its operands:
//   0 seq(4): a register request starts waiting for that sequence number;
//   1 port(1) chip(1): a counter request for that port starts (chip bit 0:
//     a 41-counter chip, else 39);
//   2: the counter request ends (completed or timed out), withdrawing its
//     array under the handler's lock;
//   3 len(1) bytes: a frame for the acknowledgement handler;
//   4 len(1) bytes: a frame for the autocast handler.
// A frame is the bytes after the 14-byte management header, which is taken
// from the input first (shorter inputs give a frame without a full header).
#include <cstdlib>
#include <cstring>
#include <vector>

#include <sanitizer/asan_interface.h>

#include <orvek/bottom_half.h>
#include <orvek/completion.h>
#include <orvek/dsa.h>
#include <orvek/skbuff.h>
#include <orvek/spinlock.h>

#include "fuzz_boot.h"
#include "fuzz_support.h"
#include "qca8k.h"

namespace orvek {
namespace {

using fuzz_input = fuzz::input_cursor;

const qca8k_info_ops ops = {.autocast_mib = qca8k_get_ethtool_stats_eth};
const qca8k_chip_info chip39 = {QCA8K_ID_QCA8327, 0, 39, &ops};
const qca8k_chip_info chip41 = {QCA8K_ID_QCA8337, 0, 41, &ops};

qca8k_ctx priv;
dsa_switch ds;

void setup(void*)
{
    ds.priv = &priv;
    priv.ds = &ds;
    priv.info = &chip41;
    mutex_init(&priv.mgmt_eth_data.mutex);
    init_completion(&priv.mgmt_eth_data.rw_done);
    mutex_init(&priv.mib_eth_data.mutex);
    init_completion(&priv.mib_eth_data.rw_done);
    spin_lock_init(&priv.mib_eth_data.lock);
}

// The counters of the running request, with a guard word on each side, and
// their copy taken when the request ended.
u64 counters[2 + 41];
u64 ended_copy[2 + 41];
bool mib_running;
constexpr u64 GUARD = 0x5a5a5a5a5a5a5a5aull;

// A frame of exactly the input's bytes: its tail room is poisoned, so a
// read past the frame is caught.
void deliver(fuzz_input* in, bool autocast)
{
    u8 len;
    if (!in->take(&len, 1))
        return;
    std::vector<u8> bytes(len);
    if (!in->take(bytes.data(), len))
        return;
    sk_buff* skb = alloc_skb(len + 16, GFP_ATOMIC);
    if (!skb)
        return;
    skb_reserve(skb, 16);
    std::memcpy(skb_put(skb, len), bytes.data(), len);
    skb_reset_mac_header(skb);
    skb_pull(skb, len < 14 ? len : 14);
    ASAN_POISON_MEMORY_REGION(skb_tail_pointer(skb), skb_end_pointer(skb) - skb_tail_pointer(skb));
    if (autocast)
        qca8k_mib_autocast_handler(&ds, skb);
    else
        qca8k_rw_reg_ack_handler(&ds, skb);
    ASAN_UNPOISON_MEMORY_REGION(skb_tail_pointer(skb), skb_end_pointer(skb) - skb_tail_pointer(skb));
    kfree_skb(skb);
    if (counters[0] != GUARD)
        std::abort();
    if (!mib_running && std::memcmp(counters, ended_copy, sizeof counters))
        std::abort();  // written after the request ended
}

void mib_end()
{
    qca8k_mib_eth_data* mib = &priv.mib_eth_data;
    spin_lock_bh(&mib->lock);
    mib->data = nullptr;
    spin_unlock_bh(&mib->lock);
    mib_running = false;
    std::memcpy(ended_copy, counters, sizeof counters);
}

void run(void* arg)
{
    auto* in = static_cast<fuzz_input*>(arg);
    for (u64& c : counters)
        c = GUARD;
    std::memcpy(ended_copy, counters, sizeof counters);
    mib_running = false;
    priv.mib_eth_data.data = nullptr;
    local_bh_disable();
    for (u8 op; in->take(&op, 1);) {
        switch (op % 5) {
        case 0: {
            u32 seq;
            if (!in->take(&seq, 4))
                break;
            reinit_completion(&priv.mgmt_eth_data.rw_done);
            priv.mgmt_eth_data.ack = false;
            priv.mgmt_eth_data.seq = seq;
            break;
        }
        case 1: {
            u8 port, chip;
            if (!in->take(&port, 1) || !in->take(&chip, 1))
                break;
            if (mib_running)
                mib_end();
            priv.info = chip & 1 ? &chip41 : &chip39;
            qca8k_mib_eth_data* mib = &priv.mib_eth_data;
            reinit_completion(&mib->rw_done);
            spin_lock_bh(&mib->lock);
            mib->req_port = u8(port % QCA8K_NUM_PORTS);
            mib->data = counters + 1;
            atomic_set(&mib->port_parsed, QCA8K_NUM_PORTS);
            spin_unlock_bh(&mib->lock);
            mib_running = true;
            break;
        }
        case 2:
            if (mib_running)
                mib_end();
            break;
        case 3:
            deliver(in, false);
            break;
        default:
            deliver(in, true);
            break;
        }
        // The guard after the array: at most 41 counters are written.
        if (counters[1 + 41] != GUARD)
            std::abort();
    }
    if (mib_running)
        mib_end();
    local_bh_enable();
    fuzz::settle();
}

}  // namespace
}  // namespace orvek

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    fuzz::boot(orvek::setup);
    return 0;
}

int fuzz::test_one_input(const uint8_t* data, size_t size)
{
    std::vector<uint8_t> copy(data, data + size);
    orvek::fuzz_input in{copy.data(), copy.size()};
    fuzz::run_in_kernel(orvek::run, &in);
    return 0;
}
