// SPI memory operations: checks, support tests, size adjustment and
// execution through the controller's memory hooks or as a message of up to
// four transfers; direct mappings with a message fallback; status polling;
// and the memory-driver adapters.
//
// Every controller memory hook runs inside the access bracket: the queue is
// flushed first, then bus_lock_mutex and io_mutex are held, so a hook never
// interleaves with queued messages, set-up or another memory operation.
#include <orvek/spi/spi-mem.h>

#include "spi_internal.h"

#include <orvek/arch/thread.h>
#include <orvek/bug.h>
#include <orvek/delay.h>
#include <orvek/dma_mapping.h>
#include <orvek/err.h>
#include <orvek/errno.h>
#include <orvek/ktime.h>
#include <orvek/printk.h>
#include <orvek/sched.h>
#include <orvek/slab.h>
#include <orvek/string.h>
#include <orvek/timekeeping.h>

namespace orvek {

namespace {

// The access bracket around a controller memory hook.
class spi_mem_access {
public:
    // Takes the locks in a fixed order, bus_lock_mutex and then io_mutex; the destructor releases
    // them in reverse. The flush must happen before locking, so that messages already queued can
    // still finish.
    explicit spi_mem_access(spi_controller* ctlr) : ctlr_(ctlr)
    {
        spi_flush_queue(ctlr);
        mutex_lock(&ctlr->bus_lock_mutex);
        mutex_lock(&ctlr->io_mutex);
    }
    ~spi_mem_access()
    {
        mutex_unlock(&ctlr_->io_mutex);
        mutex_unlock(&ctlr_->bus_lock_mutex);
    }
    // A copy would unlock both mutexes a second time.
    spi_mem_access(const spi_mem_access&) = delete;
    spi_mem_access& operator=(const spi_mem_access&) = delete;

private:
    spi_controller* ctlr_;
};

// Accepts 0, 1, 2, 4 and 8. Zero has to pass here because unused phases leave their width at 0;
// spi_mem_check_op separately demands a width for phases that have bytes.
bool spi_mem_buswidth_is_valid(u8 buswidth) { return !(buswidth & (buswidth - 1)) && buswidth <= 8; }

// True when the buffer lies on the running task's kernel stack, which is
// not DMA-able.
bool spi_mem_buf_on_stack(const void* buf)
{
    auto stack = reinterpret_cast<unsigned long>(current->stack);
    auto p = reinterpret_cast<unsigned long>(buf);
    // The unsigned subtraction covers both bounds: an address below the stack wraps to a huge
    // value and fails the comparison.
    return stack && p - stack < THREAD_SIZE;
}

// Checks only that the operation is well formed, independent of any controller. Command bytes and
// width are mandatory, and the other phases need a width only when they have a length.
int spi_mem_check_op(const spi_mem_op* op)
{
    if (!op->cmd.buswidth || !op->cmd.nbytes)
        return -EINVAL;
    if ((op->addr.nbytes && !op->addr.buswidth) || (op->dummy.nbytes && !op->dummy.buswidth) ||
        (op->data.nbytes && !op->data.buswidth))
        return -EINVAL;
    if (!spi_mem_buswidth_is_valid(op->cmd.buswidth) || !spi_mem_buswidth_is_valid(op->addr.buswidth) ||
        !spi_mem_buswidth_is_valid(op->dummy.buswidth) || !spi_mem_buswidth_is_valid(op->data.buswidth))
        return -EINVAL;
    if (op->data.nbytes && op->data.dir != SPI_MEM_NO_DATA && WARN_ON_ONCE(spi_mem_buf_on_stack(op->data.buf.in)))
        return -EINVAL;
    return 0;
}

// Tells whether the device's mode bits allow a bus width in one direction. A wider capability
// includes the narrower ones, so a device with SPI_RX_QUAD also passes for 2 lines. One line needs
// no mode bit.
int spi_check_buswidth_req(spi_mem* mem, u8 buswidth, bool tx)
{
    u32 mode = mem->spi->mode;
    switch (buswidth) {
    case 1:
        return 0;
    case 2:
        if ((tx && (mode & (SPI_TX_DUAL | SPI_TX_QUAD | SPI_TX_OCTAL))) ||
            (!tx && (mode & (SPI_RX_DUAL | SPI_RX_QUAD | SPI_RX_OCTAL))))
            return 0;
        break;
    case 4:
        if ((tx && (mode & (SPI_TX_QUAD | SPI_TX_OCTAL))) || (!tx && (mode & (SPI_RX_QUAD | SPI_RX_OCTAL))))
            return 0;
        break;
    case 8:
        if ((tx && (mode & SPI_TX_OCTAL)) || (!tx && (mode & SPI_RX_OCTAL)))
            return 0;
        break;
    default:
        break;
    }
    return -ENOTSUPP;
}

bool spi_mem_check_buswidth(spi_mem* mem, const spi_mem_op* op)
{
    if (spi_check_buswidth_req(mem, op->cmd.buswidth, true))
        return false;
    if (op->addr.nbytes && spi_check_buswidth_req(mem, op->addr.buswidth, true))
        return false;
    if (op->dummy.nbytes && spi_check_buswidth_req(mem, op->dummy.buswidth, true))
        return false;
    // Command, address and dummy bytes are always sent, but the data phase is checked against the
    // capabilities of its own direction.
    if (op->data.dir != SPI_MEM_NO_DATA &&
        spi_check_buswidth_req(mem, op->data.buswidth, op->data.dir == SPI_MEM_DATA_OUT))
        return false;
    return true;
}

bool spi_mem_internal_supports_op(spi_mem* mem, const spi_mem_op* op)
{
    spi_controller* ctlr = mem->spi->controller;
    // A controller's own test replaces the default one entirely. Such a hook can call
    // spi_mem_default_supports_op itself if it wants those checks too.
    if (ctlr->mem_ops && ctlr->mem_ops->supports_op)
        return ctlr->mem_ops->supports_op(mem, op);
    return spi_mem_default_supports_op(mem, op);
}

// The message path of an operation.
int spi_mem_exec_as_message(spi_mem* mem, const spi_mem_op* op)
{
    // Command, address and dummy bytes share one allocation. For a 1-byte command, 3 address bytes
    // and 1 dummy byte, the command is at offset 0, the address at 1 to 3 and the dummy at 4. It
    // comes from the heap because the transfers may be mapped for DMA.
    unsigned tmpbufsize = op->cmd.nbytes + op->addr.nbytes + op->dummy.nbytes;
    auto* tmpbuf = static_cast<u8*>(kzalloc(tmpbufsize, GFP_KERNEL | GFP_DMA));
    if (!tmpbuf)
        return -ENOMEM;
    spi_transfer xfers[4] = {};
    spi_message msg;
    spi_message_init(&msg);
    tmpbuf[0] = u8(op->cmd.opcode);
    xfers[0].tx_buf = tmpbuf;
    xfers[0].len = op->cmd.nbytes;
    xfers[0].tx_nbits = op->cmd.buswidth;
    xfers[0].speed_hz = op->max_freq;
    spi_message_add_tail(&xfers[0], &msg);
    unsigned totalxferlen = 1;
    unsigned n = 1;
    if (op->addr.nbytes) {
        for (unsigned i = 0; i < op->addr.nbytes; i++)
            tmpbuf[i + 1] = u8(op->addr.val >> (8 * (op->addr.nbytes - i - 1)));
        xfers[n].tx_buf = tmpbuf + 1;
        xfers[n].len = op->addr.nbytes;
        xfers[n].tx_nbits = op->addr.buswidth;
        xfers[n].speed_hz = op->max_freq;
        spi_message_add_tail(&xfers[n++], &msg);
        totalxferlen += op->addr.nbytes;
    }
    if (op->dummy.nbytes) {
        memset(tmpbuf + op->addr.nbytes + 1, 0xff, op->dummy.nbytes);
        xfers[n].tx_buf = tmpbuf + op->addr.nbytes + 1;
        xfers[n].len = op->dummy.nbytes;
        xfers[n].tx_nbits = op->dummy.buswidth;
        // Marks the bytes as filler, so that a controller can tell them from real data.
        xfers[n].dummy_data = 1;
        xfers[n].speed_hz = op->max_freq;
        spi_message_add_tail(&xfers[n++], &msg);
        totalxferlen += op->dummy.nbytes;
    }
    if (op->data.nbytes) {
        if (op->data.dir == SPI_MEM_DATA_IN) {
            xfers[n].rx_buf = op->data.buf.in;
            xfers[n].rx_nbits = op->data.buswidth;
        } else {
            xfers[n].tx_buf = op->data.buf.out;
            xfers[n].tx_nbits = op->data.buswidth;
        }
        xfers[n].len = op->data.nbytes;
        xfers[n].speed_hz = op->max_freq;
        spi_message_add_tail(&xfers[n++], &msg);
        totalxferlen += op->data.nbytes;
    }
    int ret = spi_sync(mem->spi, &msg);
    // spi_sync has returned, so the message no longer uses the buffer and it can be freed on
    // success and failure alike.
    kfree(tmpbuf);
    if (ret)
        return ret;
    // A message may end without an error and still be short; callers need the whole operation, so
    // that counts as an I/O failure.
    if (msg.actual_length != totalxferlen)
        return -EIO;
    return 0;
}

ssize_t spi_mem_no_dirmap_rw(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf)
{
    // Works on a copy, so the template in the descriptor stays unchanged for later calls.
    spi_mem_op op = desc->info.op_tmpl;
    // The caller's offset is relative to the mapping: a mapping at 0x1000 read at 0x20 addresses
    // 0x1020.
    op.addr.val = desc->info.offset + offs;
    op.data.buf.in = buf;
    op.data.nbytes = unsigned(len);
    // May shorten the operation to what the controller can move at once. The return value is then
    // smaller than len, and the caller has to continue from there.
    int ret = spi_mem_adjust_op_size(desc->mem, &op);
    if (ret)
        return ret;
    ret = spi_mem_exec_op(desc->mem, &op);
    if (ret)
        return ret;
    return op.data.nbytes;
}

ssize_t spi_mem_no_dirmap_read(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf)
{
    return spi_mem_no_dirmap_rw(desc, offs, len, buf);
}

ssize_t spi_mem_no_dirmap_write(spi_mem_dirmap_desc* desc, u64 offs, size_t len, const void* buf)
{
    // Dropping const is acceptable because spi_mem_dirmap_write has already made sure that the
    // template only sends data.
    return spi_mem_no_dirmap_rw(desc, offs, len, const_cast<void*>(buf));
}

void devm_spi_mem_dirmap_release(device*, void* res)
{
    // The managed resource stores a pointer to the descriptor, not the descriptor itself, hence
    // the extra dereference.
    spi_mem_dirmap_destroy(*static_cast<spi_mem_dirmap_desc**>(res));
}

int devm_spi_mem_dirmap_match(device*, void* res, void* data)
{
    auto** ptr = static_cast<spi_mem_dirmap_desc**>(res);
    if (WARN_ON(!ptr || !*ptr))
        return 0;
    return *ptr == data;
}

// Sleeps (or busy-waits when short) between about a quarter of us and us.
void spi_mem_delay(unsigned long us)
{
    // Very short waits spin, as sleeping would cost more than the delay. A request of 100 sleeps
    // for 26 to 100 microseconds.
    if (us < 10)
        udelay(us);
    else
        usleep_range(us / 4 + 1, us);
}

// Runs the status operation and decodes its data. Two bytes are taken most significant first, so
// 0x12 0x34 gives 0x1234; a single byte leaves the upper half 0.
int spi_mem_read_status(spi_mem* mem, const spi_mem_op* op, u16* status)
{
    auto* bytes = static_cast<const u8*>(op->data.buf.in);
    // spi_mem_exec_op may fill in or lower max_freq, so the caller's operation must be writable in
    // spite of the const.
    int ret = spi_mem_exec_op(mem, const_cast<spi_mem_op*>(op));
    if (ret)
        return ret;
    *status = op->data.nbytes > 1 ? u16((bytes[0] << 8) | bytes[1]) : bytes[0];
    return 0;
}

int spi_mem_probe(spi_device* spi)
{
    // The SPI driver is embedded in the memory driver, so its address leads back to the enclosing
    // structure.
    auto* memdrv = container_of(to_spi_driver(spi->dev.driver), spi_mem_driver, spidrv);
    spi_controller* ctlr = spi->controller;
    auto* mem = static_cast<spi_mem*>(devm_kzalloc(&spi->dev, sizeof(spi_mem), GFP_KERNEL));
    if (!mem)
        return -ENOMEM;
    mem->spi = spi;
    if (ctlr->mem_ops && ctlr->mem_ops->get_name)
        mem->name = ctlr->mem_ops->get_name(mem);
    // A controller that names nothing leaves the device's own name.
    if (!mem->name)
        mem->name = dev_name(&spi->dev);
    // The name hook may also return an error pointer, which ends the probe before the memory
    // driver sees it.
    if (IS_ERR(mem->name))
        return int(PTR_ERR(mem->name));
    // Stored before the driver's probe runs; remove and shutdown fetch the same object from here.
    spi_set_drvdata(spi, mem);
    return memdrv->probe(mem);
}

void spi_mem_remove(spi_device* spi)
{
    auto* memdrv = container_of(to_spi_driver(spi->dev.driver), spi_mem_driver, spidrv);
    if (memdrv->remove)
        memdrv->remove(static_cast<spi_mem*>(spi_get_drvdata(spi)));
}

void spi_mem_shutdown(spi_device* spi)
{
    auto* memdrv = container_of(to_spi_driver(spi->dev.driver), spi_mem_driver, spidrv);
    if (memdrv->shutdown)
        memdrv->shutdown(static_cast<spi_mem*>(spi_get_drvdata(spi)));
}

}  // namespace

const char* spi_mem_get_name(spi_mem* mem) { return mem->name; }

void spi_mem_adjust_op_freq(spi_mem* mem, spi_mem_op* op)
{
    // Zero means no preference and becomes the device's maximum, and larger values are cut to it.
    // After this call max_freq is no higher than the device allows.
    if (!op->max_freq || op->max_freq > mem->spi->max_speed_hz)
        op->max_freq = mem->spi->max_speed_hz;
}

bool spi_mem_default_supports_op(spi_mem* mem, const spi_mem_op* op)
{
    spi_controller* ctlr = mem->spi->controller;
    const spi_controller_mem_caps* caps = ctlr->mem_caps;
    // One double-rate phase is enough to put the whole operation under the double-rate rules.
    bool op_is_dtr = op->cmd.dtr || op->addr.dtr || op->dummy.dtr || op->data.dtr;
    if (op_is_dtr) {
        if (!caps || !caps->dtr)
            return false;
        if (op->data.swap16 && !caps->swap16)
            return false;
        // With eight lines on both clock edges, one cycle carries two bytes. The command must
        // therefore be two bytes long and the other phases even; 3 address bytes, for instance,
        // are refused.
        if (op->cmd.dtr && op->cmd.buswidth == 8) {
            if (op->cmd.nbytes != 2)
                return false;
            if ((op->addr.nbytes % 2) || (op->dummy.nbytes % 2) || (op->data.nbytes % 2)) {
                dev_err(&ctlr->dev, "Even byte numbers not allowed in octal DTR operations\n");
                return false;
            }
        }
        if (op->data.ecc && !caps->ecc)
            return false;
    } else {
        // Single-rate operations have one-byte opcodes, which is also the layout the message path
        // builds.
        if (op->cmd.nbytes != 1)
            return false;
        if (op->data.ecc && (!caps || !caps->ecc))
            return false;
    }
    if (op->max_freq) {
        if (ctlr->min_speed_hz && op->max_freq < ctlr->min_speed_hz)
            return false;
        // Running below the device's normal clock is a change for this one operation, so the
        // controller has to declare that it can do this. A limit equal to the maximum needs no
        // such ability.
        if (op->max_freq < mem->spi->max_speed_hz && (!caps || !caps->per_op_freq))
            return false;
    }
    return spi_mem_check_buswidth(mem, op);
}

bool spi_mem_supports_op(spi_mem* mem, const spi_mem_op* op)
{
    if (spi_mem_check_op(op))
        return false;
    return spi_mem_internal_supports_op(mem, op);
}

// Shortens only the data phase. A caller with more data must issue further operations with an
// advanced address.
int spi_mem_adjust_op_size(spi_mem* mem, spi_mem_op* op)
{
    spi_controller* ctlr = mem->spi->controller;
    if (ctlr->mem_ops && ctlr->mem_ops->adjust_op_size)
        return ctlr->mem_ops->adjust_op_size(mem, op);
    // A controller that executes operations itself but has no adjust hook is taken to accept any
    // size.
    if (ctlr->mem_ops && ctlr->mem_ops->exec_op)
        return 0;
    size_t max_msg = spi_max_message_size(mem->spi);
    size_t max_xfer = spi_max_transfer_size(mem->spi);
    size_t len = size_t(op->cmd.nbytes) + op->addr.nbytes + op->dummy.nbytes;
    if (len > max_xfer)
        return -EINVAL;
    size_t data = min(size_t(op->data.nbytes), max_xfer);
    // The header bytes count against the message limit. With 64 bytes for both limits and a 5-byte
    // header, a 256-byte read is cut to 59.
    data = min(data, max_msg - len);
    op->data.nbytes = unsigned(data);
    // No room for data is an error, because a caller looping over its data would otherwise make no
    // progress. An operation without a data phase ends up here as well.
    return op->data.nbytes ? 0 : -EINVAL;
}

// The frequency is settled before the support test, which looks at max_freq. The controller's hook
// is tried first, and the message path serves as the fallback.
int spi_mem_exec_op(spi_mem* mem, spi_mem_op* op)
{
    spi_controller* ctlr = mem->spi->controller;
    spi_mem_adjust_op_freq(mem, op);
    int ret = spi_mem_check_op(op);
    if (ret)
        return ret;
    if (!spi_mem_internal_supports_op(mem, op))
        return -ENOTSUPP;
    // A chip select on a GPIO rules the hook out, and the operation goes as an ordinary message
    // instead.
    if (ctlr->mem_ops && ctlr->mem_ops->exec_op && !spi_get_csgpiod(mem->spi, 0)) {
        {
            // The inner scope releases the locks before the fallback below, which sends through
            // spi_sync.
            spi_mem_access access(ctlr);
            ret = ctlr->mem_ops->exec_op(mem, op);
        }
        // Only -ENOTSUPP leads to the fallback. Other errors are final, since the operation may
        // already have reached the device.
        if (ret != -ENOTSUPP)
            return ret;
    }
    return spi_mem_exec_as_message(mem, op);
}

spi_mem_dirmap_desc* spi_mem_dirmap_create(spi_mem* mem, const spi_mem_dirmap_info* info)
{
    spi_controller* ctlr = mem->spi->controller;
    // At most 8 address bytes fit the 64-bit address value.
    if (!info->op_tmpl.addr.nbytes || info->op_tmpl.addr.nbytes > 8)
        return ERR_PTR<spi_mem_dirmap_desc>(-EINVAL);
    if (info->op_tmpl.data.dir == SPI_MEM_NO_DATA)
        return ERR_PTR<spi_mem_dirmap_desc>(-EINVAL);
    auto* desc = static_cast<spi_mem_dirmap_desc*>(kzalloc(sizeof(spi_mem_dirmap_desc), GFP_KERNEL));
    if (!desc)
        return ERR_PTR<spi_mem_dirmap_desc>(-ENOMEM);
    desc->mem = mem;
    desc->info = *info;
    int ret = -ENOTSUPP;
    if (ctlr->mem_ops && ctlr->mem_ops->dirmap_create) {
        spi_mem_access access(ctlr);
        ret = ctlr->mem_ops->dirmap_create(desc);
    }
    // Any failure of the hook, or its absence, selects the fallback mode, in which reads and
    // writes become ordinary operations. That works only if the template itself is supported, so
    // it is tested here rather than at the first access.
    if (ret) {
        desc->nodirmap = true;
        if (!spi_mem_supports_op(desc->mem, &desc->info.op_tmpl)) {
            kfree(desc);
            return ERR_PTR<spi_mem_dirmap_desc>(-ENOTSUPP);
        }
    }
    return desc;
}

void spi_mem_dirmap_destroy(spi_mem_dirmap_desc* desc)
{
    spi_controller* ctlr = desc->mem->spi->controller;
    // The hook is called only for mappings that the controller created; fallback descriptors have
    // nothing but memory to free.
    if (!desc->nodirmap && ctlr->mem_ops && ctlr->mem_ops->dirmap_destroy)
        ctlr->mem_ops->dirmap_destroy(desc);
    kfree(desc);
}

spi_mem_dirmap_desc* devm_spi_mem_dirmap_create(device* dev, spi_mem* mem, const spi_mem_dirmap_info* info)
{
    // The tracking record is allocated first, so a failure here leaves no mapping to undo.
    auto** ptr = static_cast<spi_mem_dirmap_desc**>(
        devres_alloc(devm_spi_mem_dirmap_release, sizeof(spi_mem_dirmap_desc*), GFP_KERNEL));
    if (!ptr)
        return ERR_PTR<spi_mem_dirmap_desc>(-ENOMEM);
    spi_mem_dirmap_desc* desc = spi_mem_dirmap_create(mem, info);
    if (IS_ERR(desc)) {
        devres_free(ptr);
        return desc;
    }
    *ptr = desc;
    // Added only once the record holds the descriptor, because the release function dereferences
    // it.
    devres_add(dev, ptr);
    return desc;
}

void devm_spi_mem_dirmap_destroy(device* dev, spi_mem_dirmap_desc* desc)
{
    // Finds the record by descriptor pointer and runs its release function, so the mapping is
    // destroyed now and not again at detach.
    devres_release(dev, devm_spi_mem_dirmap_release, devm_spi_mem_dirmap_match, desc);
}

// Returns the number of bytes read, which may be less than len, or a negative error. Callers have
// to loop.
ssize_t spi_mem_dirmap_read(spi_mem_dirmap_desc* desc, u64 offs, size_t len, void* buf)
{
    spi_controller* ctlr = desc->mem->spi->controller;
    if (desc->info.op_tmpl.data.dir != SPI_MEM_DATA_IN)
        return -EINVAL;
    if (!len)
        return 0;
    if (desc->nodirmap)
        return spi_mem_no_dirmap_read(desc, offs, len, buf);
    // mem_ops needs no null test here: nodirmap is clear only if its dirmap_create hook succeeded.
    if (!ctlr->mem_ops->dirmap_read)
        return -ENOTSUPP;
    spi_mem_access access(ctlr);
    return ctlr->mem_ops->dirmap_read(desc, offs, len, buf);
}

ssize_t spi_mem_dirmap_write(spi_mem_dirmap_desc* desc, u64 offs, size_t len, const void* buf)
{
    spi_controller* ctlr = desc->mem->spi->controller;
    if (desc->info.op_tmpl.data.dir != SPI_MEM_DATA_OUT)
        return -EINVAL;
    if (!len)
        return 0;
    if (desc->nodirmap)
        return spi_mem_no_dirmap_write(desc, offs, len, buf);
    if (!ctlr->mem_ops->dirmap_write)
        return -ENOTSUPP;
    // Held until the hook has returned; the result is computed before the destructor unlocks.
    spi_mem_access access(ctlr);
    return ctlr->mem_ops->dirmap_write(desc, offs, len, buf);
}

// Waits until the status bits selected by mask equal match. The status is one or two bytes. A
// controller that can poll by itself is asked first, otherwise the loop below does it.
int spi_mem_poll_status(spi_mem* mem, const spi_mem_op* op, u16 mask, u16 match, unsigned long initial_delay_us,
                        unsigned long polling_delay_us, u16 timeout_ms)
{
    spi_controller* ctlr = mem->spi->controller;
    if (op->data.nbytes < 1 || op->data.nbytes > 2 || op->data.dir != SPI_MEM_DATA_IN)
        return -EINVAL;
    if (ctlr->mem_ops && ctlr->mem_ops->poll_status && !spi_get_csgpiod(mem->spi, 0)) {
        int ret;
        {
            spi_mem_access access(ctlr);
            ret = ctlr->mem_ops->poll_status(mem, op, mask, match, initial_delay_us, polling_delay_us, timeout_ms);
        }
        // This hook signals lack of support with -EOPNOTSUPP, unlike exec_op, which uses
        // -ENOTSUPP. Success, a timeout or another error from it is final.
        if (ret != -EOPNOTSUPP)
            return ret;
    }
    if (!spi_mem_supports_op(mem, op))
        return -EOPNOTSUPP;
    if (initial_delay_us)
        spi_mem_delay(initial_delay_us);
    u64 deadline = ktime_get_ns() + u64(timeout_ms) * 1000000;
    for (;;) {
        u16 status;
        int ret = spi_mem_read_status(mem, op, &status);
        if (ret)
            return ret;
        if ((status & mask) == match)
            return 0;
        // A timeout of 0 means no deadline, and polling then ends only on a match or an error.
        if (timeout_ms && ktime_get_ns() > deadline) {
            // The task may have been held up between the last read and the clock check, so one
            // more read decides. A device that became ready in the meantime is not reported as
            // timed out.
            ret = spi_mem_read_status(mem, op, &status);
            if (ret)
                return ret;
            return (status & mask) == match ? 0 : -ETIMEDOUT;
        }
        if (polling_delay_us)
            usleep_range(polling_delay_us / 4 + 1, polling_delay_us);
    }
}

int spi_controller_dma_map_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_table* sgt)
{
    if (!op->data.nbytes)
        return -EINVAL;
    device* dmadev = ctlr->dev.parent;
    if (!dmadev)
        return -EINVAL;
    // The direction here must be the one used when unmapping, so both functions derive it from the
    // operation in the same way. buf.in serves for both directions because it shares storage with
    // buf.out.
    dma_data_direction dir = op->data.dir == SPI_MEM_DATA_OUT ? DMADIR_TO_DEVICE : DMADIR_FROM_DEVICE;
    return spi_map_buf_attrs(ctlr, dmadev, sgt, op->data.buf.in, op->data.nbytes, dir, 0);
}

void spi_controller_dma_unmap_mem_op_data(spi_controller* ctlr, const spi_mem_op* op, sg_table* sgt)
{
    // Mirrors the conditions under which mapping was refused, so there is nothing to undo in these
    // cases.
    if (!op->data.nbytes)
        return;
    device* dmadev = ctlr->dev.parent;
    if (!dmadev)
        return;
    dma_data_direction dir = op->data.dir == SPI_MEM_DATA_OUT ? DMADIR_TO_DEVICE : DMADIR_FROM_DEVICE;
    spi_unmap_buf_attrs(ctlr, dmadev, sgt, dir, 0);
}

int spi_mem_driver_register_with_owner(spi_mem_driver* memdrv, module* owner)
{
    // The adapters replace whatever the embedded SPI driver held in these three callbacks. They
    // must be in place before registration, which may probe devices right away.
    memdrv->spidrv.probe = spi_mem_probe;
    memdrv->spidrv.remove = spi_mem_remove;
    memdrv->spidrv.shutdown = spi_mem_shutdown;
    return __spi_register_driver(owner, &memdrv->spidrv);
}

void spi_mem_driver_unregister(spi_mem_driver* memdrv) { spi_unregister_driver(&memdrv->spidrv); }

}  // namespace orvek
