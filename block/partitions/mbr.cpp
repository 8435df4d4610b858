// The MBR table: four primary records, extended partitions as chains of
// extended boot records (logical partitions numbered from 5), a FAT boot
// sector taken for a whole-disk file system, and AIX disks left alone.
#include <orvek/byteorder.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>

#include "check.h"

namespace orvek {

namespace {

// Reads the partition records in sector 0 and registers primary and logical partitions.
// msdos_partition first rules out disks that belong to another scheme, then handles the four
// primary records in slots 1 to 4 and calls parse_extended for each extended one. Logical
// partitions take their slots from state->next, which carries on across several extended
// partitions. On-disk starts and sizes count logical blocks and are multiplied by sector_factor to
// get 512-byte sectors.
constexpr u8 EXTENDED_CHS_PARTITION = 5;
constexpr u8 EXTENDED_ALT_PARTITION = 0x85;
constexpr u8 EXTENDED_LBA_PARTITION = 0x0f;
constexpr u8 SWAP_PARTITION = 0x82;
constexpr u8 DATA_PARTITION = 0x83;
constexpr u8 LVM_PARTITION = 0x8e;
constexpr u8 RAID_PARTITION = 0xfd;
constexpr u8 DM6_PARTITION = 0x54;
constexpr u8 EZD_PARTITION = 0x55;
constexpr int MBR_MAGIC1 = 0x55;
constexpr int MBR_MAGIC2 = 0xAA;
constexpr int MAX_EMPTY_EBRS = 100;

// One 16-byte record of a table at offset 446.
struct mbr_entry {
    // Points into a sector buffer it does not own, so a record may be used only until
    // put_dev_sector. Its 32-bit fields are not 4-byte aligned, hence the unaligned reads.
    const u8* p;
    u8 boot_ind() const { return p[0]; }
    u8 sys_ind() const { return p[4]; }
    u32 start() const { return get_unaligned_le32(p + 8); }
    u32 nr_sects() const { return get_unaligned_le32(p + 12); }
};

mbr_entry record(const u8* data, int i) { return {data + 446 + 16 * i}; }

bool mbr_magic_present(const u8* p) { return p[510] == MBR_MAGIC1 && p[511] == MBR_MAGIC2; }

bool is_extended_partition(mbr_entry r)
{
    return r.sys_ind() == EXTENDED_CHS_PARTITION || r.sys_ind() == EXTENDED_LBA_PARTITION ||
           r.sys_ind() == EXTENDED_ALT_PARTITION;
}

int sector_factor(parsed_partitions* state) { return int(queue_logical_block_size(state->disk->queue) / 512); }

// The label alone is not enough: a partition type listed below means the disk has since been given
// an ordinary MBR table, and "_LVM" must also appear in sector 7.
bool aix_magic_present(parsed_partitions* state, const u8* p)
{
    static constexpr u8 AIX_LABEL_MAGIC[4] = {0xC9, 0xC2, 0xD4, 0xC1};
    if (memcmp(p, AIX_LABEL_MAGIC, 4))
        return false;
    for (int slot = 0; slot < 4; slot++) {
        mbr_entry r = record(p, slot);
        if (r.sys_ind() == SWAP_PARTITION || r.sys_ind() == DATA_PARTITION ||
            r.sys_ind() == LVM_PARTITION || r.sys_ind() == RAID_PARTITION || is_extended_partition(r))
            return false;
    }
    sector_handle sect;
    const u8* d = static_cast<const u8*>(read_part_sector(state, 7, &sect));
    bool ret = false;
    if (d) {
        ret = !memcmp(d, "_LVM", 4);
        put_dev_sector(sect);
    }
    return ret;
}

bool fat_valid_media(u8 media) { return media >= 0xf8 || media == 0xf0; }

// Tests three boot sector fields: a nonzero reserved sector count, a nonzero number of FATs and a
// known media byte.
bool looks_like_fat(const u8* p)
{
    u16 reserved = u16(p[14] | (p[15] << 8));
    return reserved && p[16] && fat_valid_media(p[21]);
}

// Signature 0x1234abcd and slot 5 give "1234abcd-05".
void set_info(parsed_partitions* state, int slot, u32 disksig)
{
    auto& s = state->parts[slot];
    snprintf(s.info.uuid, sizeof s.info.uuid, "%08x-%02x", disksig, slot);
    s.info.volname[0] = 0;
    s.has_info = true;
}

// Walks the chain of the extended partition (first_sector, first_size).
void parse_extended(parsed_partitions* state, u64 first_sector, u64 first_size, u32 disksig)
{
    u64 this_sector = first_sector, this_size = first_size;
    int f = sector_factor(state);
    int loopct = 0;
    for (;;) {
        // Counts boot records since the last partition found, so a chain that loops without
        // yielding any stops after 100. A loop that does yield partitions ends when the slots run
        // out.
        if (++loopct > MAX_EMPTY_EBRS)
            return;
        if (state->next == state->limit)
            return;
        sector_handle sect;
        const u8* data = static_cast<const u8*>(read_part_sector(state, this_sector, &sect));
        if (!data)
            return;
        if (!mbr_magic_present(data)) {
            put_dev_sector(sect);
            return;
        }
        for (int i = 0; i < 4; i++) {
            mbr_entry r = record(data, i);
            if (!r.nr_sects() || is_extended_partition(r))
                continue;
            u64 offs = u64(r.start()) * u64(f);
            u64 size = u64(r.nr_sects()) * u64(f);
            u64 next = this_sector + offs;
            // The last two records are accepted only if they lie inside both this link's range and
            // the whole extended partition; the first two are taken without these checks.
            if (i >= 2) {
                if (offs + size > this_size)
                    continue;
                if (next < first_sector)
                    continue;
                if (next + size > first_sector + first_size)
                    continue;
            }
            put_partition(state, state->next, next, size);
            set_info(state, state->next, disksig);
            if (r.sys_ind() == RAID_PARTITION)
                state->parts[state->next].flags = ADDPART_FLAG_RAID;
            loopct = 0;
            if (++state->next == state->limit) {
                put_dev_sector(sect);
                return;
            }
        }
        int i;
        // The first extended record is the link to the next boot record; without one the chain
        // ends.
        for (i = 0; i < 4; i++) {
            mbr_entry r = record(data, i);
            if (r.nr_sects() && is_extended_partition(r))
                break;
        }
        if (i == 4) {
            put_dev_sector(sect);
            return;
        }
        mbr_entry link = record(data, i);
        // Links count from the start of the whole extended partition, but data records count from
        // their own boot record. With first_sector 2048, f 1 and a link start of 1000, the next
        // record is at 3048, and a data start of 63 there means sector 3111.
        this_sector = first_sector + u64(link.start()) * u64(f);
        this_size = u64(link.nr_sects()) * u64(f);
        put_dev_sector(sect);
    }
}

}  // namespace

// Returns 1 when the disk is handled here, 0 when it is not an MBR disk for this parser and -1
// when sector 0 cannot be read.
int msdos_partition(parsed_partitions* state)
{
    int f = sector_factor(state);
    sector_handle sect;
    const u8* data = static_cast<const u8*>(read_part_sector(state, 0, &sect));
    if (!data)
        return -1;
    // Must come before the signature test, so that an AIX disk is reported even without the 0x55
    // 0xAA bytes.
    if (aix_magic_present(state, data)) {
        put_dev_sector(sect);
        pp_append(state, " [AIX]");
        return 0;
    }
    if (!mbr_magic_present(data)) {
        put_dev_sector(sect);
        return 0;
    }
    for (int slot = 1; slot <= 4; slot++) {
        mbr_entry r = record(data, slot - 1);
        // Only 0 and 0x80 are legal boot indicators; anything else suggests that these bytes are
        // not a partition table.
        if (r.boot_ind() && r.boot_ind() != 0x80) {
            // A FAT boot sector holds a whole-disk file system.
            if (slot == 1 && looks_like_fat(data)) {
                put_dev_sector(sect);
                pp_append(state, "\n");
                return 1;
            }
            put_dev_sector(sect);
            return 0;
        }
    }
    for (int slot = 0; slot < 4; slot++) {
        // One protective record in any slot is enough to leave the disk alone, even if other slots
        // hold ordinary partitions.
        if (record(data, slot).sys_ind() == EFI_PMBR_OSTYPE_EFI_GPT) {
            put_dev_sector(sect);
            return 0;
        }
    }
    u32 disksig = get_unaligned_le32(data + 440);
    // Logical numbering starts at 5 even when some primary slots are empty.
    state->next = 5;
    for (int slot = 1; slot <= 4; slot++) {
        mbr_entry r = record(data, slot - 1);
        u64 start = u64(r.start()) * u64(f);
        u64 size = u64(r.nr_sects()) * u64(f);
        if (!size)
            continue;
        if (is_extended_partition(r)) {
            // Only the first sectors: the container is no data partition.
            u64 n = u64(f > 2 ? f : 2);
            // Gives 2 sectors for 512-byte blocks and 8 for 4096-byte blocks, or less if the
            // container itself is smaller.
            put_partition(state, slot, start, size < n ? size : n);
            pp_append(state, " <");
            // Sector 0 stays held during the walk because the remaining primary records are still
            // read from data afterwards.
            parse_extended(state, start, size, disksig);
            pp_append(state, " >");
            continue;
        }
        put_partition(state, slot, start, size);
        set_info(state, slot, disksig);
        if (r.sys_ind() == RAID_PARTITION)
            state->parts[slot].flags = ADDPART_FLAG_RAID;
        if (r.sys_ind() == DM6_PARTITION)
            pp_append(state, "[DM]");
        if (r.sys_ind() == EZD_PARTITION)
            pp_append(state, "[EZD]");
    }
    pp_append(state, "\n");
    // Nested disk labels (BSD, Minix, UnixWare, Solaris x86) are recognised
    // by type and not read: no such label is used on these systems.
    put_dev_sector(sect);
    return 1;
}

}  // namespace orvek
