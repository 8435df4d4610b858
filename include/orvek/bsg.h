// Block SCSI-generic nodes: a character device per request queue through
// which user programs pass version-4 request headers, each executed by the
// queue owner's hook.
#pragma once

#include <cstddef>

#include <orvek/cdev.h>
#include <orvek/compiler.h>
#include <orvek/device.h>
#include <orvek/types.h>

namespace orvek {

struct request_queue;

// The request header of SG_IO (user ABI, native byte order). User addresses
// in the 64-bit fields are used through their low 32 bits.
struct sg_io_v4 {
    s32 guard;  // 'Q'
    u32 protocol;
    u32 subprotocol;
    u32 request_len;
    u64 request_addr;  // user address of the request block
    u64 request_tag;
    u32 request_attr;
    u32 request_priority;
    u32 request_extra;
    u32 max_response_len;
    u64 response_addr;  // user address of the response buffer
    u32 out_iovec_count;
    u32 out_len;  // bytes to the device
    u32 in_iovec_count;
    u32 in_len;  // bytes from the device
    u64 out_buf;
    u64 in_buf;
    u32 timeout;  // milliseconds, 0 = default
    u32 flags;
    u64 usr_ptr;
    u32 spare_in;
    u32 driver_status;
    u32 transport_status;
    u32 device_status;
    u32 retry_delay;
    u32 info;
    u32 duration;
    u32 response_len;
    s32 in_resid;
    s32 out_resid;
    u64 generated_tag;
    u32 spare_out;
    u32 padding;
};
static_assert(sizeof(sg_io_v4) == 160);
static_assert(offsetof(sg_io_v4, request_addr) == 16);
static_assert(offsetof(sg_io_v4, max_response_len) == 44);
static_assert(offsetof(sg_io_v4, out_buf) == 72);
static_assert(offsetof(sg_io_v4, timeout) == 88);
static_assert(offsetof(sg_io_v4, usr_ptr) == 96);
static_assert(offsetof(sg_io_v4, driver_status) == 108);
static_assert(offsetof(sg_io_v4, info) == 124);
static_assert(offsetof(sg_io_v4, in_resid) == 136);
static_assert(offsetof(sg_io_v4, generated_tag) == 144);

constexpr u32 BSG_PROTOCOL_SCSI = 0;
constexpr u32 BSG_SUB_PROTOCOL_SCSI_CMD = 0;
constexpr u32 BSG_SUB_PROTOCOL_SCSI_TMF = 1;
constexpr u32 BSG_SUB_PROTOCOL_SCSI_TRANSPORT = 2;
constexpr u32 BSG_FLAG_Q_AT_TAIL = 0x10;

// Ioctl numbers of the nodes.
constexpr unsigned SG_SET_TIMEOUT = 0x2201;
constexpr unsigned SG_GET_TIMEOUT = 0x2202;
constexpr unsigned SG_EMULATED_HOST = 0x2203;
constexpr unsigned SG_GET_COMMAND_Q = 0x2270;
constexpr unsigned SG_SET_COMMAND_Q = 0x2271;
constexpr unsigned SG_GET_RESERVED_SIZE = 0x2272;
constexpr unsigned SG_SET_RESERVED_SIZE = 0x2275;
constexpr unsigned SG_GET_VERSION_NUM = 0x2282;
constexpr unsigned SG_IO = 0x2285;
constexpr unsigned SCSI_IOCTL_SEND_COMMAND = 1;
constexpr unsigned SCSI_IOCTL_GET_IDLUN = 0x5382;
constexpr unsigned SCSI_IOCTL_GET_BUS_NUMBER = 0x5386;

// Executes one header on the queue: 0 (the header is copied back) or an
// error. timeout is in jiffies.
using bsg_sg_io_fn = int (*)(request_queue* q, sg_io_v4* hdr, bool open_for_write, unsigned int timeout);

// One node.
struct bsg_device {
    request_queue* queue;
    device dev;  // class "bsg"
    struct cdev cdev;
    int max_queue;  // read and written as one word
    unsigned int timeout;  // jiffies, 0 = none set
    unsigned int reserved_size;
    bsg_sg_io_fn sg_io_fn;
};

ORVEK_C_BEGIN
// Makes the node "bsg/<name>" for the queue, under parent: the node or an
// error pointer.
bsg_device* bsg_register_queue(request_queue* q, device* parent, const char* name, bsg_sg_io_fn sg_io_fn);
// Removes the node; the record goes with its last reference.
void bsg_unregister_queue(bsg_device* bd);
ORVEK_C_END

}  // namespace orvek
