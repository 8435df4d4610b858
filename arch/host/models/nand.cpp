// Model of a raw NAND flash chip at the level of its bus cycles.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <cstdlib>

#include <orvek/arch/time.h>
#include <orvek/errno.h>
#include <orvek/host/nand_model.h>
#include <orvek/kernel.h>
#include <orvek/string.h>

namespace orvek {

namespace {

u32 nand_pages(const host_nand* m) { return m->g.blocks * m->g.pages_per_block; }

// Busy is only a deadline on sched_clock(). Nothing clears it when an operation ends; the chip
// becomes ready once the clock reaches busy_until_ns.
bool nand_busy(const host_nand* m) { return sched_clock() < m->busy_until_ns; }

// The new deadline replaces the old one and does not add to it, so a reset issued during a long
// erase leaves only the reset time to wait. last_busy_ns keeps the length of the latest operation
// after it has ended.
void nand_set_busy(host_nand* m, u64 ns)
{
    m->busy_until_ns = sched_clock() + ns;
    m->last_busy_ns = ns;
}

u8 nand_status(const host_nand* m)
{
    // The two ready bits move together. Bit 0 has two sources, a failed program or erase and an
    // uncorrectable on-die ECC read, which is why each of those operations first clears the result
    // of the other kind or replaces it. Bit 7 reads 1 when writing is allowed.
    u8 s = 0;
    if (!nand_busy(m))
        s |= 0x40 | 0x20;
    if (m->prog_fail)
        s |= 0x01;
    s |= m->ecc_status;
    if (!m->write_protect)
        s |= 0x80;
    return s;
}

// Row bytes come least significant first from addr[first] on. With first = 2, two row cycles and
// addr[2] = 0x34, addr[3] = 0x12, the row is 0x1234. The caller passes how many column cycles came
// before: 0 for erase, 1 for small pages, 2 for large ones.
u32 nand_row_of(const host_nand* m, unsigned first)
{
    u32 row = 0;
    for (unsigned i = 0; i < m->g.row_cycles; ++i)
        row |= u32(m->addr[first + i]) << (8 * i);
    return row;
}

u32 nand_col_of(const host_nand* m, unsigned ncol)
{
    u32 col = m->addr[0];
    if (ncol > 1)
        col |= u32(m->addr[1]) << 8;
    // A 16-bit chip is addressed in words while the registers are indexed in bytes: word column
    // 0x400 becomes byte 0x800.
    if (m->g.bus16)
        col *= 2;
    return col;
}

bool nand_small_page(const host_nand* m) { return m->g.pagesize <= 512; }

bool nand_ondie_on(const host_nand* m)
{
    // Mode 2 and chips with the per-step status command correct on each read. Mode 1 follows bit 3
    // of the first byte of feature 0x90, so the host can switch it at run time.
    return m->g.ondie_ecc == 2 || m->g.ecc_status_cmd ||
           (m->g.ondie_ecc == 1 && (m->features[0x90][0] & 0x08));
}

bool nand_otp_page(const host_nand* m, u32 page)
{
    // The feature byte must equal 1 exactly, so with ondie_ecc at 1 the ECC bit is off while the
    // OTP area is mapped in. Pages 2 to 31 are the 30 pages host_nand_init allocates.
    return m->g.otp_area && m->features[0x90][0] == 1 && page >= 2 && page < 32;
}

// Redirects array pages to the OTP area while that is mapped: page 2 lands at offset 0 of
// otp_pages. There is no range check here, so callers compare the page with nand_pages() first.
u8* nand_cells(host_nand* m, u32 page)
{
    if (nand_otp_page(m, page))
        return m->otp_pages + size_t(page - 2) * host_nand_page_bytes(m);
    return host_nand_page(m, page);
}

// The correction of on-die ECC over the flips that show on this page:
// flips of a step within the strength are corrected (not applied).
void nand_ondie_correct(host_nand* m, u32 page, u32 level)
{
    // ECC works on 512-byte steps, so a 2048-byte page has four.
    unsigned steps = m->g.pagesize / 512;
    unsigned per_step[32] = {};
    for (unsigned i = 0; i < m->nflips; ++i) {
        const host_nand_flip& f = m->flips[i];
        // A flip shows only at read-retry levels under its below_level: with below_level 3 it is
        // seen at levels 0, 1 and 2 and gone from 3 on.
        if (f.page != page || level >= f.below_level)
            continue;
        // OOB bytes belong to the steps in 16-byte pieces.
        unsigned step = f.byte < m->g.pagesize ? f.byte / 512 : (f.byte - m->g.pagesize) / 16;
        // Spare bytes past the last 16-byte piece count towards the last step. With 2048-byte
        // pages, OOB byte 20 belongs to step 1, while OOB byte 100 works out as step 6 and is
        // moved to step 3.
        if (step >= steps)
            step = steps - 1;
        // Strength is counted in bits, so a flip with mask 0x03 adds two.
        per_step[step < 32 ? step : 31] += unsigned(__builtin_popcount(f.mask));
    }
    // The page-wide sum grades the status only for strength 8 without the per-step command: 3
    // corrected bits give 0x10, 6 give 0x08 and 7 give 0x18. Other chips report 0x08 for any
    // corrected page.
    unsigned total = 0;
    bool failed = false;
    // Chips with the per-step status command use a limit of 8 whatever ondie_strength says.
    unsigned limit = m->g.ecc_status_cmd ? 8 : m->g.ondie_strength;
    for (unsigned s = 0; s < steps && s < 32; ++s) {
        bool bad = per_step[s] > limit;
        failed |= bad;
        total += per_step[s];
        // Kept for command 0x7a, which reads these bytes out one step at a time; 0x0f marks a step
        // beyond the limit.
        m->step_status[s] = bad ? 0x0f : u8(per_step[s]);
    }
    // Flips reach the register only when some step failed, and then all the visible flips of the
    // page do, whichever step they are in.
    for (unsigned i = 0; i < m->nflips; ++i) {
        const host_nand_flip& f = m->flips[i];
        if (f.page == page && level < f.below_level && failed)
            m->page_reg[f.byte] ^= f.mask;
    }
    // With a limit of 4, step counts of 5, 2, 0, 0 report 0x09, and 5, 0, 0, 0 report 0x01.
    bool some_corrected = false;
    for (unsigned st = 0; st < steps && st < 32; ++st)
        some_corrected |= per_step[st] && per_step[st] <= limit;
    // A page with a step beyond the strength fails; corrections in its
    // other steps still show.
    if (failed)
        m->ecc_status = some_corrected ? 0x09 : 0x01;
    else if (!total)
        m->ecc_status = 0;
    else if (m->g.ondie_strength == 8 && !m->g.ecc_status_cmd)
        m->ecc_status = total <= 3 ? 0x10 : total <= 6 ? 0x08 : 0x18;
    else
        m->ecc_status = 0x08;
}

// Loads a page into the page register, with the flips it shows at the
// current read-retry level.
void nand_load_page(host_nand* m, u32 page)
{
    m->reads++;
    m->ecc_status = 0;
    // In OTP mode this one page number shows the bytes of g.otp padded with 0xff. It returns
    // early, so neither flips nor ECC touch it.
    if (m->otp_mode && page == 0x21f) {
        memset(m->page_reg, 0xff, host_nand_page_bytes(m));
        if (m->g.otp)
            memcpy(m->page_reg, m->g.otp, m->g.otp_len < host_nand_page_bytes(m) ? m->g.otp_len : host_nand_page_bytes(m));
        m->loaded_page = page;
        nand_set_busy(m, m->g.t_read_ns);
        return;
    }
    // A page past the end reads as erased. loaded_page and the busy deadline stay as they were.
    if (page >= nand_pages(m)) {
        memset(m->page_reg, 0xff, host_nand_page_bytes(m));
        return;
    }
    // Flips are applied to the register copy and never to the cells, so a later read at a higher
    // retry level can still return the stored data.
    memcpy(m->page_reg, nand_cells(m, page), host_nand_page_bytes(m));
    u32 level = m->features[HOST_NAND_FEATURE_READ_RETRY][0];
    if (nand_ondie_on(m) && !nand_otp_page(m, page)) {
        nand_ondie_correct(m, page, level);
    } else {
        for (unsigned i = 0; i < m->nflips; ++i) {
            const host_nand_flip& f = m->flips[i];
            if (f.page == page && level < f.below_level)
                m->page_reg[f.byte] ^= f.mask;
        }
    }
    m->loaded_page = page;
    nand_set_busy(m, m->g.t_read_ns);
}

// Drops the flips of pages first_page up to, not including, first_page + npages. The survivors
// move down in place and keep their order.
void nand_forget_flips(host_nand* m, u32 first_page, u32 npages)
{
    unsigned out = 0;
    for (unsigned i = 0; i < m->nflips; ++i) {
        if (m->flips[i].page >= first_page && m->flips[i].page < first_page + npages)
            continue;
        m->flips[out++] = m->flips[i];
    }
    m->nflips = out;
}

// A power cut during this operation: true when it is the one.
bool nand_cut_now(host_nand* m)
{
    // A negative countdown is disarmed. Starting from 2, two operations complete and the third is
    // cut; the decrement then leaves -1, so the cut happens once. Callers ask only after their
    // refusal checks, so refused operations do not count.
    if (m->cut_countdown < 0)
        return false;
    if (m->cut_countdown-- > 0)
        return false;
    m->powered = false;
    return true;
}

void nand_program(host_nand* m)
{
    u32 page = m->row;
    m->prog_fail = false;
    m->ecc_status = 0;
    // The busy time runs for refused programs too, so the driver waits and then finds the failure
    // in the status.
    nand_set_busy(m, m->g.t_prog_ns);
    // The range test must come before the block_fail lookup, which would otherwise index past the
    // array. Bit 0 of block_fail fails programs, bit 1 fails erases.
    if (m->write_protect || page >= nand_pages(m) || (m->block_fail[page / m->g.pages_per_block] & 1)) {
        m->prog_fail = true;
        return;
    }
    u8* cells = nand_cells(m, page);
    u32 n = host_nand_page_bytes(m);
    // A power cut leaves the first half of the page programmed and the rest as it was.
    if (nand_cut_now(m))
        n /= 2;
    // Programming can only turn ones into zeros: 0xf0 over cells holding 0x3c leaves 0x30.
    // Register bytes of 0xff change nothing, which is what makes partial-page programs work.
    for (u32 i = 0; i < n; ++i)
        cells[i] &= m->page_reg[i];
    // Counts programs since the last erase, which zeroes it; programs_done keeps running.
    m->programs[page]++;
    m->programs_done++;
}

void nand_model_erase(host_nand* m)
{
    // The row may name any page of the block: with 64 pages per block, row 130 erases block 2,
    // starting at page 128.
    u32 block = m->row / m->g.pages_per_block;
    m->prog_fail = false;
    m->ecc_status = 0;
    nand_set_busy(m, m->g.t_erase_ns);
    if (m->write_protect || block >= m->g.blocks || (m->block_fail[block] & 2)) {
        m->prog_fail = true;
        return;
    }
    u32 first = block * m->g.pages_per_block;
    u32 npages = m->g.pages_per_block;
    // A cut erase clears only the first half of the block's pages. The others keep their data,
    // program counts and flips.
    if (nand_cut_now(m))
        npages /= 2;
    memset(host_nand_page(m, first), 0xff, size_t(npages) * host_nand_page_bytes(m));
    for (u32 p = 0; p < npages; ++p)
        m->programs[first + p] = 0;
    nand_forget_flips(m, first, npages);
    m->erases++;
}

void nand_end_address(host_nand* m)
{
    // Small-page reads start at the last address cycle.
    if (nand_small_page(m) && (m->cmd == 0x00 || m->cmd == 0x01 || m->cmd == 0x50) &&
        m->naddr == 1 + m->g.row_cycles) {
        // Small pages have no confirm command, so the load happens on the last address cycle. area
        // selects the region: on an 8-bit bus with 512-byte pages, command 0x50 and column 5 start
        // at byte 517.
        m->col = m->area + nand_col_of(m, 1);
        m->row = nand_row_of(m, 1);
        nand_load_page(m, m->row);
        memcpy(m->data_reg, m->page_reg, host_nand_page_bytes(m));
    }
}

}  // namespace

// The page is widened before multiplying so that offsets beyond 4 GiB do not wrap on a 64-bit
// host. The caller must keep page within the array.
u8* host_nand_page(host_nand* m, u32 page) { return m->array + size_t(page) * host_nand_page_bytes(m); }

int host_nand_init(host_nand* m, const host_nand_geometry& g)
{
    // Zeroing first gives every buffer a null pointer, so the failure path can release whichever
    // ones were allocated. It also forgets buffers from an earlier init, so release those before
    // calling again.
    memset(m, 0, sizeof *m);
    m->g = g;
    size_t pages = size_t(g.blocks) * g.pages_per_block;
    size_t bytes = pages * (g.pagesize + g.oobsize);
    m->array = static_cast<u8*>(malloc(bytes));
    m->programs = static_cast<u32*>(calloc(pages, sizeof(u32)));
    m->block_fail = static_cast<u8*>(calloc(g.blocks, 1));
    m->page_reg = static_cast<u8*>(malloc(g.pagesize + g.oobsize));
    m->data_reg = static_cast<u8*>(malloc(g.pagesize + g.oobsize));
    if (g.otp_area) {
        m->otp_pages = static_cast<u8*>(malloc(30 * size_t(g.pagesize + g.oobsize)));
        if (m->otp_pages)
            memset(m->otp_pages, 0xff, 30 * size_t(g.pagesize + g.oobsize));
    }
    if ((g.otp_area && !m->otp_pages) || !m->array || !m->programs || !m->block_fail || !m->page_reg || !m->data_reg) {
        host_nand_release(m);
        return -ENOMEM;
    }
    // Erased flash reads as all ones.
    memset(m->array, 0xff, bytes);
    memset(m->page_reg, 0xff, g.pagesize + g.oobsize);
    memset(m->data_reg, 0xff, g.pagesize + g.oobsize);
    m->cmd = -1;
    // The zero left by memset would cut power on the very first program or erase; -1 disarms it.
    m->cut_countdown = -1;
    m->powered = true;
    return 0;
}

// Frees only what host_nand_init allocated; the tables the geometry points to stay with the
// caller. The pointers are nulled so a second call does not free them again.
void host_nand_release(host_nand* m)
{
    free(m->array);
    free(m->programs);
    free(m->block_fail);
    free(m->page_reg);
    free(m->data_reg);
    free(m->otp_pages);
    m->otp_pages = nullptr;
    m->array = nullptr;
    m->programs = nullptr;
    m->block_fail = nullptr;
    m->page_reg = m->data_reg = nullptr;
}

bool host_nand_ready(const host_nand* m) { return m->powered && !nand_busy(m); }

// Brings the chip back after a cut with no command pending and no busy time left. The cells stay
// as the interrupted operation left them, and injected flips stay too.
void host_nand_power_on(host_nand* m)
{
    m->powered = true;
    m->cut_countdown = -1;
    m->busy_until_ns = 0;
    m->cmd = -1;
    m->status_mode = m->id_mode = m->param_mode = m->feature_out = false;
}

// Once the table is full, further flips are dropped silently. byte must lie within page plus OOB,
// because the load applies it to page_reg unchecked. A below_level of 0 never shows.
void host_nand_inject_flip(host_nand* m, u32 page, u32 byte, u8 mask, u32 below_level)
{
    if (m->nflips < HOST_NAND_MAX_FLIPS)
        m->flips[m->nflips++] = {page, byte, mask, below_level};
}

void host_nand_cmd(host_nand* m, u8 cmd)
{
    if (!m->powered)
        return;
    // Only RESET and STATUS are taken while the array is busy.
    if (nand_busy(m) && cmd != 0xff && cmd != 0x70)
        m->busy_violations++;
    bool was_status = m->status_mode;
    m->status_mode = false;
    m->step_status_out = false;
    switch (cmd) {
    case 0xff:
        m->id_mode = m->param_mode = m->feature_out = false;
        m->otp_mode = false;
        m->step_status_out = false;
        m->cmd = cmd;
        nand_set_busy(m, m->g.t_reset_ns);
        return;
    case 0x70:
        // cmd, the address and the other output modes are left alone, so polling the status does
        // not disturb a sequence in progress.
        m->status_mode = true;
        return;
    case 0x19:
        m->otp_mode = true;
        m->cmd = cmd;
        return;
    case 0x7a:
        if (m->g.ecc_status_cmd) {
            m->step_status_out = true;
            m->step_pos = 0;
        }
        m->cmd = cmd;
        return;
    case 0x00:
    case 0x01:
    case 0x50:
        // data_reg and col are not touched, so a lone 0x00 after a status poll lets page data
        // continue where it stood.
        m->id_mode = m->param_mode = m->feature_out = false;
        if (was_status && cmd == 0x00) {
            // Leaves status mode; a following address starts a read.
            m->cmd = cmd;
            m->naddr = 0;
            m->area = 0;
            return;
        }
        m->cmd = cmd;
        m->naddr = 0;
        m->area = cmd == 0x01 ? 256 : cmd == 0x50 ? m->g.pagesize : 0;
        return;
    case 0x30:
        m->col = nand_col_of(m, 2);
        m->row = nand_row_of(m, 2);
        // The data is in place at once and only the busy deadline models the delay. A host that
        // reads too early gets correct bytes but raises busy_violations.
        nand_load_page(m, m->row);
        memcpy(m->data_reg, m->page_reg, host_nand_page_bytes(m));
        return;
    case 0x31:
        // The finished page must be moved out before the next one is loaded over it. With page 10
        // loaded, this outputs page 10 while page 11 goes into page_reg.
        memcpy(m->data_reg, m->page_reg, host_nand_page_bytes(m));
        m->col = 0;
        nand_load_page(m, m->loaded_page + 1);
        return;
    // Ends a cached read: the last loaded page is handed over and no further one is fetched.
    case 0x3f:
        memcpy(m->data_reg, m->page_reg, host_nand_page_bytes(m));
        m->col = 0;
        nand_set_busy(m, m->g.t_read_ns);
        return;
    case 0x05:
        // Remembers that the column change is inside parameter data, so that 0xe0 takes the column
        // in bytes even on a 16-bit chip.
        m->param_col = m->param_mode;
        m->cmd = cmd;
        m->naddr = 0;
        m->id_mode = m->feature_out = false;
        if (!m->param_col)
            m->param_mode = false;
        return;
    case 0x85:
    case 0x80:
    case 0x60:
    case 0x90:
    case 0xec:
    case 0xee:
    case 0xef:
        m->cmd = cmd;
        m->naddr = 0;
        m->id_mode = m->param_mode = m->feature_out = false;
        // Only 0x80 blanks the register. 0x85 keeps it, so data already sent, or a page just read,
        // can be patched before programming.
        if (cmd == 0x80)
            memset(m->page_reg, 0xff, host_nand_page_bytes(m));
        return;
    case 0xe0:
        if (m->param_col) {
            // Parameter data is byte-wide: the column counts bytes.
            m->col = u32(m->addr[0]) | u32(m->addr[1]) << 8;
            m->param_col = false;
            return;
        }
        m->col = nand_col_of(m, 2);
        return;
    case 0x10:
    case 0x15:
        // Programming needs a data-input command before it. Storing the new cmd afterwards means a
        // repeated confirm does not program twice.
        if (m->cmd == 0x80 || m->cmd == 0x85)
            nand_program(m);
        m->cmd = cmd;
        return;
    case 0xd0:
        if (m->cmd == 0x60)
            nand_model_erase(m);
        m->cmd = cmd;
        return;
    default:
        m->cmd = cmd;
        return;
    }
}

void host_nand_addr(host_nand* m, u8 a)
{
    if (!m->powered)
        return;
    if (nand_busy(m))
        m->busy_violations++;
    // Cycles beyond the array are not stored, but the command still sees them below.
    if (m->naddr < sizeof m->addr)
        m->addr[m->naddr++] = a;
    switch (m->cmd) {
    case 0x90:
        m->id_mode = true;
        m->id_len = 0;
        // Address 0x00 returns the chip's own ID, 0x20 and 0x40 the ONFI and JEDEC signatures. Any
        // other address leaves id_len at 0, so reads give zeros.
        if (a == 0x00) {
            memcpy(m->id_buf, m->g.id, 8);
            m->id_len = 8;
            if (m->g.ondie_ecc && nand_ondie_on(m))
                m->id_buf[4] |= 0x80;
        } else if (a == 0x20 || a == 0x40) {
            memcpy(m->id_buf, a == 0x20 ? m->g.id_onfi : m->g.id_jedec, 8);
            m->id_len = 8;
        }
        m->col = 0;
        return;
    case 0xec:
        m->param_mode = true;
        m->col = 0;
        nand_set_busy(m, m->g.t_read_ns);
        return;
    case 0xee:
        memcpy(m->feature_buf, m->features[a], 4);
        m->feature_out = true;
        m->feature_pos = 0;
        nand_set_busy(m, m->g.t_feat_ns);
        return;
    case 0xef:
        m->feature_pos = 0;
        return;
    case 0x80:
        if (nand_small_page(m)) {
            // The address is decoded on exactly the last expected cycle: one column cycle plus the
            // row cycles here, two plus the row cycles on large pages.
            if (m->naddr == 1 + m->g.row_cycles) {
                m->col = m->area + nand_col_of(m, 1);
                m->row = nand_row_of(m, 1);
            }
        } else if (m->naddr == 2 + m->g.row_cycles) {
            m->col = nand_col_of(m, 2);
            m->row = nand_row_of(m, 2);
        }
        return;
    case 0x85:
        // Only the column changes; the program goes to the row latched before.
        if (m->naddr == 2)
            m->col = nand_col_of(m, 2);
        return;
    case 0x60:
        if (m->naddr == m->g.row_cycles)
            m->row = nand_row_of(m, 0);
        return;
    default:
        nand_end_address(m);
        return;
    }
}

u16 host_nand_read_data(host_nand* m, bool force_8bit)
{
    if (!m->powered)
        return 0;
    // Tested before the busy check because polling the status is legal while the array works.
    if (m->status_mode)
        return nand_status(m);
    if (nand_busy(m))
        m->busy_violations++;
    if (m->step_status_out) {
        u8 v = m->step_pos < 32 ? m->step_status[m->step_pos] : 0;
        m->step_pos++;
        return v;
    }
    if (m->id_mode) {
        u8 v = m->col < m->id_len ? m->id_buf[m->col] : 0;
        m->col++;
        return v;
    }
    if (m->param_mode) {
        u8 v = m->g.param && m->col < m->g.param_len ? m->g.param[m->col] : 0;
        m->col++;
        return v;
    }
    if (m->feature_out) {
        u8 v = m->feature_pos < 4 ? m->feature_buf[m->feature_pos] : 0;
        m->feature_pos++;
        return v;
    }
    u32 n = host_nand_page_bytes(m);
    if (m->g.bus16 && !force_8bit) {
        // The byte at the lower column travels in the high half of the word: bytes 0xab, 0xcd read
        // as 0xabcd.
        u16 hi = m->col < n ? m->data_reg[m->col] : 0xff;
        u16 lo = m->col + 1 < n ? m->data_reg[m->col + 1] : 0xff;
        m->col += 2;
        return u16(hi << 8 | lo);
    }
    u8 v = m->col < n ? m->data_reg[m->col] : 0xff;
    // An 8-bit access on a 16-bit chip still uses up a whole word, so every second byte is
    // skipped.
    m->col += m->g.bus16 ? 2 : 1;
    return v;
}

void host_nand_write_data(host_nand* m, u16 v, bool force_8bit)
{
    if (!m->powered)
        return;
    if (nand_busy(m))
        m->busy_violations++;
    if (m->cmd == 0xef) {
        if (m->feature_pos < 4)
            m->features[m->addr[0]][m->feature_pos] = u8(v);
        // Busy starts on the fourth byte exactly; extra bytes are ignored and do not restart it.
        if (++m->feature_pos == 4)
            nand_set_busy(m, m->g.t_feat_ns);
        return;
    }
    if (m->cmd != 0x80 && m->cmd != 0x85)
        return;
    u32 n = host_nand_page_bytes(m);
    if (m->g.bus16 && !force_8bit) {
        if (m->col < n)
            m->page_reg[m->col] = u8(v >> 8);
        if (m->col + 1 < n)
            m->page_reg[m->col + 1] = u8(v);
        m->col += 2;
        return;
    }
    if (m->col < n)
        m->page_reg[m->col] = u8(v);
    m->col += m->g.bus16 ? 2 : 1;
}

// A data-in instruction of len bytes, as host_nand_read_data cycle by cycle
// would fill the buffer (a 16-bit cycle gives its high byte first). Page
// data of the data register goes in one copy: the clock does not move
// within a transfer, so a busy chip counts every cycle of it.
void host_nand_read_buf(host_nand* m, u8* buf, u32 len, bool force_8bit)
{
    bool wide = m->g.bus16 && !force_8bit;
    // Everything that does not come as consecutive bytes from data_reg goes through the
    // single-cycle function, so the mode rules live in one place.
    if (!m->powered || m->status_mode || m->step_status_out || m->id_mode || m->param_mode || m->feature_out ||
        (m->g.bus16 && force_8bit)) {
        for (u32 b = 0; b < len; b += wide ? 2 : 1) {
            u16 v = host_nand_read_data(m, force_8bit);
            if (wide) {
                buf[b] = u8(v >> 8);
                if (b + 1 < len)
                    buf[b + 1] = u8(v);
            } else {
                buf[b] = u8(v);
            }
        }
        return;
    }
    // An odd length on a wide bus still takes a full last cycle: 5 bytes are 3 cycles and move the
    // column by 6.
    u32 cycles = wide ? (len + 1) / 2 : len;
    if (nand_busy(m))
        m->busy_violations += cycles;
    u32 n = host_nand_page_bytes(m);
    // With 2112 bytes per page, column 2100 and length 20, 12 bytes are copied and 8 are filled
    // with 0xff. The test on col keeps n - col from wrapping.
    u32 have = m->col < n ? min(len, n - m->col) : 0;
    if (have)
        memcpy(buf, m->data_reg + m->col, have);
    memset(buf + have, 0xff, len - have);
    m->col += wide ? 2 * cycles : cycles;
}

// A data-out instruction of len bytes, as host_nand_write_data cycle by
// cycle would take them (a 16-bit cycle's low byte past the end is 0xff).
void host_nand_write_buf(host_nand* m, const u8* buf, u32 len, bool force_8bit)
{
    bool wide = m->g.bus16 && !force_8bit;
    if (!m->powered || m->cmd == 0xef || (m->g.bus16 && force_8bit)) {
        for (u32 b = 0; b < len; b += wide ? 2 : 1) {
            u16 v = wide ? u16(buf[b] << 8 | (b + 1 < len ? buf[b + 1] : 0xff)) : buf[b];
            host_nand_write_data(m, v, force_8bit);
        }
        return;
    }
    u32 cycles = wide ? (len + 1) / 2 : len;
    if (nand_busy(m))
        m->busy_violations += cycles;
    if (m->cmd != 0x80 && m->cmd != 0x85)
        return;
    u32 n = host_nand_page_bytes(m);
    u32 bytes = wide ? 2 * cycles : cycles;
    u32 have = m->col < n ? min(bytes, n - m->col) : 0;
    // For 5 bytes on a wide bus, have can be 6 while the caller's buffer holds 5; the sixth
    // register byte is then set to 0xff.
    u32 from_buf = min(have, len);
    if (have) {
        memcpy(m->page_reg + m->col, buf, from_buf);
        memset(m->page_reg + m->col + from_buf, 0xff, have - from_buf);
    }
    m->col += bytes;
}

}  // namespace orvek
