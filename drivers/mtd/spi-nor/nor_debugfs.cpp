// The debugfs view of each SPI NOR chip: "params" (what the scan decided:
// identity, sizes, flags, opcodes, protocols, erase commands and the sector
// map) and "capabilities" (the read and program modes the chip supports),
// under "spi-nor/<device>". Diagnostic only; failures of debugfs are ignored.
#include "core.h"

#include <orvek/debugfs.h>
#include <orvek/errno.h>
#include <orvek/seq_file.h>
#include <orvek/string_helpers.h>

namespace orvek {

namespace {

// Parent directory shared by the chips. The first chip to register creates it and it stays from
// then on, because the per-chip teardown removes just that chip's own directory.
dentry* rootdir;

// Pairs a protocol code with its label. The three parts of a label are the command, address and
// data phases: the digit is the number of I/O lines and S or D the single or double transfer rate,
// so "1S-4S-4S" sends the command on one line and the rest on four.
struct proto_name {
    u32 proto;
    const char* name;
};

// Searched linearly by value, so the order of entries is free. A protocol without an entry still
// prints, as "<unknown>".
constexpr proto_name proto_names[] = {
    {SNOR_PROTO_1_1_1, "1S-1S-1S"},         {SNOR_PROTO_1_1_2, "1S-1S-2S"},
    {SNOR_PROTO_1_1_4, "1S-1S-4S"},         {SNOR_PROTO_1_1_8, "1S-1S-8S"},
    {SNOR_PROTO_1_2_2, "1S-2S-2S"},         {SNOR_PROTO_1_4_4, "1S-4S-4S"},
    {SNOR_PROTO_1_8_8, "1S-8S-8S"},         {SNOR_PROTO_2_2_2, "2S-2S-2S"},
    {SNOR_PROTO_4_4_4, "4S-4S-4S"},         {SNOR_PROTO_8_8_8, "8S-8S-8S"},
    {SNOR_PROTO_1_1_1_DTR, "1D-1D-1D"},     {SNOR_PROTO_1_2_2_DTR, "1D-2D-2D"},
    {SNOR_PROTO_1_4_4_DTR, "1D-4D-4D"},     {SNOR_PROTO_1_8_8_DTR, "1D-8D-8D"},
    {SNOR_PROTO_8_8_8_DTR, "8D-8D-8D"},
};

// Indexed by bit number, so the order must follow the SNOR_F_ bit positions. A name inserted in
// the middle would relabel each flag after it, and a flag added in the header needs its name at
// the same position here.
constexpr const char* snor_f_names[] = {
    "HAS_SR_TB", "NO_OP_CHIP_ERASE", "BROKEN_RESET", "4B_OPCODES", "HAS_4BAIT", "HAS_LOCK",
    "HAS_16BIT_SR", "NO_READ_CR", "HAS_SR_TB_BIT6", "HAS_4BIT_BP", "HAS_SR_BP3_BIT6",
    "IO_MODE_EN_VOLATILE", "SOFT_RESET", "SWP_IS_VOLATILE", "RWW", "ECC", "NO_WP",
};

const char* cmd_ext_name(u32 type)
{
    switch (type) {
    case SPI_NOR_EXT_NONE:
        return "none";
    case SPI_NOR_EXT_REPEAT:
        return "repeat";
    case SPI_NOR_EXT_INVERT:
        return "invert";
    default:
        return "<unknown>";
    }
}

// Walks the bits from low to high and joins the names with " | ". With no bit set it prints just
// the newline, which leaves the value empty but keeps the line complete.
void spi_nor_print_flags(seq_file* s, u32 flags)
{
    bool first = true;
    for (unsigned i = 0; i < 32; i++) {
        if (!(flags & (1u << i)))
            continue;
        if (!first)
            seq_puts(s, " | ");
        first = false;
        // The table covers bits 0 to 16. A higher bit prints its position, so flags 0x20001 gives
        // "HAS_SR_TB | 1<<17" and a flag without a name is still visible.
        if (i < sizeof snor_f_names / sizeof snor_f_names[0])
            seq_puts(s, snor_f_names[i]);
        else
            seq_printf(s, "1<<%d", int(i));
    }
    seq_puts(s, "\n");
}

int spi_nor_params_show(seq_file* s, void*)
{
    // The chip pointer is the one given to debugfs_create_file; the open handler takes it from the
    // inode and single_open places it in the seq_file.
    auto* nor = static_cast<spi_nor*>(s->private_);
    spi_nor_flash_parameter* params = nor->params;
    spi_nor_erase_map* map = &params->erase_map;
    char buf[16], buf2[16];
    static const u8 no_id[SPI_NOR_MAX_ID_LEN] = {};

    string_get_size(params->size, 1, STRING_UNITS_2, buf, sizeof buf);
    seq_printf(s, "name\t\t%s\n", nor->info->name);
    // A chip without a stored ID prints as zero bytes, so the line has the same length either way.
    seq_printf(s, "id\t\t%*ph\n", int(SPI_NOR_MAX_ID_LEN), nor->id ? nor->id : no_id);
    seq_printf(s, "size\t\t%s\n", buf);
    seq_printf(s, "write size\t%u\n", params->writesize);
    seq_printf(s, "page size\t%u\n", params->page_size);
    seq_printf(s, "address nbytes\t%u\n", unsigned(nor->addr_nbytes));
    seq_puts(s, "flags\t\t");
    spi_nor_print_flags(s, nor->flags);

    seq_puts(s, "\nopcodes\n");
    seq_printf(s, " read\t\t0x%02x\n", unsigned(nor->read_opcode));
    seq_printf(s, "  dummy cycles\t%u\n", unsigned(nor->read_dummy));
    seq_printf(s, " erase\t\t0x%02x\n", unsigned(nor->erase_opcode));
    seq_printf(s, " program\t0x%02x\n", unsigned(nor->program_opcode));
    seq_printf(s, " 8D extension\t%s\n", cmd_ext_name(nor->cmd_ext_type));

    seq_puts(s, "\nprotocols\n");
    seq_printf(s, " read\t\t%s\n", spi_nor_protocol_name(nor->read_proto));
    seq_printf(s, " write\t\t%s\n", spi_nor_protocol_name(nor->write_proto));
    seq_printf(s, " register\t%s\n", spi_nor_protocol_name(nor->reg_proto));

    seq_puts(s, "\nerase commands\n");
    for (unsigned i = 0; i < SNOR_ERASE_TYPE_MAX; i++) {
        const spi_nor_erase_type* et = &map->erase_type[i];
        // A size of zero marks an unused slot. The index printed in brackets is the slot number,
        // so skipped slots do not renumber the rest and the digits match the erase mask column of
        // the sector map below.
        if (!et->size)
            continue;
        string_get_size(et->size, 1, STRING_UNITS_2, buf, sizeof buf);
        seq_printf(s, " %02x (%s) [%d]\n", unsigned(et->opcode), buf, int(i));
    }
    // The chip erase command is not one of the erase type slots, so it gets its own line without
    // an index, and it is left out for chips flagged as not having it.
    if (!(nor->flags & SNOR_F_NO_OP_CHIP_ERASE)) {
        string_get_size(params->size, 1, STRING_UNITS_2, buf, sizeof buf);
        seq_printf(s, " %02x (%s)\n", unsigned(SPINOR_OP_CHIP_ERASE), buf);
    }

    seq_puts(s, "\nsector map\n");
    seq_puts(s, " region (in hex)   | erase mask | flags\n");
    seq_puts(s, " ------------------+------------+----------\n");
    // The cast is needed because spi_nor_region_next takes a non-const region; the loop itself
    // changes nothing.
    for (const spi_nor_erase_region* r = map->regions; r; r = spi_nor_region_next(const_cast<spi_nor_erase_region*>(r))) {
        // The offset word also carries flags in its low bits, so they must be masked off to get
        // the address. The end is inclusive: start 0x10000 with size 0x10000 prints as
        // 00010000-0001ffff.
        u64 start = r->offset & ~SNOR_ERASE_FLAGS_MASK;
        u64 end = start + r->size - 1;
        // Bit n set means erase type n works in this region. A mask of 5 prints as "[0 2 ]", with
        // blanks keeping the columns aligned.
        u8 mask = u8(r->offset & SNOR_ERASE_TYPE_MASK);
        seq_printf(s, " %08llx-%08llx |     [%c%c%c%c] | %s\n", static_cast<unsigned long long>(start),
                   static_cast<unsigned long long>(end), (mask & 1) ? '0' : ' ', (mask & 2) ? '1' : ' ',
                   (mask & 4) ? '2' : ' ', (mask & 8) ? '3' : ' ',
                   (r->offset & SNOR_OVERLAID_REGION) ? "overlaid" : "");
    }
    (void)buf2;
    return 0;
}

// Works on a local copy of the capability bits. Each loop clears the bits it could print, so what
// remains at the end is what neither table knows.
int spi_nor_capabilities_show(seq_file* s, void*)
{
    auto* nor = static_cast<spi_nor*>(s->private_);
    spi_nor_flash_parameter* params = nor->params;
    u32 hwcaps = params->hwcaps;
    seq_puts(s, "Supported read modes by the flash\n");
    for (unsigned i = 0; i < 32; i++) {
        if (!(hwcaps & (1u << i)))
            continue;
        // A negative index means the bit is not a read mode. It stays set, so the program loop
        // below gets its turn at it.
        int idx = spi_nor_hwcaps_read2cmd(1u << i);
        if (idx < 0)
            continue;
        const spi_nor_read_command* r = &params->reads[idx];
        // Bit 1 is marked because its protocol label alone does not tell it from another read mode
        // using the same lines.
        seq_printf(s, " %s%s\n", spi_nor_protocol_name(r->proto), i == 1 ? " (fast read)" : "");
        seq_printf(s, "  opcode\t0x%02x\n", unsigned(r->opcode));
        seq_printf(s, "  mode cycles\t%u\n", unsigned(r->num_mode_clocks));
        seq_printf(s, "  dummy cycles\t%u\n", unsigned(r->num_wait_states));
        hwcaps &= ~(1u << i);
    }
    seq_puts(s, "\nSupported page program modes by the flash\n");
    for (unsigned i = 0; i < 32; i++) {
        if (!(hwcaps & (1u << i)))
            continue;
        int idx = spi_nor_hwcaps_pp2cmd(1u << i);
        if (idx < 0)
            continue;
        const spi_nor_pp_command* pp = &params->page_programs[idx];
        seq_printf(s, " %s\n", spi_nor_protocol_name(pp->proto));
        seq_printf(s, "  opcode\t0x%02x\n", unsigned(pp->opcode));
        hwcaps &= ~(1u << i);
    }
    // Bits that neither lookup accepted are printed raw, so a capability added without a table
    // mapping is noticed here.
    if (hwcaps)
        seq_printf(s, "\nunknown hwcaps 0x%x\n", hwcaps);
    return 0;
}

// single_open runs the show function once to produce the whole text and hands it the chip pointer
// from the inode.
int spi_nor_params_open(inode* ino, file* f) { return single_open(f, spi_nor_params_show, ino->i_private); }
int spi_nor_capabilities_open(inode* ino, file* f)
{
    return single_open(f, spi_nor_capabilities_show, ino->i_private);
}

// single_release has to pair with single_open, which allocates state that a plain seq_release
// would leak.
const file_operations spi_nor_params_fops = {
    .open = spi_nor_params_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};
const file_operations spi_nor_capabilities_fops = {
    .open = spi_nor_capabilities_open, .release = single_release, .llseek = seq_lseek, .read = seq_read};

// Device-managed action that runs when the device is released. debugfs_remove takes the directory
// with the files in it, and clearing the pointer keeps a stale dentry from being used afterwards.
void spi_nor_debugfs_unregister(void* data)
{
    auto* nor = static_cast<spi_nor*>(data);
    debugfs_remove(nor->debugfs_root);
    nor->debugfs_root = nullptr;
}

}  // namespace

// Returns a string constant, never null, so callers can pass the result straight to a %s format
// and must not free it.
const char* spi_nor_protocol_name(u32 proto)
{
    for (const proto_name& p : proto_names)
        if (p.proto == proto)
            return p.name;
    return "<unknown>";
}

void spi_nor_debugfs_register(spi_nor* nor)
{
    if (!rootdir)
        rootdir = debugfs_create_dir("spi-nor", nullptr);
    // The teardown is registered before the directory exists. If registration fails nothing has
    // been created for this chip, so no file can outlive it holding a pointer to freed memory.
    if (devm_add_action(nor->dev, spi_nor_debugfs_unregister, nor))
        return;
    dentry* d = debugfs_create_dir(dev_name(nor->dev), rootdir);
    nor->debugfs_root = d;
    // The files hold the bare chip pointer as private data, so the chip must stay valid until the
    // teardown action has removed them.
    debugfs_create_file("params", 0444, d, nor, &spi_nor_params_fops);
    debugfs_create_file("capabilities", 0444, d, nor, &spi_nor_capabilities_fops);
}

}  // namespace orvek
