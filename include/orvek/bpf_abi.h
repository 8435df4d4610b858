/*
 * The user-visible records and numbers of BPF on this board: the instruction
 * format and its opcodes, the bpf() system call (number 361) with its
 * commands and the 144-byte attribute record member by member, the map,
 * program, attach and link type numbers, the flags of the commands, the
 * helper numbers, the information records, the records a BPF program sees
 * (contexts, special value fields, helper arguments), the BPF type format
 * (BTF) with its function, line and relocation records, and the classic
 * filter format. Plain C with no includes, shared by the kernel, the board's
 * user programs and BPF programs compiled by clang for the bpfeb (board) or
 * bpfel (host tests) target.
 *
 * Every multi-byte field is in the machine's byte order: big-endian on the
 * board. A 64-bit field that carries an address holds it in its low 32 bits
 * (bytes 4 to 7 on the board); the kernel ignores the high word. A field of
 * a program-visible record that holds a kernel pointer is an 8-byte slot
 * (BPF_ABI_PTR): a pointer for BPF programs, which are 64-bit, and a 64-bit
 * number for the kernel and user programs.
 */
#pragma once

#ifdef __cplusplus
namespace orvek {
#endif

/* 64-bit fields are 8-byte aligned on every target (the host's 32-bit ABI
 * would otherwise align them to 4). */
typedef unsigned long long bpf_abi_u64 __attribute__((aligned(8)));
typedef long long bpf_abi_s64 __attribute__((aligned(8)));

#ifdef __bpf__
#define BPF_ABI_PTR(type, name) type* name __attribute__((aligned(8)))
#else
#define BPF_ABI_PTR(type, name) bpf_abi_u64 name
#endif

/* ---- Instructions ----------------------------------------------------------------------------- */

/* One instruction, 8 bytes. The destination register is the first
 * bit-field, so it lies in the high nibble of byte 1 on a big-endian machine
 * and in the low nibble on a little-endian one, as each byte order's object
 * files have it. */
struct bpf_insn {
    unsigned char code;
    unsigned char dst_reg : 4;
    unsigned char src_reg : 4;
    short off;
    int imm;
};

/* Registers: R0 result, R1-R5 arguments, R6-R9 kept across calls, R10 the
 * read-only frame pointer. */
enum {
    BPF_REG_0 = 0,
    BPF_REG_1 = 1,
    BPF_REG_2 = 2,
    BPF_REG_3 = 3,
    BPF_REG_4 = 4,
    BPF_REG_5 = 5,
    BPF_REG_6 = 6,
    BPF_REG_7 = 7,
    BPF_REG_8 = 8,
    BPF_REG_9 = 9,
    BPF_REG_10 = 10,
    MAX_BPF_REG = 11,
};

/* Opcode fields, in one enumeration so that they combine: the class (low
 * 3 bits); for loads and stores the size (bits 3-4) and mode (bits 5-7);
 * for arithmetic and jumps the source (bit 3) and operation (bits 4-7);
 * the STX ATOMIC operations in the immediate. */
enum {
    BPF_LD = 0x00,
    BPF_LDX = 0x01,
    BPF_ST = 0x02,
    BPF_STX = 0x03,
    BPF_ALU = 0x04,
    BPF_JMP = 0x05,
    BPF_JMP32 = 0x06,
    BPF_ALU64 = 0x07,
    BPF_W = 0x00,
    BPF_H = 0x08,
    BPF_B = 0x10,
    BPF_DW = 0x18,
    BPF_IMM = 0x00,
    BPF_ABS = 0x20,
    BPF_IND = 0x40,
    BPF_MEM = 0x60,
    BPF_MEMSX = 0x80,
    BPF_ATOMIC = 0xc0,
    BPF_K = 0x00,
    BPF_X = 0x08,
    BPF_ADD = 0x00,
    BPF_SUB = 0x10,
    BPF_MUL = 0x20,
    BPF_DIV = 0x30,
    BPF_OR = 0x40,
    BPF_AND = 0x50,
    BPF_LSH = 0x60,
    BPF_RSH = 0x70,
    BPF_NEG = 0x80,
    BPF_MOD = 0x90,
    BPF_XOR = 0xa0,
    BPF_MOV = 0xb0,
    BPF_ARSH = 0xc0,
    BPF_END = 0xd0,
    BPF_JA = 0x00,
    BPF_JEQ = 0x10,
    BPF_JGT = 0x20,
    BPF_JGE = 0x30,
    BPF_JSET = 0x40,
    BPF_JNE = 0x50,
    BPF_JSGT = 0x60,
    BPF_JSGE = 0x70,
    BPF_CALL = 0x80,
    BPF_EXIT = 0x90,
    BPF_JLT = 0xa0,
    BPF_JLE = 0xb0,
    BPF_JSLT = 0xc0,
    BPF_JSLE = 0xd0,
    /* END: the ALU class converts to little-endian with K, big-endian with
     * X; the ALU64 class with K swaps unconditionally. */
    BPF_TO_LE = 0x00,
    BPF_TO_BE = 0x08,
    BPF_FROM_LE = 0x00,
    BPF_FROM_BE = 0x08,
    /* Classic filters: the return and miscellaneous classes, the return
     * source A, the length and IP-header-length load modes, and the two
     * miscellaneous moves. */
    BPF_RET = 0x06,
    BPF_MISC = 0x07,
    BPF_A = 0x10,
    BPF_LEN = 0x80,
    BPF_MSH = 0xa0,
    BPF_TAX = 0x00,
    BPF_TXA = 0x80,
    /* STX ATOMIC operations (immediate). */
    BPF_FETCH = 0x01,
    BPF_XCHG = 0xe0 | BPF_FETCH,
    BPF_CMPXCHG = 0xf0 | BPF_FETCH,
};

/* Source-register values of the 64-bit immediate load (0x18) and of calls. */
enum {
    BPF_PSEUDO_MAP_FD = 1,        /* map by descriptor */
    BPF_PSEUDO_MAP_VALUE = 2,     /* address in a map's value, map by descriptor */
    BPF_PSEUDO_BTF_ID = 3,        /* kernel variable by BTF id */
    BPF_PSEUDO_FUNC = 4,          /* address of a subprogram */
    BPF_PSEUDO_MAP_IDX = 5,       /* map by index into the descriptor array */
    BPF_PSEUDO_MAP_IDX_VALUE = 6, /* address in a map's value, map by index */
    BPF_PSEUDO_CALL = 1,          /* CALL of a BPF subprogram */
    BPF_PSEUDO_KFUNC_CALL = 2,    /* CALL of a kernel function by BTF id */
};

/* Stack bytes a program may use. */
enum { MAX_BPF_STACK = 512 };

/* ---- The bpf() system call ---------------------------------------------------------------------- */

enum { BPF_SYSCALL_NR = 361 };

enum bpf_cmd {
    BPF_MAP_CREATE = 0,
    BPF_MAP_LOOKUP_ELEM = 1,
    BPF_MAP_UPDATE_ELEM = 2,
    BPF_MAP_DELETE_ELEM = 3,
    BPF_MAP_GET_NEXT_KEY = 4,
    BPF_PROG_LOAD = 5,
    BPF_OBJ_PIN = 6,
    BPF_OBJ_GET = 7,
    BPF_PROG_ATTACH = 8,
    BPF_PROG_DETACH = 9,
    BPF_PROG_TEST_RUN = 10,
    BPF_PROG_GET_NEXT_ID = 11,
    BPF_MAP_GET_NEXT_ID = 12,
    BPF_PROG_GET_FD_BY_ID = 13,
    BPF_MAP_GET_FD_BY_ID = 14,
    BPF_OBJ_GET_INFO_BY_FD = 15,
    BPF_PROG_QUERY = 16,
    BPF_RAW_TRACEPOINT_OPEN = 17,
    BPF_BTF_LOAD = 18,
    BPF_BTF_GET_FD_BY_ID = 19,
    BPF_TASK_FD_QUERY = 20,
    BPF_MAP_LOOKUP_AND_DELETE_ELEM = 21,
    BPF_MAP_FREEZE = 22,
    BPF_BTF_GET_NEXT_ID = 23,
    BPF_MAP_LOOKUP_BATCH = 24,
    BPF_MAP_LOOKUP_AND_DELETE_BATCH = 25,
    BPF_MAP_UPDATE_BATCH = 26,
    BPF_MAP_DELETE_BATCH = 27,
    BPF_LINK_CREATE = 28,
    BPF_LINK_UPDATE = 29,
    BPF_LINK_GET_FD_BY_ID = 30,
    BPF_LINK_GET_NEXT_ID = 31,
    BPF_ENABLE_STATS = 32,
    BPF_ITER_CREATE = 33,
    BPF_LINK_DETACH = 34,
    BPF_PROG_BIND_MAP = 35,
};

enum bpf_map_type {
    BPF_MAP_TYPE_HASH = 1,
    BPF_MAP_TYPE_ARRAY = 2,
    BPF_MAP_TYPE_PROG_ARRAY = 3,
    BPF_MAP_TYPE_PERF_EVENT_ARRAY = 4,
    BPF_MAP_TYPE_PERCPU_HASH = 5,
    BPF_MAP_TYPE_PERCPU_ARRAY = 6,
    BPF_MAP_TYPE_LRU_HASH = 9,
    BPF_MAP_TYPE_LRU_PERCPU_HASH = 10,
    BPF_MAP_TYPE_LPM_TRIE = 11,
    BPF_MAP_TYPE_ARRAY_OF_MAPS = 12,
    BPF_MAP_TYPE_HASH_OF_MAPS = 13,
    BPF_MAP_TYPE_DEVMAP = 14,
    BPF_MAP_TYPE_SOCKMAP = 15,
    BPF_MAP_TYPE_CPUMAP = 16,
    BPF_MAP_TYPE_SOCKHASH = 18,
    BPF_MAP_TYPE_REUSEPORT_SOCKARRAY = 20,
    BPF_MAP_TYPE_QUEUE = 22,
    BPF_MAP_TYPE_STACK = 23,
    BPF_MAP_TYPE_SK_STORAGE = 24,
    BPF_MAP_TYPE_DEVMAP_HASH = 25,
    BPF_MAP_TYPE_STRUCT_OPS = 26,
    BPF_MAP_TYPE_RINGBUF = 27,
    BPF_MAP_TYPE_TASK_STORAGE = 29,
    BPF_MAP_TYPE_BLOOM_FILTER = 30,
    BPF_MAP_TYPE_USER_RINGBUF = 31,
    /* Size of the type table: numbers from here on have no type. */
    BPF_MAP_TYPE_TABLE_SIZE = 32,
};

/* Program types this build implements; the privilege rules also name some
 * absent numbers, which only appear as numbers. */
enum bpf_prog_type {
    BPF_PROG_TYPE_SOCKET_FILTER = 1,
    BPF_PROG_TYPE_SCHED_CLS = 3,
    BPF_PROG_TYPE_SCHED_ACT = 4,
    BPF_PROG_TYPE_XDP = 6,
    BPF_PROG_TYPE_LWT_IN = 10,
    BPF_PROG_TYPE_LWT_OUT = 11,
    BPF_PROG_TYPE_LWT_XMIT = 12,
    BPF_PROG_TYPE_SOCK_OPS = 13,
    BPF_PROG_TYPE_SK_SKB = 14,
    BPF_PROG_TYPE_SK_MSG = 16,
    BPF_PROG_TYPE_LWT_SEG6LOCAL = 19,
    BPF_PROG_TYPE_SK_REUSEPORT = 21,
    BPF_PROG_TYPE_FLOW_DISSECTOR = 22,
    BPF_PROG_TYPE_STRUCT_OPS = 27,
    BPF_PROG_TYPE_EXT = 28,
    BPF_PROG_TYPE_SK_LOOKUP = 30,
    BPF_PROG_TYPE_SYSCALL = 31,
    BPF_PROG_TYPE_NETFILTER = 32,
    /* Size of the type tables: numbers from here on have no type. */
    BPF_PROG_TYPE_TABLE_SIZE = 33,
};

enum bpf_attach_type {
    BPF_SOCK_OPS = 3,
    BPF_SK_SKB_STREAM_PARSER = 4,
    BPF_SK_SKB_STREAM_VERDICT = 5,
    BPF_SK_MSG_VERDICT = 7,
    BPF_FLOW_DISSECTOR = 17,
    BPF_TRACE_RAW_TP = 23,
    BPF_TRACE_FENTRY = 24,
    BPF_TRACE_FEXIT = 25,
    BPF_MODIFY_RETURN = 26,
    BPF_LSM_MAC = 27,
    BPF_TRACE_ITER = 28,
    BPF_XDP_DEVMAP = 33,
    BPF_XDP_CPUMAP = 35,
    BPF_SK_LOOKUP = 36,
    BPF_XDP = 37,
    BPF_SK_SKB_VERDICT = 38,
    BPF_SK_REUSEPORT_SELECT = 39,
    BPF_SK_REUSEPORT_SELECT_OR_MIGRATE = 40,
    BPF_PERF_EVENT = 41,
    BPF_TRACE_KPROBE_MULTI = 42,
    BPF_LSM_CGROUP = 43,
    BPF_STRUCT_OPS = 44,
    BPF_NETFILTER = 45,
    BPF_TCX_INGRESS = 46,
    BPF_TCX_EGRESS = 47,
    BPF_TRACE_UPROBE_MULTI = 48,
    /* Size of the attach-type table. */
    BPF_ATTACH_TYPE_TABLE_SIZE = 48,
};

enum bpf_link_type {
    BPF_LINK_TYPE_UNSPEC = 0,
    BPF_LINK_TYPE_RAW_TRACEPOINT = 1,
    BPF_LINK_TYPE_TRACING = 2,
    BPF_LINK_TYPE_ITER = 4,
    BPF_LINK_TYPE_NETNS = 5,
    BPF_LINK_TYPE_XDP = 6,
    BPF_LINK_TYPE_KPROBE_MULTI = 8,
    BPF_LINK_TYPE_STRUCT_OPS = 9,
    BPF_LINK_TYPE_NETFILTER = 10,
    BPF_LINK_TYPE_TCX = 11,
    BPF_LINK_TYPE_UPROBE_MULTI = 12,
    BPF_LINK_TYPE_COUNT = 13,
};

/* Element flags (update commands and helpers). */
enum {
    BPF_ANY = 0,
    BPF_NOEXIST = 1,
    BPF_EXIST = 2,
    BPF_F_LOCK = 4,
};

/* Map creation flags; BPF_F_RDONLY and BPF_F_WRONLY are also the access
 * flags of the open and get commands. */
enum {
    BPF_F_NO_PREALLOC = 0x1,
    BPF_F_NO_COMMON_LRU = 0x2,
    BPF_F_NUMA_NODE = 0x4,
    BPF_F_RDONLY = 0x8,
    BPF_F_WRONLY = 0x10,
    BPF_F_ZERO_SEED = 0x40,
    BPF_F_RDONLY_PROG = 0x80,
    BPF_F_WRONLY_PROG = 0x100,
    BPF_F_MMAPABLE = 0x400,
    BPF_F_PRESERVE_ELEMS = 0x800,
    BPF_F_INNER_MAP = 0x1000,
    BPF_F_LINK = 0x2000,
    BPF_F_PATH_FD = 0x4000,
};

/* Query flag. */
enum { BPF_F_QUERY_EFFECTIVE = 1 };

/* Attach flags: the first two and BPF_ATTACH_FLAG_64 for one-program
 * targets; the position flags for multi-program targets (tcx). */
enum {
    BPF_ATTACH_ALLOW_OVERRIDE = 0x1,
    BPF_ATTACH_ALLOW_MULTI = 0x2,
    BPF_ATTACH_REPLACE = 0x4,
    BPF_ATTACH_BEFORE = 0x8,
    BPF_ATTACH_AFTER = 0x10,
    BPF_ATTACH_ID = 0x20,
    BPF_ATTACH_FLAG_64 = 0x40,
    BPF_ATTACH_LINK = 0x2000,
};

/* Program load flags (prog_flags; all that are accepted: 0x7f). */
enum {
    BPF_F_STRICT_ALIGNMENT = 0x1,
    BPF_F_ANY_ALIGNMENT = 0x2,
    BPF_F_TEST_RND_HI32 = 0x4,
    BPF_F_TEST_STATE_FREQ = 0x8,
    BPF_F_SLEEPABLE = 0x10,
    BPF_F_XDP_HAS_FRAGS = 0x20,
    BPF_F_XDP_DEV_BOUND_ONLY = 0x40,
};

/* BPF_ENABLE_STATS types. */
enum { BPF_STATS_RUN_TIME = 0 };

/* Test-run flags. */
enum {
    BPF_F_TEST_XDP_LIVE_FRAMES = 0x2,
    BPF_F_TEST_SKB_CHECKSUM_COMPLETE = 0x4,
};

/* Verifier log levels (bits). */
enum {
    BPF_LOG_LEVEL1 = 1,
    BPF_LOG_LEVEL2 = 2,
    BPF_LOG_STATS = 4,
    BPF_LOG_FIXED = 8,
};

/* Object names: at most 15 characters and a zero in 16 bytes. */
enum { BPF_OBJ_NAME_LEN = 16 };

/* The attribute record: one member per command, each starting at offset
 * 0. Bytes after the end of a command's member must be zero. */
union bpf_attr {
    struct { /* BPF_MAP_CREATE, member end 72 */
        unsigned int map_type;
        unsigned int key_size;
        unsigned int value_size;
        unsigned int max_entries;
        unsigned int map_flags;
        unsigned int inner_map_fd;
        unsigned int numa_node;
        char map_name[BPF_OBJ_NAME_LEN];
        unsigned int map_ifindex;
        unsigned int btf_fd;
        unsigned int btf_key_type_id;
        unsigned int btf_value_type_id;
        unsigned int btf_kernel_value_type_id;
        bpf_abi_u64 map_extra;
    } map_create;

    struct { /* element commands; member end 4, 16, 24 or 32 by command */
        unsigned int map_fd;
        unsigned int pad0;
        bpf_abi_u64 key;
        union {
            bpf_abi_u64 value;
            bpf_abi_u64 next_key;
        };
        bpf_abi_u64 flags;
    } map_elem;

    struct { /* batch commands, member end 56 */
        bpf_abi_u64 in_batch;
        bpf_abi_u64 out_batch;
        bpf_abi_u64 keys;
        bpf_abi_u64 values;
        unsigned int count;
        unsigned int map_fd;
        bpf_abi_u64 elem_flags;
        bpf_abi_u64 flags;
    } batch;

    struct { /* BPF_PROG_LOAD, member end 144 */
        unsigned int prog_type;
        unsigned int insn_cnt;
        bpf_abi_u64 insns;
        bpf_abi_u64 reserved_word;
        unsigned int log_level;
        unsigned int log_size;
        bpf_abi_u64 log_buf;
        unsigned int kern_version;
        unsigned int prog_flags;
        char prog_name[BPF_OBJ_NAME_LEN];
        unsigned int prog_ifindex;
        unsigned int expected_attach_type;
        unsigned int prog_btf_fd;
        unsigned int func_info_rec_size;
        bpf_abi_u64 func_info;
        unsigned int func_info_cnt;
        unsigned int line_info_rec_size;
        bpf_abi_u64 line_info;
        unsigned int line_info_cnt;
        unsigned int attach_btf_id;
        union {
            unsigned int attach_prog_fd;
            unsigned int attach_btf_obj_fd;
        };
        unsigned int core_relo_cnt;
        bpf_abi_u64 fd_array;
        bpf_abi_u64 core_relos;
        unsigned int core_relo_rec_size;
        unsigned int log_true_size;
    } prog_load;

    struct { /* BPF_OBJ_PIN, BPF_OBJ_GET, member end 20 */
        bpf_abi_u64 pathname;
        unsigned int bpf_fd;
        unsigned int file_flags;
        int path_fd;
    } obj;

    struct { /* BPF_PROG_ATTACH, BPF_PROG_DETACH, member end 32 */
        union {
            unsigned int target_fd;
            unsigned int target_ifindex;
        };
        unsigned int attach_bpf_fd;
        unsigned int attach_type;
        unsigned int attach_flags;
        unsigned int replace_bpf_fd;
        union {
            unsigned int relative_fd;
            unsigned int relative_id;
        };
        bpf_abi_u64 expected_revision;
    } prog_attach;

    struct { /* BPF_PROG_TEST_RUN, member end 76 */
        unsigned int prog_fd;
        unsigned int retval;
        unsigned int data_size_in;
        unsigned int data_size_out;
        bpf_abi_u64 data_in;
        bpf_abi_u64 data_out;
        unsigned int repeat;
        unsigned int duration;
        unsigned int ctx_size_in;
        unsigned int ctx_size_out;
        bpf_abi_u64 ctx_in;
        bpf_abi_u64 ctx_out;
        unsigned int flags;
        unsigned int cpu;
        unsigned int batch_size;
    } test;

    struct { /* next-id and fd-by-id commands, member end 4, 8 or 12 */
        union {
            unsigned int start_id;
            unsigned int prog_id;
            unsigned int map_id;
            unsigned int btf_id;
            unsigned int link_id;
        };
        unsigned int next_id;
        unsigned int open_flags;
    } get_id;

    struct { /* BPF_OBJ_GET_INFO_BY_FD, member end 16 */
        unsigned int bpf_fd;
        unsigned int info_len;
        bpf_abi_u64 info;
    } info;

    struct { /* BPF_PROG_QUERY, member end 64 */
        union {
            unsigned int target_fd;
            unsigned int target_ifindex;
        };
        unsigned int attach_type;
        unsigned int query_flags;
        unsigned int attach_flags;
        bpf_abi_u64 prog_ids;
        unsigned int prog_cnt;
        unsigned int pad0;
        bpf_abi_u64 prog_attach_flags;
        bpf_abi_u64 link_ids;
        bpf_abi_u64 link_attach_flags;
        bpf_abi_u64 revision;
    } query;

    struct { /* BPF_RAW_TRACEPOINT_OPEN, member end 12 */
        bpf_abi_u64 name;
        unsigned int prog_fd;
    } raw_tracepoint;

    struct { /* BPF_BTF_LOAD, member end 32 */
        bpf_abi_u64 btf;
        bpf_abi_u64 btf_log_buf;
        unsigned int btf_size;
        unsigned int btf_log_size;
        unsigned int btf_log_level;
        unsigned int btf_log_true_size;
    } btf_load;

    struct { /* BPF_TASK_FD_QUERY, member end 48 */
        unsigned int pid;
        unsigned int fd;
        unsigned int flags;
        unsigned int buf_len;
        bpf_abi_u64 buf;
        unsigned int prog_id;
        unsigned int fd_type;
        bpf_abi_u64 probe_offset;
        bpf_abi_u64 probe_addr;
    } task_fd_query;

    struct { /* BPF_LINK_CREATE, member end 60 */
        union {
            unsigned int prog_fd;
            unsigned int map_fd;
        };
        union {
            unsigned int target_fd;
            unsigned int target_ifindex;
        };
        unsigned int attach_type;
        unsigned int flags;
        union {
            struct { /* tracing and extension links */
                unsigned int target_btf_id;
                unsigned int pad0;
                bpf_abi_u64 cookie;
            } tracing;
            struct { /* iterator links */
                bpf_abi_u64 iter_info;
                unsigned int iter_info_len;
            } iter;
            struct { /* tcx links */
                union {
                    unsigned int relative_fd;
                    unsigned int relative_id;
                };
                unsigned int pad0;
                bpf_abi_u64 expected_revision;
            } tcx;
            struct { /* netfilter links */
                unsigned int pf;
                unsigned int hooknum;
                int priority;
                unsigned int nf_flags;
            } netfilter;
            /* The kinds this build refuses read up to offset 60. */
            unsigned char kind_bytes[44];
        };
    } link_create;

    struct { /* BPF_LINK_UPDATE, member end 16 */
        unsigned int link_fd;
        union {
            unsigned int new_prog_fd;
            unsigned int new_map_fd;
        };
        unsigned int flags;
        union {
            unsigned int old_prog_fd;
            unsigned int old_map_fd;
        };
    } link_update;

    struct { /* BPF_LINK_DETACH, member end 4 */
        unsigned int link_fd;
    } link_detach;

    struct { /* BPF_ENABLE_STATS, member end 4 */
        unsigned int type;
    } enable_stats;

    struct { /* BPF_ITER_CREATE, member end 8 */
        unsigned int link_fd;
        unsigned int flags;
    } iter_create;

    struct { /* BPF_PROG_BIND_MAP, member end 12 */
        unsigned int prog_fd;
        unsigned int map_fd;
        unsigned int flags;
    } prog_bind_map;

    unsigned char bytes[144];
};

/* Iterator attach options (link_create.iter.iter_info, at most 16 bytes):
 * a map-element iterator's map, or a task iterator's filter. */
union bpf_iter_link_info {
    struct {
        unsigned int map_fd;
    } map;
    struct {
        unsigned int tid;
        unsigned int pid;
        unsigned int pid_fd;
    } task;
    unsigned char bytes[16];
};

/* ---- Information records (BPF_OBJ_GET_INFO_BY_FD) ------------------------------------------------ */

enum { BPF_TAG_SIZE = 8 };

/* Program information, 232 bytes. */
struct bpf_prog_info {
    unsigned int type;
    unsigned int id;
    unsigned char tag[BPF_TAG_SIZE];
    unsigned int jited_prog_len;
    unsigned int xlated_prog_len;
    bpf_abi_u64 jited_prog_insns;
    bpf_abi_u64 xlated_prog_insns;
    bpf_abi_u64 load_time;
    unsigned int created_by_uid;
    unsigned int nr_map_ids;
    bpf_abi_u64 map_ids;
    char name[BPF_OBJ_NAME_LEN];
    unsigned int ifindex;
    unsigned int reserved0;
    bpf_abi_u64 netns_dev;
    bpf_abi_u64 netns_ino;
    unsigned int nr_jited_ksyms;
    unsigned int nr_jited_func_lens;
    bpf_abi_u64 jited_ksyms;
    bpf_abi_u64 jited_func_lens;
    unsigned int btf_id;
    unsigned int func_info_rec_size;
    bpf_abi_u64 func_info;
    unsigned int nr_func_info;
    unsigned int nr_line_info;
    bpf_abi_u64 line_info;
    bpf_abi_u64 jited_line_info;
    unsigned int nr_jited_line_info;
    unsigned int line_info_rec_size;
    unsigned int jited_line_info_rec_size;
    unsigned int nr_prog_tags;
    bpf_abi_u64 prog_tags;
    bpf_abi_u64 run_time_ns;
    bpf_abi_u64 run_cnt;
    bpf_abi_u64 recursion_misses;
    unsigned int verified_insns;
    unsigned int attach_btf_obj_id;
    unsigned int attach_btf_id;
    unsigned int pad0;
};

/* Map information, 88 bytes. */
struct bpf_map_info {
    unsigned int type;
    unsigned int id;
    unsigned int key_size;
    unsigned int value_size;
    unsigned int max_entries;
    unsigned int map_flags;
    char name[BPF_OBJ_NAME_LEN];
    unsigned int ifindex;
    unsigned int btf_kernel_value_type_id;
    bpf_abi_u64 netns_dev;
    bpf_abi_u64 netns_ino;
    unsigned int btf_id;
    unsigned int btf_key_type_id;
    unsigned int btf_value_type_id;
    unsigned int pad0;
    bpf_abi_u64 map_extra;
};

/* BTF information, 32 bytes. */
struct bpf_btf_info {
    bpf_abi_u64 btf;
    unsigned int btf_size;
    unsigned int id;
    bpf_abi_u64 name;
    unsigned int name_len;
    unsigned int kernel_btf;
};

/* Link information, 64 bytes: the common part, then from offset 16 the
 * part the link kind fills. */
struct bpf_link_info {
    unsigned int type;
    unsigned int id;
    unsigned int prog_id;
    unsigned int pad0;
    union {
        struct {
            unsigned int attach_type;
            unsigned int target_obj_id;
            unsigned int target_btf_id;
        } tracing;
        struct {
            bpf_abi_u64 target_name;
            unsigned int target_name_len;
            union {
                struct {
                    unsigned int map_id;
                } map;
                struct {
                    unsigned int tid;
                    unsigned int pid;
                } task;
            };
        } iter;
        struct {
            unsigned int netns_ino;
            unsigned int attach_type;
        } netns;
        struct {
            unsigned int ifindex;
        } xdp;
        struct {
            unsigned int map_id;
        } struct_ops;
        struct {
            unsigned int pf;
            unsigned int hooknum;
            int priority;
            unsigned int flags;
        } netfilter;
        struct {
            unsigned int ifindex;
            unsigned int attach_type;
        } tcx;
        unsigned char kind_bytes[48];
    };
};

/* ---- Helper functions ------------------------------------------------------------------------ */

/* Helper numbers: the immediate of a CALL with source register 0. */
enum bpf_func_id {
    BPF_FUNC_unspec = 0,
    BPF_FUNC_map_lookup_elem = 1,
    BPF_FUNC_map_update_elem = 2,
    BPF_FUNC_map_delete_elem = 3,
    BPF_FUNC_probe_read = 4,
    BPF_FUNC_ktime_get_ns = 5,
    BPF_FUNC_trace_printk = 6,
    BPF_FUNC_get_prandom_u32 = 7,
    BPF_FUNC_get_smp_processor_id = 8,
    BPF_FUNC_skb_store_bytes = 9,
    BPF_FUNC_l3_csum_replace = 10,
    BPF_FUNC_l4_csum_replace = 11,
    BPF_FUNC_tail_call = 12,
    BPF_FUNC_clone_redirect = 13,
    BPF_FUNC_get_current_pid_tgid = 14,
    BPF_FUNC_get_current_uid_gid = 15,
    BPF_FUNC_get_current_comm = 16,
    BPF_FUNC_get_cgroup_classid = 17,
    BPF_FUNC_skb_vlan_push = 18,
    BPF_FUNC_skb_vlan_pop = 19,
    BPF_FUNC_skb_get_tunnel_key = 20,
    BPF_FUNC_skb_set_tunnel_key = 21,
    BPF_FUNC_perf_event_read = 22,
    BPF_FUNC_redirect = 23,
    BPF_FUNC_get_route_realm = 24,
    BPF_FUNC_perf_event_output = 25,
    BPF_FUNC_skb_load_bytes = 26,
    BPF_FUNC_get_stackid = 27,
    BPF_FUNC_csum_diff = 28,
    BPF_FUNC_skb_get_tunnel_opt = 29,
    BPF_FUNC_skb_set_tunnel_opt = 30,
    BPF_FUNC_skb_change_proto = 31,
    BPF_FUNC_skb_change_type = 32,
    BPF_FUNC_skb_under_cgroup = 33,
    BPF_FUNC_get_hash_recalc = 34,
    BPF_FUNC_get_current_task = 35,
    BPF_FUNC_probe_write_user = 36,
    BPF_FUNC_current_task_under_cgroup = 37,
    BPF_FUNC_skb_change_tail = 38,
    BPF_FUNC_skb_pull_data = 39,
    BPF_FUNC_csum_update = 40,
    BPF_FUNC_set_hash_invalid = 41,
    BPF_FUNC_get_numa_node_id = 42,
    BPF_FUNC_skb_change_head = 43,
    BPF_FUNC_xdp_adjust_head = 44,
    BPF_FUNC_probe_read_str = 45,
    BPF_FUNC_get_socket_cookie = 46,
    BPF_FUNC_get_socket_uid = 47,
    BPF_FUNC_set_hash = 48,
    BPF_FUNC_setsockopt = 49,
    BPF_FUNC_skb_adjust_room = 50,
    BPF_FUNC_redirect_map = 51,
    BPF_FUNC_sk_redirect_map = 52,
    BPF_FUNC_sock_map_update = 53,
    BPF_FUNC_xdp_adjust_meta = 54,
    BPF_FUNC_perf_event_read_value = 55,
    BPF_FUNC_perf_prog_read_value = 56,
    BPF_FUNC_getsockopt = 57,
    BPF_FUNC_override_return = 58,
    BPF_FUNC_sock_ops_cb_flags_set = 59,
    BPF_FUNC_msg_redirect_map = 60,
    BPF_FUNC_msg_apply_bytes = 61,
    BPF_FUNC_msg_cork_bytes = 62,
    BPF_FUNC_msg_pull_data = 63,
    BPF_FUNC_bind = 64,
    BPF_FUNC_xdp_adjust_tail = 65,
    BPF_FUNC_skb_get_xfrm_state = 66,
    BPF_FUNC_get_stack = 67,
    BPF_FUNC_skb_load_bytes_relative = 68,
    BPF_FUNC_fib_lookup = 69,
    BPF_FUNC_sock_hash_update = 70,
    BPF_FUNC_msg_redirect_hash = 71,
    BPF_FUNC_sk_redirect_hash = 72,
    BPF_FUNC_lwt_push_encap = 73,
    BPF_FUNC_lwt_seg6_store_bytes = 74,
    BPF_FUNC_lwt_seg6_adjust_srh = 75,
    BPF_FUNC_lwt_seg6_action = 76,
    BPF_FUNC_rc_repeat = 77,
    BPF_FUNC_rc_keydown = 78,
    BPF_FUNC_skb_cgroup_id = 79,
    BPF_FUNC_get_current_cgroup_id = 80,
    BPF_FUNC_get_local_storage = 81,
    BPF_FUNC_sk_select_reuseport = 82,
    BPF_FUNC_skb_ancestor_cgroup_id = 83,
    BPF_FUNC_sk_lookup_tcp = 84,
    BPF_FUNC_sk_lookup_udp = 85,
    BPF_FUNC_sk_release = 86,
    BPF_FUNC_map_push_elem = 87,
    BPF_FUNC_map_pop_elem = 88,
    BPF_FUNC_map_peek_elem = 89,
    BPF_FUNC_msg_push_data = 90,
    BPF_FUNC_msg_pop_data = 91,
    BPF_FUNC_rc_pointer_rel = 92,
    BPF_FUNC_spin_lock = 93,
    BPF_FUNC_spin_unlock = 94,
    BPF_FUNC_sk_fullsock = 95,
    BPF_FUNC_tcp_sock = 96,
    BPF_FUNC_skb_ecn_set_ce = 97,
    BPF_FUNC_get_listener_sock = 98,
    BPF_FUNC_skc_lookup_tcp = 99,
    BPF_FUNC_tcp_check_syncookie = 100,
    BPF_FUNC_sysctl_get_name = 101,
    BPF_FUNC_sysctl_get_current_value = 102,
    BPF_FUNC_sysctl_get_new_value = 103,
    BPF_FUNC_sysctl_set_new_value = 104,
    BPF_FUNC_strtol = 105,
    BPF_FUNC_strtoul = 106,
    BPF_FUNC_sk_storage_get = 107,
    BPF_FUNC_sk_storage_delete = 108,
    BPF_FUNC_send_signal = 109,
    BPF_FUNC_tcp_gen_syncookie = 110,
    BPF_FUNC_skb_output = 111,
    BPF_FUNC_probe_read_user = 112,
    BPF_FUNC_probe_read_kernel = 113,
    BPF_FUNC_probe_read_user_str = 114,
    BPF_FUNC_probe_read_kernel_str = 115,
    BPF_FUNC_tcp_send_ack = 116,
    BPF_FUNC_send_signal_thread = 117,
    BPF_FUNC_jiffies64 = 118,
    BPF_FUNC_read_branch_records = 119,
    BPF_FUNC_get_ns_current_pid_tgid = 120,
    BPF_FUNC_xdp_output = 121,
    BPF_FUNC_get_netns_cookie = 122,
    BPF_FUNC_get_current_ancestor_cgroup_id = 123,
    BPF_FUNC_sk_assign = 124,
    BPF_FUNC_ktime_get_boot_ns = 125,
    BPF_FUNC_seq_printf = 126,
    BPF_FUNC_seq_write = 127,
    BPF_FUNC_sk_cgroup_id = 128,
    BPF_FUNC_sk_ancestor_cgroup_id = 129,
    BPF_FUNC_ringbuf_output = 130,
    BPF_FUNC_ringbuf_reserve = 131,
    BPF_FUNC_ringbuf_submit = 132,
    BPF_FUNC_ringbuf_discard = 133,
    BPF_FUNC_ringbuf_query = 134,
    BPF_FUNC_csum_level = 135,
    BPF_FUNC_skc_to_tcp6_sock = 136,
    BPF_FUNC_skc_to_tcp_sock = 137,
    BPF_FUNC_skc_to_tcp_timewait_sock = 138,
    BPF_FUNC_skc_to_tcp_request_sock = 139,
    BPF_FUNC_skc_to_udp6_sock = 140,
    BPF_FUNC_get_task_stack = 141,
    BPF_FUNC_load_hdr_opt = 142,
    BPF_FUNC_store_hdr_opt = 143,
    BPF_FUNC_reserve_hdr_opt = 144,
    BPF_FUNC_inode_storage_get = 145,
    BPF_FUNC_inode_storage_delete = 146,
    BPF_FUNC_d_path = 147,
    BPF_FUNC_copy_from_user = 148,
    BPF_FUNC_snprintf_btf = 149,
    BPF_FUNC_seq_printf_btf = 150,
    BPF_FUNC_skb_cgroup_classid = 151,
    BPF_FUNC_redirect_neigh = 152,
    BPF_FUNC_per_cpu_ptr = 153,
    BPF_FUNC_this_cpu_ptr = 154,
    BPF_FUNC_redirect_peer = 155,
    BPF_FUNC_task_storage_get = 156,
    BPF_FUNC_task_storage_delete = 157,
    BPF_FUNC_get_current_task_btf = 158,
    BPF_FUNC_bprm_opts_set = 159,
    BPF_FUNC_ktime_get_coarse_ns = 160,
    BPF_FUNC_ima_inode_hash = 161,
    BPF_FUNC_sock_from_file = 162,
    BPF_FUNC_check_mtu = 163,
    BPF_FUNC_for_each_map_elem = 164,
    BPF_FUNC_snprintf = 165,
    BPF_FUNC_sys_bpf = 166,
    BPF_FUNC_btf_find_by_name_kind = 167,
    BPF_FUNC_sys_close = 168,
    BPF_FUNC_timer_init = 169,
    BPF_FUNC_timer_set_callback = 170,
    BPF_FUNC_timer_start = 171,
    BPF_FUNC_timer_cancel = 172,
    BPF_FUNC_get_func_ip = 173,
    BPF_FUNC_get_attach_cookie = 174,
    BPF_FUNC_task_pt_regs = 175,
    BPF_FUNC_get_branch_snapshot = 176,
    BPF_FUNC_trace_vprintk = 177,
    BPF_FUNC_skc_to_unix_sock = 178,
    BPF_FUNC_kallsyms_lookup_name = 179,
    BPF_FUNC_find_vma = 180,
    BPF_FUNC_loop = 181,
    BPF_FUNC_strncmp = 182,
    BPF_FUNC_get_func_arg = 183,
    BPF_FUNC_get_func_ret = 184,
    BPF_FUNC_get_func_arg_cnt = 185,
    BPF_FUNC_get_retval = 186,
    BPF_FUNC_set_retval = 187,
    BPF_FUNC_xdp_get_buff_len = 188,
    BPF_FUNC_xdp_load_bytes = 189,
    BPF_FUNC_xdp_store_bytes = 190,
    BPF_FUNC_copy_from_user_task = 191,
    BPF_FUNC_skb_set_tstamp = 192,
    BPF_FUNC_ima_file_hash = 193,
    BPF_FUNC_kptr_xchg = 194,
    BPF_FUNC_map_lookup_percpu_elem = 195,
    BPF_FUNC_skc_to_mptcp_sock = 196,
    BPF_FUNC_dynptr_from_mem = 197,
    BPF_FUNC_ringbuf_reserve_dynptr = 198,
    BPF_FUNC_ringbuf_submit_dynptr = 199,
    BPF_FUNC_ringbuf_discard_dynptr = 200,
    BPF_FUNC_dynptr_read = 201,
    BPF_FUNC_dynptr_write = 202,
    BPF_FUNC_dynptr_data = 203,
    BPF_FUNC_tcp_raw_gen_syncookie_ipv4 = 204,
    BPF_FUNC_tcp_raw_gen_syncookie_ipv6 = 205,
    BPF_FUNC_tcp_raw_check_syncookie_ipv4 = 206,
    BPF_FUNC_tcp_raw_check_syncookie_ipv6 = 207,
    BPF_FUNC_ktime_get_tai_ns = 208,
    BPF_FUNC_user_ringbuf_drain = 209,
    BPF_FUNC_cgrp_storage_get = 210,
    BPF_FUNC_cgrp_storage_delete = 211,
    __BPF_FUNC_MAX_ID = 212,
};

/* Ring buffers: the output flags, the query selectors, and the 8-byte
 * record header (length with the busy and discard bits, then the page
 * offset of the header from the start of the ring). */
enum {
    BPF_RB_NO_WAKEUP = 1,
    BPF_RB_FORCE_WAKEUP = 2,
    BPF_RB_AVAIL_DATA = 0,
    BPF_RB_RING_SIZE = 1,
    BPF_RB_CONS_POS = 2,
    BPF_RB_PROD_POS = 3,
    BPF_RINGBUF_BUSY_BIT = (int)0x80000000u,
    BPF_RINGBUF_DISCARD_BIT = 0x40000000,
    BPF_RINGBUF_HDR_SZ = 8,
};
struct bpf_ringbuf_hdr {
    unsigned int len;
    unsigned int pg_off;
};

/* XDP verdicts, redirect flags and the tcx results. */
enum xdp_action {
    XDP_ABORTED = 0,
    XDP_DROP = 1,
    XDP_PASS = 2,
    XDP_TX = 3,
    XDP_REDIRECT = 4,
};
enum {
    BPF_F_INGRESS = 0x1,
    BPF_F_BROADCAST = 0x8,
    BPF_F_EXCLUDE_INGRESS = 0x10,
};
/* Flow-dissector program results: done (the keys are good) and hand the
 * packet on to the built-in parser. */
enum {
    BPF_OK = 0,
    BPF_FLOW_DISSECTOR_CONTINUE = 129,
};
enum tcx_action_base {
    TCX_NEXT = -1,
    TCX_PASS = 0,
    TCX_DROP = 2,
    TCX_REDIRECT = 7,
};

/* Values of the device and CPU maps (4 or 8 bytes; the second word is a
 * program descriptor on update and the program's id on lookup). */
struct dev_map_value {
    unsigned int ifindex;
    union {
        int fd;
        unsigned int id;
    } bpf_prog;
};
struct cpu_map_value {
    unsigned int qsize;
    union {
        int fd;
        unsigned int id;
    } bpf_prog;
};

/* Special fields of map values and program-allocated objects, as programs
 * declare them (the kernel finds them by their BTF names; their contents
 * are the kernel's). */
struct bpf_spin_lock {
    unsigned int val;
};
struct bpf_timer {
    bpf_abi_u64 opaque[2];
};
struct bpf_list_head {
    bpf_abi_u64 opaque[2];
};
struct bpf_list_node {
    bpf_abi_u64 opaque[3];
};
struct bpf_rb_root {
    bpf_abi_u64 opaque[2];
};
struct bpf_rb_node {
    bpf_abi_u64 opaque[4];
};
struct bpf_refcount {
    unsigned int opaque;
};

/* A dynamic pointer on the program's stack (16 bytes, 8-aligned): data,
 * size with type and read-only bits, offset, reserved. */
struct bpf_dynptr {
    bpf_abi_u64 opaque[2];
};
enum {
    BPF_DYNPTR_TYPE_INVALID = 0,
    BPF_DYNPTR_TYPE_LOCAL = 1,
    BPF_DYNPTR_TYPE_RINGBUF = 2,
    BPF_DYNPTR_TYPE_SKB = 3,
    BPF_DYNPTR_TYPE_XDP = 4,
    BPF_DYNPTR_MAX_SIZE = 0xffffff,
};

/* The iterator-loop kfuncs' state on the program's stack. */
struct bpf_iter_num {
    bpf_abi_u64 opaque[1];
};

/* ---- Program contexts and records programs read ------------------------------------------------ */

struct bpf_flow_keys;
struct bpf_sock;

/* Packet programs (socket filter, traffic control, lightweight tunnels,
 * sk_skb, flow dissector), 192 bytes. */
struct __sk_buff {
    unsigned int len;
    unsigned int pkt_type;
    unsigned int mark;
    unsigned int queue_mapping;
    unsigned int protocol;
    unsigned int vlan_present;
    unsigned int vlan_tci;
    unsigned int vlan_proto;
    unsigned int priority;
    unsigned int ingress_ifindex;
    unsigned int ifindex;
    unsigned int tc_index;
    unsigned int cb[5];
    unsigned int hash;
    unsigned int tc_classid;
    unsigned int data;
    unsigned int data_end;
    unsigned int napi_id;
    unsigned int family;
    unsigned int remote_ip4;
    unsigned int local_ip4;
    unsigned int remote_ip6[4];
    unsigned int local_ip6[4];
    unsigned int remote_port;
    unsigned int local_port;
    unsigned int data_meta;
    BPF_ABI_PTR(struct bpf_flow_keys, flow_keys);
    bpf_abi_u64 tstamp;
    unsigned int wire_len;
    unsigned int gso_segs;
    BPF_ABI_PTR(struct bpf_sock, sk);
    unsigned int gso_size;
    unsigned char tstamp_type;
    unsigned char pad0[3];
    bpf_abi_u64 hwtstamp;
};

/* XDP programs, 24 bytes. */
struct xdp_md {
    unsigned int data;
    unsigned int data_end;
    unsigned int data_meta;
    unsigned int ingress_ifindex;
    unsigned int rx_queue_index;
    unsigned int egress_ifindex;
};

/* A socket seen through a socket pointer, 80 bytes. */
struct bpf_sock {
    unsigned int bound_dev_if;
    unsigned int family;
    unsigned int type;
    unsigned int protocol;
    unsigned int mark;
    unsigned int priority;
    unsigned int src_ip4;
    unsigned int src_ip6[4];
    unsigned int src_port;
    unsigned short dst_port;
    unsigned short pad0;
    unsigned int dst_ip4;
    unsigned int dst_ip6[4];
    unsigned int state;
    int rx_queue_mapping;
};

/* A TCP socket seen through a TCP-socket pointer, 112 bytes. */
struct bpf_tcp_sock {
    unsigned int snd_cwnd;
    unsigned int srtt_us;
    unsigned int rtt_min;
    unsigned int snd_ssthresh;
    unsigned int rcv_nxt;
    unsigned int snd_nxt;
    unsigned int snd_una;
    unsigned int mss_cache;
    unsigned int ecn_flags;
    unsigned int rate_delivered;
    unsigned int rate_interval_us;
    unsigned int packets_out;
    unsigned int retrans_out;
    unsigned int total_retrans;
    unsigned int segs_in;
    unsigned int data_segs_in;
    unsigned int segs_out;
    unsigned int data_segs_out;
    unsigned int lost_out;
    unsigned int sacked_out;
    bpf_abi_u64 bytes_received;
    bpf_abi_u64 bytes_acked;
    unsigned int dsack_dups;
    unsigned int delivered;
    unsigned int delivered_ce;
    unsigned int icsk_retransmits;
};

/* An XDP socket seen through its pointer, 4 bytes. */
struct bpf_xdp_sock {
    unsigned int queue_id;
};

/* Socket-operations programs, 224 bytes. */
struct bpf_sock_ops {
    unsigned int op;
    union {
        unsigned int args[4];
        unsigned int reply;
        unsigned int replylong[4];
    };
    unsigned int family;
    unsigned int remote_ip4;
    unsigned int local_ip4;
    unsigned int remote_ip6[4];
    unsigned int local_ip6[4];
    unsigned int remote_port;
    unsigned int local_port;
    unsigned int is_fullsock;
    unsigned int snd_cwnd;
    unsigned int srtt_us;
    unsigned int cb_flags;
    unsigned int state;
    unsigned int rtt_min;
    unsigned int snd_ssthresh;
    unsigned int rcv_nxt;
    unsigned int snd_nxt;
    unsigned int snd_una;
    unsigned int mss_cache;
    unsigned int ecn_flags;
    unsigned int rate_delivered;
    unsigned int rate_interval_us;
    unsigned int packets_out;
    unsigned int retrans_out;
    unsigned int total_retrans;
    unsigned int segs_in;
    unsigned int data_segs_in;
    unsigned int segs_out;
    unsigned int data_segs_out;
    unsigned int lost_out;
    unsigned int sacked_out;
    unsigned int sk_txhash;
    bpf_abi_u64 bytes_received;
    bpf_abi_u64 bytes_acked;
    BPF_ABI_PTR(struct bpf_sock, sk);
    BPF_ABI_PTR(void, skb_data);
    BPF_ABI_PTR(void, skb_data_end);
    unsigned int skb_len;
    unsigned int skb_tcp_flags;
    bpf_abi_u64 skb_hwtstamp;
};

/* Socket-message programs, 80 bytes. */
struct sk_msg_md {
    BPF_ABI_PTR(void, data);
    BPF_ABI_PTR(void, data_end);
    unsigned int family;
    unsigned int remote_ip4;
    unsigned int local_ip4;
    unsigned int remote_ip6[4];
    unsigned int local_ip6[4];
    unsigned int remote_port;
    unsigned int local_port;
    unsigned int size;
    BPF_ABI_PTR(struct bpf_sock, sk);
};

/* Reuseport selection programs, 56 bytes. */
struct sk_reuseport_md {
    BPF_ABI_PTR(void, data);
    BPF_ABI_PTR(void, data_end);
    unsigned int len;
    unsigned int eth_protocol;
    unsigned int ip_protocol;
    unsigned int bind_inany;
    unsigned int hash;
    unsigned int pad0;
    BPF_ABI_PTR(struct bpf_sock, sk);
    BPF_ABI_PTR(struct bpf_sock, migrating_sk);
};

/* Socket-lookup programs, 72 bytes. */
struct sk_lookup_md {
    BPF_ABI_PTR(struct bpf_sock, sk);
    unsigned int family;
    unsigned int protocol;
    unsigned int remote_ip4;
    unsigned int remote_ip6[4];
    unsigned short remote_port;
    unsigned short pad0;
    unsigned int local_ip4;
    unsigned int local_ip6[4];
    unsigned int local_port;
    unsigned int ingress_ifindex;
    unsigned int pad1;
};

/* The socket tuple of the lookup helpers: 12 bytes for IPv4, 36 for IPv6;
 * the source is the remote end, all in network order. */
struct bpf_sock_tuple {
    union {
        struct {
            unsigned int saddr;
            unsigned int daddr;
            unsigned short sport;
            unsigned short dport;
        } ipv4;
        struct {
            unsigned int saddr[4];
            unsigned int daddr[4];
            unsigned short sport;
            unsigned short dport;
        } ipv6;
    };
};

/* The next-hop parameters of bpf_redirect_neigh, 20 bytes. */
struct bpf_redir_neigh {
    unsigned int nh_family;
    union {
        unsigned int ipv4_nh;
        unsigned int ipv6_nh[4];
    };
};

/* The FIB lookup record, 64 bytes (network order unless noted). */
struct bpf_fib_lookup {
    unsigned char family;
    unsigned char l4_protocol;
    unsigned short sport;
    unsigned short dport;
    union {
        unsigned short tot_len; /* host order */
        unsigned short mtu_result;
    };
    unsigned int ifindex; /* host order */
    union {
        unsigned char tos;
        unsigned int flowinfo;
        unsigned int rt_metric; /* host order */
    };
    union {
        unsigned int ipv4_src;
        unsigned int ipv6_src[4];
    };
    union {
        unsigned int ipv4_dst;
        unsigned int ipv6_dst[4];
    };
    union {
        struct {
            unsigned short h_vlan_proto;
            unsigned short h_vlan_TCI;
        };
        unsigned int tbid; /* host order */
    };
    unsigned char smac[6];
    unsigned char dmac[6];
};
enum {
    BPF_FIB_LOOKUP_DIRECT = 0x1,
    BPF_FIB_LOOKUP_OUTPUT = 0x2,
    BPF_FIB_LOOKUP_SKIP_NEIGH = 0x4,
    BPF_FIB_LOOKUP_TBID = 0x8,
    BPF_FIB_LOOKUP_SRC = 0x10,
};
enum {
    BPF_FIB_LKUP_RET_SUCCESS = 0,
    BPF_FIB_LKUP_RET_BLACKHOLE = 1,
    BPF_FIB_LKUP_RET_UNREACHABLE = 2,
    BPF_FIB_LKUP_RET_PROHIBIT = 3,
    BPF_FIB_LKUP_RET_NOT_FWDED = 4,
    BPF_FIB_LKUP_RET_FWD_DISABLED = 5,
    BPF_FIB_LKUP_RET_UNSUPP_LWT = 6,
    BPF_FIB_LKUP_RET_NO_NEIGH = 7,
    BPF_FIB_LKUP_RET_FRAG_NEEDED = 8,
    BPF_FIB_LKUP_RET_NO_SRC_ADDR = 9,
};

/* The tunnel key record, 44 bytes (host order). Shorter older layouts of
 * 8, 22, 24 and 28 bytes are its prefixes. */
struct bpf_tunnel_key {
    unsigned int tunnel_id;
    union {
        unsigned int remote_ipv4;
        unsigned int remote_ipv6[4];
    };
    unsigned char tunnel_tos;
    unsigned char tunnel_ttl;
    union {
        unsigned short tunnel_ext;
        unsigned short tunnel_flags;
    };
    unsigned int tunnel_label;
    union {
        unsigned int local_ipv4;
        unsigned int local_ipv6[4];
    };
};

/* The transform-state record of bpf_skb_get_xfrm_state, 28 bytes. */
struct bpf_xfrm_state {
    unsigned int reqid;
    unsigned int spi; /* network order */
    unsigned short family;
    unsigned short ext;
    union {
        unsigned int remote_ipv4;
        unsigned int remote_ipv6[4];
    };
};

/* ---- The BPF type format (BTF) --------------------------------------------------------------------- */

enum {
    BTF_MAGIC = 0xeb9f,
    BTF_VERSION = 1,
    /* Largest type id and string offset. */
    BTF_MAX_TYPE = 0xfffff,
    BTF_MAX_NAME_OFFSET = 0xffffff,
    BTF_MAX_VLEN = 0xffff,
};

/* The blob's header (24 bytes are understood; a longer header is zero past
 * them). Section offsets count from the end of the header. */
struct btf_header {
    unsigned short magic;
    unsigned char version;
    unsigned char flags;
    unsigned int hdr_len;
    unsigned int type_off;
    unsigned int type_len;
    unsigned int str_off;
    unsigned int str_len;
};

/* The common part of a type record: name offset, info (bits 0-15 vlen,
 * 24-28 kind, 31 kind_flag), then a size or a referenced type id. */
struct btf_type {
    unsigned int name_off;
    unsigned int info;
    union {
        unsigned int size;
        unsigned int type;
    };
};

enum {
    BTF_KIND_UNKN = 0,
    BTF_KIND_INT = 1,
    BTF_KIND_PTR = 2,
    BTF_KIND_ARRAY = 3,
    BTF_KIND_STRUCT = 4,
    BTF_KIND_UNION = 5,
    BTF_KIND_ENUM = 6,
    BTF_KIND_FWD = 7,
    BTF_KIND_TYPEDEF = 8,
    BTF_KIND_VOLATILE = 9,
    BTF_KIND_CONST = 10,
    BTF_KIND_RESTRICT = 11,
    BTF_KIND_FUNC = 12,
    BTF_KIND_FUNC_PROTO = 13,
    BTF_KIND_VAR = 14,
    BTF_KIND_DATASEC = 15,
    BTF_KIND_FLOAT = 16,
    BTF_KIND_DECL_TAG = 17,
    BTF_KIND_TYPE_TAG = 18,
    BTF_KIND_ENUM64 = 19,
    NR_BTF_KINDS = 20,
    BTF_KIND_MAX = 19,
};

/* The INT data word: bits 0-7 number of bits, 16-23 bit offset, 24-27
 * encoding. */
enum {
    BTF_INT_SIGNED = 1,
    BTF_INT_CHAR = 2,
    BTF_INT_BOOL = 4,
};

/* Function linkage (FUNC vlen) and variable linkage (VAR data). */
enum {
    BTF_FUNC_STATIC = 0,
    BTF_FUNC_GLOBAL = 1,
    BTF_FUNC_EXTERN = 2,
    BTF_VAR_STATIC = 0,
    BTF_VAR_GLOBAL_ALLOCATED = 1,
};

struct btf_enum {
    unsigned int name_off;
    int val;
};
struct btf_array {
    unsigned int type;
    unsigned int index_type;
    unsigned int nelems;
};
/* A member's offset is in bits; with kind_flag set, bits 0-23 are the bit
 * offset and bits 24-31 the bit-field size. */
struct btf_member {
    unsigned int name_off;
    unsigned int type;
    unsigned int offset;
};
struct btf_param {
    unsigned int name_off;
    unsigned int type;
};
struct btf_var {
    unsigned int linkage;
};
struct btf_var_secinfo {
    unsigned int type;
    unsigned int offset;
    unsigned int size;
};
struct btf_decl_tag {
    int component_idx;
};
struct btf_enum64 {
    unsigned int name_off;
    unsigned int val_lo32;
    unsigned int val_hi32;
};

/* Function information (8 bytes), line information (16 bytes; line_col
 * holds the line in its high 22 bits and the column in the low 10) and
 * CO-RE relocations (16 bytes; insn_off in bytes) handed to the load. */
struct bpf_func_info {
    unsigned int insn_off;
    unsigned int type_id;
};
struct bpf_line_info {
    unsigned int insn_off;
    unsigned int file_name_off;
    unsigned int line_off;
    unsigned int line_col;
};
enum {
    BPF_LINE_INFO_COL_BITS = 10,
};
struct bpf_core_relo {
    unsigned int insn_off;
    unsigned int type_id;
    unsigned int access_str_off;
    unsigned int kind;
};
enum bpf_core_relo_kind {
    BPF_CORE_FIELD_BYTE_OFFSET = 0,
    BPF_CORE_FIELD_BYTE_SIZE = 1,
    BPF_CORE_FIELD_EXISTS = 2,
    BPF_CORE_FIELD_SIGNED = 3,
    BPF_CORE_FIELD_LSHIFT_U64 = 4,
    BPF_CORE_FIELD_RSHIFT_U64 = 5,
    BPF_CORE_TYPE_ID_LOCAL = 6,
    BPF_CORE_TYPE_ID_TARGET = 7,
    BPF_CORE_TYPE_EXISTS = 8,
    BPF_CORE_TYPE_SIZE = 9,
    BPF_CORE_ENUMVAL_EXISTS = 10,
    BPF_CORE_ENUMVAL_VALUE = 11,
    BPF_CORE_TYPE_MATCHES = 12,
};

/* The extension section (.BTF.ext) of an object file: a header, then the
 * function-information, line-information and relocation sub-sections, each
 * a record size followed by per-section groups (section name offset,
 * record count, records). */
struct btf_ext_header {
    unsigned short magic;
    unsigned char version;
    unsigned char flags;
    unsigned int hdr_len;
    unsigned int func_info_off;
    unsigned int func_info_len;
    unsigned int line_info_off;
    unsigned int line_info_len;
    unsigned int core_relo_off;
    unsigned int core_relo_len;
};
struct btf_ext_info_sec {
    unsigned int sec_name_off;
    unsigned int num_info;
};

/* ---- Classic filters ---------------------------------------------------------------------------- */

/* One classic instruction, 8 bytes. */
struct bpf_classic_insn {
    unsigned short code;
    unsigned char jt;
    unsigned char jf;
    unsigned int k;
};

/* The program header of the attach options (8 bytes on this 32-bit ABI). */
struct bpf_fprog {
    unsigned short len;
    unsigned short pad0;
#ifdef __bpf__
    unsigned int filter;
#else
    struct bpf_classic_insn* filter;
#endif
};

enum {
    BPF_MAXINSNS = 4096,
    BPF_MEMWORDS = 16,
    /* Ancillary loads: an absolute load at SKF_AD_OFF + n. */
    SKF_AD_OFF = -0x1000,
    SKF_AD_PROTOCOL = 0,
    SKF_AD_PKTTYPE = 4,
    SKF_AD_IFINDEX = 8,
    SKF_AD_NLATTR = 12,
    SKF_AD_NLATTR_NEST = 16,
    SKF_AD_MARK = 20,
    SKF_AD_QUEUE = 24,
    SKF_AD_HATYPE = 28,
    SKF_AD_RXHASH = 32,
    SKF_AD_CPU = 36,
    SKF_AD_ALU_XOR_X = 40,
    SKF_AD_VLAN_TAG = 44,
    SKF_AD_VLAN_TAG_PRESENT = 48,
    SKF_AD_PAY_OFFSET = 52,
    SKF_AD_RANDOM = 56,
    SKF_AD_VLAN_TPID = 60,
    SKF_AD_MAX = 64,
    /* Packet offsets relative to the network and link-layer headers. */
    SKF_NET_OFF = -0x100000,
    SKF_LL_OFF = -0x200000,
};

/* ---- Layouts, checked by the kernel's build -------------------------------------------------- */

#ifdef __cplusplus
static_assert(sizeof(bpf_insn) == 8 && __builtin_offsetof(bpf_insn, off) == 2 && __builtin_offsetof(bpf_insn, imm) == 4);
static_assert(sizeof(bpf_attr) == 144);
static_assert(__builtin_offsetof(bpf_attr, map_create.map_name) == 28 &&
              __builtin_offsetof(bpf_attr, map_create.map_ifindex) == 44 &&
              __builtin_offsetof(bpf_attr, map_create.btf_kernel_value_type_id) == 60 &&
              __builtin_offsetof(bpf_attr, map_create.map_extra) == 64 && sizeof(bpf_attr::map_create) == 72);
static_assert(__builtin_offsetof(bpf_attr, map_elem.key) == 8 && __builtin_offsetof(bpf_attr, map_elem.value) == 16 &&
              __builtin_offsetof(bpf_attr, map_elem.next_key) == 16 &&
              __builtin_offsetof(bpf_attr, map_elem.flags) == 24 && sizeof(bpf_attr::map_elem) == 32);
static_assert(__builtin_offsetof(bpf_attr, batch.count) == 32 && __builtin_offsetof(bpf_attr, batch.map_fd) == 36 &&
              __builtin_offsetof(bpf_attr, batch.elem_flags) == 40 && __builtin_offsetof(bpf_attr, batch.flags) == 48 &&
              sizeof(bpf_attr::batch) == 56);
static_assert(__builtin_offsetof(bpf_attr, prog_load.insns) == 8 &&
              __builtin_offsetof(bpf_attr, prog_load.reserved_word) == 16 &&
              __builtin_offsetof(bpf_attr, prog_load.log_level) == 24 &&
              __builtin_offsetof(bpf_attr, prog_load.log_buf) == 32 &&
              __builtin_offsetof(bpf_attr, prog_load.kern_version) == 40 &&
              __builtin_offsetof(bpf_attr, prog_load.prog_flags) == 44 &&
              __builtin_offsetof(bpf_attr, prog_load.prog_name) == 48 &&
              __builtin_offsetof(bpf_attr, prog_load.prog_ifindex) == 64 &&
              __builtin_offsetof(bpf_attr, prog_load.expected_attach_type) == 68 &&
              __builtin_offsetof(bpf_attr, prog_load.prog_btf_fd) == 72 &&
              __builtin_offsetof(bpf_attr, prog_load.func_info_rec_size) == 76 &&
              __builtin_offsetof(bpf_attr, prog_load.func_info) == 80 &&
              __builtin_offsetof(bpf_attr, prog_load.func_info_cnt) == 88 &&
              __builtin_offsetof(bpf_attr, prog_load.line_info_rec_size) == 92 &&
              __builtin_offsetof(bpf_attr, prog_load.line_info) == 96 &&
              __builtin_offsetof(bpf_attr, prog_load.line_info_cnt) == 104 &&
              __builtin_offsetof(bpf_attr, prog_load.attach_btf_id) == 108 &&
              __builtin_offsetof(bpf_attr, prog_load.attach_prog_fd) == 112 &&
              __builtin_offsetof(bpf_attr, prog_load.core_relo_cnt) == 116 &&
              __builtin_offsetof(bpf_attr, prog_load.fd_array) == 120 &&
              __builtin_offsetof(bpf_attr, prog_load.core_relos) == 128 &&
              __builtin_offsetof(bpf_attr, prog_load.core_relo_rec_size) == 136 &&
              __builtin_offsetof(bpf_attr, prog_load.log_true_size) == 140 && sizeof(bpf_attr::prog_load) == 144);
static_assert(__builtin_offsetof(bpf_attr, obj.bpf_fd) == 8 && __builtin_offsetof(bpf_attr, obj.file_flags) == 12 &&
              __builtin_offsetof(bpf_attr, obj.path_fd) == 16);
static_assert(__builtin_offsetof(bpf_attr, prog_attach.attach_type) == 8 &&
              __builtin_offsetof(bpf_attr, prog_attach.replace_bpf_fd) == 16 &&
              __builtin_offsetof(bpf_attr, prog_attach.relative_fd) == 20 &&
              __builtin_offsetof(bpf_attr, prog_attach.expected_revision) == 24 && sizeof(bpf_attr::prog_attach) == 32);
static_assert(__builtin_offsetof(bpf_attr, test.data_in) == 16 && __builtin_offsetof(bpf_attr, test.repeat) == 32 &&
              __builtin_offsetof(bpf_attr, test.ctx_size_in) == 40 && __builtin_offsetof(bpf_attr, test.ctx_in) == 48 &&
              __builtin_offsetof(bpf_attr, test.ctx_out) == 56 && __builtin_offsetof(bpf_attr, test.flags) == 64 &&
              __builtin_offsetof(bpf_attr, test.batch_size) == 72);
static_assert(__builtin_offsetof(bpf_attr, get_id.next_id) == 4 && __builtin_offsetof(bpf_attr, get_id.open_flags) == 8);
static_assert(__builtin_offsetof(bpf_attr, info.info_len) == 4 && __builtin_offsetof(bpf_attr, info.info) == 8);
static_assert(__builtin_offsetof(bpf_attr, query.attach_flags) == 12 && __builtin_offsetof(bpf_attr, query.prog_ids) == 16 &&
              __builtin_offsetof(bpf_attr, query.prog_cnt) == 24 &&
              __builtin_offsetof(bpf_attr, query.prog_attach_flags) == 32 &&
              __builtin_offsetof(bpf_attr, query.link_ids) == 40 &&
              __builtin_offsetof(bpf_attr, query.link_attach_flags) == 48 &&
              __builtin_offsetof(bpf_attr, query.revision) == 56 && sizeof(bpf_attr::query) == 64);
static_assert(__builtin_offsetof(bpf_attr, raw_tracepoint.prog_fd) == 8);
static_assert(__builtin_offsetof(bpf_attr, btf_load.btf_size) == 16 &&
              __builtin_offsetof(bpf_attr, btf_load.btf_log_true_size) == 28 && sizeof(bpf_attr::btf_load) == 32);
static_assert(__builtin_offsetof(bpf_attr, task_fd_query.buf) == 16 &&
              __builtin_offsetof(bpf_attr, task_fd_query.prog_id) == 24 &&
              __builtin_offsetof(bpf_attr, task_fd_query.probe_offset) == 32 &&
              __builtin_offsetof(bpf_attr, task_fd_query.probe_addr) == 40 && sizeof(bpf_attr::task_fd_query) == 48);
static_assert(__builtin_offsetof(bpf_attr, link_create.attach_type) == 8 &&
              __builtin_offsetof(bpf_attr, link_create.flags) == 12 &&
              __builtin_offsetof(bpf_attr, link_create.tracing.target_btf_id) == 16 &&
              __builtin_offsetof(bpf_attr, link_create.tracing.cookie) == 24 &&
              __builtin_offsetof(bpf_attr, link_create.iter.iter_info) == 16 &&
              __builtin_offsetof(bpf_attr, link_create.iter.iter_info_len) == 24 &&
              __builtin_offsetof(bpf_attr, link_create.tcx.relative_fd) == 16 &&
              __builtin_offsetof(bpf_attr, link_create.tcx.expected_revision) == 24 &&
              __builtin_offsetof(bpf_attr, link_create.netfilter.pf) == 16 &&
              __builtin_offsetof(bpf_attr, link_create.netfilter.hooknum) == 20 &&
              __builtin_offsetof(bpf_attr, link_create.netfilter.priority) == 24 &&
              __builtin_offsetof(bpf_attr, link_create.netfilter.nf_flags) == 28);
static_assert(__builtin_offsetof(bpf_attr, link_update.flags) == 8 &&
              __builtin_offsetof(bpf_attr, link_update.old_prog_fd) == 12);
static_assert(sizeof(bpf_iter_link_info) == 16);
static_assert(sizeof(bpf_prog_info) == 232 && __builtin_offsetof(bpf_prog_info, tag) == 8 &&
              __builtin_offsetof(bpf_prog_info, jited_prog_insns) == 24 &&
              __builtin_offsetof(bpf_prog_info, load_time) == 40 &&
              __builtin_offsetof(bpf_prog_info, created_by_uid) == 48 &&
              __builtin_offsetof(bpf_prog_info, map_ids) == 56 && __builtin_offsetof(bpf_prog_info, name) == 64 &&
              __builtin_offsetof(bpf_prog_info, ifindex) == 80 && __builtin_offsetof(bpf_prog_info, netns_dev) == 88 &&
              __builtin_offsetof(bpf_prog_info, nr_jited_ksyms) == 104 &&
              __builtin_offsetof(bpf_prog_info, jited_ksyms) == 112 &&
              __builtin_offsetof(bpf_prog_info, jited_func_lens) == 120 &&
              __builtin_offsetof(bpf_prog_info, btf_id) == 128 && __builtin_offsetof(bpf_prog_info, func_info) == 136 &&
              __builtin_offsetof(bpf_prog_info, nr_func_info) == 144 &&
              __builtin_offsetof(bpf_prog_info, line_info) == 152 &&
              __builtin_offsetof(bpf_prog_info, jited_line_info) == 160 &&
              __builtin_offsetof(bpf_prog_info, nr_jited_line_info) == 168 &&
              __builtin_offsetof(bpf_prog_info, nr_prog_tags) == 180 &&
              __builtin_offsetof(bpf_prog_info, prog_tags) == 184 &&
              __builtin_offsetof(bpf_prog_info, run_time_ns) == 192 &&
              __builtin_offsetof(bpf_prog_info, verified_insns) == 216 &&
              __builtin_offsetof(bpf_prog_info, attach_btf_id) == 224);
static_assert(sizeof(bpf_map_info) == 88 && __builtin_offsetof(bpf_map_info, name) == 24 &&
              __builtin_offsetof(bpf_map_info, ifindex) == 40 && __builtin_offsetof(bpf_map_info, netns_dev) == 48 &&
              __builtin_offsetof(bpf_map_info, btf_id) == 64 && __builtin_offsetof(bpf_map_info, map_extra) == 80);
static_assert(sizeof(bpf_btf_info) == 32 && __builtin_offsetof(bpf_btf_info, id) == 12 &&
              __builtin_offsetof(bpf_btf_info, name) == 16 && __builtin_offsetof(bpf_btf_info, kernel_btf) == 28);
static_assert(sizeof(bpf_link_info) == 64 && __builtin_offsetof(bpf_link_info, tracing.attach_type) == 16 &&
              __builtin_offsetof(bpf_link_info, tracing.target_btf_id) == 24 &&
              __builtin_offsetof(bpf_link_info, iter.target_name_len) == 24 &&
              __builtin_offsetof(bpf_link_info, iter.map.map_id) == 28 &&
              __builtin_offsetof(bpf_link_info, tcx.attach_type) == 20 &&
              __builtin_offsetof(bpf_link_info, netfilter.flags) == 28);
static_assert(sizeof(bpf_ringbuf_hdr) == 8);
static_assert(sizeof(bpf_spin_lock) == 4 && sizeof(bpf_timer) == 16 && alignof(bpf_timer) == 8 &&
              sizeof(bpf_list_head) == 16 && sizeof(bpf_list_node) == 24 && sizeof(bpf_rb_root) == 16 &&
              sizeof(bpf_rb_node) == 32 && sizeof(bpf_refcount) == 4 && sizeof(bpf_dynptr) == 16 &&
              alignof(bpf_dynptr) == 8);
static_assert(sizeof(__sk_buff) == 192 && __builtin_offsetof(__sk_buff, cb) == 48 &&
              __builtin_offsetof(__sk_buff, hash) == 68 && __builtin_offsetof(__sk_buff, data) == 76 &&
              __builtin_offsetof(__sk_buff, remote_ip6) == 100 && __builtin_offsetof(__sk_buff, local_ip6) == 116 &&
              __builtin_offsetof(__sk_buff, remote_port) == 132 && __builtin_offsetof(__sk_buff, data_meta) == 140 &&
              __builtin_offsetof(__sk_buff, flow_keys) == 144 && __builtin_offsetof(__sk_buff, tstamp) == 152 &&
              __builtin_offsetof(__sk_buff, wire_len) == 160 && __builtin_offsetof(__sk_buff, sk) == 168 &&
              __builtin_offsetof(__sk_buff, gso_size) == 176 && __builtin_offsetof(__sk_buff, tstamp_type) == 180 &&
              __builtin_offsetof(__sk_buff, hwtstamp) == 184);
static_assert(sizeof(xdp_md) == 24 && __builtin_offsetof(xdp_md, egress_ifindex) == 20);
static_assert(sizeof(bpf_sock) == 80 && __builtin_offsetof(bpf_sock, src_port) == 44 &&
              __builtin_offsetof(bpf_sock, dst_port) == 48 && __builtin_offsetof(bpf_sock, dst_ip4) == 52 &&
              __builtin_offsetof(bpf_sock, state) == 72 && __builtin_offsetof(bpf_sock, rx_queue_mapping) == 76);
static_assert(sizeof(bpf_tcp_sock) == 112 && __builtin_offsetof(bpf_tcp_sock, bytes_received) == 80 &&
              __builtin_offsetof(bpf_tcp_sock, dsack_dups) == 96 &&
              __builtin_offsetof(bpf_tcp_sock, icsk_retransmits) == 108);
static_assert(sizeof(bpf_sock_ops) == 224 && __builtin_offsetof(bpf_sock_ops, family) == 20 &&
              __builtin_offsetof(bpf_sock_ops, remote_ip6) == 32 && __builtin_offsetof(bpf_sock_ops, remote_port) == 64 &&
              __builtin_offsetof(bpf_sock_ops, is_fullsock) == 72 && __builtin_offsetof(bpf_sock_ops, snd_cwnd) == 76 &&
              __builtin_offsetof(bpf_sock_ops, sacked_out) == 160 &&
              __builtin_offsetof(bpf_sock_ops, sk_txhash) == 164 &&
              __builtin_offsetof(bpf_sock_ops, bytes_received) == 168 && __builtin_offsetof(bpf_sock_ops, sk) == 184 &&
              __builtin_offsetof(bpf_sock_ops, skb_data) == 192 && __builtin_offsetof(bpf_sock_ops, skb_len) == 208 &&
              __builtin_offsetof(bpf_sock_ops, skb_hwtstamp) == 216);
static_assert(sizeof(sk_msg_md) == 80 && __builtin_offsetof(sk_msg_md, family) == 16 &&
              __builtin_offsetof(sk_msg_md, remote_port) == 60 && __builtin_offsetof(sk_msg_md, size) == 68 &&
              __builtin_offsetof(sk_msg_md, sk) == 72);
static_assert(sizeof(sk_reuseport_md) == 56 && __builtin_offsetof(sk_reuseport_md, len) == 16 &&
              __builtin_offsetof(sk_reuseport_md, hash) == 32 && __builtin_offsetof(sk_reuseport_md, sk) == 40 &&
              __builtin_offsetof(sk_reuseport_md, migrating_sk) == 48);
static_assert(sizeof(sk_lookup_md) == 72 && __builtin_offsetof(sk_lookup_md, family) == 8 &&
              __builtin_offsetof(sk_lookup_md, remote_ip6) == 20 && __builtin_offsetof(sk_lookup_md, remote_port) == 36 &&
              __builtin_offsetof(sk_lookup_md, local_ip4) == 40 && __builtin_offsetof(sk_lookup_md, local_port) == 60 &&
              __builtin_offsetof(sk_lookup_md, ingress_ifindex) == 64);
static_assert(sizeof(bpf_sock_tuple::ipv4) == 12 && sizeof(bpf_sock_tuple::ipv6) == 36);
static_assert(sizeof(bpf_redir_neigh) == 20);
static_assert(sizeof(bpf_fib_lookup) == 64 && __builtin_offsetof(bpf_fib_lookup, tot_len) == 6 &&
              __builtin_offsetof(bpf_fib_lookup, ifindex) == 8 && __builtin_offsetof(bpf_fib_lookup, ipv4_src) == 16 &&
              __builtin_offsetof(bpf_fib_lookup, ipv4_dst) == 32 && __builtin_offsetof(bpf_fib_lookup, tbid) == 48 &&
              __builtin_offsetof(bpf_fib_lookup, smac) == 52 && __builtin_offsetof(bpf_fib_lookup, dmac) == 58);
static_assert(sizeof(bpf_tunnel_key) == 44 && __builtin_offsetof(bpf_tunnel_key, tunnel_tos) == 20 &&
              __builtin_offsetof(bpf_tunnel_key, tunnel_ext) == 22 &&
              __builtin_offsetof(bpf_tunnel_key, tunnel_label) == 24 &&
              __builtin_offsetof(bpf_tunnel_key, local_ipv4) == 28);
static_assert(sizeof(bpf_xfrm_state) == 28 && __builtin_offsetof(bpf_xfrm_state, family) == 8 &&
              __builtin_offsetof(bpf_xfrm_state, remote_ipv4) == 12);
static_assert(sizeof(dev_map_value) == 8 && sizeof(cpu_map_value) == 8);
static_assert(sizeof(btf_header) == 24 && sizeof(btf_type) == 12 && sizeof(btf_enum) == 8 && sizeof(btf_array) == 12 &&
              sizeof(btf_member) == 12 && sizeof(btf_param) == 8 && sizeof(btf_var) == 4 &&
              sizeof(btf_var_secinfo) == 12 && sizeof(btf_decl_tag) == 4 && sizeof(btf_enum64) == 12);
static_assert(sizeof(bpf_func_info) == 8 && sizeof(bpf_line_info) == 16 && sizeof(bpf_core_relo) == 16);
static_assert(sizeof(btf_ext_header) == 32 && sizeof(btf_ext_info_sec) == 8);
static_assert(sizeof(bpf_classic_insn) == 8 && sizeof(bpf_fprog) == 8);
}  // namespace orvek
#endif
