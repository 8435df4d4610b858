// The GUID partition table: the protective MBR, the primary header at LBA 1
// and the alternate one, their entry arrays and CRCs. "gpt" on the command
// line skips the protective-MBR test and looks for the alternate header at
// the end of the disk.
#include <orvek/byteorder.h>
#include <orvek/crc.h>
#include <orvek/init.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/string.h>
#include <orvek/uuid.h>
#include <orvek/vmalloc.h>

#include "check.h"

namespace orvek {

namespace {

// Finds a usable GUID partition table and registers its entries as partitions of the disk.
// efi_partition asks find_valid_gpt for a header and entry array; that function tests the
// protective MBR, then runs is_gpt_valid on the primary and alternate headers and prefers the
// primary. Both results are heap buffers owned by the caller, the header freed with kfree and the
// array with kvfree. Multi-byte fields stay little-endian in those buffers and are converted when
// read. LBAs count logical blocks, while read_part_sector and put_partition work in 512-byte
// sectors, so values are scaled between the two.
constexpr u64 GPT_HEADER_SIGNATURE = 0x5452415020494645ull;  // "EFI PART"
constexpr u32 GPT_PRIMARY_PARTITION_TABLE_LBA = 1;
constexpr size_t GPT_ENTRY_SIZE = 128;
// Limits the allocation a disk can ask for: 8 MiB is 65536 entries of 128 bytes.
constexpr size_t GPT_MAX_ENTRY_BYTES = 8u << 20;

// Packing keeps the size at 92; with 8-byte alignment the tail would be padded to 96, and the
// lower bound on header_size in is_gpt_valid would move with it.
struct __attribute__((packed)) gpt_header {
    le64 signature;
    le32 revision;
    le32 header_size;
    le32 header_crc32;
    le32 reserved1;
    le64 my_lba;
    le64 alternate_lba;
    le64 first_usable_lba;
    le64 last_usable_lba;
    u8 disk_guid[16];
    le64 partition_entry_lba;
    le32 num_partition_entries;
    le32 sizeof_partition_entry;
    le32 partition_entry_array_crc32;
};
static_assert(sizeof(gpt_header) == 92);

struct __attribute__((packed)) gpt_entry {
    u8 partition_type_guid[16];
    u8 unique_partition_guid[16];
    le64 starting_lba;
    le64 ending_lba;
    le64 attributes;
    le16 partition_name[36];
};
static_assert(sizeof(gpt_entry) == GPT_ENTRY_SIZE);

// Packing also drops the alignment requirement, since the records begin at offset 446, which is
// not a multiple of 4.
struct __attribute__((packed)) mbr_record {
    u8 boot_indicator;
    u8 start_chs[3];
    u8 os_type;
    u8 end_chs[3];
    le32 starting_lba;
    le32 size_in_lba;
};

// A19D880F-05FC-4D3B-A006-743F0F84911E in its on-disk (mixed-endian) form.
constexpr u8 RAID_MEMBER_GUID[16] = {0x0f, 0x88, 0x9d, 0xa1, 0xfc, 0x05, 0x3b, 0x4d,
                                              0xa0, 0x06, 0x74, 0x3f, 0x0f, 0x84, 0x91, 0x1e};

bool force_gpt;

int force_gpt_fn(char*)
{
    force_gpt = true;
    return 1;
}
__setup("gpt", force_gpt_fn);

u32 efi_crc32(const void* buf, size_t len) { return ~crc32_le(~0u, static_cast<const u8*>(buf), len); }

// The capacity is in 512-byte sectors: 2097152 sectors with 4096-byte blocks give 262144 blocks,
// so the last LBA is 262143.
u64 last_lba(gendisk* disk)
{
    return (get_capacity(disk) << 9) / queue_logical_block_size(disk->queue) - 1ull;
}

// Copies count bytes from logical block lba onwards in pieces of up to 512 and returns how many
// arrived. A failed sector read ends the copy early, so a result below count means the tail of the
// buffer was not written.
size_t read_lba(parsed_partitions* state, u64 lba, u8* buffer, size_t count)
{
    gendisk* disk = state->disk;
    // With 4096-byte blocks, LBA 1 starts at sector 8.
    u64 n = lba * (queue_logical_block_size(disk->queue) / 512);
    if (!buffer || lba > last_lba(disk))
        return 0;
    size_t totalreadcount = 0;
    while (count) {
        sector_handle sect;
        u8* data = static_cast<u8*>(read_part_sector(state, n++, &sect));
        if (!data)
            break;
        size_t copied = count < 512 ? count : 512;
        memcpy(buffer, data, copied);
        put_dev_sector(sect);
        buffer += copied;
        totalreadcount += copied;
        count -= copied;
    }
    return totalreadcount;
}

// Expects a full 512-byte sector. One matching record among the four is enough, and its size is
// not checked.
bool is_pmbr_valid(const u8* mbr)
{
    if ((mbr[510] | (mbr[511] << 8)) != 0xAA55)
        return false;
    for (int i = 0; i < 4; i++) {
        const auto* rec = reinterpret_cast<const mbr_record*>(mbr + 446 + i * 16);
        if (rec->os_type == EFI_PMBR_OSTYPE_EFI_GPT && le32_to_cpu(rec->starting_lba) == GPT_PRIMARY_PARTITION_TABLE_LBA)
            return true;
    }
    return false;
}

// On success the caller owns both buffers. When a check fails both outputs are null, but when the
// header allocation fails they are not written at all, so callers must start them at null.
bool is_gpt_valid(parsed_partitions* state, u64 lba, gpt_header** gpt, gpt_entry** ptes)
{
    gendisk* disk = state->disk;
    unsigned ssz = queue_logical_block_size(disk->queue);
    auto* h = static_cast<gpt_header*>(kmalloc(ssz, GFP_KERNEL));
    if (!h)
        return false;
    *gpt = h;
    *ptes = nullptr;
    // The whole logical block is read because header_size, and with it the CRC, may extend past
    // the 92 bytes of the struct.
    if (read_lba(state, lba, reinterpret_cast<u8*>(h), ssz) < ssz)
        goto fail;
    if (le64_to_cpu(h->signature) != GPT_HEADER_SIGNATURE)
        goto fail;
    {
        // The braces end the scope of these variables before the fail label, since C++ forbids a
        // goto into the scope of an initialised variable.
        u32 hsize = le32_to_cpu(h->header_size);
        // The upper bound keeps the CRC inside the buffer; the lower one makes it cover each field
        // of gpt_header.
        if (hsize > ssz || hsize < sizeof(gpt_header))
            goto fail;
        u32 origcrc = le32_to_cpu(h->header_crc32);
        // The stored CRC was computed with its own field set to zero, so the field is cleared for
        // the calculation and then restored.
        h->header_crc32 = le32(0);
        u32 crc = efi_crc32(h, hsize);
        h->header_crc32 = cpu_to_le32(origcrc);
        if (crc != origcrc)
            goto fail;
    }
    // Rejects an intact header that sits in the wrong place, such as an alternate header copied
    // over LBA 1.
    if (le64_to_cpu(h->my_lba) != lba)
        goto fail;
    {
        u64 lastlba = last_lba(disk);
        u64 first = le64_to_cpu(h->first_usable_lba), last = le64_to_cpu(h->last_usable_lba);
        if (first > lastlba || last > lastlba || last < first)
            goto fail;
    }
    if (le32_to_cpu(h->sizeof_partition_entry) != GPT_ENTRY_SIZE)
        goto fail;
    {
        // Counted in 64 bits: a count near 2^32 must not wrap the size.
        u64 bytes = u64(le32_to_cpu(h->num_partition_entries)) * GPT_ENTRY_SIZE;
        // A typical count of 128 gives 16384 bytes. An empty array is refused, and the cap makes
        // the narrowing to size_t below lossless.
        if (!bytes || bytes > GPT_MAX_ENTRY_BYTES)
            goto fail;
        auto* pte = static_cast<gpt_entry*>(kvzalloc(size_t(bytes), GFP_KERNEL));
        if (!pte)
            goto fail;
        *ptes = pte;
        if (read_lba(state, le64_to_cpu(h->partition_entry_lba), reinterpret_cast<u8*>(pte), size_t(bytes)) <
            bytes)
            goto fail;
        if (efi_crc32(pte, size_t(bytes)) != le32_to_cpu(h->partition_entry_array_crc32))
            goto fail;
    }
    return true;
fail:
    // Clearing both pointers lets find_valid_gpt try another location with the same variables and
    // free them later without a double free.
    kvfree(*ptes);
    *ptes = nullptr;
    kfree(*gpt);
    *gpt = nullptr;
    return false;
}

// An all-zero type GUID marks an unused entry. Both LBAs are inclusive, so equal values describe a
// partition of one block.
bool is_pte_valid(const gpt_entry* pte, u64 lastlba)
{
    static constexpr u8 zero[16] = {};
    if (!memcmp(pte->partition_type_guid, zero, 16))
        return false;
    u64 first = le64_to_cpu(pte->starting_lba), last = le64_to_cpu(pte->ending_lba);
    // An entry that ends before it starts would give a size near 2^64.
    if (first > lastlba || last > lastlba || last < first)
        return false;
    return true;
}

// Only warns: the caller uses the primary header whatever is found here. Both headers must already
// have passed is_gpt_valid.
void compare_gpts(gpt_header* pgpt, gpt_header* agpt, u64 lastlba)
{
    int error_found = 0;
    auto cmp64 = [&](u64 a, u64 b, const char* msg) {
        if (a != b) {
            pr_warn("%s\n", msg);
            pr_warn("GPT:%lld != %lld\n", (long long)a, (long long)b);
            error_found++;
        }
    };
    cmp64(le64_to_cpu(pgpt->my_lba), le64_to_cpu(agpt->alternate_lba),
          "GPT:Primary header LBA != Alt. header alternate_lba");
    cmp64(le64_to_cpu(pgpt->alternate_lba), le64_to_cpu(agpt->my_lba),
          "GPT:Primary header alternate_lba != Alt. header my_lba");
    cmp64(le64_to_cpu(pgpt->first_usable_lba), le64_to_cpu(agpt->first_usable_lba),
          "GPT:first_usable_lbas don't match.");
    cmp64(le64_to_cpu(pgpt->last_usable_lba), le64_to_cpu(agpt->last_usable_lba),
          "GPT:last_usable_lbas don't match.");
    if (memcmp(pgpt->disk_guid, agpt->disk_guid, 16)) {
        pr_warn("GPT:disk_guids don't match.\n");
        error_found++;
    }
    auto cmp32 = [&](u32 a, u32 b, const char* msg) {
        if (a != b) {
            pr_warn("%s: 0x%x != 0x%x\n", msg, a, b);
            error_found++;
        }
    };
    cmp32(le32_to_cpu(pgpt->num_partition_entries), le32_to_cpu(agpt->num_partition_entries),
          "GPT:num_partition_entries don't match");
    cmp32(le32_to_cpu(pgpt->sizeof_partition_entry), le32_to_cpu(agpt->sizeof_partition_entry),
          "GPT:sizeof_partition_entry values don't match");
    cmp32(le32_to_cpu(pgpt->partition_entry_array_crc32), le32_to_cpu(agpt->partition_entry_array_crc32),
          "GPT:partition_entry_array_crc32 values don't match");
    // A disk enlarged after it was partitioned trips these two checks even though its headers
    // agree with each other.
    cmp64(le64_to_cpu(pgpt->alternate_lba), lastlba,
          "GPT:Primary header thinks Alt. header is not at the end of the disk.");
    cmp64(le64_to_cpu(agpt->my_lba), lastlba, "GPT:Alternate GPT header not at the end of the disk.");
    if (error_found)
        pr_warn("GPT: Use GNU Parted to correct GPT errors.\n");
}

// The header and entries to use, or false.
bool find_valid_gpt(parsed_partitions* state, gpt_header** gpt, gpt_entry** ptes)
{
    gendisk* disk = state->disk;
    u64 lastlba = last_lba(disk);
    // These stay null for a copy that is never loaded, so the cleanup below can treat both copies
    // alike.
    gpt_header *pgpt = nullptr, *agpt = nullptr;
    gpt_entry *pptes = nullptr, *aptes = nullptr;
    if (!force_gpt) {
        auto* legacymbr = static_cast<u8*>(kzalloc(512, GFP_KERNEL));
        if (!legacymbr)
            return false;
        // The result can be ignored because the buffer starts zeroed: after a failed read the
        // signature bytes are zero and the test below fails.
        read_lba(state, 0, legacymbr, 512);
        bool good = is_pmbr_valid(legacymbr);
        kfree(legacymbr);
        if (!good)
            return false;
    }
    bool good_pgpt = is_gpt_valid(state, GPT_PRIMARY_PARTITION_TABLE_LBA, &pgpt, &pptes);
    bool good_agpt = false;
    // The alternate header is located through the primary one, so without force_gpt a bad primary
    // means that no table is found.
    if (good_pgpt)
        good_agpt = is_gpt_valid(state, le64_to_cpu(pgpt->alternate_lba), &agpt, &aptes);
    if (!good_agpt && force_gpt)
        good_agpt = is_gpt_valid(state, lastlba, &agpt, &aptes);
    // The last resort is the driver's own hook, whose result is used only when it returns zero.
    if (!good_agpt && force_gpt && disk->fops->alternative_gpt_sector) {
        u64 agpt_sector;
        if (!disk->fops->alternative_gpt_sector(disk, &agpt_sector))
            good_agpt = is_gpt_valid(state, agpt_sector, &agpt, &aptes);
    }
    if (!good_pgpt && !good_agpt)
        return false;
    if (good_pgpt && good_agpt)
        compare_gpts(pgpt, agpt, lastlba);
    if (good_pgpt) {
        *gpt = pgpt;
        *ptes = pptes;
        kfree(agpt);
        kvfree(aptes);
        if (!good_agpt)
            pr_warn("Alternate GPT is invalid, using primary GPT.\n");
        return true;
    }
    *gpt = agpt;
    *ptes = aptes;
    kfree(pgpt);
    kvfree(pptes);
    pr_warn("Primary GPT is invalid, using alternate GPT.\n");
    return true;
}

}  // namespace

int efi_partition(parsed_partitions* state)
{
    gpt_header* gpt = nullptr;
    gpt_entry* ptes = nullptr;
    // Here ssz is the number of 512-byte sectors in a logical block, whereas in is_gpt_valid it is
    // the block size in bytes.
    unsigned ssz = queue_logical_block_size(state->disk->queue) / 512;
    if (!find_valid_gpt(state, &gpt, &ptes) || !gpt || !ptes) {
        kfree(gpt);
        kvfree(ptes);
        return 0;
    }
    u64 lastlba = last_lba(state->disk);
    u32 count = le32_to_cpu(gpt->num_partition_entries);
    // Entry i goes to slot i + 1, so a limit of 256 admits entries 0 to 254. Skipped entries leave
    // a gap, which keeps the other partition numbers stable.
    for (u32 i = 0; i < count && i < u32(state->limit - 1); i++) {
        const gpt_entry* e = &ptes[i];
        if (!is_pte_valid(e, lastlba))
            continue;
        u64 start = le64_to_cpu(e->starting_lba) * ssz;
        // The end is inclusive: blocks 2048 to 4095 are 2048 blocks, or 16384 sectors when ssz is
        // 8.
        u64 size = (le64_to_cpu(e->ending_lba) - le64_to_cpu(e->starting_lba) + 1ull) * ssz;
        put_partition(state, int(i + 1), start, size);
        auto& slot = state->parts[i + 1];
        if (!memcmp(e->partition_type_guid, RAID_MEMBER_GUID, 16))
            slot.flags = ADDPART_FLAG_RAID;
        snprintf(slot.info.uuid, sizeof slot.info.uuid, "%pUl", e->unique_partition_guid);
        // One byte is kept for the terminator, and 36 is the number of units in partition_name.
        size_t label_max = sizeof slot.info.volname - 1;
        if (label_max > 36)
            label_max = 36;
        size_t k;
        for (k = 0; k < label_max; k++) {
            // Reduces each UTF-16 unit to seven bits: 0x00e9 becomes 'i' (0x69) and a control code
            // such as 0x0a becomes '!'. Zero is kept, so it still ends the name.
            u8 c = u8(le16_to_cpu(e->partition_name[k]) & 0x7f);
            if (c && !(c >= 0x20 && c < 0x7f))
                c = '!';
            slot.info.volname[k] = char(c);
        }
        slot.info.volname[k] = 0;
        slot.has_info = true;
    }
    kvfree(ptes);
    kfree(gpt);
    pp_append(state, "\n");
    return 1;
}

}  // namespace orvek
