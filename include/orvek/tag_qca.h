// The QCA tag: a two-byte big-endian header between the source address
// and the EtherType of every frame between the conduit and a QCA83xx
// switch, and the register (management) frames the switch driver
// exchanges with the switch through it.
#pragma once

#include <orvek/types.h>

namespace orvek {

struct dsa_switch;
struct sk_buff;

constexpr unsigned int QCA_HDR_LEN = 2;
constexpr u16 QCA_HDR_VERSION = 0x2;

// Header fields (host byte order of the 16-bit header).
constexpr unsigned int QCA_HDR_VERSION_SHIFT = 14;
constexpr u16 QCA_HDR_VERSION_MASK = 0xC000;
// Received frames.
constexpr unsigned int QCA_HDR_RECV_TYPE_SHIFT = 6;
constexpr u16 QCA_HDR_RECV_TYPE_MASK = 0x07C0;
constexpr u16 QCA_HDR_RECV_SOURCE_PORT = 0x0007;
// Sent frames.
constexpr unsigned int QCA_HDR_XMIT_PRIORITY_SHIFT = 11;
constexpr u16 QCA_HDR_XMIT_PRIORITY_MASK = 0x3800;
constexpr unsigned int QCA_HDR_XMIT_CONTROL_SHIFT = 8;
constexpr u16 QCA_HDR_XMIT_CONTROL_MASK = 0x0700;
constexpr u16 QCA_HDR_XMIT_FROM_CPU = 0x0080;
constexpr u16 QCA_HDR_XMIT_DP_BIT = 0x007F;

// Frame types of received frames (others are normal frames).
constexpr u16 QCA_HDR_RECV_TYPE_NORMAL = 0x0;
constexpr u16 QCA_HDR_RECV_TYPE_MIB = 0x1;
constexpr u16 QCA_HDR_RECV_TYPE_RW_REG_ACK = 0x2;
// Control values of sent frames.
constexpr u16 QCA_HDR_XMIT_TYPE_NORMAL = 0x0;
constexpr u16 QCA_HDR_XMIT_TYPE_RW_REG = 0x1;

// Management frame (60 bytes; the first 14 replace the Ethernet header):
// command word, sequence number and first data word little-endian at 0, 4
// and 8, the QCA header at 12, up to 7 further data words at 14.
constexpr unsigned int QCA_HDR_MGMT_SEQ_LEN = 4;
constexpr unsigned int QCA_HDR_MGMT_COMMAND_LEN = 4;
constexpr unsigned int QCA_HDR_MGMT_DATA1_LEN = 4;
constexpr unsigned int QCA_HDR_MGMT_HEADER_LEN = QCA_HDR_MGMT_COMMAND_LEN + QCA_HDR_MGMT_SEQ_LEN + QCA_HDR_MGMT_DATA1_LEN;
constexpr unsigned int QCA_HDR_MGMT_DATA2_LEN = 28;
constexpr unsigned int QCA_HDR_MGMT_PADDING_LEN = 18;
constexpr unsigned int QCA_HDR_MGMT_PKT_LEN =
    QCA_HDR_MGMT_HEADER_LEN + QCA_HDR_LEN + QCA_HDR_MGMT_DATA2_LEN + QCA_HDR_MGMT_PADDING_LEN;
static_assert(QCA_HDR_MGMT_PKT_LEN == 60);
// Command word.
constexpr u32 QCA_HDR_MGMT_CHECK_CODE_VAL = 0x5;
constexpr unsigned int QCA_HDR_MGMT_CHECK_CODE_SHIFT = 29;
constexpr u32 QCA_HDR_MGMT_CMD = 1u << 28;  // 1: read, 0: write
constexpr unsigned int QCA_HDR_MGMT_LENGTH_SHIFT = 20;
constexpr u32 QCA_HDR_MGMT_LENGTH_MASK = 0x00F00000;
constexpr u32 QCA_HDR_MGMT_ADDR = 0x0007FFFF;

// The management frame as laid out on the wire.
struct qca_mgmt_ethhdr {
    le32 command;
    le32 seq;
    le32 mdio_data;
    be16 hdr;
} __attribute__((packed));
static_assert(sizeof(qca_mgmt_ethhdr) == 14);

// The tagger's data on a connected switch (its tagger_data): the switch
// driver's handlers of register acknowledgements and MIB frames. They run
// on the receive path in softirq context, must not sleep and must not keep
// the frame.
struct qca_tag_handlers {
    void (*rw_reg_ack_handler)(dsa_switch* ds, sk_buff* skb);
    void (*mib_autocast_handler)(dsa_switch* ds, sk_buff* skb);
};

}  // namespace orvek
