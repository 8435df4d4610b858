// CPU maps' private records: the map, its entries, the per-entry bulk
// queue and the ring between the receive path and the entry's thread.
// Only kernel/bpf/cpumap.cpp and its tests read them.
#pragma once

#include <orvek/bpf.h>
#include <orvek/bpf_abi.h>
#include <orvek/completion.h>
#include <orvek/list.h>
#include <orvek/types.h>
#include <orvek/workqueue.h>

namespace orvek {

struct task_struct;
struct xdp_frame;

// Frames collected per entry before they move to the ring.
constexpr unsigned CPU_MAP_BULK_SIZE = 8;
// The largest ring an update may ask for.
constexpr u32 CPU_MAP_MAX_QSIZE = 16384;
// Items the thread takes from its ring per pass.
constexpr unsigned CPUMAP_BATCH = 8;

// A ring of pointers with one producer (the receive path, in softirq
// context) and one consumer (the entry's thread), no lock: a slot goes from
// null to an item only by the producer and back only by the consumer.
// Consumed slots are released in batches, so the producer sees up to
// batch - 1 consumed slots as still occupied.
struct cpu_map_ring {
    u32 producer;
    u32 consumer_head;
    u32 consumer_tail;
    u32 size;
    u32 batch;
    void** queue;
};

// Items are frames, or packet buffers with bit 0 set.
constexpr uintptr_t CPU_MAP_SKB_BIT = 1;

// Sets up the ring over a zeroed array of size slots.
void cpu_map_ring_init(cpu_map_ring* r, void** queue, u32 size);
// 0, or -ENOSPC when the slot at the producer index is taken (or size 0).
int cpu_map_ring_produce(cpu_map_ring* r, void* item);
// The oldest item, or null when the ring is empty.
void* cpu_map_ring_consume(cpu_map_ring* r);
bool cpu_map_ring_empty(const cpu_map_ring* r);

struct cpu_map_entry;

// Frames of one entry waiting for the end of the receive poll. On
// cpu_map_flush_list while it holds frames; flush_node.prev is null while
// it is off the list.
struct cpu_bulk_queue {
    xdp_frame* q[CPU_MAP_BULK_SIZE];
    list_head flush_node;
    cpu_map_entry* obj;
    unsigned int count;
};

struct cpu_map_entry {
    u32 cpu;     // the CPU the thread is bound to
    u32 map_id;  // in the thread's name
    cpu_bulk_queue* bulkq;  // per CPU
    cpu_map_ring* queue;
    task_struct* kthread;
    cpu_map_value value;  // what lookups return
    bpf_prog* prog;       // one reference, or null
    completion kthread_running;
    rcu_work free_work;  // runs after a grace period once the slot dropped the entry
};

// The map: slots of max_entries entry pointers, null for empty, exchanged
// atomically by updates and deletes and read under RCU.
struct cpu_map {
    bpf_map map;
    cpu_map_entry** slots;
};

// The thread of an entry: drains the ring until it is asked to stop and
// the ring is empty.
int cpu_map_kthread_run(void* data);

}  // namespace orvek
