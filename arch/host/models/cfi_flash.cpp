// Model of parallel NOR chips of the Intel/Sharp extended command set (see
// <orvek/host/models.h>). Operations complete lazily: every access first
// settles what has finished by the current virtual time.
// Host system headers first: see <orvek/compiler.h> on __init.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <cstdlib>
#include <cstring>

#include <orvek/arch/time.h>
#include <orvek/errno.h>
#include <orvek/host/models.h>
#include <orvek/host/platform.h>

namespace orvek {

namespace {

constexpr unsigned MAX_PARTS = 16;
constexpr unsigned MAX_BUF_WORDS = 2048;
constexpr unsigned QUERY_BYTES = 0x400;
constexpr unsigned SECURE_BYTES = 256;

// What a read of a partition answers with. Commands change the mode; storage is untouched by a
// mode change. The 0x0002 command set switches all partitions together, so its code may test
// mode[0] for the whole chip, while the other set switches the addressed partition only.
enum : u8 { MODE_ARRAY, MODE_STATUS, MODE_QUERY, MODE_ID, MODE_PPB, MODE_SECURE, MODE_LOCKREG };
// How the next write is to be read when it continues a multi-cycle command. The handlers take the
// value and put EXPECT_NONE back before they act, so a step that wants the sequence to go on has
// to set the next state itself.
enum : u8 { EXPECT_NONE, EXPECT_PROGRAM, EXPECT_ERASE, EXPECT_BUF_COUNT, EXPECT_BUF_DATA, EXPECT_BUF_CONFIRM,
            EXPECT_LOCK, EXPECT_UNLOCK2, EXPECT_COMMAND, EXPECT_ERASE_UNLOCK1, EXPECT_ERASE_UNLOCK2,
            EXPECT_ERASE_COMMAND, EXPECT_PPB_COMMAND, EXPECT_PPB_PROGRAM, EXPECT_PPB_ERASE, EXPECT_LOCKREG_COMMAND,
            EXPECT_LOCKREG_PROGRAM, EXPECT_EXIT };
enum : u8 { OP_NONE, OP_PROGRAM, OP_ERASE };

// One word waiting to be programmed: the chip word index and its data in storage byte order, ready
// to be ANDed into the array without another endian step.
struct pending_word {
    u32 word;
    u8 bytes[2];
};

// An erase or program in flight. The array changes only when the operation is applied at its end,
// so a power cut can still leave it partly done. Kind OP_NONE means idle, and the words array is
// then used to collect buffered program data.
struct operation {
    u8 kind;
    unsigned part;
    u64 end;        // timebase at completion
    u64 remaining;  // ticks left while suspended
    u32 block_start, block_len;  // chip bytes (erase)
    unsigned nwords;
    pending_word* words;  // MAX_BUF_WORDS (program)
};

}  // namespace

// State of one chip. Set and lane place it within the interleaved storage. The op and suspended
// members each own a separate words array; code that moves an operation between them has to swap
// the pointers, not copy them, or both would end up sharing one array.
struct host_cfi_chip {
    unsigned set, lane;
    u8 mode[MAX_PARTS];
    // Bit 0x80 is ready; 0x20 and 0x10 report a failed erase or program, both together a bad
    // command sequence; 0x02 a locked block; 0x40 a suspended erase.
    u8 status;
    u8 expect;
    u8 toggle;
    unsigned buf_count;
    operation op;
    operation suspended;
    bool* locked;
    unsigned nblocks;
    u8 query[QUERY_BYTES];
    u8 secure[SECURE_BYTES];  // the secure area, in chip order
    u8 lockreg;               // bit 0 clear: the secure area is locked
};

namespace {

u32 chip_bytes(const host_cfi_flash* f) { return 1u << f->type->dev_size; }
u32 set_size(const host_cfi_flash* f) { return chip_bytes(f) * u32(f->interleave); }

// Partitions are equal shares of the chip. For a 32 MiB chip with 16 partitions a share is
// 0x200000 bytes, so chip byte 0x500000 lies in partition 2. A type with no partitions counts as
// one.
unsigned partition_of(const host_cfi_flash* f, u32 chip_byte)
{
    unsigned parts = f->type->partitions ? f->type->partitions : 1;
    return chip_byte / (chip_bytes(f) / parts);
}

// The erase block holding a chip byte address: its index, start and size.
unsigned block_of(const host_cfi_flash* f, u32 addr, u32* start, u32* len)
{
    // Walks the regions in address order, adding up bytes and blocks passed. With regions of 4 x
    // 0x8000 and 255 x 0x20000, address 0x50000 skips the first 0x20000 bytes and 4 blocks, then
    // gives i = 0x30000 / 0x20000 = 1: block 5, starting at 0x40000.
    u32 base = 0;
    unsigned index = 0;
    for (unsigned r = 0; r < f->type->nregions; ++r) {
        u32 size = f->type->regions[r].size;
        u32 span = size * f->type->regions[r].blocks;
        if (addr < base + span) {
            unsigned i = (addr - base) / size;
            *start = base + i * size;
            *len = size;
            return index + i;
        }
        base += span;
        index += f->type->regions[r].blocks;
    }
    *start = addr;
    *len = 1;
    // An address beyond the last region yields index 0, so the result can still index the lock
    // array, but the length of 1 tells that no real block was found.
    return 0;
}

// The storage bytes of chip word `word` of a chip.
u8* lane_bytes(host_cfi_flash* f, const host_cfi_chip* c, u32 word)
{
    // The chips of a set are interleaved in storage, so consecutive words of one chip lie a bus
    // width apart. With two 16-bit chips, word 3 of lane 1 sits at byte 3 * 4 + 2 = 14 of its set.
    return f->data + c->set * set_size(f) + word * u32(f->bankwidth) + c->lane * u32(f->device_width);
}

u32 chip_value(const host_cfi_flash* f, const u8* b)
{
    if (f->device_width == 1)
        return b[0];
    return f->little_endian ? u32(b[1]) << 8 | b[0] : u32(b[0]) << 8 | b[1];
}

// Inverse of chip_value. For an 8-bit chip only b[0] is written, so callers must not use b[1]
// then.
void value_bytes(const host_cfi_flash* f, u32 v, u8* b)
{
    if (f->device_width == 1) {
        b[0] = u8(v);
    } else if (f->little_endian) {
        b[0] = u8(v);
        b[1] = u8(v >> 8);
    } else {
        b[0] = u8(v >> 8);
        b[1] = u8(v);
    }
}

// Multiplies before dividing to keep the fraction of a tick rate that is not a whole number per
// microsecond. The result rounds down and may be 0, which start_op raises to 1.
u64 us_ticks(u64 us) { return us * HOST_TB_FREQ / 1000000; }

void apply(host_cfi_flash* f, host_cfi_chip* c, const operation& op)
{
    if (op.kind == OP_PROGRAM) {
        // Programming can only clear bits: 0xf0 in the array programmed with 0x3c leaves 0x30.
        // Only an erase brings bits back to 1.
        for (unsigned i = 0; i < op.nwords; ++i) {
            u8* b = lane_bytes(f, c, op.words[i].word);
            for (int k = 0; k < f->device_width; ++k)
                b[k] &= op.words[i].bytes[k];
        }
    } else if (op.kind == OP_ERASE) {
        u32 dw = u32(f->device_width);
        // Steps chip word by chip word, as the block is not contiguous in storage when chips are
        // interleaved.
        for (u32 a = op.block_start; a < op.block_start + op.block_len; a += dw)
            memset(lane_bytes(f, c, a / dw), 0xff, dw);
    }
}

// Completes the running operation once its end time has passed. It must run before op.kind or
// status is looked at, else a finished operation still seems busy. The ready bit is ORed in;
// start_op had cleared the rest. A suspended operation is not touched, as its clock is stopped.
void settle(host_cfi_flash* f, host_cfi_chip* c)
{
    if (c->op.kind != OP_NONE && get_tb() >= c->op.end) {
        apply(f, c, c->op);
        c->op.kind = OP_NONE;
        c->status |= 0x80;
    }
}

// The value one chip drives for a word. Reading can change state (the toggle bit, the one-shot
// status mode), so a bus access should call this once per chip word.
u32 chip_reply(host_cfi_flash* f, host_cfi_chip* c, u32 word)
{
    u32 addr = word * u32(f->device_width);
    unsigned part = partition_of(f, addr);
    // The status register is shown for a single read, after which the chip is back in array mode.
    // This has to come before the toggle reply below, which would otherwise hide the register
    // while an operation runs.
    if (f->type->cmdset == 0x0002 && (f->type->protection & HOST_CFI_STATUS_REG) && c->mode[part] == MODE_STATUS) {
        memset(c->mode, MODE_ARRAY, sizeof c->mode);
        return c->op.kind != OP_NONE ? 0x00 : c->status;
    }
    // While busy, bit 0x40 flips on each read: from toggle 0 the replies are 0x48, 0x08, 0x48. A
    // driver sees the end when two reads agree, which happens once settle has cleared the
    // operation and array data comes back.
    if (f->type->cmdset == 0x0002 && c->op.kind != OP_NONE) {
        c->toggle ^= 0x40;
        return c->toggle | 0x08;
    }
    switch (c->mode[part]) {
    case MODE_STATUS: {
        if (c->op.kind != OP_NONE) {
            // Busy; in a partitioned chip, a partition not running the
            // operation counts as ready.
            return f->type->partitions > 1 && c->op.part != part ? 0x01 : 0x00;
        }
        return c->status;
    }
    case MODE_QUERY:
        return word < QUERY_BYTES ? c->query[word] : 0;
    case MODE_PPB: {
        u32 start, len;
        // The sense is inverted here: 0 means protected. MODE_ID below reports a locked block as
        // 1.
        return c->locked[block_of(f, addr, &start, &len)] ? 0x00 : 0x01;
    }
    case MODE_SECURE:
        return addr + u32(f->device_width) <= SECURE_BYTES ? chip_value(f, c->secure + addr) : 0xffff;
    case MODE_LOCKREG:
        return c->lockreg;
    case MODE_ID: {
        if (word == 0)
            return f->type->mfr_id;
        if (word == 1)
            return f->type->chip_id;
        // This command set returns here, so the block lock state below is reported for the other
        // set only.
        if (f->type->cmdset == 0x0002)
            return word == 0x0e ? f->type->ext_id[0] : word == 0x0f ? f->type->ext_id[1] : 0;
        u32 start, len;
        unsigned b = block_of(f, addr, &start, &len);
        // The lock state is found at the third word of the block, that is at start + 4 on a 16-bit
        // chip.
        if (addr == start + 2 * u32(f->device_width))
            return c->locked[b] ? 1 : 0;
        return 0;
    }
    default:
        // An operation still running has not reached the array, so this returns the old contents
        // until settle applies it.
        return chip_value(f, lane_bytes(f, c, word));
    }
}

// Starts the clock for an operation whose range or words the caller has already filled in. At
// least one tick is used so that the operation is pending at the moment it starts. Zeroing the
// status drops both the ready bit and earlier errors.
void start_op(host_cfi_flash* f, host_cfi_chip* c, u8 kind, unsigned part, u64 ticks)
{
    c->op.kind = kind;
    c->op.part = part;
    c->op.end = get_tb() + (ticks ? ticks : 1);
    c->status = 0;
}

// A program while the secure area is mapped: only clears bits, and only
// while the lock register leaves the area open. The chip stays in the area.
void program_secure(host_cfi_flash* f, host_cfi_chip* c, u32 word, const u8* bytes)
{
    u32 addr = word * u32(f->device_width);
    if (!(c->lockreg & 0x01) || f->readonly || addr + u32(f->device_width) > SECURE_BYTES)
        return;
    for (int k = 0; k < f->device_width; ++k)
        c->secure[addr + u32(k)] &= bytes[k];
}

// Starts a one-word program, or fails it at once through the status register. The partition is
// left in status mode so the next read shows the outcome; amd_command puts array mode back
// afterwards.
void program_word(host_cfi_flash* f, host_cfi_chip* c, u32 word, const u8* bytes)
{
    u32 addr = word * u32(f->device_width);
    u32 start, len;
    unsigned b = block_of(f, addr, &start, &len);
    unsigned part = partition_of(f, addr);
    c->mode[part] = MODE_STATUS;
    // The lock is tested before readonly, so a locked block on a read-only flash reports 0x92,
    // with the lock bit, and not 0x90.
    if (c->locked[b]) {
        c->status = 0x80 | 0x10 | 0x02;
        return;
    }
    if (f->readonly) {
        c->status = 0x80 | 0x10;
        return;
    }
    c->op.nwords = 1;
    c->op.words[0].word = word;
    memcpy(c->op.words[0].bytes, bytes, 2);
    start_op(f, c, OP_PROGRAM, part, us_ticks(1u << f->type->word_typ));
}

// Erases the block that holds the word; it need not be the block's first one, since block_of
// rounds down. Failures show as 0xa2 for a locked block and 0xa0 for a read-only flash.
void erase_block(host_cfi_flash* f, host_cfi_chip* c, u32 word)
{
    u32 addr = word * u32(f->device_width);
    u32 start, len;
    unsigned b = block_of(f, addr, &start, &len);
    unsigned part = partition_of(f, addr);
    c->mode[part] = MODE_STATUS;
    if (c->locked[b]) {
        c->status = 0x80 | 0x20 | 0x02;
        return;
    }
    if (f->readonly) {
        c->status = 0x80 | 0x20;
        return;
    }
    c->op.block_start = start;
    c->op.block_len = len;
    // The typical erase time is a power of two in milliseconds: erase_typ 10 means 1024 ms. The
    // override is in nanoseconds and replaces that time when it is not 0.
    u64 ticks = f->erase_ns_override ? f->erase_ns_override * HOST_TB_FREQ / 1000000000ull
                                     : us_ticks(1000ull << f->type->erase_typ);
    start_op(f, c, OP_ERASE, part, ticks);
}

// Runs the 0x0002 command set as a state machine over c->expect, one write per call. The caller
// must have settled the chip first. A word erase takes the writes 0xaa, 0x55, 0x80, 0xaa, 0x55,
// then 0x30 at the block.
void amd_command(host_cfi_flash* f, host_cfi_chip* c, u32 word, u32 v, const u8* bytes)
{
    // Unlock addresses are compared on their low 11 bits, so the sequence is also accepted at an
    // offset inside the chip: word 0x10555 matches 0x555.
    u32 a = word & 0x7ff;
    u8 cmdv = u8(v);
    u8 expect = c->expect;
    // Cleared up front so that a wrong byte in the middle of a sequence abandons it. A write that
    // arrives while busy abandons it as well.
    c->expect = EXPECT_NONE;
    if (c->op.kind != OP_NONE)
        return;  // busy: the chip ignores writes
    // 0xf0 is a reset except where the next write is program data or a word count, as there it may
    // be a legitimate value.
    if (cmdv == 0xf0 && expect != EXPECT_PROGRAM && expect != EXPECT_BUF_DATA && expect != EXPECT_BUF_COUNT) {
        // A reset inside the secure area reads the area again; only the
        // exit sequence leaves it.
        if (c->mode[0] != MODE_SECURE)
            memset(c->mode, MODE_ARRAY, sizeof c->mode);
        return;
    }
    const u8 prot = f->type->protection;
    u32 start, len;
    switch (expect) {
    case EXPECT_UNLOCK2:
        if (a == 0x2aa && cmdv == 0x55)
            c->expect = EXPECT_COMMAND;
        else if ((prot & HOST_CFI_ATMEL_LOCK) && cmdv == 0x70)
            c->locked[block_of(f, word * u32(f->device_width), &start, &len)] = false;
        return;
    case EXPECT_PPB_COMMAND:
        // The chip stays in this command mode over many programs and erases; an unknown byte
        // changes nothing. Leaving takes 0x90 and then 0x00.
        c->expect = cmdv == 0xa0   ? EXPECT_PPB_PROGRAM
                    : cmdv == 0x80 ? EXPECT_PPB_ERASE
                    : cmdv == 0x90 ? EXPECT_EXIT
                                   : EXPECT_PPB_COMMAND;
        return;
    case EXPECT_PPB_PROGRAM:
        // Protection is set for one block at a time but can only be removed for all blocks
        // together, by the erase below.
        if (cmdv == 0x00 && !f->readonly)
            c->locked[block_of(f, word * u32(f->device_width), &start, &len)] = true;
        c->expect = EXPECT_PPB_COMMAND;
        return;
    case EXPECT_PPB_ERASE:
        if (cmdv == 0x30 && !f->readonly)
            memset(c->locked, 0, c->nblocks * sizeof(bool));
        c->expect = EXPECT_PPB_COMMAND;
        return;
    case EXPECT_LOCKREG_COMMAND:
        c->expect = cmdv == 0xa0 ? EXPECT_LOCKREG_PROGRAM : cmdv == 0x90 ? EXPECT_EXIT : EXPECT_LOCKREG_COMMAND;
        return;
    case EXPECT_LOCKREG_PROGRAM:
        // Register bits only go from 1 to 0. Once bit 0 is cleared, program_secure refuses writes,
        // and no command sets the bit again.
        if (!f->readonly)
            c->lockreg &= cmdv;
        c->expect = EXPECT_LOCKREG_COMMAND;
        return;
    case EXPECT_EXIT:
        if (cmdv == 0x00)
            memset(c->mode, MODE_ARRAY, sizeof c->mode);
        return;
    case EXPECT_COMMAND:
        // Checked before the address test because the buffer load command is written to the target
        // block and not to 0x555.
        if (cmdv == 0x25) {
            c->expect = EXPECT_BUF_COUNT;
            return;
        }
        if (a != 0x555)
            return;
        if (cmdv == 0xa0) {
            c->expect = EXPECT_PROGRAM;
        } else if (cmdv == 0x80) {
            c->expect = EXPECT_ERASE_UNLOCK1;
        } else if (cmdv == 0x90) {
            // Autoselect; leaving the secure area is 0x90 then 0x00.
            bool secure = c->mode[0] == MODE_SECURE;
            // The same opcode means two things. Inside the secure area it keeps the area mapped
            // and waits for the closing 0x00; elsewhere it shows the ID codes.
            memset(c->mode, secure ? MODE_SECURE : MODE_ID, sizeof c->mode);
            if (secure)
                c->expect = EXPECT_EXIT;
        } else if (cmdv == 0xc0 && (prot & HOST_CFI_PPB)) {
            memset(c->mode, MODE_PPB, sizeof c->mode);
            c->expect = EXPECT_PPB_COMMAND;
        } else if (cmdv == 0x88 && (prot & HOST_CFI_SECURE_AREA)) {
            memset(c->mode, MODE_SECURE, sizeof c->mode);
        } else if (cmdv == 0x40 && (prot & HOST_CFI_SECURE_AREA)) {
            memset(c->mode, MODE_LOCKREG, sizeof c->mode);
            c->expect = EXPECT_LOCKREG_COMMAND;
        }
        return;
    case EXPECT_ERASE_UNLOCK1:
        if (a == 0x555 && cmdv == 0xaa)
            c->expect = EXPECT_ERASE_UNLOCK2;
        return;
    case EXPECT_ERASE_UNLOCK2:
        if (a == 0x2aa && cmdv == 0x55)
            c->expect = EXPECT_ERASE_COMMAND;
        return;
    case EXPECT_ERASE_COMMAND:
        if (cmdv == 0x40 && (prot & HOST_CFI_ATMEL_LOCK)) {
            c->locked[block_of(f, word * u32(f->device_width), &start, &len)] = true;
            return;
        }
        if (cmdv == 0x30) {
            erase_block(f, c, word);
        } else if (cmdv == 0x10 && a == 0x555) {
            // The whole chip at once: one operation over every block.
            c->op.block_start = 0;
            c->op.block_len = chip_bytes(f);
            start_op(f, c, OP_ERASE, 0, us_ticks(1000ull << f->type->erase_typ));
        }
        // Undoes the status mode erase_block has set. Progress is reported through the toggle bit
        // here, and with status mode left on, a chip with a status register would answer the next
        // read from that register.
        memset(c->mode, MODE_ARRAY, sizeof c->mode);
        return;
    case EXPECT_PROGRAM:
        // Secure area programs take effect at once, without an operation, and leave the area
        // mapped for the next word.
        if (c->mode[0] == MODE_SECURE) {
            program_secure(f, c, word, bytes);
            return;
        }
        program_word(f, c, word, bytes);
        memset(c->mode, MODE_ARRAY, sizeof c->mode);
        return;
    case EXPECT_BUF_COUNT:
        // The count is written as words minus one: 0x0f announces 16 words. Data words are
        // gathered in op.words while op.kind is still OP_NONE, so settle ignores them until the
        // confirm write starts the program.
        c->buf_count = v + 1;
        c->op.nwords = 0;
        c->expect = EXPECT_BUF_DATA;
        return;
    case EXPECT_BUF_DATA: {
        pending_word* p = &c->op.words[c->op.nwords++];
        p->word = word;
        memcpy(p->bytes, bytes, 2);
        c->expect = c->op.nwords == c->buf_count ? EXPECT_BUF_CONFIRM : EXPECT_BUF_DATA;
        return;
    }
    case EXPECT_BUF_CONFIRM:
        if (cmdv == 0x29)
            start_op(f, c, OP_PROGRAM, 0, us_ticks(1u << f->type->buf_typ));
        return;
    default:
        break;
    }
    // Reached when no sequence is in progress. The query entry matches only the low 8 bits of the
    // address, so word 0x555 works as well as 0x55.
    if (a == 0x555 && cmdv == 0xaa)
        c->expect = EXPECT_UNLOCK2;
    else if (a == 0x555 && cmdv == 0x70 && (prot & HOST_CFI_STATUS_REG))
        memset(c->mode, MODE_STATUS, sizeof c->mode);
    else if ((word & 0xff) == 0x55 && cmdv == 0x98)
        memset(c->mode, MODE_QUERY, sizeof c->mode);
    else if (cmdv == 0xff)
        memset(c->mode, MODE_ARRAY, sizeof c->mode);
}

// Handles one write to one chip. The 0x0002 set goes to amd_command; the rest is the other set,
// where a command needs no unlock cycles: the first switch takes the second or later cycle of a
// command, the last one its first cycle.
void chip_command(host_cfi_flash* f, host_cfi_chip* c, u32 word, u32 v, const u8* bytes)
{
    settle(f, c);
    if (f->type->cmdset == 0x0002) {
        amd_command(f, c, word, v, bytes);
        return;
    }
    u32 addr = word * u32(f->device_width);
    unsigned part = partition_of(f, addr);
    u8 expect = c->expect;
    c->expect = EXPECT_NONE;
    switch (expect) {
    case EXPECT_PROGRAM:
        program_word(f, c, word, bytes);
        return;
    case EXPECT_BUF_COUNT:
        c->buf_count = v + 1;
        c->op.nwords = 0;
        // buf_size is a power of two in bytes. With buf_size 5 and 16-bit chips the limit is 32 /
        // 2 = 16 words, so a count write of 0x10, meaning 17 words, ends the sequence with status
        // 0xb0.
        if (c->buf_count > (1u << f->type->buf_size) / u32(f->device_width)) {
            c->status = 0x80 | 0x30;
            return;
        }
        c->expect = EXPECT_BUF_DATA;
        return;
    case EXPECT_BUF_DATA: {
        pending_word* p = &c->op.words[c->op.nwords++];
        p->word = word;
        memcpy(p->bytes, bytes, 2);
        c->expect = c->op.nwords == c->buf_count ? EXPECT_BUF_CONFIRM : EXPECT_BUF_DATA;
        return;
    }
    case EXPECT_BUF_CONFIRM: {
        c->mode[part] = MODE_STATUS;
        if ((v & 0xff) != 0xd0) {
            c->status = 0x80 | 0x30;
            return;
        }
        u32 start, len;
        bool locked = false;
        // The words may fall into different blocks, and one locked block fails the whole buffer
        // before anything is programmed.
        for (unsigned i = 0; i < c->op.nwords; ++i)
            locked |= c->locked[block_of(f, c->op.words[i].word * u32(f->device_width), &start, &len)];
        if (locked || f->readonly) {
            c->status = u8(0x80 | 0x10 | (locked ? 0x02 : 0));
            return;
        }
        start_op(f, c, OP_PROGRAM, part, us_ticks(1u << f->type->buf_typ));
        return;
    }
    case EXPECT_ERASE:
        if ((v & 0xff) == 0xd0) {
            erase_block(f, c, word);
        } else {
            c->mode[part] = MODE_STATUS;
            c->status = 0x80 | 0x30;
        }
        return;
    case EXPECT_LOCK: {
        u32 start, len;
        unsigned b = block_of(f, addr, &start, &len);
        c->mode[part] = MODE_STATUS;
        // Sets or clears the lock of the addressed block only. Success leaves the status as it
        // was; an unknown second byte reports a sequence error.
        if ((v & 0xff) == 0x01 || (v & 0xff) == 0x2f)
            c->locked[b] = true;
        else if ((v & 0xff) == 0xd0)
            c->locked[b] = false;
        else
            c->status = 0x80 | 0x30;
        return;
    }
    default:
        break;
    }
    switch (v & 0xff) {
    case 0xff:
    case 0xf0:
        c->mode[part] = MODE_ARRAY;
        break;
    case 0x70:
        c->mode[part] = MODE_STATUS;
        break;
    case 0x50:
        // Error bits stay set until this command clears them. The mask 0x3a removes 0x20, 0x10,
        // 0x08 and 0x02 and keeps ready and suspended, so 0x92 becomes 0x80. With
        // clear_drops_ready the whole register goes to 0.
        c->status &= u8(f->clear_drops_ready ? 0 : ~0x3a);
        break;
    case 0x90:
        c->mode[part] = MODE_ID;
        break;
    case 0x98:
        c->mode[part] = MODE_QUERY;
        break;
    case 0x20:
        c->expect = EXPECT_ERASE;
        break;
    case 0x10:
    case 0x40:
    case 0x41:
        c->expect = EXPECT_PROGRAM;
        break;
    case 0xe8:
    case 0xe9:
        // Status mode lets the driver poll the ready bit before it sends the count.
        c->mode[part] = MODE_STATUS;
        c->expect = EXPECT_BUF_COUNT;
        break;
    case 0x60:
        c->expect = EXPECT_LOCK;
        break;
    case 0xb0:
        c->mode[part] = MODE_STATUS;
        // Only an erase can be suspended, and only if the type's features allow it; otherwise the
        // command just selects status mode. settle has run already, so the end still lies ahead
        // and the remaining time is above 0.
        if (c->op.kind == OP_ERASE && (f->type->features & 2)) {
            // The spare array goes to op, so that a program done during the suspension fills its
            // own words and both arrays keep one owner.
            pending_word* spare = c->suspended.words;
            c->suspended = c->op;
            c->op.words = spare;
            c->suspended.remaining = c->op.end - get_tb();
            c->op.kind = OP_NONE;
            c->status = 0x80 | 0x40;
        }
        break;
    case 0xd0:
        c->mode[part] = MODE_STATUS;
        // Resumes only when nothing else is running. The new end counts from now: an erase of 1000
        // ticks suspended after 300 still takes 700 more, however long it was suspended.
        if (c->suspended.kind != OP_NONE && c->op.kind == OP_NONE) {
            pending_word* words = c->op.words;
            c->op = c->suspended;
            c->suspended.words = words;
            c->suspended.kind = OP_NONE;
            c->op.end = get_tb() + c->op.remaining;
            c->status = 0;
        }
        break;
    default:
        break;
    }
}

// Splits a flash offset into chip and chip word. With two 16-bit chips, offset 0x12 has remainder
// 2 within the bus word, so it is lane 1, word 4. The chips array is ordered by set, then lane, as
// host_cfi_flash_init numbers them.
host_cfi_chip* chip_at(host_cfi_flash* f, u32 offset, u32* word)
{
    u32 set = offset / set_size(f);
    u32 within = offset % set_size(f);
    unsigned lane = (within % u32(f->bankwidth)) / u32(f->device_width);
    *word = within / u32(f->bankwidth);
    return &f->chips[set * unsigned(f->interleave) + lane];
}

// Assembles a bus read from the chips it covers. The inner loop takes all wanted bytes of a chip
// word from one reply, because asking twice would flip the toggle bit twice or use up the one-shot
// status.
u32 flash_read(void* dev, u32 offset, unsigned size)
{
    auto* f = static_cast<host_cfi_flash*>(dev);
    u8 out[4] = {};
    for (unsigned i = 0; i < size;) {
        u32 word;
        host_cfi_chip* c = chip_at(f, offset + i, &word);
        settle(f, c);
        u8 lane[2];
        value_bytes(f, chip_reply(f, c, word), lane);
        unsigned k = (offset + i) % u32(f->device_width);
        for (; k < unsigned(f->device_width) && i < size; ++k)
            out[i++] = lane[k];
    }
    u32 v = 0;
    // The byte at the lowest offset becomes the most significant: 0x12, 0x34 gives 0x1234.
    // flash_write takes its value apart the same way.
    for (unsigned i = 0; i < size; ++i)
        v = v << 8 | out[i];
    return v;
}

void flash_write(void* dev, u32 offset, unsigned size, u32 value)
{
    auto* f = static_cast<host_cfi_flash*>(dev);
    if (size != unsigned(f->bankwidth) || offset % size) {
        // A partial bus word never reaches the chips as a command.
        return;
    }
    u8 in[4];
    for (unsigned i = 0; i < size; ++i)
        in[i] = u8(value >> (8 * (size - 1 - i)));
    // One bus write reaches all chips of the set, each with its own slice of the data, so a driver
    // can command interleaved chips in parallel.
    for (int lane = 0; lane < f->interleave; ++lane) {
        u32 word;
        host_cfi_chip* c = chip_at(f, offset + u32(lane * f->device_width), &word);
        const u8* b = in + lane * f->device_width;
        u32 v = chip_value(f, b);
        settle(f, c);
        // Logged after settling and before the command runs, so the last field tells whether the
        // chip was busy when the write arrived. Once the log is full, further writes still execute
        // but are not recorded.
        if (f->log_len < HOST_CFI_LOG)
            f->log[f->log_len++] = {offset, v, u8(lane), c->op.kind != OP_NONE};
        chip_command(f, c, word, v, b);
    }
}

const host_mmio_ops cfi_flash_ops = {flash_read, flash_write};

void put16(u8* q, unsigned at, u32 v)
{
    q[at] = u8(v);
    q[at + 1] = u8(v >> 8);
}

// The query structure and the primary extended table at 0x40.
void build_query(const host_cfi_chip_type* t, int device_width, u8* q)
{
    memset(q, 0, QUERY_BYTES);
    q[0x10] = 'Q';
    q[0x11] = 'R';
    q[0x12] = 'Y';
    put16(q, 0x13, t->cmdset);
    put16(q, 0x15, 0x40);
    q[0x1b] = 0x27;
    q[0x1c] = 0x36;
    q[0x1f] = t->word_typ;
    // Zero time fields go with a zero buffer size, telling the driver that there is no buffered
    // program.
    q[0x20] = t->buf_size ? t->buf_typ : 0;
    q[0x21] = t->erase_typ;
    q[0x23] = t->word_max;
    q[0x24] = t->buf_size ? t->buf_max : 0;
    q[0x25] = t->erase_max;
    q[0x27] = t->dev_size;
    put16(q, 0x28, device_width == 2 ? 0x0002 : 0x0000);
    put16(q, 0x2a, t->buf_size);
    q[0x2c] = u8(t->nregions);
    // Counts are stored minus one and sizes in units of 256 bytes: 128 blocks of 0x20000 become
    // 0x7f and 0x200. The type table itself is in address order, which block_of relies on; only
    // the query may reverse it.
    for (unsigned r = 0; r < t->nregions; ++r) {
        // Top-boot parts list their regions bottom first.
        unsigned from = t->top_bottom == 3 ? t->nregions - 1 - r : r;
        put16(q, 0x2d + 4 * r, t->regions[from].blocks - 1);
        put16(q, 0x2f + 4 * r, t->regions[from].size / 256);
    }
    unsigned e = 0x40;
    if (t->cmdset == 0x0002) {
        // Entry 4 is the minor version, entry 15 the boot block position and entry 19 the status
        // register flag; they land at 0x44, 0x4f and 0x53 of the query.
        const u8 amd[20] = {'P', 'R', 'I', '1', t->ext_minor, 0, 2, 1, 0, 4, 0, 0, 0, 0xb5, 0xc5, t->top_bottom,
                            0, 0, 0, u8((t->protection & HOST_CFI_STATUS_REG) ? 1 : 0)};
        memcpy(q + e, amd, sizeof amd);
        return;
    }
    q[e] = 'P';
    q[e + 1] = 'R';
    q[e + 2] = 'I';
    q[e + 3] = '1';
    q[e + 4] = t->ext_minor;
    put16(q, e + 5, t->features & 0xffff);
    put16(q, e + 7, t->features >> 16);
    q[e + 9] = t->suspend_cmd;
    put16(q, e + 10, 0x0003);
    q[e + 12] = 0x33;
    q[e + 13] = 0x00;
    q[e + 14] = 1;  // one protection field: no further records
    put16(q, e + 15, 0x80);
    q[e + 17] = 3;
    q[e + 18] = 3;
    // From here the layout depends on the minor version, so x tracks the position. The partition
    // count lands at 0x56 for version '3', but at 0x58 for '4', which puts a two-byte length in
    // front.
    unsigned x = e + 19;
    if (t->ext_minor >= '1') {
        q[x++] = 0x03;  // burst read: no further bytes
        q[x++] = 0x00;
    }
    if (t->ext_minor >= '3') {
        q[x++] = 1;  // one partition region
        if (t->ext_minor >= '4') {
            put16(q, x, 14);
            x += 2;
        }
        put16(q, x, t->partitions);
        q[x + 5] = 1;  // one block type
        x += 14;
        if (t->ext_minor >= '4') {
            q[x] = 10;  // 1 KiB programming region
            x += 6;
        }
    }
}

// Puts the chips into their state after power on. Pending operations are dropped without being
// applied. Array, secure area and lock register are kept, and so are block locks unless the type
// locks its blocks at power up.
void chips_power_up(host_cfi_flash* f)
{
    for (unsigned i = 0; i < f->nchips; ++i) {
        host_cfi_chip* c = &f->chips[i];
        memset(c->mode, MODE_ARRAY, sizeof c->mode);
        c->status = 0x80;
        c->expect = EXPECT_NONE;
        c->op.kind = OP_NONE;
        c->suspended.kind = OP_NONE;
        if (f->type->powerup_lock)
            for (unsigned b = 0; b < c->nblocks; ++b)
                c->locked[b] = true;
    }
}

// A cut operation leaves its range half done.
void garble(host_cfi_flash* f, host_cfi_chip* c, operation& op)
{
    if (op.kind == OP_PROGRAM) {
        // Works on a copy with a smaller count, which still points to the same words. Of 16 words
        // the first 8 are programmed, of 3 the first 2; an erase covers the first half of its
        // block.
        operation half = op;
        half.nwords = (op.nwords + 1) / 2;
        apply(f, c, half);
        if (op.nwords == 1) {
            u8* b = lane_bytes(f, c, op.words[0].word);
            b[0] &= u8(op.words[0].bytes[0] | 0x0f);
        }
    } else if (op.kind == OP_ERASE) {
        operation half = op;
        half.block_len = op.block_len / 2;
        apply(f, c, half);
    }
}

}  // namespace

// In these tables the chip size exponent has to agree with the regions, or block_of and the
// storage layout drift apart. For the MX29LV640EB, 8 * 0x2000 + 127 * 0x10000 = 0x800000 = 1 <<
// 23.
const host_cfi_chip_type host_cfi_qemu_board = {
    "qemu_board", 0x0001, 0x89, 0x18, 23, 11, 7, 9, 10, 4, 4, 4, 1, {{128, 0x10000}}, '1', 0x02, 0x01, 1, false};
const host_cfi_chip_type host_cfi_28f128j3 = {
    "28F128J3", 0x0001, 0x89, 0x18, 24, 5, 7, 7, 10, 4, 4, 4, 1, {{128, 0x20000}}, '1', 0x0a, 0x01, 1, false};
const host_cfi_chip_type host_cfi_28f256l18 = {"28F256L18", 0x0001, 0x89,  0x880e, 25, 6, 6, 9, 10, 4, 4, 4, 2,
                                               {{4, 0x8000}, {255, 0x20000}}, '3', 0x222, 0x01, 16, true};

const host_cfi_chip_type host_cfi_s29gl256p = {"S29GL256P", 0x0002, 0x01, 0x227e, 25, 5, 6, 7, 9, 4, 4, 4, 1,
                                               {{256, 0x20000}}, '3', 0, 0, 1, false, {0x22, 0x01}, 5};
const host_cfi_chip_type host_cfi_mx29lv640eb = {"MX29LV640EB", 0x0002, 0xc2, 0x22cb, 23, 0, 4, 0, 9, 4, 0, 4, 2,
                                                 {{8, 0x2000}, {127, 0x10000}}, '1', 0, 0, 1, false, {0, 0}, 2};
const host_cfi_chip_type host_cfi_mx29lv640et = {"MX29LV640ET", 0x0002, 0xc2, 0x22c9, 23, 0, 4, 0, 9, 4, 0, 4, 2,
                                                 {{127, 0x10000}, {8, 0x2000}}, '1', 0, 0, 1, false, {0, 0}, 3};
const host_cfi_chip_type host_cfi_m29ew = {"M29EW", 0x0002, 0x89, 0x227e, 24, 6, 6, 8, 9, 4, 4, 4, 1,
                                           {{128, 0x20000}}, '3', 0, 0, 1, false, {0x22, 0x01}, 4,
                                           HOST_CFI_PPB | HOST_CFI_SECURE_AREA};

// Builds the flash and connects it to the bus. Contents live in a shared file mapping if a file is
// given, and so outlast the model, or else in erased heap memory. Returns a negative error, or the
// result of the registration.
int host_cfi_flash_init(host_cfi_flash* f, phys_addr_t base, const host_cfi_chip_type* type, int interleave,
                        int device_width, bool little_endian, int sets, const char* file)
{
    memset(static_cast<void*>(f), 0, sizeof *f);
    f->base = base;
    f->type = type;
    f->interleave = interleave;
    f->device_width = device_width;
    f->bankwidth = interleave * device_width;
    f->little_endian = little_endian;
    // set_size reads type and interleave from f, so those must be stored before this line.
    f->size = set_size(f) * u32(sets);
    f->fd = -1;
    if (file) {
        f->fd = open(file, O_RDWR | O_CREAT, 0644);
        if (f->fd < 0)
            return -ENOENT;
        // A new or short file is extended with 0xff, the erased state, while existing bytes are
        // kept. The last write is trimmed to end exactly at the flash size.
        off_t have = lseek(f->fd, 0, SEEK_END);
        static u8 ff[4096];
        memset(ff, 0xff, sizeof ff);
        for (off_t at = have; at < off_t(f->size); at += off_t(sizeof ff))
            if (pwrite(f->fd, ff, size_t(min<off_t>(off_t(sizeof ff), off_t(f->size) - at)), at) < 0)
                return -EIO;
        void* m = mmap(nullptr, f->size, PROT_READ | PROT_WRITE, MAP_SHARED, f->fd, 0);
        if (m == MAP_FAILED)
            return -ENOMEM;
        f->data = static_cast<u8*>(m);
    } else {
        f->data = static_cast<u8*>(std::malloc(f->size));
        if (!f->data)
            return -ENOMEM;
        memset(f->data, 0xff, f->size);
    }
    f->log = static_cast<host_cfi_log_entry*>(std::calloc(HOST_CFI_LOG, sizeof(host_cfi_log_entry)));
    f->nchips = unsigned(sets * interleave);
    f->chips = static_cast<host_cfi_chip*>(std::calloc(f->nchips, sizeof(host_cfi_chip)));
    unsigned nblocks = 0;
    for (unsigned r = 0; r < type->nregions; ++r)
        nblocks += type->regions[r].blocks;
    for (unsigned i = 0; i < f->nchips; ++i) {
        host_cfi_chip* c = &f->chips[i];
        c->set = i / unsigned(interleave);
        c->lane = i % unsigned(interleave);
        c->nblocks = nblocks;
        c->locked = static_cast<bool*>(std::calloc(nblocks, sizeof(bool)));
        c->op.words = static_cast<pending_word*>(std::calloc(MAX_BUF_WORDS, sizeof(pending_word)));
        c->suspended.words = static_cast<pending_word*>(std::calloc(MAX_BUF_WORDS, sizeof(pending_word)));
        build_query(type, device_width, c->query);
        memset(c->secure, 0xff, sizeof c->secure);
        c->lockreg = 0xff;
    }
    // Needs nblocks and the locked arrays from the loop above. Registration follows last, so bus
    // accesses find complete chips.
    chips_power_up(f);
    return host_mmio_register(base, f->size, &cfi_flash_ops, f);
}

// Unregisters first, so that no bus access can reach chips that are being freed. The sign of fd
// tells whether data was mapped or allocated.
void host_cfi_flash_exit(host_cfi_flash* f)
{
    host_mmio_unregister(f->base);
    for (unsigned i = 0; i < f->nchips; ++i) {
        std::free(f->chips[i].locked);
        std::free(f->chips[i].op.words);
        std::free(f->chips[i].suspended.words);
    }
    std::free(f->chips);
    std::free(f->log);
    f->log = nullptr;
    if (f->fd >= 0) {
        munmap(f->data, f->size);
        close(f->fd);
    } else {
        std::free(f->data);
    }
    f->chips = nullptr;
    f->data = nullptr;
}

// Simulates losing power at the current time. Settling first lets an operation whose time is up
// count as complete; what is still running, and a suspended erase too, is left half done before
// the chips restart.
void host_cfi_flash_power_cut(host_cfi_flash* f)
{
    for (unsigned i = 0; i < f->nchips; ++i) {
        host_cfi_chip* c = &f->chips[i];
        settle(f, c);
        garble(f, c, c->op);
        garble(f, c, c->suspended);
    }
    chips_power_up(f);
}

// Tells the lock state in the one chip that holds the offset; other lanes of the same bus word
// keep locks of their own.
bool host_cfi_flash_locked(host_cfi_flash* f, u32 ofs)
{
    u32 word;
    host_cfi_chip* c = chip_at(f, ofs, &word);
    u32 start, len;
    return c->locked[block_of(f, word * u32(f->device_width), &start, &len)];
}

void host_cfi_flash_clear_log(host_cfi_flash* f) { f->log_len = 0; }

// Changes the query byte in all chips alike; an address outside the table is ignored. The address
// counts chip words, as in MODE_QUERY.
void host_cfi_flash_patch_query(host_cfi_flash* f, unsigned addr, u8 value)
{
    for (unsigned i = 0; addr < QUERY_BYTES && i < f->nchips; ++i)
        f->chips[i].query[addr] = value;
}

// The offset only selects the chip: the pointer is to the start of that chip's area, whatever the
// offset within it. It refers to live state and is valid until host_cfi_flash_exit.
u8* host_cfi_flash_secure_area(host_cfi_flash* f, u32 ofs)
{
    u32 word;
    return chip_at(f, ofs, &word)->secure;
}

// Gives direct access to the register, so a caller can set bits again that the command path can
// only clear.
u8* host_cfi_flash_lock_register(host_cfi_flash* f, u32 ofs)
{
    u32 word;
    return &chip_at(f, ofs, &word)->lockreg;
}

}  // namespace orvek
