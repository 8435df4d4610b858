// System V message queues: the queue record and the user records of
// msgctl.
#pragma once

#include <orvek/list.h>
#include <orvek/pid.h>

#include "util.h"

namespace orvek {

constexpr unsigned MSGMAX = 8192;   // largest message, bytes
constexpr unsigned MSGMNB = 16384;  // capacity of a new queue
constexpr unsigned MSGMNI = 32000;  // most queues

struct sysv_msg_queue {
    ipc_object q_perm;
    time64_t q_stime;  // last send
    time64_t q_rtime;  // last receive
    time64_t q_ctime;  // last change
    unsigned long q_cbytes;  // text bytes queued
    unsigned long q_qnum;    // messages queued
    unsigned long q_qbytes;  // capacity: most bytes, and most messages
    pid* q_lspid;
    pid* q_lrpid;
    list_head q_messages;
    list_head q_receivers;
    list_head q_senders;
};

struct msqid64_ds {
    ipc64_perm msg_perm;
    u32 msg_stime_high;
    u32 msg_stime;
    u32 msg_rtime_high;
    u32 msg_rtime;
    u32 msg_ctime_high;
    u32 msg_ctime;
    u32 msg_cbytes;
    u32 msg_qnum;
    u32 msg_qbytes;
    s32 msg_lspid;
    s32 msg_lrpid;
    u32 __unused4;
    u32 __unused5;
    u32 __pad;
};
static_assert(sizeof(msqid64_ds) == 104);
static_assert(__builtin_offsetof(msqid64_ds, msg_cbytes) == 72);
static_assert(__builtin_offsetof(msqid64_ds, msg_lrpid) == 88);

struct msqid_ds {
    ipc_perm msg_perm;
    u32 msg_first;
    u32 msg_last;
    u32 msg_stime;
    u32 msg_rtime;
    u32 msg_ctime;
    u32 msg_lcbytes;
    u32 msg_lqbytes;
    u16 msg_cbytes;
    u16 msg_qnum;
    u16 msg_qbytes;
    u16 msg_lspid;
    u16 msg_lrpid;
    u16 __pad;
};
static_assert(sizeof(msqid_ds) == 68);
static_assert(__builtin_offsetof(msqid_ds, msg_cbytes) == 56);

struct msginfo {
    s32 msgpool;
    s32 msgmap;
    s32 msgmax;
    s32 msgmnb;
    s32 msgmni;
    s32 msgssz;
    s32 msgtql;
    u16 msgseg;
    u16 __pad;
};
static_assert(sizeof(msginfo) == 32);

}  // namespace orvek
