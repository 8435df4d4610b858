// The PTP packet classifier: tells IEEE 1588 event messages apart by their
// transport and version, and locates their header for the time-stamping
// code and the drivers.
#pragma once

#include <orvek/compiler.h>
#include <orvek/types.h>

namespace orvek {

struct sk_buff;

// Class bits: the version in the low nibble, the transport above it.
constexpr unsigned int PTP_CLASS_NONE = 0x00;
constexpr unsigned int PTP_CLASS_V1 = 0x01;
constexpr unsigned int PTP_CLASS_V2 = 0x02;
constexpr unsigned int PTP_CLASS_VMASK = 0x0f;
constexpr unsigned int PTP_CLASS_IPV4 = 0x10;
constexpr unsigned int PTP_CLASS_IPV6 = 0x20;
constexpr unsigned int PTP_CLASS_L2 = 0x40;
constexpr unsigned int PTP_CLASS_PMASK = 0x70;
constexpr unsigned int PTP_CLASS_VLAN = 0x80;

constexpr u16 PTP_EV_PORT = 319;
constexpr u16 PTP_GEN_PORT = 320;
constexpr unsigned int PTP_MSGTYPE_SYNC = 0x0;

// The common PTP message header (34 bytes, on the wire as it is).
struct [[gnu::packed]] ptp_header {
    u8 tsmt;  // transport specific and message type
    u8 ver;   // version in the low nibble
    be16 message_length;
    u8 domain_number;
    u8 reserved1;
    u8 flag_field[2];
    u8 correction[8];
    u8 reserved2[4];
    u8 clock_identity[8];
    be16 port_number;
    be16 sequence_id;
    u8 control;  // the message type of version 1
    s8 log_message_interval;
};
static_assert(sizeof(ptp_header) == 34);

ORVEK_C_BEGIN
// Builds the classifier at start-up; a failure stops the system.
void ptp_classifier_init();
// The class of the frame at skb->data (an Ethernet frame), 0 when it is not a
// PTP event message.
unsigned int ptp_classify_raw(const sk_buff* skb);
// The PTP header of a frame of class type, from its MAC header; null when
// the class has no known transport or the header passes the frame's data.
ptp_header* ptp_parse_header(sk_buff* skb, unsigned int type);
// Whether the frame is a Sync message.
bool ptp_msg_is_sync(sk_buff* skb, unsigned int type);
ORVEK_C_END

}  // namespace orvek
