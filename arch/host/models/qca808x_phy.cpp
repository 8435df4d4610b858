// Cable diagnostics of a QCA808x PHY: see <orvek/host/qca808x_model.h>.
#include <orvek/arch/time.h>
#include <orvek/host/qca808x_model.h>
#include <orvek/kernel.h>
#include <orvek/mdio.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Models a PHY cable test that runs on virtual time. A register write reaching cdt_write through
// the PHY's write hook clears the old results and schedules an event; when it fires, cdt_done
// publishes the per-pair results and only then drops the run bit. host_qca808x_attach has to come
// first, since it installs the hook and resets all test state.
constexpr int REG_CDT = 22;
constexpr u16 CDT_RUN = 0x8000;
constexpr u16 CDT_STATUS = 0x8064, CDT_DIAG_PAIR_A = 0x8065;
constexpr u8 CODE_SAME_PAIR_SHORT = 3;

u16& cdt_reg(host_phy* phy) { return phy->paged[phy->page & 7][REG_CDT - 16]; }

// The results of the running test, as the chip leaves them when it is done.
void cdt_store_results(host_qca808x* q, bool done)
{
    u16 status = 0;
    for (int p = 0; p < 4; p++) {
        const host_qca808x_pair& c = q->pair[p];
        u16 dist = 0;
        // Codes 0 and 1 carry no distance. A same-pair short goes in the high byte and other
        // faults in the low one: 5 steps become 0x0500 or 0x0005.
        if (done && c.code != 0 && c.code != 1)
            dist = c.code == CODE_SAME_PAIR_SHORT ? u16(c.steps << 8) : c.steps;
        host_phy_mmd_set(q->phy, MDIO_MMD_PCS, CDT_DIAG_PAIR_A + p, dist);
        // Pair 0 takes the top nibble, so codes 1, 1, 3, 1 give 0x1131.
        status = u16(status | (c.code & 0xf) << (12 - 4 * p));
    }
    host_phy_mmd_set(q->phy, MDIO_MMD_PCS, CDT_STATUS, done ? status : 0);
}

void cdt_done(host_event* ev)
{
    host_qca808x* q = container_of(ev, host_qca808x, done);
    cdt_store_results(q, true);
    cdt_reg(q->phy) = u16(cdt_reg(q->phy) & ~CDT_RUN);
}

void cdt_write(host_phy*, int devad, int reg, u16 val, void* ctx)
{
    auto* q = static_cast<host_qca808x*>(ctx);
    if (devad >= 0 || reg != REG_CDT || !(val & CDT_RUN))
        return;
    q->tests++;
    cdt_store_results(q, false);
    // A restart replaces the pending completion, so an earlier test can't finish the new one
    // early.
    host_event_cancel(&q->done);
    // A stuck test has no completion event, so nothing here clears the run bit.
    if (q->stuck)
        return;
    q->done.fn = cdt_done;
    // Rounds the duration up to whole ticks and adds one, so the test never ends early.
    host_event_schedule(&q->done, get_tb() + (q->test_ns * HOST_TB_FREQ + 999999999) / 1000000000 + 1);
}

}  // namespace

void host_qca808x_attach(host_qca808x* q, host_phy* phy)
{
    memset(q, 0, sizeof(*q));
    q->phy = phy;
    for (host_qca808x_pair& p : q->pair)
        p.code = 1;  // pair OK
    q->test_ns = 20ull * 1000 * 1000;
    phy->write_hook = cdt_write;
    phy->write_ctx = q;
}

void host_qca808x_detach(host_qca808x* q)
{
    // The pending callback dereferences q->phy, so it is cancelled before that pointer is cleared.
    host_event_cancel(&q->done);
    if (q->phy) {
        q->phy->write_hook = nullptr;
        q->phy->write_ctx = nullptr;
    }
    q->phy = nullptr;
}

}  // namespace orvek
