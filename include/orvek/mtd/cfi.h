// Common Flash Interface chips behind a flash window: the query structure the
// chips present, the array of chip sets a probe finds, the per-chip-set
// state shared by the command-set drivers, and the command utilities both
// command sets use.
#pragma once

#include <orvek/compiler.h>
#include <orvek/mtd/map.h>
#include <orvek/mtd/mtd.h>
#include <orvek/mutex.h>
#include <orvek/types.h>
#include <orvek/wait.h>

namespace orvek {

// The query structure, as presented from CFI byte 0x10; multi-byte fields
// are converted to the processor's order after the copy.
struct [[gnu::packed]] cfi_query {
    u8 qry[3];
    u16 primary_id;
    u16 primary_ext_addr;
    u16 alt_id;
    u16 alt_ext_addr;
    u8 vcc_min;
    u8 vcc_max;
    u8 vpp_min;
    u8 vpp_max;
    u8 word_write_timeout_typ;
    u8 buf_write_timeout_typ;
    u8 block_erase_timeout_typ;
    u8 chip_erase_timeout_typ;
    u8 word_write_timeout_max;
    u8 buf_write_timeout_max;
    u8 block_erase_timeout_max;
    u8 chip_erase_timeout_max;
    u8 dev_size;
    u16 interface_desc;
    u16 max_buf_write_size;
    u8 num_erase_regions;
    u32 erase_region_info[];
};
static_assert(sizeof(cfi_query) == 29);

// Intel/Sharp primary extended query table (fixed part).
struct [[gnu::packed]] cfi_pri_intelext {
    u8 pri[3];
    u8 major_version;
    u8 minor_version;
    u32 feature_support;
    u8 suspend_cmd_support;
    u16 blk_status_reg_mask;
    u8 vcc_optimal;
    u8 vpp_optimal;
    u8 num_protection_fields;
    u16 prot_reg_addr;
    u8 fact_prot_reg_size;
    u8 user_prot_reg_size;
    u8 extra[];
};
static_assert(sizeof(cfi_pri_intelext) == 19);

// The primary table as Atmel chips present it, in the place of a command
// set's own table; a fixup converts it.
struct [[gnu::packed]] cfi_pri_atmel {
    u8 pri[3];
    u8 major_version;
    u8 minor_version;
    u8 features;
    u8 bottom_boot;
    u8 burst_mode;
    u8 page_mode;
};
static_assert(sizeof(cfi_pri_atmel) == 9);

// AMD/Fujitsu primary extended query table.
struct [[gnu::packed]] cfi_pri_amdstd {
    u8 pri[3];
    u8 major_version;
    u8 minor_version;
    u8 silicon_revision;
    u8 erase_suspend;
    u8 blk_prot;
    u8 tmp_blk_unprotect;
    u8 blk_prot_unprot;
    u8 simultaneous_ops;
    u8 burst_mode;
    u8 page_mode;
    u8 vpp_min;
    u8 vpp_max;
    u8 top_bottom;
    u8 program_suspend;
    u8 unlock_bypass;
    u8 secure_silicon_sector;
    u8 software_features;
};
static_assert(sizeof(cfi_pri_amdstd) == 20);

// Chip states; the numbers appear in messages.
enum flstate_t : int {
    FL_READY = 0,
    FL_STATUS = 1,
    FL_CFI_QUERY = 2,
    FL_JEDEC_QUERY = 3,
    FL_ERASING = 4,
    FL_ERASE_SUSPENDING = 5,
    FL_ERASE_SUSPENDED = 6,
    FL_WRITING = 7,
    FL_WRITING_TO_BUFFER = 8,
    FL_OTP_WRITE = 9,
    FL_WRITE_SUSPENDING = 10,
    FL_WRITE_SUSPENDED = 11,
    FL_PM_SUSPENDED = 12,
    FL_SYNCING = 13,
    FL_UNLOADING = 14,
    FL_LOCKING = 15,
    FL_UNLOCKING = 16,
    FL_POINT = 17,
    FL_XIP_WHILE_ERASING = 18,
    FL_XIP_WHILE_WRITING = 19,
    FL_SHUTDOWN = 20,
};

// One chip set (interleave chips side by side). `mutex` guards every field
// but `start`; waiters for a state change sleep on `wq`.
struct cfi_chip {
    unsigned long start;
    int point_count;
    flstate_t state;
    flstate_t oldstate;
    unsigned write_suspended : 1;
    unsigned erase_suspended : 1;
    unsigned op_timed_out : 1;  // a completion wait gave up: the operation may still run
    unsigned long busy_block_addr;
    unsigned long busy_block_mask;
    struct mutex mutex;
    waitqueue_head wq;
    int word_write_time;
    int buffer_write_time;
    int erase_time;
    int word_write_time_max;
    int buffer_write_time_max;
    int erase_time_max;
    void* priv;
};

constexpr unsigned long CFI_QUIRK_DQ_TRUE_DATA = 1;

// The chips behind one window (the window's `chip_priv`).
struct cfi_array {
    u16 cmdset_id;
    void* ext_query;
    int interleave;
    int device_type;
    int cfi_mode;
    int unlock_addr1;
    int unlock_addr2;
    cfi_query* query;
    int mfr_id;
    int chip_id;
    int numchips;
    map_word sector_erase_cmd;
    unsigned long chipshift;
    unsigned long quirks;
    cfi_chip chips[];
};

constexpr int CFI_DEVICETYPE_X8 = 1;
constexpr int CFI_DEVICETYPE_X16 = 2;
constexpr int CFI_DEVICETYPE_X32 = 4;
constexpr int CFI_MODE_CFI = 1;
constexpr int CFI_MODE_JEDEC = 0;

constexpr u16 P_ID_INTEL_EXT = 0x0001;
constexpr u16 P_ID_AMD_STD = 0x0002;
constexpr u16 P_ID_INTEL_STD = 0x0003;
constexpr u16 P_ID_MITSUBISHI_STD = 0x0100;
constexpr u16 P_ID_INTEL_PERFORMANCE = 0x0200;
constexpr u16 P_ID_WINBOND = 0x0006;
constexpr u16 P_ID_SST_OLD = 0x0701;

constexpr int CFI_MFR_ANY = 0xffff;
constexpr int CFI_ID_ANY = 0xffff;
constexpr int CFI_MFR_AMD = 0x0001;
constexpr int CFI_MFR_AMIC = 0x0037;
constexpr int CFI_MFR_ATMEL = 0x001f;
constexpr int CFI_MFR_INTEL = 0x0089;
constexpr int CFI_MFR_MACRONIX = 0x00c2;
constexpr int CFI_MFR_SAMSUNG = 0x00ec;
constexpr int CFI_MFR_SHARP = 0x00b0;
constexpr int CFI_MFR_SST = 0x00bf;
constexpr int CFI_MFR_ST = 0x0020;
constexpr int CFI_MFR_MICRON = 0x0089;

// One fixup: runs for chips whose identifiers match (0xffff matches any).
struct cfi_fixup_entry {
    u16 mfr;
    u16 id;
    void (*fixup)(mtd_device* mtd);
};

// A probe method of the generic probe.
struct chip_probe_method {
    const char* name;
    int (*probe_chip)(map_info* map, u32 base, unsigned long* chip_map, cfi_array* cfi);
};

// ---- Probing -------------------------------------------------------------

ORVEK_C_BEGIN
mtd_device* cfi_probe(map_info* map);
mtd_device* mtd_do_chip_probe(map_info* map, const chip_probe_method* cp);
ORVEK_C_END

// The command-set entries (window, primary 1 or alternate 0); null when the
// chips cannot be driven. They are exported, looked up by name.
ORVEK_C_BEGIN
mtd_device* cfi_cmdset_0001(map_info* map, int primary);
mtd_device* cfi_cmdset_0003(map_info* map, int primary);
mtd_device* cfi_cmdset_0200(map_info* map, int primary);
mtd_device* cfi_cmdset_0002(map_info* map, int primary);
mtd_device* cfi_cmdset_0006(map_info* map, int primary);
mtd_device* cfi_cmdset_0701(map_info* map, int primary);
ORVEK_C_END

// ---- Command utilities ---------------------------------------------------

ORVEK_C_BEGIN
map_word cfi_build_cmd(unsigned long cmd, const map_info* map, const cfi_array* cfi);
u32 cfi_build_cmd_addr(u32 cmd_ofs, const map_info* map, const cfi_array* cfi);
// Writes a command at base + its command address (reading the old word into
// prev first when given); returns the address relative to base.
u32 cfi_send_gen_cmd(u8 cmd, u32 cmd_addr, u32 base, map_info* map, const cfi_array* cfi, int type,
                     map_word* prev);
unsigned long cfi_merge_status(map_word val, const map_info* map, const cfi_array* cfi);
int cfi_qry_present(map_info* map, u32 base, const cfi_array* cfi);
int cfi_qry_mode_on(u32 base, map_info* map, cfi_array* cfi);
void cfi_qry_mode_off(u32 base, map_info* map, cfi_array* cfi);
// The byte (or 16-bit word) of the chips' query answer at window address addr.
u8 cfi_read_query(map_info* map, u32 addr);
u16 cfi_read_query16(map_info* map, u32 addr);
// A new copy of `size` bytes of an extended query table (kfree it), or null.
void* cfi_read_pri(map_info* map, u16 adr, u16 size, const char* name);
void cfi_fixup(mtd_device* mtd, const cfi_fixup_entry* fixups);
ORVEK_C_END

// The window behind a CFI flash device, and the chip array behind a window.
inline map_info* cfi_map_of(mtd_device* mtd) { return static_cast<map_info*>(mtd->priv); }
inline cfi_array* cfi_of(map_info* map) { return static_cast<cfi_array*>(map->chip_priv); }
// Command c for every chip of the window's interleave.
inline map_word cfi_cmd(map_info* map, unsigned long c) { return cfi_build_cmd(c, map, cfi_of(map)); }

// ---- Walks across the chip array ----------------------------------------------

using varsize_frob_t = int (*)(map_info* map, cfi_chip* chip, unsigned long adr, int len, void* thunk);
// Calls frob for every erase block of [ofs, ofs + len); -EINVAL when the
// range does not start and end on erase-block boundaries.
ORVEK_C_BEGIN
int cfi_varsize_frob(mtd_device* mtd, varsize_frob_t frob, loff_t ofs, size_t len, void* thunk);
ORVEK_C_END
// What a command set's lock and unlock walks ask of their one-block step, as
// the walk's thunk: lock the block, unlock it, or read its lock state.
enum { DO_XXLOCK_ONEBLOCK_LOCK = 1, DO_XXLOCK_ONEBLOCK_UNLOCK = 2, DO_XXLOCK_ONEBLOCK_GETLOCK = 3 };

// One step of a read or write across the chips: it takes up to len bytes
// from byte ofs of chip (never past the chip's end), bytes pos onwards of the
// transfer, and returns how many it took (> 0) or an error.
using cfi_chip_step_t = ssize_t (*)(map_info* map, cfi_chip* chip, unsigned long ofs, size_t len, size_t pos,
                                    void* thunk);
// Walks [from, from + len) of the chip array step by step, adding what each
// step took to *retlen: the first step's error, or 0 at the end of the range
// or of the last chip.
int cfi_chip_walk(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, cfi_chip_step_t step, void* thunk);
// A command set's read of len bytes at adr of one chip into buf: 0 or an
// error.
using cfi_read_onechip_t = int (*)(map_info* map, cfi_chip* chip, loff_t adr, size_t len, u8* buf);
// The read step of cfi_chip_walk over a command set's one-chip read, the
// buffer as its thunk.
template <cfi_read_onechip_t read_onechip>
ssize_t cfi_read_step(map_info* map, cfi_chip* chip, unsigned long ofs, size_t len, size_t pos, void* buf)
{
    int ret = read_onechip(map, chip, loff_t(ofs), len, static_cast<u8*>(buf) + pos);
    return ret ? ret : ssize_t(len);
}

// A command set's read and erase operations: the walk over its chips with its
// one-chip read, and the walk over the erase regions with its one-block
// erase.
template <cfi_read_onechip_t read_onechip>
int cfi_read(mtd_device* mtd, loff_t from, size_t len, size_t* retlen, u8* buf)
{
    return cfi_chip_walk(mtd, from, len, retlen, cfi_read_step<read_onechip>, buf);
}

template <varsize_frob_t erase_oneblock>
int cfi_erase_varsize(mtd_device* mtd, erase_info* instr)
{
    return cfi_varsize_frob(mtd, erase_oneblock, loff_t(instr->addr), size_t(instr->len), nullptr);
}

// How a command set programs single bus words: write_word programs the word
// at chip offset adr (0 or an error); partial_word makes the word for a write
// of only len bytes of buf from byte start of the word at adr, the other
// bytes left as they are (0 or an error).
struct cfi_word_writer {
    int (*write_word)(map_info* map, cfi_chip* chip, unsigned long adr, map_word datum);
    int (*partial_word)(map_info* map, cfi_chip* chip, unsigned long adr, const u8* buf, int start, int len,
                        map_word* out);
};
// Programs the bus word holding chip offset ofs with the next bytes of buf,
// up to len and the word's end: the bytes taken, or an error.
ssize_t cfi_write_word_step(map_info* map, cfi_chip* chip, unsigned long ofs, size_t len, const u8* buf,
                            const cfi_word_writer* writer);
// Programs [to, to + len) word by word (a chip walk).
int cfi_write_words(mtd_device* mtd, loff_t to, size_t len, size_t* retlen, const u8* buf,
                    const cfi_word_writer* writer);

// A command set's chip arbitration: get_chip waits (the chip's `mutex` held)
// until the chip can enter mode for an access at adr, 0 or an error;
// put_chip ends the access.
using cfi_get_chip_t = int (*)(map_info* map, cfi_chip* chip, unsigned long adr, flstate_t mode);
using cfi_put_chip_t = void (*)(map_info* map, cfi_chip* chip, unsigned long adr);
// Before a reboot: puts every chip into read mode with reset_cmd and keeps
// it there (FL_SHUTDOWN); a chip that cannot be had is left as it is.
void cfi_shutdown_chips(mtd_device* mtd, cfi_get_chip_t get_chip, cfi_put_chip_t put_chip, unsigned long reset_cmd);
// Locks (lock true) or unlocks the erase blocks of [ofs, ofs + len) through
// the firmware-hub lock registers, which lie 4 MiB below each chip set; -EIO
// for the chip set that has none below it.
int cfi_fwh_lock(mtd_device* mtd, loff_t ofs, u64 len, bool lock, cfi_get_chip_t get_chip, cfi_put_chip_t put_chip);
// A command set's firmware-hub lock and unlock calls, bound to its own chip
// access: what its mtd _lock and _unlock slots take.
template <cfi_get_chip_t get_chip, cfi_put_chip_t put_chip>
int fwh_lock_varsize(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_fwh_lock(mtd, ofs, len, true, get_chip, put_chip);
}
template <cfi_get_chip_t get_chip, cfi_put_chip_t put_chip>
int fwh_unlock_varsize(mtd_device* mtd, loff_t ofs, u64 len)
{
    return cfi_fwh_lock(mtd, ofs, len, false, get_chip, put_chip);
}

// ---- Delays and chip parameters -------------------------------------------------
// Sleeps for a millisecond or more, else busy-waits and yields when due.
ORVEK_C_BEGIN
void cfi_udelay(int us);
ORVEK_C_END
// Sleeps (uninterruptibly) until the next wake-up of the chip's `wq`, its
// `mutex` (held by the caller) released meanwhile.
void cfi_chip_wait(cfi_chip* chip);
// The window's programming-voltage switch, when it has one.
inline void cfi_set_vpp(map_info* map, int on)
{
    if (map->set_vpp)
        map->set_vpp(map, on);
}

inline int cfi_interleave(const cfi_array* cfi) { return cfi->interleave; }

constexpr int cfi_time_pow2(int mult, unsigned exp);
// The write buffer of a chip set in bytes (interleave x 2^exponent),
// saturated as the times are.
inline int cfi_wbufsize(const cfi_array* cfi) { return cfi_time_pow2(cfi->interleave, cfi->query->max_buf_write_size); }

// mult x 2^exp, a time from the query's exponents, saturated at the largest
// int: a corrupt table may hold any exponent.
constexpr int cfi_time_pow2(int mult, unsigned exp)
{
    return exp >= 31 || (0x7fffffff >> exp) < mult ? 0x7fffffff : mult << exp;
}

// The chip set's `priv` of chips with hardware partitions.
struct chip_shared {
    struct mutex lock;   // guards writing and erasing
    cfi_chip* writing;   // the partition that owns the chip for a write; under lock
    cfi_chip* erasing;   // the partition with an erase in progress; under lock
};

}  // namespace orvek
