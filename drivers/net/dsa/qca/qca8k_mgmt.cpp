// QCA8K register access: MDIO paging with a page cache, the management-frame
// path through the conduit with its acknowledgements, the internal MDIO
// master that reaches the port PHYs, and the counter autocast.
#include "qca8k.h"

#include <orvek/delay.h>
#include <orvek/device.h>
#include <orvek/errno.h>
#include <orvek/jiffies.h>
#include <orvek/netdevice.h>
#include <orvek/ratelimit.h>
#include <orvek/skbuff.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/tag_qca.h>
#include <orvek/timekeeping.h>
#include <orvek/byteorder.h>

namespace orvek {

// ---- MDIO paging --------------------------------------------------------------------------------

void qca8k_split_addr(u32 regaddr, u16* r1, u16* r2, u16* page)
{
    // Register 0x0718 becomes 0x38c after the first shift, giving r1 = 0x0c, then r2 = 4 and page
    // = 3. r1 is always even: it addresses the low 16 bits and r1 + 1 the high ones. Callers put
    // r2 into PHY address 0x10 | r2.
    regaddr >>= 1;
    *r1 = u16(regaddr & 0x1e);
    regaddr >>= 5;
    *r2 = u16(regaddr & 0x7);
    regaddr >>= 3;
    *page = u16(regaddr & 0x3ff);
}

namespace {

int qca8k_set_page(qca8k_ctx* priv, u16 page)
{
    // The caller holds the bus's mdio_lock, from here until its register access is done. The page
    // is one setting for the whole switch, and another user could move it in between.
    if (page == priv->mdio_cache_page)
        return 0;
    mii_bus* bus = priv->bus;
    int ret = bus->write(bus, 0x18, 0, page);
    if (ret < 0) {
        pr_err_ratelimited("failed to set qca8k page\n");
        return ret;
    }
    // Recorded only after the write succeeded, so that a failed switch is not taken for done.
    priv->mdio_cache_page = page;
    // Gives the switch time to take the new page. The sleep rules out calls from atomic context.
    usleep_range(1000, 2000);
    return 0;
}

// A bus read returns either a negative error or the 16-bit value, so the sign tells them apart.
// *val is zero after an error.
int qca8k_mii_read_lo(mii_bus* bus, int phy_id, u32 regnum, u32* val)
{
    int ret = bus->read(bus, phy_id, int(regnum));
    if (ret < 0) {
        *val = 0;
        pr_err_ratelimited("failed to read qca8k 32bit lo register\n");
        return ret;
    }
    *val = u32(ret) & 0xffff;
    return 0;
}

// Takes the register number of the high half itself and returns the value already moved to bits
// 16-31, so it can be ORed with the low half or tested against a 32-bit mask as it is.
int qca8k_mii_read_hi(mii_bus* bus, int phy_id, u32 regnum, u32* val)
{
    int ret = bus->read(bus, phy_id, int(regnum));
    if (ret < 0) {
        *val = 0;
        pr_err_ratelimited("failed to read qca8k 32bit hi register\n");
        return ret;
    }
    *val = (u32(ret) & 0xffff) << 16;
    return 0;
}

int qca8k_mii_read32(mii_bus* bus, int phy_id, u32 regnum, u32* val)
{
    u32 lo, hi;
    int ret = qca8k_mii_read_lo(bus, phy_id, regnum, &lo);
    if (ret < 0) {
        *val = 0;
        return ret;
    }
    // Two separate bus transfers make up one value. If the second fails the result is zeroed as a
    // whole, so no half value gets out.
    ret = qca8k_mii_read_hi(bus, phy_id, regnum + 1, &hi);
    if (ret < 0) {
        *val = 0;
        return ret;
    }
    *val = hi | lo;
    return 0;
}

// Both halves; the first failed half is returned (and printed).
int qca8k_mii_write32(mii_bus* bus, int phy_id, u32 regnum, u32 val)
{
    int ret = bus->write(bus, phy_id, int(regnum), u16(val & 0xffff));
    if (ret < 0) {
        pr_err_ratelimited("failed to write qca8k 32bit lo register\n");
        return ret;
    }
    // The high half goes last, which qca8k_mdio_write depends on: its data sits in the low half
    // and must be in place when the busy bit arrives with the high half.
    ret = bus->write(bus, phy_id, int(regnum + 1), u16(val >> 16));
    if (ret < 0) {
        pr_err_ratelimited("failed to write qca8k 32bit hi register\n");
        return ret;
    }
    return 0;
}

// Unlike the high read, this wants the value already shifted down to 16 bits and regnum already
// pointing at the high half.
int qca8k_mii_write_hi(mii_bus* bus, int phy_id, u32 regnum, u32 val)
{
    int ret = bus->write(bus, phy_id, int(regnum), u16(val & 0xffff));
    if (ret < 0) {
        pr_err_ratelimited("failed to write qca8k 32bit hi register\n");
        return ret;
    }
    return 0;
}

// ---- Management frames --------------------------------------------------------------------------

sk_buff* qca8k_alloc_mdio_header(bool read, u32 reg, const u32* val, int priority, unsigned len)
{
    sk_buff* skb = alloc_skb(QCA_HDR_MGMT_PKT_LEN, GFP_ATOMIC);
    if (!skb)
        return nullptr;
    // 16-bit units, rounded up to an even count; a full frame is code 15.
    unsigned real_len = (len + 1) / 2;
    // 4 bytes make 2 units, while 6 bytes make 3 and are rounded up to 4.
    if (real_len % 2)
        real_len++;
    // 32 bytes make 16 units but are sent as 15. qca8k_rw_reg_ack_handler does the reverse and
    // reads 15 as QCA8K_MAX_BULK.
    if (real_len == 16)
        real_len--;
    // Marks the start of the frame, from which qca8k_mgmt_exchange later finds the sequence field
    // at offset 4.
    skb_reset_mac_header(skb);
    auto* hdr = static_cast<u8*>(skb_put(skb, QCA_HDR_MGMT_PKT_LEN));
    // Clears what is not filled in here: the sequence number, which is set on sending, and the
    // data words of a read.
    memset(hdr, 0, QCA_HDR_MGMT_PKT_LEN);
    u32 cmd = QCA_HDR_MGMT_CHECK_CODE_VAL << QCA_HDR_MGMT_CHECK_CODE_SHIFT | (read ? QCA_HDR_MGMT_CMD : 0) |
              (real_len << QCA_HDR_MGMT_LENGTH_SHIFT & QCA_HDR_MGMT_LENGTH_MASK) | (reg & QCA_HDR_MGMT_ADDR);
    // The header is the command at offset 0, sequence at 4, first data word at 8 and tag at 12.
    // All are little endian but the tag, which is big endian.
    put_unaligned_le32(cmd, hdr);
    u16 tag = u16(QCA_HDR_VERSION << QCA_HDR_VERSION_SHIFT | (priority << QCA_HDR_XMIT_PRIORITY_SHIFT) |
                  QCA_HDR_XMIT_TYPE_RW_REG << QCA_HDR_XMIT_CONTROL_SHIFT | QCA_HDR_XMIT_FROM_CPU | 0x1);
    put_unaligned_be16(tag, hdr + 12);
    if (!read && val) {
        put_unaligned_le32(val[0], hdr + 8);
        if (len > 4) {
            // The first word travels inside the header and the rest follows the tag. A len of 12
            // gives (12 - 4) / 4 = 2 further words, val[1] and val[2].
            unsigned words = (len - 4 < QCA_HDR_MGMT_DATA2_LEN ? len - 4 : QCA_HDR_MGMT_DATA2_LEN) / 4;
            for (unsigned i = 0; i < words; i++)
                put_unaligned_le32(val[1 + i], hdr + QCA_HDR_MGMT_HEADER_LEN + QCA_HDR_LEN + 4 * i);
        }
    }
    return skb;
}

// Sends one request on the management conduit and waits for its reply.
// The caller holds the management mutex.
int qca8k_mgmt_exchange(qca8k_ctx* priv, sk_buff* skb, unsigned long timeout)
{
    qca8k_mgmt_eth_data* mgmt = &priv->mgmt_eth_data;
    skb->dev = priv->mgmt_master;
    // A late reply to an earlier request may have completed this already. Without the reset the
    // wait below would return at once.
    reinit_completion(&mgmt->rw_done);
    mgmt->seq++;
    // Numbered on sending rather than on allocation, so each copy of a template frame gets a
    // number of its own.
    put_unaligned_le32(mgmt->seq, skb_mac_header(skb) + 4);
    // Must come before the transmit, since the reply can arrive before that call returns.
    WRITE_ONCE(mgmt->ack, false);
    // The frame is used up here whatever the outcome, so callers free only frames they never
    // passed to this function.
    __dev_queue_xmit(skb, nullptr);
    unsigned long left = wait_for_completion_timeout(&mgmt->rw_done, timeout);
    if (!left)
        return -ETIMEDOUT;
    // The handler also completes for a malformed frame or one with another sequence number. That
    // ends the request early with -EINVAL instead of letting it run into the timeout.
    if (!READ_ONCE(mgmt->ack))
        return -EINVAL;
    return 0;
}

int qca8k_read_eth_locked(qca8k_ctx* priv, u32 reg, u32* val, int len)
{
    qca8k_mgmt_eth_data* mgmt = &priv->mgmt_eth_data;
    sk_buff* skb = qca8k_alloc_mdio_header(true, reg, nullptr, 7, unsigned(len));
    if (!skb)
        return -ENOMEM;
    // qca8k_master_change swaps the conduit under the management mutex, so only this test, made
    // with the mutex held, counts. Checks made by callers beforehand merely save effort. The
    // unsent frame still belongs to this function.
    if (!priv->mgmt_master) {
        kfree_skb(skb);
        return -EINVAL;
    }
    int ret = qca8k_mgmt_exchange(priv, skb, QCA8K_ETHERNET_TIMEOUT);
    // The copy is made even after a failed exchange, when the buffer may hold an older reply. val
    // is meaningful only if 0 is returned.
    val[0] = mgmt->data[0];
    if (len > 4)
        memcpy(val + 1, mgmt->data + 1, size_t(len - 4));
    return ret;
}

int qca8k_write_eth_locked(qca8k_ctx* priv, u32 reg, const u32* val, int len)
{
    sk_buff* skb = qca8k_alloc_mdio_header(false, reg, val, 7, unsigned(len));
    if (!skb)
        return -ENOMEM;
    if (!priv->mgmt_master) {
        kfree_skb(skb);
        return -EINVAL;
    }
    return qca8k_mgmt_exchange(priv, skb, QCA8K_ETHERNET_TIMEOUT);
}

}  // namespace

int qca8k_read_eth(qca8k_ctx* priv, u32 reg, u32* val, int len)
{
    // Whole 32-bit words only, so 4 and 8 pass while 0 and 6 are refused.
    if (len <= 0 || len > int(QCA8K_MAX_BULK) || len % 4)
        return -EINVAL;
    // There is one sequence number, one completion and one reply buffer, hence one request at a
    // time. The reply must be copied out before the mutex is released.
    mutex_guard guard(&priv->mgmt_eth_data.mutex);
    int ret = qca8k_read_eth_locked(priv, reg, val, len);
    return ret;
}

int qca8k_write_eth(qca8k_ctx* priv, u32 reg, const u32* val, int len)
{
    if (len <= 0 || len > int(QCA8K_MAX_BULK) || len % 4)
        return -EINVAL;
    mutex_guard guard(&priv->mgmt_eth_data.mutex);
    int ret = qca8k_write_eth_locked(priv, reg, val, len);
    return ret;
}

void qca8k_rw_reg_ack_handler(dsa_switch* ds, sk_buff* skb)
{
    // Called by the tagger for a received reply. It takes no lock: the sequence number ties the
    // frame to the waiting request, and the completion hands the result over.
    auto* priv = static_cast<qca8k_ctx*>(ds->priv);
    qca8k_mgmt_eth_data* mgmt = &priv->mgmt_eth_data;
    // The 14 header bytes sit in front of the data; anything shorter is
    // not an acknowledgement the driver can take.
    if (!skb_mac_header_was_set(skb) || skb->data < skb_mac_header(skb) ||
        unsigned(skb->data - skb_mac_header(skb)) < sizeof(qca_mgmt_ethhdr)) {
        // ack is still false from the start of the exchange, so the waiter wakes and fails without
        // sitting out its timeout.
        complete(&mgmt->rw_done);
        return;
    }
    const u8* hdr = skb->data - sizeof(qca_mgmt_ethhdr);
    u32 cmd = get_unaligned_le32(hdr);
    unsigned code = (cmd & QCA_HDR_MGMT_LENGTH_MASK) >> QCA_HDR_MGMT_LENGTH_SHIFT;
    // A code of 2 stands for 4 bytes, that is one word and no payload behind the header.
    unsigned len = code == 15 ? QCA8K_MAX_BULK : code * 2;
    bool ack = get_unaligned_le32(hdr + 4) == mgmt->seq;
    if (cmd & QCA_HDR_MGMT_CMD) {
        // Counts the words after the first, which lies in the header. Code 8 means 16 bytes and so
        // 3 extra words; the cap of 7 allows 8 words in total.
        unsigned extra = len > 4 ? (len - 4) / 4 : 0;
        if (extra > 7)
            extra = 7;
        // A read reply must hold every word it announces.
        if (skb_headlen(skb) < 4 * extra) {
            ack = false;
        } else if (ack) {
            // Stored only for the current sequence number, so that a late reply cannot overwrite
            // the data of a newer request. Write replies skip this block and leave the buffer
            // alone.
            mgmt->data[0] = get_unaligned_le32(hdr + 8);
            for (unsigned i = 0; i < extra; i++)
                mgmt->data[1 + i] = get_unaligned_le32(skb->data + 4 * i);
        }
    }
    // Has to precede complete(), because the waiter reads ack as soon as it wakes.
    WRITE_ONCE(mgmt->ack, ack);
    complete(&mgmt->rw_done);
}

// ---- Register map ---------------------------------------------------------------------------------

int qca8k_bulk_read(void* ctx, const void* reg_buf, size_t, void* val_buf, size_t val_len)
{
    auto* priv = static_cast<qca8k_ctx*>(ctx);
    u16 r;
    memcpy(&r, reg_buf, 2);  // the map's native register format
    u32 reg = r;
    u32 val[QCA8K_MAX_BULK / 4];
    // Fewer than four bytes give n = 0 and are refused; a remainder beyond whole words is ignored.
    size_t n = val_len / 4;
    if (!n || n > ARRAY_SIZE(val))
        return -EINVAL;
    // The map's buffer need not be word aligned.
    if (priv->mgmt_master && !qca8k_read_eth(priv, reg, val, int(4 * n))) {
        memcpy(val_buf, val, 4 * n);
        return 0;
    }
    // Reached without a conduit or after a failed frame. The whole run is then read again from its
    // first word over MDIO.
    mii_bus* bus = priv->bus;
    for (size_t i = 0; i < n; i++, reg += 4) {
        u16 r1, r2, page;
        // Worked out anew for each word, as a run may cross a page: 0x01fc is on page 0 and 0x0200
        // on page 1.
        qca8k_split_addr(reg, &r1, &r2, &page);
        // The lock covers one word only, so other users of the bus get a turn between words. This
        // is also why the page is checked each time.
        mutex_lock(&bus->mdio_lock);
        int ret = qca8k_set_page(priv, page);
        if (ret >= 0)
            ret = qca8k_mii_read32(bus, 0x10 | r2, r1, &val[i]);
        mutex_unlock(&bus->mdio_lock);
        // Words read before the failure are already in the caller's buffer.
        if (ret < 0)
            return ret;
        memcpy(static_cast<u8*>(val_buf) + 4 * i, &val[i], 4);
    }
    return 0;
}

int qca8k_bulk_write(void* ctx, const void* data, size_t bytes)
{
    auto* priv = static_cast<qca8k_ctx*>(ctx);
    // The smallest write is a 2-byte register number and one 4-byte value.
    if (bytes < 6)
        return -EINVAL;
    u16 r;
    memcpy(&r, data, 2);
    u32 reg = r;
    size_t n = (bytes - 2) / 4;
    u32 val[QCA8K_MAX_BULK / 4];
    if (n > ARRAY_SIZE(val))
        return -EINVAL;
    // The values start at offset 2 of the buffer, so they are copied to an aligned array first.
    memcpy(val, static_cast<const u8*>(data) + 2, 4 * n);
    // If the frame fails the write is repeated over MDIO. The switch may have acted on a frame
    // whose reply was lost, so a value can reach the register twice.
    if (priv->mgmt_master && !qca8k_write_eth(priv, reg, val, int(4 * n)))
        return 0;
    mii_bus* bus = priv->bus;
    for (size_t i = 0; i < n; i++, reg += 4) {
        u16 r1, r2, page;
        qca8k_split_addr(reg, &r1, &r2, &page);
        mutex_lock(&bus->mdio_lock);
        int ret = qca8k_set_page(priv, page);
        if (ret >= 0)
            ret = qca8k_mii_write32(bus, 0x10 | r2, r1, val[i]);
        mutex_unlock(&bus->mdio_lock);
        if (ret < 0)
            return ret;
    }
    return 0;
}

int qca8k_regmap_update_bits(void* ctx, unsigned int reg, unsigned int mask, unsigned int write_val)
{
    // Regmap's own lock is turned off, so this function must itself keep the read and the write
    // together. write_val may hold no bits outside mask, because it is ORed in as it is.
    auto* priv = static_cast<qca8k_ctx*>(ctx);
    // The frame path holds the management mutex across the read and the
    // write, so that no other writer slips in between.
    if (priv->mgmt_master) {
        mutex_lock(&priv->mgmt_eth_data.mutex);
        u32 val;
        int ret = qca8k_read_eth_locked(priv, reg, &val, 4);
        if (!ret) {
            // With val 0xff, mask 0x0f and write_val 0x05 this gives 0xf0 | 0x05 = 0xf5.
            val = (val & ~mask) | write_val;
            ret = qca8k_write_eth_locked(priv, reg, &val, 4);
        }
        mutex_unlock(&priv->mgmt_eth_data.mutex);
        // After any frame error the update starts over on MDIO with a fresh read, not with the
        // value obtained above.
        if (!ret)
            return 0;
    }
    mii_bus* bus = priv->bus;
    u16 r1, r2, page;
    qca8k_split_addr(reg, &r1, &r2, &page);
    // Held over the page switch, the read and the write, for the same reason as the mutex on the
    // frame path.
    mutex_lock(&bus->mdio_lock);
    u32 val;
    int ret = qca8k_set_page(priv, page);
    if (ret >= 0)
        ret = qca8k_mii_read32(bus, 0x10 | r2, r1, &val);
    if (ret >= 0)
        ret = qca8k_mii_write32(bus, 0x10 | r2, r1, (val & ~mask) | write_val);
    mutex_unlock(&bus->mdio_lock);
    return ret < 0 ? ret : 0;
}

namespace {

// Both ends of a range are inclusive. Regmap refuses reads outside them, so a register that is to
// be read, also by an update, must be listed here.
constexpr regmap_range qca8k_readable_ranges[] = {
    regmap_reg_range(0x0000, 0x00e4), regmap_reg_range(0x0100, 0x0168), regmap_reg_range(0x0200, 0x0270),
    regmap_reg_range(0x0400, 0x0454), regmap_reg_range(0x0600, 0x0718), regmap_reg_range(0x0800, 0x0b70),
    regmap_reg_range(0x0c00, 0x0c80), regmap_reg_range(0x0e00, 0x0e98), regmap_reg_range(0x1000, 0x10ac),
    regmap_reg_range(0x1100, 0x11ac), regmap_reg_range(0x1200, 0x12ac), regmap_reg_range(0x1300, 0x13ac),
    regmap_reg_range(0x1400, 0x14ac), regmap_reg_range(0x1500, 0x15ac), regmap_reg_range(0x1600, 0x16ac),
};

const regmap_access_table qca8k_readable_table = {
    .yes_ranges = qca8k_readable_ranges,
    .n_yes_ranges = ARRAY_SIZE(qca8k_readable_ranges),
    .n_no_ranges = 0,
};

}  // namespace

int qca8k_regmap_create(qca8k_ctx* priv)
{
    regmap_config cfg{};
    cfg.reg_bits = 16;
    cfg.val_bits = 32;
    cfg.reg_stride = 4;
    cfg.max_register = 0x16ac;
    cfg.read = qca8k_bulk_read;
    cfg.write = qca8k_bulk_write;
    cfg.reg_update_bits = qca8k_regmap_update_bits;
    cfg.rd_table = &qca8k_readable_table;
    // The callbacks do the locking themselves, with the management mutex or the bus lock depending
    // on the path taken.
    cfg.disable_locking = true;
    // Without a cache each read reaches the switch, which polling loops such as qca8k_busy_wait
    // need.
    cfg.cache_type = REGCACHE_NONE;
    cfg.max_raw_read = QCA8K_MAX_BULK;
    // Reads may be handed over in bulk, but a write carries one register at a time.
    cfg.max_raw_write = 4;
    // priv comes back as the ctx argument of the callbacks. qca8k_read, qca8k_write and qca8k_rmw
    // work only once the map is stored below.
    regmap* map = devm_regmap_init(priv->dev, nullptr, priv, &cfg);
    if (IS_ERR(map))
        return int(PTR_ERR(map));
    priv->map = map;
    return 0;
}

int qca8k_read(qca8k_ctx* priv, u32 reg, u32* val)
{
    // Starts at zero so that *val is defined even when the read fails.
    unsigned int v = 0;
    int ret = regmap_read(priv->map, reg, &v);
    *val = v;
    return ret;
}

int qca8k_write(qca8k_ctx* priv, u32 reg, u32 val) { return regmap_write(priv->map, reg, val); }

int qca8k_rmw(qca8k_ctx* priv, u32 reg, u32 mask, u32 write_val)
{
    // Ends up in qca8k_regmap_update_bits, whose rule applies here too: write_val must lie within
    // mask.
    return regmap_update_bits(priv->map, reg, mask, write_val);
}

int qca8k_busy_wait(qca8k_ctx* priv, u32 reg, u32 mask)
{
    // ktime_t counts nanoseconds, hence the factor of a million on the milliseconds.
    ktime_t deadline = ktime_get() + ktime_t(QCA8K_BUSY_WAIT_MS) * 1000000;
    u32 val;
    do {
        int ret = qca8k_read(priv, reg, &val);
        if (ret)
            return ret;
        if (!(val & mask))
            return 0;
    } while (ktime_get() <= deadline);
    // The task may have been held up between its last read and the clock check. One more read
    // keeps a bit that has cleared meanwhile from being reported as a timeout.
    int ret = qca8k_read(priv, reg, &val);
    if (ret)
        return ret;
    return val & mask ? -ETIMEDOUT : 0;
}

// ---- PHY access ---------------------------------------------------------------------------------

namespace {

int qca8k_phy_eth_busy_wait(qca8k_ctx* priv, sk_buff* read_skb, u32* val)
{
    // Sending uses up a frame, so a copy goes out and read_skb remains the caller's for the next
    // poll. The management mutex must be held.
    sk_buff* skb = skb_copy(read_skb, GFP_KERNEL);
    if (!skb)
        return -ENOMEM;
    int ret = qca8k_mgmt_exchange(priv, skb, QCA8K_ETHERNET_PHY_TIMEOUT);
    if (ret)
        return ret;
    *val = priv->mgmt_eth_data.data[0];
    return 0;
}

}  // namespace

// Runs one PHY access through the switch's MDIO master: start the command, poll until it is no
// longer busy, fetch the result, clear the register. Returns the 16-bit value for a read, 0 for a
// write and a negative error otherwise.
int qca8k_phy_eth_command(qca8k_ctx* priv, bool read, int phy, int regnum, u16 data)
{
    if (regnum >= int(QCA8K_MDIO_MASTER_MAX_REG) || regnum < 0)
        return -EINVAL;
    // PHY in bits 21-25, register in 16-20, data in the low 16. PHY 3 with register 2 gives
    // 0x600000 | 0x20000 = 0x620000 before the control bits.
    u32 cmd = u32(phy & 0x1f) << 21 | u32(regnum & 0x1f) << 16 |
              (read ? (QCA8K_MDIO_MASTER_BUSY | QCA8K_MDIO_MASTER_EN | QCA8K_MDIO_MASTER_READ)
                    : (QCA8K_MDIO_MASTER_BUSY | QCA8K_MDIO_MASTER_EN | data));
    u32 zero = 0;
    // The three frames are allocated before anything is sent, so that a started command can still
    // be cleared when memory is short.
    sk_buff* write_skb = qca8k_alloc_mdio_header(false, QCA8K_MDIO_MASTER_CTRL, &cmd, 6, 4);
    sk_buff* clear_skb = qca8k_alloc_mdio_header(false, QCA8K_MDIO_MASTER_CTRL, &zero, 6, 4);
    sk_buff* read_skb = qca8k_alloc_mdio_header(true, QCA8K_MDIO_MASTER_CTRL, nullptr, 6, 4);
    if (!write_skb || !clear_skb || !read_skb) {
        // kfree_skb ignores null, so it does not matter which allocation failed.
        kfree_skb(write_skb);
        kfree_skb(clear_skb);
        kfree_skb(read_skb);
        return -ENOMEM;
    }
    mii_bus* bus = priv->bus;
    qca8k_mgmt_eth_data* mgmt = &priv->mgmt_eth_data;
    // The frames do not need the MDIO bus, but qca8k_mdio_read and qca8k_mdio_write drive the same
    // master register under this lock. Holding it keeps the two paths from mixing their commands.
    // It is taken before the management mutex.
    mutex_lock(&bus->mdio_lock);
    mutex_lock(&mgmt->mutex);
    if (!priv->mgmt_master) {
        mutex_unlock(&mgmt->mutex);
        mutex_unlock(&bus->mdio_lock);
        kfree_skb(write_skb);
        kfree_skb(clear_skb);
        kfree_skb(read_skb);
        return -EINVAL;
    }
    int ret = qca8k_mgmt_exchange(priv, write_skb, QCA8K_ETHERNET_PHY_TIMEOUT);
    if (ret) {
        // The exchange has used up write_skb even on failure, and clear_skb is sent below, which
        // leaves this one to free.
        kfree_skb(read_skb);
        goto clear;
    }
    {
        // The block keeps these variables out of the scope of the clear label, as C++ forbids a
        // goto past their initialisation.
        ktime_t deadline = ktime_get() + ktime_t(QCA8K_BUSY_WAIT_MS) * 1000000;
        u32 val = QCA8K_MDIO_MASTER_BUSY;
        int pr;
        do {
            pr = qca8k_phy_eth_busy_wait(priv, read_skb, &val);
            // A lost or refused poll counts as still busy, so a single bad frame does not abort
            // the command before the deadline.
            if (pr)
                val = QCA8K_MDIO_MASTER_BUSY;
        } while ((val & QCA8K_MDIO_MASTER_BUSY) && ktime_get() <= deadline);
        if (val & QCA8K_MDIO_MASTER_BUSY) {
            // Last look after the deadline. An error of the exchange itself is passed on, while a
            // master still busy becomes -ETIMEDOUT.
            pr = qca8k_phy_eth_busy_wait(priv, read_skb, &val);
            if (pr || (val & QCA8K_MDIO_MASTER_BUSY)) {
                ret = pr ? pr : -ETIMEDOUT;
                kfree_skb(read_skb);
                goto clear;
            }
        }
    }
    if (read) {
        // Now the template itself is sent, which also disposes of it. The PHY value is the low
        // half of the returned word.
        ret = qca8k_mgmt_exchange(priv, read_skb, QCA8K_ETHERNET_PHY_TIMEOUT);
        if (!ret)
            ret = int(mgmt->data[0] & 0xffff);
    } else {
        kfree_skb(read_skb);
    }
clear:
    // Runs after success and failure alike, to leave the master idle for the next command. Its own
    // result is ignored, so ret keeps the outcome of the access.
    qca8k_mgmt_exchange(priv, clear_skb, QCA8K_ETHERNET_PHY_TIMEOUT);
    mutex_unlock(&mgmt->mutex);
    mutex_unlock(&bus->mdio_lock);
    return ret;
}

namespace {

int qca8k_mdio_busy_wait(mii_bus* bus, u32 reg, u32 mask)
{
    u16 r1, r2, page;
    qca8k_split_addr(reg, &r1, &r2, &page);
    ktime_t deadline = ktime_get() + ktime_t(QCA8K_BUSY_WAIT_MS) * 1000000;
    u32 val;
    do {
        // The caller has set the page and holds mdio_lock. Only the high half is fetched, so mask
        // must lie in bits 16-31, as the busy bit does.
        qca8k_mii_read_hi(bus, 0x10 | r2, r1 + 1, &val);
        if (!(val & mask))
            return 0;
    } while (ktime_get() <= deadline);
    qca8k_mii_read_hi(bus, 0x10 | r2, r1 + 1, &val);
    return val & mask ? -ETIMEDOUT : 0;
}

int qca8k_mdio_write(qca8k_ctx* priv, int phy, int regnum, u16 data)
{
    if (regnum >= int(QCA8K_MDIO_MASTER_MAX_REG) || regnum < 0)
        return -EINVAL;
    mii_bus* bus = priv->bus;
    u32 val = QCA8K_MDIO_MASTER_BUSY | QCA8K_MDIO_MASTER_EN | QCA8K_MDIO_MASTER_WRITE | u32(phy & 0x1f) << 21 |
              u32(regnum & 0x1f) << 16 | data;
    u16 r1, r2, page;
    qca8k_split_addr(QCA8K_MDIO_MASTER_CTRL, &r1, &r2, &page);
    mutex_lock(&bus->mdio_lock);
    int ret = qca8k_set_page(priv, page);
    if (ret >= 0) {
        // The low half with the data is written first, then the high half starts the command.
        qca8k_mii_write32(bus, 0x10 | r2, r1, val);
        ret = qca8k_mdio_busy_wait(bus, QCA8K_MDIO_MASTER_CTRL, QCA8K_MDIO_MASTER_BUSY);
        // Clears the command bits whether or not the wait succeeded; the data half is left as it
        // is.
        qca8k_mii_write_hi(bus, 0x10 | r2, r1 + 1, 0);
    }
    mutex_unlock(&bus->mdio_lock);
    return ret < 0 ? ret : 0;
}

int qca8k_mdio_read(qca8k_ctx* priv, int phy, int regnum)
{
    if (regnum >= int(QCA8K_MDIO_MASTER_MAX_REG) || regnum < 0)
        return 0xffff;
    mii_bus* bus = priv->bus;
    u32 val = QCA8K_MDIO_MASTER_BUSY | QCA8K_MDIO_MASTER_EN | QCA8K_MDIO_MASTER_READ | u32(phy & 0x1f) << 21 |
              u32(regnum & 0x1f) << 16;
    u16 r1, r2, page;
    qca8k_split_addr(QCA8K_MDIO_MASTER_CTRL, &r1, &r2, &page);
    mutex_lock(&bus->mdio_lock);
    int ret = qca8k_set_page(priv, page);
    if (ret >= 0) {
        // A read has no data to send, so writing the high half is enough to start it.
        qca8k_mii_write_hi(bus, 0x10 | r2, r1 + 1, val >> 16);
        ret = qca8k_mdio_busy_wait(bus, QCA8K_MDIO_MASTER_CTRL, QCA8K_MDIO_MASTER_BUSY);
        if (ret >= 0) {
            u32 lo;
            ret = qca8k_mii_read_lo(bus, 0x10 | r2, r1, &lo);
            // The value lies between 0 and 0xffff, so it cannot be mistaken for a negative error.
            if (ret >= 0)
                ret = int(lo);
        }
        qca8k_mii_write_hi(bus, 0x10 | r2, r1 + 1, 0);
    }
    mutex_unlock(&bus->mdio_lock);
    // Errors turn into all ones, which is also what an MDIO bus reads where no PHY answers.
    return ret < 0 ? 0xffff : ret;
}

}  // namespace

int qca8k_internal_mdio_write(mii_bus* slave_bus, int phy, int regnum, u16 data)
{
    auto* priv = static_cast<qca8k_ctx*>(slave_bus->priv);
    // Frames are tried first, and any failure, a missing conduit included, falls through to MDIO.
    if (!qca8k_phy_eth_command(priv, false, phy, regnum, data))
        return 0;
    return qca8k_mdio_write(priv, phy, regnum, data);
}

int qca8k_internal_mdio_read(mii_bus* slave_bus, int phy, int regnum)
{
    auto* priv = static_cast<qca8k_ctx*>(slave_bus->priv);
    int ret = qca8k_phy_eth_command(priv, true, phy, regnum, 0);
    // Zero is a valid register value, so only a negative result leads to the fallback.
    if (ret >= 0)
        return ret;
    return qca8k_mdio_read(priv, phy, regnum);
}

int qca8k_legacy_mdio_write(mii_bus* slave_bus, int port, int regnum, u16 data)
{
    // Switch ports 1-5 have their PHYs at addresses 0-4. Port 0 would wrap to 31.
    return qca8k_internal_mdio_write(slave_bus, (port - 1) & 0x1f, regnum, data);
}

int qca8k_legacy_mdio_read(mii_bus* slave_bus, int port, int regnum)
{
    return qca8k_internal_mdio_read(slave_bus, (port - 1) & 0x1f, regnum);
}

// ---- Counter autocast ---------------------------------------------------------------------------

void qca8k_mib_autocast_handler(dsa_switch* ds, sk_buff* skb)
{
    auto* priv = static_cast<qca8k_ctx*>(ds->priv);
    qca8k_mib_eth_data* mib = &priv->mib_eth_data;
    if (!skb_mac_header_was_set(skb) || skb->data < skb_mac_header(skb) ||
        unsigned(skb->data - skb_mac_header(skb)) < sizeof(qca_mgmt_ethhdr))
        return;
    const u8* hdr = skb->data - sizeof(qca_mgmt_ethhdr);
    // Held until the counters are copied. qca8k_get_ethtool_stats_eth clears the pointer under the
    // same lock, so it cannot return while its array is being filled.
    spin_guard guard(&mib->lock);
    u64* data = mib->data;
    if (!data) {  // no request waiting (it ended or timed out)
        return;
    }
    unsigned count = priv->info ? priv->info->mib_count : 0;
    // Byte 13 is the low byte of the big-endian tag, and its low three bits give the port. Frames
    // of other ports are not copied but still counted below.
    if ((hdr[13] & 7) == mib->req_port && count) {
        // The frame must hold every counter it is read for.
        unsigned need = 0;
        // Starts at 3 because the first three counters sit in the 12 header bytes before the tag.
        // Sizes are in 32-bit words, so sizes 1 and 2 need 4 + 8 = 12 bytes.
        for (unsigned i = 3; i < count; i++)
            need += 4u * ar8327_mib[i].size;
        if (skb_headlen(skb) >= need) {
            for (unsigned i = 0; i < 3 && i < count; i++)
                data[i] = get_unaligned_le32(hdr + 4 * i);
            const u8* p = skb->data;
            for (unsigned i = 3; i < count; i++) {
                u64 v = get_unaligned_le32(p);
                // A 64-bit counter arrives with its low word first.
                if (ar8327_mib[i].size == 2)
                    v |= u64(get_unaligned_le32(p + 4)) << 32;
                data[i] = v;
                p += 4u * ar8327_mib[i].size;
            }
        }
    }
    // Counts every frame that gets this far, wanted or not, so the waiter wakes after one round
    // over the ports and not at its own port's frame.
    if (atomic_dec_and_test(&mib->port_parsed))
        complete(&mib->rw_done);
}

int qca8k_get_ethtool_stats_eth(dsa_switch* ds, int port, u64* data)
{
    auto* priv = static_cast<qca8k_ctx*>(ds->priv);
    qca8k_mib_eth_data* mib = &priv->mib_eth_data;
    // Request port, target array and countdown exist once, so requests queue up here.
    mutex_lock(&mib->mutex);
    reinit_completion(&mib->rw_done);
    {
        // Bottom halves are off while the lock is held, because the handler takes it on the
        // receive path and would otherwise spin against its own CPU.
        spin_bh_guard guard(&mib->lock);
        mib->req_port = u8(port);
        mib->data = data;
        // Must be set before the register write below, which starts the frames.
        atomic_set(&mib->port_parsed, QCA8K_NUM_PORTS);
    }
    mutex_lock(&priv->reg_mutex);
    int ret = qca8k_rmw(priv, QCA8K_REG_MIB, 0x7020000, 0x3020000);
    mutex_unlock(&priv->reg_mutex);
    // On success ret is the time left, a positive number. 0 means that the frames did not all
    // arrive in time, and a negative value that the trigger write failed.
    if (!ret)
        ret = int(wait_for_completion_timeout(&mib->rw_done, QCA8K_ETHERNET_PHY_TIMEOUT));
    // Late frames must not reach the caller's array once it returns.
    {
        spin_bh_guard guard(&mib->lock);
        mib->data = nullptr;
    }
    mutex_unlock(&mib->mutex);
    return ret;
}

// ---- Conduit and tagger ---------------------------------------------------------------------------

void qca8k_master_change(dsa_switch* ds, const net_device* master, bool operational)
{
    auto* priv = static_cast<qca8k_ctx*>(ds->priv);
    auto* dp = static_cast<const dsa_port*>(master->dsa_ptr);
    // Only the conduit of switch port 0 carries management frames; changes of others are ignored.
    if (!dp || dp->index != 0)
        return;
    // Waits for a running exchange to end, so none still uses the old device after the swap. A
    // null pointer sends later accesses over MDIO.
    mutex_guard mgmt(&priv->mgmt_eth_data.mutex);
    mutex_guard mib(&priv->mib_eth_data.mutex);
    priv->mgmt_master = operational ? const_cast<net_device*>(master) : nullptr;
}

dsa_tag_protocol qca8k_get_tag_protocol(dsa_switch*, int, dsa_tag_protocol) { return DSA_TAG_PROTO_QCA; }

int qca8k_connect_tag_protocol(dsa_switch* ds, dsa_tag_protocol proto)
{
    if (proto != DSA_TAG_PROTO_QCA)
        return -EOPNOTSUPP;
    auto* handlers = static_cast<qca_tag_handlers*>(ds->tagger_data);
    if (!handlers)
        return -EOPNOTSUPP;
    // Replies reach the driver only from here on. Without the handler, each request would run into
    // its timeout.
    handlers->rw_reg_ack_handler = qca8k_rw_reg_ack_handler;
    handlers->mib_autocast_handler = qca8k_mib_autocast_handler;
    return 0;
}

int qca8k_read_switch_id(qca8k_ctx* priv)
{
    if (!priv->info)
        return -ENODEV;
    u32 val;
    if (qca8k_read(priv, QCA8K_REG_MASK_CTRL, &val) < 0)
        return -ENODEV;
    // Bits 8-15 hold the id and bits 0-7 the revision: 0x1302 means id 0x13, revision 2. Both are
    // stored only if the id is the expected one.
    u8 id = u8(val >> 8);
    if (id != priv->info->id) {
        dev_err(priv->dev, "Switch id detected %x but expected %x", id, priv->info->id);
        return -ENODEV;
    }
    priv->switch_id = id;
    priv->switch_revision = u8(val);
    return 0;
}

}  // namespace orvek
