// SMBus transactions: the adapter's native implementation where it has one,
// otherwise each transaction built from one or two I2C messages, with the
// packet error check (PEC) added and verified here.
#include "i2c-core.h"

#include <orvek/errno.h>
#include <orvek/export.h>
#include <orvek/jiffies.h>
#include <orvek/kernel.h>
#include <orvek/printk.h>
#include <orvek/slab.h>
#include <orvek/string.h>

namespace orvek {

namespace {

// Runs SMBus transactions for clients and computes their checksums. The client calls pack
// arguments into an i2c_smbus_data and go through i2c_smbus_xfer, which locks the bus around
// __i2c_smbus_xfer. That function validates the data, tries the driver's own SMBus handler and
// falls back to i2c_smbus_xfer_emulated, which builds messages for __i2c_transfer. The lock is
// already held there, so the emulation must not call i2c_transfer. Results return in the same data
// union, with a negative value for an error.
constexpr u16 POLY = 0x1070U << 3;

// Takes the byte in the upper half of data and divides bit by bit by x^8 + x^2 + x + 1, aligned to
// bit 15 in POLY (0x8380). For 0x0100, seven shifts give 0x8000, the XOR leaves 0x0380 and the
// last shift 0x0700, so the result is 0x07.
u8 crc8(u16 data)
{
    for (int i = 0; i < 8; i++) {
        if (data & 0x8000)
            data = u16(data ^ POLY);
        data = u16(data << 1);
    }
    return u8(data >> 8);
}

// The CRC over one message: the address byte first, then the message's bytes.
u8 i2c_smbus_msg_pec(u8 pec, const i2c_msg* msg)
{
    u8 addr = i2c_8bit_addr_from_msg(msg);
    pec = i2c_smbus_pec(pec, &addr, 1);
    return i2c_smbus_pec(pec, msg->buf, msg->len);
}

// Appends the PEC to a write message (its buffer has room for one more byte).
void i2c_smbus_add_pec(i2c_msg* msg)
{
    // The CRC must be taken before len grows, or it would cover the PEC's own place.
    msg->buf[msg->len] = i2c_smbus_msg_pec(0, msg);
    msg->len++;
}

// The last byte of a read message is its PEC: compared with the CRC over the
// rest, continued from the partial CRC of what was written before.
int i2c_smbus_check_pec(u8 cpec, const i2c_msg* msg)
{
    // The caller has already taken the PEC out of len, so buf[len] is the received PEC and the CRC
    // covers only the bytes before it.
    u8 rpec = msg->buf[msg->len];
    cpec = i2c_smbus_msg_pec(cpec, msg);
    if (rpec != cpec) {
        pr_debug("i2c: bad PEC 0x%02x vs. 0x%02x\n", rpec, cpec);
        return -EBADMSG;
    }
    return 0;
}

// Moves a message to a heap buffer that drivers may use for DMA. Set the message's read flag
// before the call, as it decides the size: a read needs count, data and PEC, a write also the
// command.
void i2c_smbus_try_get_dmabuf(i2c_msg* msg, u8 init_val)
{
    bool is_read = msg->flags & I2C_M_RD;
    u8* buf = static_cast<u8*>(kzalloc(I2C_SMBUS_BLOCK_MAX + (is_read ? 2 : 3), GFP_KERNEL));
    if (!buf)
        return;  // the stack buffer serves
    msg->buf = buf;
    // Besides informing the driver, this flag records that the buffer is owned here; the cleanup
    // code frees exactly the messages that carry it.
    msg->flags |= I2C_M_DMA_SAFE;
    // A zero command needs no store, since the buffer comes zeroed.
    if (init_val)
        msg->buf[0] = init_val;
}

// Builds the transaction in up to two messages: msg[0] normally writes the command and data,
// msg[1] reads the answer. The order is fixed: lay out the messages, account for the PEC,
// transfer, verify the PEC, then copy results to data. Returns 0 or a negative error; the caller
// holds the bus lock.
s32 i2c_smbus_xfer_emulated(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write,
                            u8 command, int size, i2c_smbus_data* data)
{
    // Room for the longest write: command, count, I2C_SMBUS_BLOCK_MAX data bytes and PEC. The read
    // buffer needs no command byte.
    u8 msgbuf0[I2C_SMBUS_BLOCK_MAX + 3];
    u8 msgbuf1[I2C_SMBUS_BLOCK_MAX + 2];
    int nmsgs = read_write == I2C_SMBUS_READ ? 2 : 1;
    u8 partial_pec = 0;
    int status;
    i2c_msg msg[2] = {
        {.addr = addr, .flags = u16(flags), .len = 1, .buf = msgbuf0},
        {.addr = addr, .flags = u16(flags | I2C_M_RD), .len = 0, .buf = msgbuf1},
    };
    // Quick has no bytes to protect, and plain I2C block transfers have no PEC in their format.
    bool wants_pec = (flags & I2C_CLIENT_PEC) && size != I2C_SMBUS_QUICK && size != I2C_SMBUS_I2C_BLOCK_DATA;

    msgbuf0[0] = command;
    switch (size) {
    case I2C_SMBUS_QUICK:
        // The direction bit of the address is the whole payload of a quick transaction.
        msg[0].len = 0;
        msg[0].flags = u16(flags | (read_write == I2C_SMBUS_READ ? I2C_M_RD : 0));
        nmsgs = 1;
        break;
    case I2C_SMBUS_BYTE:
        if (read_write == I2C_SMBUS_READ) {
            // A plain byte read sends no command, so msg[0] itself becomes the read and its answer
            // lands in msgbuf0. For a write, the command already stored there is the byte sent.
            msg[0].flags = u16(I2C_M_RD | flags);
            nmsgs = 1;
        }
        break;
    case I2C_SMBUS_BYTE_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 1;
        } else {
            msg[0].len = 2;
            msgbuf0[1] = data->byte;
        }
        break;
    case I2C_SMBUS_WORD_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = 2;
        } else {
            msg[0].len = 3;
            // SMBus words travel low byte first: 0x1234 is sent as 0x34, 0x12.
            msgbuf0[1] = u8(data->word & 0xff);
            msgbuf0[2] = u8(data->word >> 8);
        }
        break;
    case I2C_SMBUS_PROC_CALL:
        nmsgs = 2;
        // A process call always writes and then reads, whatever the caller passed; setting the
        // direction makes the result copy below run.
        read_write = I2C_SMBUS_READ;
        msg[0].len = 3;
        msg[1].len = 2;
        msgbuf0[1] = u8(data->word & 0xff);
        msgbuf0[2] = u8(data->word >> 8);
        break;
    case I2C_SMBUS_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].flags |= I2C_M_RECV_LEN;
            msg[1].len = 1;  // the count byte; the controller extends it
            i2c_smbus_try_get_dmabuf(&msg[1], 0);
        } else {
            // Two more than the data: command and count. With block[0] = 4, len is 6, and the
            // memcpy takes 5 bytes, the count and four data bytes.
            msg[0].len = u16(data->block[0] + 2);
            i2c_smbus_try_get_dmabuf(&msg[0], command);
            memcpy(msg[0].buf + 1, data->block, msg[0].len - 1);
        }
        break;
    case I2C_SMBUS_BLOCK_PROC_CALL:
        nmsgs = 2;
        read_write = I2C_SMBUS_READ;
        msg[0].len = u16(data->block[0] + 2);
        // Replaces buf, so the copy that follows must go through msg[0].buf and not msgbuf0. If
        // the allocation fails, buf still points to msgbuf0, which already holds the command.
        i2c_smbus_try_get_dmabuf(&msg[0], command);
        memcpy(msg[0].buf + 1, data->block, msg[0].len - 1);
        msg[1].flags |= I2C_M_RECV_LEN;
        msg[1].len = 1;
        i2c_smbus_try_get_dmabuf(&msg[1], 0);
        break;
    case I2C_SMBUS_I2C_BLOCK_DATA:
        if (read_write == I2C_SMBUS_READ) {
            msg[1].len = data->block[0];
            i2c_smbus_try_get_dmabuf(&msg[1], 0);
        } else {
            // Unlike an SMBus block, no count goes over the wire: with block[0] = 4, len is 5, and
            // copying starts at block + 1.
            msg[0].len = u16(data->block[0] + 1);
            i2c_smbus_try_get_dmabuf(&msg[0], command);
            memcpy(msg[0].buf + 1, data->block + 1, data->block[0]);
        }
        break;
    default:
        dev_err(&adapter->dev, "Unsupported transaction %d\n", size);
        return -EOPNOTSUPP;
    }

    // A lone write gets its PEC appended. A write followed by a read sends none; its CRC is kept
    // as the start value for the check of the answer. A final read is made one byte longer to
    // receive the PEC.
    if (wants_pec) {
        if (!(msg[0].flags & I2C_M_RD)) {
            if (nmsgs == 1)
                i2c_smbus_add_pec(&msg[0]);
            else
                partial_pec = i2c_smbus_msg_pec(0, &msg[0]);
        }
        if (msg[nmsgs - 1].flags & I2C_M_RD)
            msg[nmsgs - 1].len++;
    }

    status = __i2c_transfer(adapter, msg, nmsgs);
    if (status < 0)
        goto cleanup;
    // Fewer messages than requested means the transaction is incomplete, even though the driver
    // reported no error.
    if (status != nmsgs) {
        status = -EIO;
        goto cleanup;
    }
    status = 0;

    if (wants_pec && (msg[nmsgs - 1].flags & I2C_M_RD)) {
        // Takes the PEC off again. For a block answer with count 4, the length started at 2, the
        // controller extended it to 6, and it is now 5, so buf[5] is the PEC.
        msg[nmsgs - 1].len--;
        status = i2c_smbus_check_pec(partial_pec, &msg[nmsgs - 1]);
        // Leaves before the results are copied, so data that failed the check does not reach the
        // caller.
        if (status < 0)
            goto cleanup;
    }

    // Quick has no case here, so its data pointer, which may be null, is not touched.
    if (read_write == I2C_SMBUS_READ) {
        switch (size) {
        case I2C_SMBUS_BYTE:
            data->byte = msgbuf0[0];
            break;
        case I2C_SMBUS_BYTE_DATA:
            data->byte = msgbuf1[0];
            break;
        case I2C_SMBUS_WORD_DATA:
        case I2C_SMBUS_PROC_CALL:
            data->word = u16(msgbuf1[0] | (msgbuf1[1] << 8));
            break;
        case I2C_SMBUS_I2C_BLOCK_DATA:
            // Block cases read through msg[1].buf because the buffer may be on the heap; the byte
            // and word cases never swap theirs and use the arrays directly.
            memcpy(data->block + 1, msg[1].buf, data->block[0]);
            break;
        case I2C_SMBUS_BLOCK_DATA:
        case I2C_SMBUS_BLOCK_PROC_CALL:
            // The count comes from the device and sets the size of the copy below, so it is
            // bounded first. One more byte than the count is copied, as the count itself goes to
            // block[0].
            if (msg[1].buf[0] > I2C_SMBUS_BLOCK_MAX) {
                dev_err(&adapter->dev, "Invalid block size returned: %d\n", msg[1].buf[0]);
                status = -EPROTO;
                goto cleanup;
            }
            memcpy(data->block, msg[1].buf, msg[1].buf[0] + 1);
            break;
        }
    }

cleanup:
    if (msg[0].flags & I2C_M_DMA_SAFE)
        kfree(msg[0].buf);
    if (msg[1].flags & I2C_M_DMA_SAFE)
        kfree(msg[1].buf);
    return status;
}

}  // namespace

// Continues a CRC over more bytes; start with 0. Feeding a message in pieces gives the same result
// as in one go, which lets a CRC span a write and the following read.
u8 i2c_smbus_pec(u8 crc, const u8* p, size_t count)
{
    for (size_t i = 0; i < count; i++)
        crc = crc8(u16((crc ^ p[i]) << 8));
    return crc;
}

// Needs the bus lock held. Checks come first, then the native handler, then emulation.
s32 __i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                     int protocol, i2c_smbus_data* data)
{
    int (*xfer_func)(i2c_adapter*, u16, unsigned short, char, u8, int, i2c_smbus_data*);

    // __i2c_transfer checks this as well, but a native handler does not pass through it.
    if (__i2c_check_suspended(adapter))
        return -ESHUTDOWN;

    if (data) {
        u8 n = data->block[0];
        bool checked = protocol == I2C_SMBUS_BLOCK_PROC_CALL || protocol == I2C_SMBUS_I2C_BLOCK_DATA ||
                       (protocol == I2C_SMBUS_BLOCK_DATA && read_write == I2C_SMBUS_WRITE);
        // Applies where block[0] is an input: a length of 0 or above I2C_SMBUS_BLOCK_MAX is
        // refused. For an SMBus block read the device supplies the count, so block[0] may hold
        // anything on entry.
        if (checked && (n < 1 || n > I2C_SMBUS_BLOCK_MAX))
            return -EINVAL;
    } else if (protocol != I2C_SMBUS_QUICK) {
        // Every transaction but quick carries data; without it nothing
        // could be sent or stored.
        return -EINVAL;
    }

    // The remaining flags are copied into messages. A stray I2C_M_DMA_SAFE would make the
    // emulation free a stack array, so only the listed bits pass.
    flags &= I2C_M_TEN | I2C_CLIENT_PEC | I2C_CLIENT_SCCB;

    xfer_func = adapter->algo->smbus_xfer;
    // In atomic mode the native atomic handler wins. Failing that, emulation over
    // master_xfer_atomic is chosen by clearing xfer_func; with neither, the normal handler
    // remains.
    if (i2c_in_atomic_xfer_mode()) {
        if (adapter->algo->smbus_xfer_atomic)
            xfer_func = adapter->algo->smbus_xfer_atomic;
        else if (adapter->algo->master_xfer_atomic)
            xfer_func = nullptr;
    }

    if (xfer_func) {
        unsigned long orig_jiffies = jiffies;
        s32 res = 0;
        for (int attempt = 0; attempt <= adapter->retries; attempt++) {
            res = xfer_func(adapter, addr, flags, read_write, command, protocol, data);
            if (res != -EAGAIN)
                break;
            if (time_after(jiffies, orig_jiffies + static_cast<unsigned long>(adapter->timeout)))
                break;
        }
        // Only -EOPNOTSUPP leads on to emulation, and only if the adapter can transfer messages;
        // success and all other errors are final.
        if (res != -EOPNOTSUPP || !adapter->algo->master_xfer)
            return res;
    }

    return i2c_smbus_xfer_emulated(adapter, addr, flags, read_write, command, protocol, data);
}

s32 i2c_smbus_xfer(i2c_adapter* adapter, u16 addr, unsigned short flags, char read_write, u8 command,
                   int protocol, i2c_smbus_data* data)
{
    s32 res = __i2c_lock_bus_helper(adapter);
    if (res)
        return res;
    res = __i2c_smbus_xfer(adapter, addr, flags, read_write, command, protocol, data);
    i2c_unlock_bus(adapter, I2C_LOCK_SEGMENT);
    return res;
}
EXPORT_SYMBOL(i2c_smbus_xfer);

// ---- Client calls ----

s32 i2c_smbus_read_byte(const i2c_client* client)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, 0,
                                I2C_SMBUS_BYTE, &data);
    // The byte is returned in the same value as the error, so 0 to 255 is data and a negative
    // number a failure.
    return status < 0 ? status : data.byte;
}

s32 i2c_smbus_write_byte(const i2c_client* client, u8 value)
{
    // The value travels as the command byte. The union is unused but must be passed, because a
    // null pointer is refused for everything but quick.
    i2c_smbus_data data = {};
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, value,
                          I2C_SMBUS_BYTE, &data);
}

s32 i2c_smbus_read_byte_data(const i2c_client* client, u8 command)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_BYTE_DATA, &data);
    return status < 0 ? status : data.byte;
}
EXPORT_SYMBOL(i2c_smbus_read_byte_data);

s32 i2c_smbus_write_byte_data(const i2c_client* client, u8 command, u8 value)
{
    i2c_smbus_data data;
    data.byte = value;
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_BYTE_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_byte_data);

s32 i2c_smbus_read_word_data(const i2c_client* client, u8 command)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_WORD_DATA, &data);
    return status < 0 ? status : data.word;
}

s32 i2c_smbus_write_word_data(const i2c_client* client, u8 command, u16 value)
{
    i2c_smbus_data data;
    data.word = value;
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_WORD_DATA, &data);
}

// The device decides the length, so values needs room for I2C_SMBUS_BLOCK_MAX bytes. Returns the
// number stored, or a negative error with values untouched.
s32 i2c_smbus_read_block_data(const i2c_client* client, u8 command, u8* values)
{
    i2c_smbus_data data;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_BLOCK_DATA, &data);
    if (status < 0)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}

s32 i2c_smbus_write_block_data(const i2c_client* client, u8 command, u8 length, const u8* values)
{
    i2c_smbus_data data;
    // A longer request is cut to the maximum without an error, and the return value does not show
    // it. A length of 0 is refused with -EINVAL further down.
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(&data.block[1], values, length);
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_BLOCK_DATA, &data);
}

// Here the caller chooses the length, passed down in block[0]. Returns the number of bytes stored,
// which can be smaller than asked for because of the cap.
s32 i2c_smbus_read_i2c_block_data(const i2c_client* client, u8 command, u8 length, u8* values)
{
    i2c_smbus_data data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    int status = i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_READ, command,
                                I2C_SMBUS_I2C_BLOCK_DATA, &data);
    if (status < 0)
        return status;
    memcpy(values, &data.block[1], data.block[0]);
    return data.block[0];
}
EXPORT_SYMBOL(i2c_smbus_read_i2c_block_data);

s32 i2c_smbus_write_i2c_block_data(const i2c_client* client, u8 command, u8 length, const u8* values)
{
    i2c_smbus_data data;
    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    data.block[0] = length;
    memcpy(data.block + 1, values, length);
    return i2c_smbus_xfer(client->adapter, client->addr, client->flags, I2C_SMBUS_WRITE, command,
                          I2C_SMBUS_I2C_BLOCK_DATA, &data);
}
EXPORT_SYMBOL(i2c_smbus_write_i2c_block_data);

// Reads a block by the best means the adapter offers: one block read, otherwise words, otherwise
// single bytes. The fallbacks are separate transactions with the bus released in between, and they
// assume that command + i addresses the i-th byte. On an error midway, values may already be
// partly filled.
s32 i2c_smbus_read_i2c_block_data_or_emulated(const i2c_client* client, u8 command, u8 length,
                                              u8* values)
{
    u8 i = 0;
    int status;

    if (length > I2C_SMBUS_BLOCK_MAX)
        length = I2C_SMBUS_BLOCK_MAX;
    if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_I2C_BLOCK))
        return i2c_smbus_read_i2c_block_data(client, command, length, values);
    if (!i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_BYTE_DATA))
        return -EOPNOTSUPP;

    if (i2c_check_functionality(client->adapter, I2C_FUNC_SMBUS_READ_WORD_DATA)) {
        // Words cover pairs only. With length 5, two words fill values[0] to values[3], and the
        // byte loop reads the last one at command + 4.
        while (i + 2 <= length) {
            status = i2c_smbus_read_word_data(client, u8(command + i));
            if (status < 0)
                return status;
            // The low byte of a word is the first one received, so it belongs to the lower index.
            values[i] = u8(status & 0xff);
            values[i + 1] = u8(status >> 8);
            i = u8(i + 2);
        }
    }
    while (i < length) {
        status = i2c_smbus_read_byte_data(client, u8(command + i));
        if (status < 0)
            return status;
        values[i] = u8(status);
        i++;
    }
    return i;
}

}  // namespace orvek
