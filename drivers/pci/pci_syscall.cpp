// The configuration-register system calls: one byte, word or 32-bit word of
// a device in domain 0, read or written by a privileged caller.
#include "pci.h"

#include <orvek/capability.h>
#include <orvek/errno.h>
#include <orvek/syscalls.h>
#include <orvek/uaccess.h>

namespace orvek {

// Looks up the device, moves one value of 1, 2 or 4 bytes between its configuration space and the
// caller's buffer, and drops the device reference on the way out. Reading passes the value through
// a kernel variable of the exact width, and its error path fills the buffer with ones; writing
// fetches the caller's value first, so a bad buffer never reaches the device. The sys_ wrappers
// only unpack the registers into these two functions.
long ksys_pciconfig_read(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len, void __user* buf)
{
    long err = 0;
    int cfg_ret = 0;
    u8 byte = 0;
    u16 word = 0;
    u32 dword = 0;
    // Declared with the other variables at the top because C++ does not let a goto jump over an
    // initialised declaration.
    pci_dev* dev = nullptr;

    if (!capable(CAP_SYS_ADMIN)) {
        err = -EPERM;
        goto error;
    }
    dev = pci_get_domain_bus_and_slot(0, unsigned(bus), unsigned(dfn));
    if (!dev) {
        err = -ENODEV;
        goto error;
    }
    switch (len) {
    case 1:
        cfg_ret = pci_user_read_config_byte(dev, int(off), &byte);
        break;
    case 2:
        cfg_ret = pci_user_read_config_word(dev, int(off), &word);
        break;
    case 4:
        cfg_ret = pci_user_read_config_dword(dev, int(off), &dword);
        break;
    default:
        // An unsupported length goes straight to out: no width is known in which ones could be
        // stored.
        err = -EINVAL;
        goto out;
    }
    // Whatever code the access returned, the caller sees -EIO and the buffer gets ones.
    if (cfg_ret) {
        err = -EIO;
        goto error;
    }
    // Only 1, 2 and 4 get this far, and err becomes -EFAULT if the buffer cannot be written.
    switch (len) {
    case 1:
        err = put_user(byte, static_cast<u8 __user*>(buf));
        break;
    case 2:
        err = put_user(word, static_cast<u16 __user*>(buf));
        break;
    case 4:
        err = put_user(dword, static_cast<u32 __user*>(buf));
        break;
    }
    goto out;

error:
    // A caller that reads no value sees all ones of the width, as a bus
    // answers for a function that is not there.
    switch (len) {
    case 1:
        (void)put_user(u8(0xff), static_cast<u8 __user*>(buf));
        break;
    case 2:
        (void)put_user(u16(0xffff), static_cast<u16 __user*>(buf));
        break;
    case 4:
        (void)put_user(u32(0xffffffffu), static_cast<u32 __user*>(buf));
        break;
    }
out:
    // Shared by success and failure; after -EPERM or -ENODEV dev is still null here.
    pci_dev_put(dev);
    return err;
}

long ksys_pciconfig_write(unsigned long bus, unsigned long dfn, unsigned long off, unsigned long len,
                          const void __user* buf)
{
    if (!capable(CAP_SYS_ADMIN))
        return -EPERM;
    pci_dev* dev = pci_get_domain_bus_and_slot(0, unsigned(bus), unsigned(dfn));
    if (!dev)
        return -ENODEV;
    long err = 0;
    // In each width get_user runs first, and its error both skips the device access and is
    // returned unchanged. A failed access becomes -EIO.
    switch (len) {
    case 1: {
        u8 byte;
        err = get_user(byte, static_cast<const u8 __user*>(buf));
        if (!err && pci_user_write_config_byte(dev, int(off), byte))
            err = -EIO;
        break;
    }
    case 2: {
        u16 word;
        err = get_user(word, static_cast<const u16 __user*>(buf));
        if (!err && pci_user_write_config_word(dev, int(off), word))
            err = -EIO;
        break;
    }
    case 4: {
        u32 dword;
        err = get_user(dword, static_cast<const u32 __user*>(buf));
        if (!err && pci_user_write_config_dword(dev, int(off), dword))
            err = -EIO;
        break;
    }
    default:
        // Set without returning, so that the reference taken above is still dropped below.
        err = -EINVAL;
        break;
    }
    pci_dev_put(dev);
    return err;
}

long sys_pciconfig_read(pt_regs* regs)
{
    return ksys_pciconfig_read(syscall_arg(regs, 0), syscall_arg(regs, 1), syscall_arg(regs, 2),
                               syscall_arg(regs, 3), syscall_arg_ptr<void>(regs, 4));
}

long sys_pciconfig_write(pt_regs* regs)
{
    return ksys_pciconfig_write(syscall_arg(regs, 0), syscall_arg(regs, 1), syscall_arg(regs, 2),
                                syscall_arg(regs, 3), syscall_arg_ptr<const void>(regs, 4));
}

}  // namespace orvek
