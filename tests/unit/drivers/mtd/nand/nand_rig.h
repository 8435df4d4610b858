// The NAND tests' rig: a raw NAND chip model, a test controller that drives
// it either through exec_op (recording every instruction) or through the
// legacy cmd_ctrl hook and data registers on the board's bus (recording
// every control cycle), and a chip record filled as the scan fills it for a
// known chip with software Hamming ECC or none. Free of the test framework,
// so that the fuzz targets use it too; a set-up that cannot be made aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include <orvek/arch/time.h>
#include <orvek/delay.h>
#include <orvek/errno.h>
#include <orvek/host/nand_model.h>
#include <orvek/host/platform.h>
#include <orvek/io.h>
#include <orvek/mtd/nand-ecc-sw-hamming.h>
#include <orvek/mtd/rawnand.h>
#include <orvek/printk.h>
#include <orvek/slab.h>

namespace nandtest {

using namespace orvek;

// One recorded instruction, with its bytes copied.
struct instr_rec {
    // The only field without a default, so instr_rec{in.type} is a complete record; fields that
    // belong to other instruction types stay zero or empty.
    nand_op_instr_type type;
    u8 opcode = 0;
    std::vector<u8> addrs;
    u32 len = 0;
    bool force_8bit = false;
    u32 timeout_ms = 0;
    u32 delay_ns = 0;
    // Kept for its address, to tell which buffer a transfer used. The record does not own the
    // memory, which may be gone by the time the log is examined.
    const void* buf = nullptr;  // data instructions: the buffer handed over
    std::vector<u8> out;        // data-out instructions of up to 16 bytes: the bytes
};

// One recorded legacy control cycle.
struct cycle_rec {
    // An int rather than a byte, because NAND_CMD_NONE is recorded here too and lies outside the
    // byte range.
    int dat;
    unsigned ctrl;
    bool operator==(const cycle_rec& o) const { return dat == o.dat && ctrl == o.ctrl; }
};
// Prints data and control lines in hex, for example 90/83, and sets the stream back to decimal so
// that later numbers in the same message read normally.
inline std::ostream& operator<<(std::ostream& os, const cycle_rec& c)
{
    return os << std::hex << c.dat << "/" << c.ctrl << std::dec;
}

// An instruction list as text: "CMD 00; ADDR 23 01; CMD 30 +200; WAIT 1 +40;
// IN 16" (delays in ns after '+', 8-bit transfers marked "/8").
inline std::string describe(const std::vector<instr_rec>& op)
{
    std::string s;
    // Holds one piece at a time: the longest, "CMD ff", needs 7 bytes with its terminator.
    char b[16];
    for (const instr_rec& r : op) {
        if (!s.empty())
            s += "; ";
        switch (r.type) {
        case NAND_OP_CMD_INSTR:
            snprintf(b, sizeof b, "CMD %02x", r.opcode);
            s += b;
            break;
        case NAND_OP_ADDR_INSTR:
            s += "ADDR";
            for (u8 a : r.addrs) {
                snprintf(b, sizeof b, " %02x", a);
                s += b;
            }
            break;
        case NAND_OP_DATA_IN_INSTR:
        case NAND_OP_DATA_OUT_INSTR:
            s += (r.type == NAND_OP_DATA_IN_INSTR ? "IN " : "OUT ") + std::to_string(r.len);
            if (r.force_8bit)
                s += "/8";
            break;
        case NAND_OP_WAITRDY_INSTR:
            s += "WAIT " + std::to_string(r.timeout_ms);
            break;
        }
        if (r.delay_ns)
            s += " +" + std::to_string(r.delay_ns);
    }
    return s;
}

// Decides whether operations reach the model as whole instructions through exec_op or as single
// cycles through cmd_ctrl and the data register.
enum class bus_kind { exec, legacy };
// prepare_chip() tells all four apart, while start() treats everything except soft_hamming as no
// ECC.
enum class ecc_kind { none, soft_hamming, on_die, unset };

// Describes the chip and the controller's abilities. The rig copies it at construction, so later
// changes to the caller's object have no effect.
struct chip_config {
    host_nand_geometry g;
    bus_kind bus = bus_kind::exec;
    ecc_kind ecc = ecc_kind::soft_hamming;
    u32 ecc_step = 256;
    u32 options = 0;
    u32 subpagesize = 0;      // 0: the page size
    bool cont_read = false;   // the controller offers continuous reads
    // Makes exec_op refuse a check-only operation that contains a READCACHESEQ command, so a
    // controller can offer continuous reads in cont_read and still turn the operation down.
    bool reject_cont_read = false;
};

// Every legacy rig registers its data register at this one address, so reboot() and the destructor
// must unregister it before it is registered again.
constexpr phys_addr_t LEGACY_DATA_REG = 0xfe100000;

// Set-up calls are made inside the argument, so this must evaluate it in every build, which
// assert() does not do under NDEBUG.
inline void rig_check(bool ok)
{
    if (!ok)
        std::abort();
}

struct rig;
// Leads the static hooks back to their rig through the controller data that start() and
// prepare_chip() set. The pointer is the rig's own address, so a rig must not move once it is set
// up.
inline rig* rig_of(nand_chip* chip) { return static_cast<rig*>(nand_get_controller_data(chip)); }

// Joins a flash model, a chip record and a test controller. Either start() fills the record by
// hand and it is ready for use, or prepare() sets up just the controller side and scan() lets the
// driver find out the rest. After that the driver calls the static hooks, which act on the model,
// record what was asked and fail where a test told them to. The public fields are the tests'
// switches and results; those that steer the set-up must be set before start() or prepare().
struct rig {
    host_nand model{};
    nand_chip chip{};
    nand_controller ctrl{};
    nand_controller_ops ctrl_ops{};
    chip_config cfg;
    // Holds every instruction in one flat list across operations; ops_log holds the same records
    // grouped by operation. The legacy bus fills only cycles.
    std::vector<instr_rec> log;
    std::vector<cycle_rec> cycles;
    std::vector<std::vector<instr_rec>> ops_log;  // one entry per operation
    bool mmio_registered = false;
    int ops_seen = 0;
    int fail_op_at = -1;  // the operation (counted in ops_seen) the controller fails with -EIO
    int fail_ops_from = -1;  // every operation from this count on fails with -EIO
    int setup_read_retry_calls = 0;
    std::vector<int> retry_modes;
    // Further dies behind chip selects 1, 2, ... (scan only).
    std::vector<host_nand_geometry> more_dies;
    // Die n sits at extra[n - 1], since the first die is model itself.
    std::unique_ptr<host_nand[]> extra;
    unsigned nextra = 0;
    // What the controller answers to check-only operations (scan only).
    int (*check_hook)(rig* r, const nand_operation* op) = nullptr;
    // The controller's interface set-up: modes it accepts, as a bit set per
    // type, and the configurations it was asked about.
    bool has_setup_interface = false;
    // Bit n stands for timing mode n: 0x3f accepts SDR modes 0 to 5, and 0 refuses all NV-DDR
    // modes.
    u32 sdr_modes_ok = 0x3f, nvddr_modes_ok = 0;
    bool refuse_checks = false;  // every check-only set-up is refused
    // ID bytes the chip answers after its first READ ID (none: unchanged).
    std::vector<u8> id_after_first;
    // Not reset by reboot(), so id_after_first is applied at most once in the life of a rig.
    int id_reads = 0;
    std::vector<std::pair<int, nand_interface_config>> iface_asked;
    int attach_result = 0;
    int attach_calls = 0, detach_calls = 0;

    // A chip select beyond the extra dies falls back to model: with nextra 2, cs 2 gives extra[1]
    // and cs 3 gives model.
    host_nand* die(u32 cs) { return cs == 0 || cs > nextra ? &model : &extra[cs - 1]; }

    static int setup_interface(nand_chip* chip, int chipnr, const nand_interface_config* conf)
    {
        rig* r = rig_of(chip);
        // Recorded before the decision, so refused configurations appear in the list as well.
        r->iface_asked.push_back({chipnr, *conf});
        // A negative chipnr means the driver is only asking whether the configuration would do,
        // without applying it.
        if (chipnr < 0 && r->refuse_checks)
            return -EOPNOTSUPP;
        // With 0x3f, mode 5 leaves bit value 1 and is accepted, while mode 6 leaves 0 and is
        // refused.
        u32 ok = conf->type == NAND_SDR_IFACE ? r->sdr_modes_ok : r->nvddr_modes_ok;
        return (ok >> conf->timing_mode) & 1 ? 0 : -EOPNOTSUPP;
    }
    static int attach_chip(nand_chip* chip)
    {
        rig* r = rig_of(chip);
        r->attach_calls++;
        // The test chooses the result through attach_result, so it can make a scan fail at this
        // step.
        return r->attach_result;
    }
    static void detach_chip(nand_chip* chip) { rig_of(chip)->detach_calls++; }

    mtd_device* mtd() { return nand_to_mtd(&chip); }

    static int exec_op(nand_chip* chip, const nand_operation* op, bool check_only)
    {
        rig* r = rig_of(chip);
        host_nand* m = r->die(op->cs);
        // A check-only call returns before the counters, the logs and the model are touched, so it
        // neither shifts fail_op_at nor appears in the log.
        if (check_only) {
            // The hook takes precedence: when it is set, reject_cont_read is not consulted.
            if (r->check_hook)
                return r->check_hook(r, op);
            if (r->cfg.reject_cont_read) {
                for (u32 i = 0; i < op->ninstrs; ++i)
                    if (op->instrs[i].type == NAND_OP_CMD_INSTR &&
                        op->instrs[i].ctx.cmd.opcode == NAND_CMD_READCACHESEQ)
                        return -ENOTSUPP;
            }
            return 0;
        }
        // Counts from zero: fail_op_at = 2 fails the third operation, and fail_ops_from = 2 fails
        // the third and all after it. The second comparison uses > because ops_seen has already
        // been incremented. An operation failed here is counted but leaves no log entry and does
        // not reach the model.
        if (r->ops_seen++ == r->fail_op_at || (r->fail_ops_from >= 0 && r->ops_seen > r->fail_ops_from))
            return -EIO;
        std::vector<instr_rec> one;
        for (u32 i = 0; i < op->ninstrs; ++i) {
            const nand_op_instr& in = op->instrs[i];
            instr_rec rec{in.type};
            rec.delay_ns = in.delay_ns;
            switch (in.type) {
            case NAND_OP_CMD_INSTR:
                rec.opcode = in.ctx.cmd.opcode;
                host_nand_cmd(m, in.ctx.cmd.opcode);
                break;
            case NAND_OP_ADDR_INSTR:
                // The addresses are copied because they belong to the caller's operation, which
                // need not outlive this call.
                rec.addrs.assign(in.ctx.addr.addrs, in.ctx.addr.addrs + in.ctx.addr.naddrs);
                for (u32 a = 0; a < in.ctx.addr.naddrs; ++a)
                    host_nand_addr(m, in.ctx.addr.addrs[a]);
                break;
            case NAND_OP_DATA_IN_INSTR: {
                rec.len = in.ctx.data.len;
                rec.force_8bit = in.ctx.data.force_8bit;
                rec.buf = in.ctx.data.buf.in;
                host_nand_read_buf(m, static_cast<u8*>(in.ctx.data.buf.in), in.ctx.data.len, in.ctx.data.force_8bit);
                break;
            }
            case NAND_OP_DATA_OUT_INSTR: {
                rec.len = in.ctx.data.len;
                rec.force_8bit = in.ctx.data.force_8bit;
                rec.buf = in.ctx.data.buf.out;
                const u8* buf = static_cast<const u8*>(in.ctx.data.buf.out);
                // Longer data is not copied, which keeps the log small over page-sized writes; len
                // and buf are still recorded.
                if (in.ctx.data.len <= 16)
                    rec.out.assign(buf, buf + in.ctx.data.len);
                host_nand_write_buf(m, buf, in.ctx.data.len, in.ctx.data.force_8bit);
                break;
            }
            case NAND_OP_WAITRDY_INSTR: {
                rec.timeout_ms = in.ctx.waitrdy.timeout_ms;
                // Milliseconds to nanoseconds, widened first: 5000 ms gives 5000000000, which does
                // not fit in 32 bits.
                u64 deadline = sched_clock() + u64(in.ctx.waitrdy.timeout_ms) * 1000000;
                // Readiness is tested before the deadline, so a chip that is already ready passes
                // even with a timeout of 0.
                while (!host_nand_ready(m)) {
                    if (sched_clock() > deadline) {
                        // A timed-out wait is logged together with the instructions before it, so
                        // the log shows where the operation stopped. The instructions after it are
                        // not run.
                        r->log.push_back(rec);
                        one.push_back(rec);
                        r->ops_log.push_back(one);
                        return -ETIMEDOUT;
                    }
                    udelay(1);
                }
                break;
            }
            }
            // Rounded up to whole microseconds, so the wait is not shorter than asked: 40 ns waits
            // 1 us, 1001 ns waits 2 us.
            if (in.delay_ns)
                udelay((in.delay_ns + 999) / 1000);
            r->log.push_back(rec);
            one.push_back(rec);
        }
        r->ops_log.push_back(one);
        // Runs after the data has been moved, so the first READ ID still returns the original
        // bytes and the second sees the new ones. At most 8 bytes are replaced, and a shorter list
        // leaves the remaining ID bytes as they were.
        if (op->ninstrs && op->instrs[0].type == NAND_OP_CMD_INSTR &&
            op->instrs[0].ctx.cmd.opcode == NAND_CMD_READID && ++r->id_reads == 1 && !r->id_after_first.empty())
            std::memcpy(m->g.id, r->id_after_first.data(), std::min<size_t>(8, r->id_after_first.size()));
        return 0;
    }

    // Legacy bus: control cycles through cmd_ctrl, data through the data
    // register mapped on the board's bus.
    static void cmd_ctrl(nand_chip* chip, int dat, unsigned ctrl)
    {
        rig* r = rig_of(chip);
        r->cycles.push_back({dat, ctrl});
        // Such a cycle only changes the control lines. It stays in the record but latches nothing
        // into the model.
        if (dat == NAND_CMD_NONE)
            return;
        // The control lines decide what the byte is: with NAND_CLE it is a command, with NAND_ALE
        // an address, and with neither it is only recorded.
        if (ctrl & NAND_CLE)
            host_nand_cmd(&r->model, u8(dat));
        else if (ctrl & NAND_ALE)
            host_nand_addr(&r->model, u8(dat));
    }
    static int dev_ready(nand_chip* chip) { return host_nand_ready(&rig_of(chip)->model); }
    static u32 reg_read(void* dev, u32, unsigned size)
    {
        // The register offset is ignored, so the whole window acts as one data port. A one-byte
        // access on a 16-bit bus becomes an 8-bit transfer, which is how the access width reaches
        // the model.
        auto* m = static_cast<host_nand*>(dev);
        return host_nand_read_data(m, size == 1 && m->g.bus16);
    }
    static void reg_write(void* dev, u32, unsigned size, u32 value)
    {
        auto* m = static_cast<host_nand*>(dev);
        host_nand_write_data(m, u16(value), size == 1 && m->g.bus16);
    }
    static constexpr host_mmio_ops reg_ops = {.read = reg_read, .write = reg_write};

    static int setup_read_retry(nand_chip* chip, int mode)
    {
        rig* r = rig_of(chip);
        r->setup_read_retry_calls++;
        r->retry_modes.push_back(mode);
        // The mode travels in the first of the four parameter bytes of a SET FEATURES operation,
        // so a retry goes over the bus like any other operation and appears in the logs.
        u8 param[4] = {u8(mode), 0, 0, 0};
        return nand_set_features(chip, HOST_NAND_FEATURE_READ_RETRY, param);
    }

    // Touches no hardware, which leaves the test room to set hooks, more_dies and failure points
    // before it calls start() or prepare().
    explicit rig(const chip_config& c) : cfg(c) {}

    // Fills the chip record as the scan does for this known chip.
    void start()
    {
        rig_check(host_nand_init(&model, cfg.g) == 0);
        nand_chip* c = &chip;
        // Has to come before any call that may run a controller hook, since the hooks find the rig
        // through it.
        nand_set_controller_data(c, this);
        mtd_device* m = mtd();
        m->name = "nandtest";
        INIT_LIST_HEAD(&m->partitions);
        nand_memory_organization& mo = c->base.memorg;
        // Describes one target with one LUN; more_dies plays no part here and is used by prepare()
        // alone.
        mo.bits_per_cell = 1;
        mo.pagesize = cfg.g.pagesize;
        mo.oobsize = cfg.g.oobsize;
        mo.pages_per_eraseblock = cfg.g.pages_per_block;
        mo.eraseblocks_per_lun = cfg.g.blocks;
        mo.planes_per_lun = 1;
        mo.luns_per_target = 1;
        mo.ntargets = 1;
        mo.max_bad_eraseblocks_per_lun = 4;
        // Needs the memory organization complete, as the sizes of the mtd_device used below are
        // derived from it.
        rig_check(nanddev_init(&c->base, &rawnand_ops, nullptr) == 0);
        c->options = cfg.options | (cfg.g.bus16 ? NAND_OPT_BUS16 : 0) |
                     (cfg.g.row_cycles == 3 ? NAND_OPT_3_ROW_CYCLES : 0);
        nand_set_address_shifts(c);
        c->subpagesize = cfg.subpagesize ? cfg.subpagesize : m->writesize;
        // Position of the bad block marker in the OOB: byte 0 for large pages such as 2048, byte 5
        // for pages of up to 512.
        c->badblockpos = m->writesize > 512 ? 0 : 5;
        c->badblockbits = 8;
        // No chip select is active yet and no page is cached; 0 would be a valid number for
        // either.
        c->cur_cs = -1;
        c->pagecache.page = -1;
        mutex_init(&c->lock);
        init_waitqueue_head(&c->resume_wq);
        c->current_interface_config = nand_get_reset_interface_config();
        // One buffer holds the page with its OOB behind it: for 2048 + 64 bytes, oob_poi is
        // data_buf + 2048. A non-null data_buf is also what tells reboot() and the destructor that
        // nand_cleanup() is due.
        c->data_buf = static_cast<u8*>(kmalloc(m->writesize + m->oobsize, GFP_KERNEL));
        c->oob_poi = c->data_buf + m->writesize;
        c->parameters.supports_set_get_features = true;
        // Marks both features as usable for set and get, one bit per feature number: feature 1 is
        // bit 1 of word 0. setup_read_retry depends on the second one.
        for (int f : {ONFI_FEATURE_ADDR_TIMING_MODE, int(HOST_NAND_FEATURE_READ_RETRY)}) {
            c->parameters.set_feature_list[f / BITS_PER_LONG] |= 1ul << (f % BITS_PER_LONG);
            c->parameters.get_feature_list[f / BITS_PER_LONG] |= 1ul << (f % BITS_PER_LONG);
        }
        if (cfg.bus == bus_kind::exec) {
            mutex_init(&ctrl.lock);
            ctrl_ops.exec_op = exec_op;
            ctrl.ops = &ctrl_ops;
            ctrl.supported_op.cont_read = cfg.cont_read;
            c->controller = &ctrl;
        } else {
            mutex_init(&c->legacy.dummy_controller.lock);
            c->controller = &c->legacy.dummy_controller;
            c->legacy.cmd_ctrl = cmd_ctrl;
            c->legacy.dev_ready = dev_ready;
            rig_check(host_mmio_register(LEGACY_DATA_REG, 0x10, &reg_ops, &model) == 0);
            mmio_registered = true;
            c->legacy.IO_ADDR_R = c->legacy.IO_ADDR_W = ioremap(LEGACY_DATA_REG, 0x10);
            // The order matters: cmd_ctrl and the data addresses are already in place for the
            // check, the defaults then fill the hooks left empty, and the last call adjusts the
            // command function those defaults chose.
            rig_check(nand_legacy_check_hooks(c) == 0);
            nand_legacy_set_defaults(c);
            nand_legacy_adjust_cmdfunc(c);
        }
        c->ops.setup_read_retry = setup_read_retry;
        // The ECC mode's methods.
        nand_ecc_ctrl& e = c->ecc;
        // These raw and OOB methods serve both ECC modes; the branches below add the page methods
        // that differ.
        e.read_page_raw = nand_read_page_raw;
        e.write_page_raw = nand_write_page_raw;
        e.read_oob = nand_read_oob_std;
        e.write_oob = nand_write_oob_std;
        e.read_oob_raw = nand_read_oob_std;
        e.write_oob_raw = nand_write_oob_std;
        if (cfg.ecc == ecc_kind::soft_hamming) {
            e.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
            e.algo = NAND_ECC_ALGO_HAMMING;
            e.size = int(cfg.ecc_step);
            e.strength = 1;
            e.calculate = rawnand_sw_hamming_calculate;
            e.correct = rawnand_sw_hamming_correct;
            e.read_page = nand_read_page_swecc;
            e.read_subpage = nand_read_subpage;
            e.write_page = nand_write_page_swecc;
            // Comes after the step size is set. This branch does not set e.steps or the OOB layout
            // itself, so it relies on this call for both.
            rig_check(rawnand_sw_hamming_init(c) == 0);
        } else {
            // Treats the whole page as a single step of strength 0.
            e.engine_type = NAND_ECC_ENGINE_TYPE_NONE;
            e.read_page = nand_read_page_raw;
            e.write_page = nand_write_page_raw;
            e.size = int(m->writesize);
            e.steps = 1;
            e.strength = 0;
            if (m->writesize > 512)
                m->ooblayout = nand_get_large_page_ooblayout();
            else
                m->ooblayout = nand_get_small_page_ooblayout();
        }
        // Sized by the OOB, which is enough because a page's code bytes have to fit there.
        e.calc_buf = static_cast<u8*>(kzalloc(m->oobsize, GFP_KERNEL));
        e.code_buf = static_cast<u8*>(kzalloc(m->oobsize, GFP_KERNEL));
        // Asks the OOB layout, so it must follow the ECC branch that provides it.
        m->oobavail = u32(mtd_ooblayout_count_freebytes(m));
        m->ecc_strength = u32(e.strength * e.steps);
        m->ecc_step_size = u32(e.size);
        // With Hamming one corrected bit already reaches the threshold and a read reports
        // -EUCLEAN. Without ECC the strength is 0, and 1 is used so that the threshold is not
        // zero.
        m->bitflip_threshold = e.strength ? u32(e.strength) : 1;
        m->subpage_sft = 0;
        // The MTD core reaches the chip through these pointers. start() does not run the scan, so
        // it has to install them itself.
        m->_erase = nand_erase;
        m->_read_oob = nand_read_oob;
        m->_write_oob = nand_write_oob;
        m->_panic_write = panic_nand_write;
        m->_block_isbad = nand_block_isbad;
        m->_block_markbad = nand_block_markbad;
        m->_block_isreserved = nand_block_isreserved;
        m->_sync = nand_sync;
        m->_lock = nand_lock;
        m->_unlock = nand_unlock;
        m->_suspend = nand_suspend;
        m->_resume = nand_resume;
        m->_reboot = nand_shutdown;
        m->_max_bad_blocks = nanddev_mtd_max_bad_blocks;
        // Shift and mask allow the core to split an address without dividing, which needs sizes
        // that are powers of two: 2048 gives shift 11 and mask 0x7ff.
        m->writesize_shift = c->page_shift;
        m->erasesize_shift = c->phys_erase_shift;
        m->writesize_mask = m->writesize - 1;
        m->erasesize_mask = m->erasesize - 1;
        // Drops whatever the set-up recorded, so a test's log begins with its own first operation.
        cycles.clear();
        log.clear();
        ops_log.clear();
    }

    // Sets up model and controller only; the chip record is left as a
    // controller driver leaves it for the scan.
    void prepare(device_node* np = nullptr)
    {
        rig_check(host_nand_init(&model, cfg.g) == 0);
        // The number of dies is fixed here; entries added to more_dies later are not picked up.
        nextra = unsigned(more_dies.size());
        if (nextra)
            extra = std::make_unique<host_nand[]>(nextra);
        for (unsigned i = 0; i < nextra; ++i)
            rig_check(host_nand_init(&extra[i], more_dies[i]) == 0);
        prepare_chip(np);
    }

    // Releases the scanned chip and prepares a fresh record on the same
    // flash, as after a reboot.
    void reboot(device_node* np = nullptr)
    {
        // Skipped when no scan got as far as allocating the buffer, as there is nothing to free
        // then.
        if (chip.data_buf)
            nand_cleanup(&chip);
        if (mmio_registered)
            host_mmio_unregister(LEGACY_DATA_REG);
        mmio_registered = false;
        // Returns the record to the all-zero state it had in a new rig, so that nothing from the
        // earlier scan carries over. The logs, counters and test switches stay as they are.
        std::memset(static_cast<void*>(&chip), 0, sizeof chip);
        ctrl = nand_controller{};
        ctrl_ops = nand_controller_ops{};
        // Powers the model on instead of initialising it again, so the contents of the flash
        // survive.
        host_nand_power_on(&model);
        prepare_chip(np);
    }

    // Shared by prepare() and reboot(). Unlike start() it leaves the geometry, the buffers and the
    // ECC methods unset, so the scan has to find or choose them.
    void prepare_chip(device_node* np)
    {
        nand_chip* c = &chip;
        nand_set_controller_data(c, this);
        mtd_device* m = mtd();
        INIT_LIST_HEAD(&m->partitions);
        m->dev.of_node = np;
        c->options = cfg.options | (cfg.g.bus16 ? NAND_OPT_BUS16 : 0);
        if (cfg.bus == bus_kind::exec) {
            mutex_init(&ctrl.lock);
            ctrl_ops.exec_op = exec_op;
            ctrl_ops.attach_chip = attach_chip;
            ctrl_ops.detach_chip = detach_chip;
            // Installed only on request, so that the scan can also be run with a controller that
            // has no interface set-up hook.
            if (has_setup_interface)
                ctrl_ops.setup_interface = setup_interface;
            ctrl.ops = &ctrl_ops;
            ctrl.supported_op.cont_read = cfg.cont_read;
            c->controller = &ctrl;
        } else {
            c->legacy.cmd_ctrl = cmd_ctrl;
            c->legacy.dev_ready = dev_ready;
            rig_check(host_mmio_register(LEGACY_DATA_REG, 0x10, &reg_ops, &model) == 0);
            mmio_registered = true;
            c->legacy.IO_ADDR_R = c->legacy.IO_ADDR_W = ioremap(LEGACY_DATA_REG, 0x10);
        }
        // Only states which engine is wanted; unset leaves the fields zero, as a driver without a
        // preference would.
        switch (cfg.ecc) {
        case ecc_kind::soft_hamming:
            c->ecc.engine_type = NAND_ECC_ENGINE_TYPE_SOFT;
            c->ecc.algo = NAND_ECC_ALGO_HAMMING;
            c->ecc.size = int(cfg.ecc_step);
            break;
        case ecc_kind::none: c->ecc.engine_type = NAND_ECC_ENGINE_TYPE_NONE; break;
        case ecc_kind::on_die: c->ecc.engine_type = NAND_ECC_ENGINE_TYPE_ON_DIE; break;
        case ecc_kind::unset: break;
        }
    }

    // Runs the real scan on the prepared chip.
    int scan(unsigned maxchips = 1, const nand_id_entry* table = nullptr)
    {
        // Returns the result instead of aborting, because a failing scan is something the tests
        // may expect.
        return nand_scan_with_ids(&chip, maxchips, table);
    }

    ~rig()
    {
        // The chip is cleaned up while its controller and the models still exist; the register
        // window goes next, since its handlers use model, and the flash memory goes last.
        if (chip.data_buf)
            nand_cleanup(&chip);
        if (mmio_registered)
            host_mmio_unregister(LEGACY_DATA_REG);
        host_nand_release(&model);
        for (unsigned i = 0; i < nextra; ++i)
            host_nand_release(&extra[i]);
    }

    // Points into the model's own storage, so it shows what the flash holds without bus cycles,
    // log entries or ECC.
    u8* page(u32 p) { return host_nand_page(&model, p); }
    u32 page_bytes() const { return host_nand_page_bytes(&model); }
    // Leaves ops_seen and the other counters alone, so fail_op_at keeps counting from the rig's
    // first operation: set it to ops_seen to fail the next one.
    void clear_logs()
    {
        log.clear();
        cycles.clear();
        ops_log.clear();
    }
};

// Keeps the log quiet over loops that provoke millions of messages.
struct quiet_log {
    // Remembers the earlier value instead of assuming 0, so that nested scopes restore correctly.
    int saved = suppress_printk;
    quiet_log() { suppress_printk = 1; }
    ~quiet_log() { suppress_printk = saved; }
};

// Repeatable pseudo-random bytes: the same seed gives the same sequence, and a longer pattern
// begins with the shorter one.
inline std::vector<u8> pattern(size_t n, u32 seed)
{
    std::vector<u8> v(n);
    // A xorshift generator cannot leave state 0; the + 1 makes seed 0 start from 1.
    u32 x = seed * 2654435761u + 1;
    for (auto& b : v) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        b = u8(x);
    }
    return v;
}

}  // namespace nandtest
