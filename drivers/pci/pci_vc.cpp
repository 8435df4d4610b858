// Saving and restoring the Virtual Channel capabilities (MFVC, VC and VC9):
// the port control, the VC arbitration table, and per VC its port
// arbitration table and resource control, re-enabling the VC on both ends
// of the link where it was enabled.
#include "pci.h"

#include <orvek/errno.h>
#include <orvek/printk.h>
#include <orvek/string.h>

namespace orvek {

namespace {

constexpr int PCI_VC_PORT_CAP1 = 0x04;
constexpr u32 PCI_VC_CAP1_EVCC = 0x00000007;
constexpr u32 PCI_VC_CAP1_LPEVCC = 0x00000070;
constexpr u32 PCI_VC_CAP1_ARB_SIZE = 0x00000c00;
constexpr int PCI_VC_PORT_CAP2 = 0x08;
constexpr u32 PCI_VC_CAP2_32_PHASE = 0x00000002;
constexpr u32 PCI_VC_CAP2_64_PHASE = 0x00000004;
constexpr u32 PCI_VC_CAP2_128_PHASE = 0x00000008;
constexpr u32 PCI_VC_CAP2_ARB_OFF = 0xff000000;
constexpr int PCI_VC_PORT_CTRL = 0x0c;
constexpr u16 PCI_VC_PORT_CTRL_LOAD_TABLE = 0x0001;
constexpr int PCI_VC_PORT_STATUS = 0x0e;
constexpr u16 PCI_VC_PORT_STATUS_TABLE = 0x0001;
constexpr int PCI_VC_RES_CAP = 0x10;
constexpr u32 PCI_VC_RES_CAP_32_PHASE = 0x00000002;
constexpr u32 PCI_VC_RES_CAP_64_PHASE = 0x00000004;
constexpr u32 PCI_VC_RES_CAP_128_PHASE = 0x00000008;
constexpr u32 PCI_VC_RES_CAP_128_PHASE_TB = 0x00000010;
constexpr u32 PCI_VC_RES_CAP_256_PHASE = 0x00000020;
constexpr u32 PCI_VC_RES_CAP_ARB_OFF = 0xff000000;
constexpr int PCI_VC_RES_CTRL = 0x14;
constexpr u32 PCI_VC_RES_CTRL_LOAD_TABLE = 0x00010000;
constexpr u32 PCI_VC_RES_CTRL_ARB_SELECT = 0x000e0000;
constexpr u32 PCI_VC_RES_CTRL_ID = 0x07000000;
constexpr u32 PCI_VC_RES_CTRL_ENABLE = 0x80000000;
constexpr int PCI_VC_RES_STATUS = 0x1a;
constexpr u16 PCI_VC_RES_STATUS_TABLE = 0x0001;
constexpr u16 PCI_VC_RES_STATUS_NEGO = 0x0002;
constexpr int PCI_CAP_VC_PER_VC_SIZEOF = 0x0c;

void pci_vc_save_restore_dwords(pci_dev* dev, int pos, u32* buf, int dwords, bool save)
{
    for (int i = 0; i < dwords; i++, buf++) {
        if (save)
            pci_read_config_dword(dev, pos + i * 4, buf);
        else
            pci_write_config_dword(dev, pos + i * 4, *buf);
    }
}

void pci_vc_load_arb_table(pci_dev* dev, int pos)
{
    u16 ctrl;
    pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
    pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, u16(ctrl | PCI_VC_PORT_CTRL_LOAD_TABLE));
    if (pci_wait_for_pending(dev, pos + PCI_VC_PORT_STATUS, PCI_VC_PORT_STATUS_TABLE))
        return;
    pci_err(dev, "VC arbitration table failed to load\n");
}

void pci_vc_load_port_arb_table(pci_dev* dev, int pos, int res)
{
    int ctrl_pos = pos + PCI_VC_RES_CTRL + (res * PCI_CAP_VC_PER_VC_SIZEOF);
    int status_pos = pos + PCI_VC_RES_STATUS + (res * PCI_CAP_VC_PER_VC_SIZEOF);
    u32 ctrl;
    pci_read_config_dword(dev, ctrl_pos, &ctrl);
    pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_LOAD_TABLE);
    if (pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_TABLE))
        return;
    pci_err(dev, "VC%d port arbitration table failed to load\n", res);
}

// Enables VC res here and the VC of the same ID at the other end of the
// link, waiting for the negotiation on both.
void pci_vc_enable(pci_dev* dev, int pos, int res)
{
    int ctrl_pos = pos + PCI_VC_RES_CTRL + (res * PCI_CAP_VC_PER_VC_SIZEOF);
    int status_pos = pos + PCI_VC_RES_STATUS + (res * PCI_CAP_VC_PER_VC_SIZEOF);
    // Enabling is only done from the downstream end.
    if (!pci_is_pcie(dev) || !pcie_downstream_port(dev))
        return;
    pci_dev* link = nullptr;
    int pos2 = 0, ctrl_pos2 = 0, status_pos2 = 0;
    u32 ctrl, header, cap1, ctrl2;
    pci_read_config_dword(dev, pos, &header);
    if ((header & 0xffff) != PCI_EXT_CAP_ID_VC9 && dev->bus && !pci_is_root_bus(dev->bus)) {
        link = dev->bus->self;
        if (link) {
            pos2 = pci_find_ext_capability(link, PCI_EXT_CAP_ID_VC);
            if (!pos2)
                link = nullptr;
        }
    }
    pci_read_config_dword(dev, ctrl_pos, &ctrl);
    if (link) {
        u32 id = ctrl & PCI_VC_RES_CTRL_ID;
        pci_read_config_dword(link, pos2 + PCI_VC_PORT_CAP1, &cap1);
        int evcc = int(cap1 & PCI_VC_CAP1_EVCC);
        int i;
        for (i = 1; i < evcc + 1; i++) {
            ctrl_pos2 = pos2 + PCI_VC_RES_CTRL + (i * PCI_CAP_VC_PER_VC_SIZEOF);
            status_pos2 = pos2 + PCI_VC_RES_STATUS + (i * PCI_CAP_VC_PER_VC_SIZEOF);
            pci_read_config_dword(link, ctrl_pos2, &ctrl2);
            if ((ctrl2 & PCI_VC_RES_CTRL_ID) == id)
                break;
        }
        if (i == evcc + 1)
            link = nullptr;
    }
    if (link) {
        if (ctrl2 & PCI_VC_RES_CTRL_ENABLE)
            pci_write_config_dword(link, ctrl_pos2, ctrl2 & ~PCI_VC_RES_CTRL_ENABLE);
        pci_write_config_dword(link, ctrl_pos2, ctrl2 | PCI_VC_RES_CTRL_ENABLE);
    }
    pci_write_config_dword(dev, ctrl_pos, ctrl | PCI_VC_RES_CTRL_ENABLE);
    if (!pci_wait_for_pending(dev, status_pos, PCI_VC_RES_STATUS_NEGO))
        pci_err(dev, "VC%d negotiation stuck pending\n", res);
    if (link && !pci_wait_for_pending(link, status_pos2, PCI_VC_RES_STATUS_NEGO))
        pci_err(link, "VC%d negotiation stuck pending\n", res);
}

// Saves (save) or writes back the capability at pos into buf, or with no
// buffer only measures it: the size in bytes, or -ENOMEM when buf's size
// differs.
int pci_vc_do_save_buffer(pci_dev* dev, int pos, pci_cap_buffer* save_state, bool save)
{
    u32 cap1;
    pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP1, &cap1);
    int evcc = int(cap1 & PCI_VC_CAP1_EVCC);
    int lpevcc = int((cap1 & PCI_VC_CAP1_LPEVCC) >> 4);
    int len = 0;
    u8* buf = save_state ? reinterpret_cast<u8*>(save_state->cap.data) : nullptr;
    if (save_state) {
        int size = pci_vc_do_save_buffer(dev, pos, nullptr, save);
        if (size < 0 || unsigned(size) != save_state->cap.size) {
            pci_err(dev, "VC save buffer size does not match @0x%x\n", pos);
            return -ENOMEM;
        }
    }
    // Port VC Control.
    if (buf) {
        u16 ctrl;
        if (save) {
            pci_read_config_word(dev, pos + PCI_VC_PORT_CTRL, &ctrl);
            memcpy(buf, &ctrl, sizeof ctrl);
        } else {
            memcpy(&ctrl, buf, sizeof ctrl);
            pci_write_config_word(dev, pos + PCI_VC_PORT_CTRL, ctrl);
        }
        buf += 4;
    }
    len += 4;
    // The VC arbitration table of the low-priority VCs.
    if (lpevcc) {
        u32 cap2;
        pci_read_config_dword(dev, pos + PCI_VC_PORT_CAP2, &cap2);
        int vcarb_offset = int((cap2 & PCI_VC_CAP2_ARB_OFF) >> 24) * 16;
        if (vcarb_offset) {
            int size, vcarb_phases = 0;
            if (cap2 & PCI_VC_CAP2_128_PHASE)
                vcarb_phases = 128;
            else if (cap2 & PCI_VC_CAP2_64_PHASE)
                vcarb_phases = 64;
            else if (cap2 & PCI_VC_CAP2_32_PHASE)
                vcarb_phases = 32;
            // Four bits per phase per VC.
            size = ((lpevcc + 1) * vcarb_phases * 4) / 8;
            if (size && buf) {
                pci_vc_save_restore_dwords(dev, pos + vcarb_offset, reinterpret_cast<u32*>(buf), size / 4, save);
                if (!save)
                    pci_vc_load_arb_table(dev, pos);
                buf += size;
            }
            len += size;
        }
    }
    // Per VC: the port arbitration table, then the resource control.
    for (int i = 0; i < evcc + 1; i++) {
        u32 cap;
        pci_read_config_dword(dev, pos + PCI_VC_RES_CAP + (i * PCI_CAP_VC_PER_VC_SIZEOF), &cap);
        int parb_offset = int((cap & PCI_VC_RES_CAP_ARB_OFF) >> 24) * 16;
        if (parb_offset) {
            int size, parb_phases = 0, parb_size;
            if (cap & PCI_VC_RES_CAP_256_PHASE)
                parb_phases = 256;
            else if (cap & (PCI_VC_RES_CAP_128_PHASE | PCI_VC_RES_CAP_128_PHASE_TB))
                parb_phases = 128;
            else if (cap & PCI_VC_RES_CAP_64_PHASE)
                parb_phases = 64;
            else if (cap & PCI_VC_RES_CAP_32_PHASE)
                parb_phases = 32;
            parb_size = 1 << ((cap1 & PCI_VC_CAP1_ARB_SIZE) >> 10);
            size = (parb_size * parb_phases) / 8;
            if (size && buf) {
                pci_vc_save_restore_dwords(dev, pos + parb_offset, reinterpret_cast<u32*>(buf), size / 4, save);
                buf += size;
            }
            len += size;
        }
        if (buf) {
            int ctrl_pos = pos + PCI_VC_RES_CTRL + (i * PCI_CAP_VC_PER_VC_SIZEOF);
            if (save) {
                pci_read_config_dword(dev, ctrl_pos, reinterpret_cast<u32*>(buf));
            } else {
                u32 tmp, ctrl = *reinterpret_cast<u32*>(buf);
                // The current Enable stays; everything else is written.
                pci_read_config_dword(dev, ctrl_pos, &tmp);
                tmp &= PCI_VC_RES_CTRL_ENABLE;
                tmp |= ctrl & ~PCI_VC_RES_CTRL_ENABLE;
                pci_write_config_dword(dev, ctrl_pos, tmp);
                if (ctrl & PCI_VC_RES_CTRL_ARB_SELECT)
                    pci_vc_load_port_arb_table(dev, pos, i);
                if ((ctrl ^ tmp) & PCI_VC_RES_CTRL_ENABLE)
                    pci_vc_enable(dev, pos, i);
            }
            buf += 4;
        }
        len += 4;
    }
    return buf ? 0 : len;
}

struct vc_cap {
    u16 id;
    const char* name;
};
constexpr vc_cap vc_caps[] = {
    {PCI_EXT_CAP_ID_MFVC, "MFVC"},
    {PCI_EXT_CAP_ID_VC, "VC"},
    {PCI_EXT_CAP_ID_VC9, "VC9"},
};

}  // namespace

int pci_save_vc_state(pci_dev* dev)
{
    for (const vc_cap& vc : vc_caps) {
        int pos = pci_find_ext_capability(dev, vc.id);
        if (!pos)
            continue;
        pci_cap_buffer* save_state = pci_find_saved_ext_cap(dev, vc.id);
        if (!save_state) {
            pci_err(dev, "%s buffer not found in %s\n", vc.name, __func__);
            return -ENOMEM;
        }
        int ret = pci_vc_do_save_buffer(dev, pos, save_state, true);
        if (ret) {
            pci_err(dev, "%s save unsuccessful %s\n", vc.name, __func__);
            return ret;
        }
    }
    return 0;
}

void pci_restore_vc_state(pci_dev* dev)
{
    for (const vc_cap& vc : vc_caps) {
        int pos = pci_find_ext_capability(dev, vc.id);
        pci_cap_buffer* save_state = pci_find_saved_ext_cap(dev, vc.id);
        if (!save_state || !pos)
            continue;
        pci_vc_do_save_buffer(dev, pos, save_state, false);
    }
}

void pci_allocate_vc_save_buffers(pci_dev* dev)
{
    for (const vc_cap& vc : vc_caps) {
        int pos = pci_find_ext_capability(dev, vc.id);
        if (!pos)
            continue;
        int len = pci_vc_do_save_buffer(dev, pos, nullptr, false);
        if (pci_add_ext_cap_save_buffer(dev, vc.id, unsigned(len)))
            pci_err(dev, "unable to preallocate %s save buffer\n", vc.name);
    }
}

}  // namespace orvek
