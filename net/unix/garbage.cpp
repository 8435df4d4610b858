// The in-flight collector. An AF_UNIX socket passed with SCM_RIGHTS and
// still queued in some socket's receive queue is in flight: it is a vertex,
// and every queued copy of it is an edge to the receiver (or to the
// listener, for a receiver that is an embryo). Sockets in flight can keep
// each other alive in cycles after every process closed them. A collection
// finds the strongly connected components with an iterative Tarjan search
// and purges the queues of the components that nothing outside reaches: all
// edges stay inside and every reference to each socket's file is one of its
// in-flight copies. A graph unchanged since the last search reuses its
// components (the fast pass).
//
// Locking: every graph change and the search run under unix_gc_lock, which
// takes nothing on this single-processor system; none of them sleeps, so a
// search sees a stable graph. Peeks that duplicate files during a search
// bump unix_peek_seq, and the search then keeps the component it is judging.
#include <orvek/cred.h>
#include <orvek/fs.h>
#include <orvek/mm.h>
#include <orvek/seqlock.h>
#include <orvek/slab.h>
#include <orvek/stat.h>
#include <orvek/vmalloc.h>
#include <orvek/workqueue.h>

#include "af_unix_internal.h"

namespace orvek {

namespace {

struct unix_gc_vertex {
    list_head edge_list;
    list_head list_link;  // unvisited or visited list, or a file list's spares
    list_head scc_link;   // the search stack, then the component's ring
    unsigned long out_degree;
    unsigned long visit_index;
    unsigned long scc_index;
};

struct unix_gc_edge {
    unix_sock* from_sock;   // the socket in flight
    unix_sock* to_sock;     // the receiver whose queue holds it
    list_head vertex_link;  // in from_sock's vertex's edge_list
    list_head stack_link;   // on the search's edge stack
};

constinit spinlock_t unix_gc_lock = {};
constinit unsigned long unix_vertex_unvisited_index = 0;
constinit unsigned long unix_vertex_grouped_index = 1;
constinit unsigned long max_scc_index = 2;
LIST_HEAD(unix_unvisited_vertices);
LIST_HEAD(unix_visited_vertices);
constinit bool unix_graph_may_cycle = false;
constinit bool unix_sccs_known = false;
constinit seqcount_t unix_peek_seq = {};
constinit bool unix_gc_running = false;

constexpr unsigned UNIX_INFLIGHT_TRIGGER_GC = 16000;
constexpr unsigned UNIX_INFLIGHT_SANE_USER = SCM_MAX_FD * 8;  // 2024

void __unix_gc(work_struct* work);
DECLARE_WORK(unix_gc_job, __unix_gc);

unix_gc_vertex* vertex_of(unix_sock* u) { return static_cast<unix_gc_vertex*>(u->gc_vertex); }

unix_gc_vertex* unix_edge_successor(unix_gc_edge* edge)
{
    // An embryo's queue belongs to its listener until it is accepted.
    if (edge->to_sock->listener)
        return vertex_of(unix_sk(edge->to_sock->listener));
    return vertex_of(edge->to_sock);
}

void unix_update_graph(unix_gc_vertex* vertex)
{
    if (!vertex)
        return;
    unix_graph_may_cycle = true;
    unix_sccs_known = false;
}

void unix_add_edge(scm_file_list* fpl, unix_gc_edge* edge)
{
    unix_gc_vertex* vertex = vertex_of(edge->from_sock);
    if (!vertex) {
        vertex = list_first_entry(&fpl->vertex_list, unix_gc_vertex, list_link);
        vertex->visit_index = unix_vertex_unvisited_index;
        vertex->scc_index = ++max_scc_index;
        vertex->out_degree = 0;
        INIT_LIST_HEAD(&vertex->edge_list);
        INIT_LIST_HEAD(&vertex->scc_link);
        list_move_tail(&vertex->list_link, &unix_unvisited_vertices);
        edge->from_sock->gc_vertex = vertex;
    }
    vertex->out_degree++;
    list_add_tail(&edge->vertex_link, &vertex->edge_list);
    unix_update_graph(unix_edge_successor(edge));
}

void unix_del_edge(scm_file_list* fpl, unix_gc_edge* edge)
{
    unix_gc_vertex* vertex = vertex_of(edge->from_sock);
    if (!fpl->graph_dead)
        unix_update_graph(unix_edge_successor(edge));
    list_del(&edge->vertex_link);
    vertex->out_degree--;
    if (!vertex->out_degree) {
        edge->from_sock->gc_vertex = nullptr;
        list_move_tail(&vertex->list_link, &fpl->vertex_list);
        list_del_init(&vertex->scc_link);
    }
}

void unix_free_vertices(scm_file_list* fpl)
{
    while (!list_empty(&fpl->vertex_list)) {
        unix_gc_vertex* v = list_first_entry(&fpl->vertex_list, unix_gc_vertex, list_link);
        list_del(&v->list_link);
        kfree(v);
    }
}

}  // namespace

constinit unsigned int unix_inflight_total = 0;

unix_sock* unix_get_socket(file* filp)
{
    inode* ino = file_inode(filp);
    if (!S_ISSOCK(ino->i_mode) || (filp->f_mode & FMODE_PATH))
        return nullptr;
    socket* sock = SOCKET_I(ino);
    struct sock* sk = sock->sk;
    const proto_ops* ops = READ_ONCE(sock->ops);
    if (sk && ops && ops->family == AF_UNIX)
        return unix_sk(sk);
    return nullptr;
}

void unix_add_edges(scm_file_list* fpl, unix_sock* receiver)
{
    spin_guard g(&unix_gc_lock);
    if (fpl->nr_unix) {
        auto* edges = static_cast<unix_gc_edge*>(fpl->edge_array);
        int j = 0;
        for (int i = 0; i < fpl->nr_files; i++) {
            unix_sock* inflight = unix_get_socket(fpl->files[i]);
            if (!inflight)
                continue;
            unix_gc_edge* edge = &edges[j++];
            edge->from_sock = inflight;
            edge->to_sock = receiver;
            unix_add_edge(fpl, edge);
        }
        WRITE_ONCE(unix_inflight_total, unix_inflight_total + unsigned(fpl->nr_unix));
        receiver->scm_unix_fds += fpl->nr_unix;
    }
    if (fpl->owner_user)
        WRITE_ONCE(fpl->owner_user->unix_files_in_flight,
                   fpl->owner_user->unix_files_in_flight + unsigned(fpl->nr_files));
    fpl->in_flight = true;
    unix_free_vertices(fpl);
}

void unix_del_edges(scm_file_list* fpl)
{
    spin_guard g(&unix_gc_lock);
    if (fpl->nr_unix) {
        auto* edges = static_cast<unix_gc_edge*>(fpl->edge_array);
        for (int i = 0; i < fpl->nr_unix; i++)
            unix_del_edge(fpl, &edges[i]);
        if (!fpl->graph_dead)
            edges[0].to_sock->scm_unix_fds -= fpl->nr_unix;
        WRITE_ONCE(unix_inflight_total, unix_inflight_total - unsigned(fpl->nr_unix));
    }
    if (fpl->owner_user)
        WRITE_ONCE(fpl->owner_user->unix_files_in_flight,
                   fpl->owner_user->unix_files_in_flight - unsigned(fpl->nr_files));
    fpl->in_flight = false;
}

void unix_update_edges(unix_sock* receiver)
{
    // An embryo's in-flight sockets stop reaching its listener once it is
    // accepted.
    if (receiver->scm_unix_fds) {
        spin_guard g(&unix_gc_lock);
        unix_update_graph(vertex_of(unix_sk(receiver->listener)));
    }
    receiver->listener = nullptr;
}

int unix_prepare_fpl(scm_file_list* fpl)
{
    if (!fpl->nr_unix)
        return 0;
    for (int i = 0; i < fpl->nr_unix; i++) {
        auto* v = static_cast<unix_gc_vertex*>(kmalloc(sizeof(unix_gc_vertex), GFP_KERNEL));
        if (!v)
            goto err;
        list_add(&v->list_link, &fpl->vertex_list);
    }
    fpl->edge_array = kvmalloc_node(size_t(fpl->nr_unix) * sizeof(unix_gc_edge), GFP_KERNEL_ACCOUNT, NUMA_NO_NODE);
    if (!fpl->edge_array)
        goto err;
    return 0;
err:
    unix_free_vertices(fpl);
    return -ENOMEM;
}

void unix_destroy_fpl(scm_file_list* fpl)
{
    if (fpl->in_flight)
        unix_del_edges(fpl);
    kvfree(fpl->edge_array);
    fpl->edge_array = nullptr;
    unix_free_vertices(fpl);
}

void unix_peek_fpl(scm_file_list* fpl)
{
    if (!fpl || !fpl->nr_unix)
        return;
    if (!READ_ONCE(unix_gc_running))
        return;
    // Both halves of the bump: the running search re-reads the counter.
    spin_guard g(&unix_gc_lock);
    write_seqcount_begin(&unix_peek_seq);
    write_seqcount_end(&unix_peek_seq);
}

namespace {

bool unix_vertex_dead(unix_gc_vertex* vertex)
{
    for (list_head* p = vertex->edge_list.next; p != &vertex->edge_list; p = p->next) {
        unix_gc_edge* edge = list_entry(p, unix_gc_edge, vertex_link);
        unix_gc_vertex* next = unix_edge_successor(edge);
        // An edge leaving the component: something outside may receive it.
        if (!next || next->scc_index != vertex->scc_index)
            return false;
    }
    unix_gc_edge* edge = list_first_entry(&vertex->edge_list, unix_gc_edge, vertex_link);
    unix_sock* u = edge->from_sock;
    long total_ref = long(file_count(u->sk.sk_socket->file));
    // Every reference is one of the in-flight copies: no process holds it.
    return total_ref == long(vertex->out_degree);
}

void unix_collect_skb(list_head* scc, sk_buff_head* hitlist)
{
    auto collect_one = [hitlist](unix_gc_vertex* vertex) {
        unix_gc_edge* edge = list_first_entry(&vertex->edge_list, unix_gc_edge, vertex_link);
        unix_sock* u = edge->from_sock;
        sk_buff_head* queue = &u->sk.sk_receive_queue;
        spin_irqsave_guard g(&queue->lock);
        if (u->sk.sk_state == TCP_LISTEN) {
            for (sk_buff* skb = queue->next; skb != skb_queue_as_skb(queue); skb = skb->next) {
                sk_buff_head* embryo_queue = &skb->sk->sk_receive_queue;
                spin_irqsave_guard ge(&embryo_queue->lock);
                skb_queue_splice_init(embryo_queue, hitlist);
            }
        } else {
            skb_queue_splice_init(queue, hitlist);
        }
    };
    // The ring has no head of its own: the vertex that starts it is one.
    unix_gc_vertex* first = list_entry(scc, unix_gc_vertex, scc_link);
    collect_one(first);
    for (list_head* p = scc->next; p != scc; p = p->next)
        collect_one(list_entry(p, unix_gc_vertex, scc_link));
}

bool unix_scc_cyclic(list_head* scc)
{
    // More than one vertex (the headless ring is not empty), or one with
    // an edge to itself.
    if (!list_empty(scc))
        return true;
    unix_gc_vertex* vertex = list_entry(scc, unix_gc_vertex, scc_link);
    for (list_head* p = vertex->edge_list.next; p != &vertex->edge_list; p = p->next) {
        unix_gc_edge* edge = list_entry(p, unix_gc_edge, vertex_link);
        if (unix_edge_successor(edge) == vertex)
            return true;
    }
    return false;
}

// The component whose ring starts at head is dead: every vertex is.
bool unix_scc_dead(list_head* head, bool fast)
{
    unsigned seq = read_seqcount_begin(&unix_peek_seq);
    bool scc_dead = true;
    auto judge = [&](unix_gc_vertex* vertex) {
        list_move_tail(&vertex->list_link, &unix_visited_vertices);
        if (!fast)
            vertex->visit_index = unix_vertex_grouped_index;
        if (scc_dead)
            scc_dead = unix_vertex_dead(vertex);
    };
    unix_gc_vertex* first = list_entry(head, unix_gc_vertex, scc_link);
    for (list_head* p = head->prev; p != head; p = p->prev)
        judge(list_entry(p, unix_gc_vertex, scc_link));
    judge(first);
    // A peek duplicated files meanwhile: keep the component for now.
    if (read_seqcount_retry(&unix_peek_seq, seq))
        return false;
    return scc_dead;
}

void __unix_walk_scc(unix_gc_vertex* vertex, unsigned long* last_index, sk_buff_head* hitlist)
{
    LIST_HEAD(vertex_stack);
    LIST_HEAD(edge_stack);
    unix_gc_edge* edge;
    unix_gc_vertex* next_v;
next_vertex:
    list_add(&vertex->scc_link, &vertex_stack);
    vertex->visit_index = *last_index;
    vertex->scc_index = *last_index;
    (*last_index)++;
    edge = vertex->edge_list.next == &vertex->edge_list ? nullptr : list_first_entry(&vertex->edge_list, unix_gc_edge, vertex_link);
    while (edge) {
        {
            next_v = unix_edge_successor(edge);
            if (next_v) {
                if (next_v->visit_index == unix_vertex_unvisited_index) {
                    // Depth first: remember the edge and visit its successor.
                    list_add(&edge->stack_link, &edge_stack);
                    vertex = next_v;
                    goto next_vertex;
                prev_vertex:
                    edge = list_first_entry(&edge_stack, unix_gc_edge, stack_link);
                    list_del_init(&edge->stack_link);
                    next_v = vertex;
                    vertex = vertex_of(edge->from_sock);
                    if (next_v->scc_index < vertex->scc_index)
                        vertex->scc_index = next_v->scc_index;
                } else if (next_v->visit_index != unix_vertex_grouped_index) {
                    // Still on the stack: a back edge.
                    if (next_v->visit_index < vertex->scc_index)
                        vertex->scc_index = next_v->visit_index;
                }
            }
        }
        edge = edge->vertex_link.next == &vertex->edge_list
                   ? nullptr
                   : list_entry(edge->vertex_link.next, unix_gc_edge, vertex_link);
    }
    if (vertex->visit_index == vertex->scc_index) {
        // The vertices above and including this one form a component: cut
        // them off the stack into a ring of their own.
        list_head scc;
        __list_cut_position(&scc, &vertex_stack, &vertex->scc_link);
        // The ring goes on without a head of its own.
        list_del(&scc);
        if (unix_scc_dead(&vertex->scc_link, false)) {
            unix_collect_skb(&vertex->scc_link, hitlist);
        } else {
            if (max_scc_index < vertex->scc_index)
                max_scc_index = vertex->scc_index;
            if (!unix_graph_may_cycle)
                unix_graph_may_cycle = unix_scc_cyclic(&vertex->scc_link);
        }
    }
    if (!list_empty(&edge_stack))
        goto prev_vertex;
}

void unix_walk_scc(sk_buff_head* hitlist)
{
    unsigned long last_index = 2;
    unix_graph_may_cycle = false;
    max_scc_index = 2;
    while (!list_empty(&unix_unvisited_vertices)) {
        unix_gc_vertex* vertex = list_first_entry(&unix_unvisited_vertices, unix_gc_vertex, list_link);
        __unix_walk_scc(vertex, &last_index, hitlist);
    }
    list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
    unsigned long t = unix_vertex_unvisited_index;
    unix_vertex_unvisited_index = unix_vertex_grouped_index;
    unix_vertex_grouped_index = t;
    unix_sccs_known = true;
}

void unix_walk_scc_fast(sk_buff_head* hitlist)
{
    unix_graph_may_cycle = false;
    while (!list_empty(&unix_unvisited_vertices)) {
        unix_gc_vertex* vertex = list_first_entry(&unix_unvisited_vertices, unix_gc_vertex, list_link);
        if (unix_scc_dead(&vertex->scc_link, true))
            unix_collect_skb(&vertex->scc_link, hitlist);
        else if (!unix_graph_may_cycle)
            unix_graph_may_cycle = unix_scc_cyclic(&vertex->scc_link);
    }
    list_replace_init(&unix_visited_vertices, &unix_unvisited_vertices);
}

void __unix_gc(work_struct*)
{
    sk_buff_head hitlist;
    __skb_queue_head_init(&hitlist);
    {
        spin_guard g(&unix_gc_lock);
        if (!unix_graph_may_cycle)
            goto skip;
        if (unix_sccs_known)
            unix_walk_scc_fast(&hitlist);
        else
            unix_walk_scc(&hitlist);
    }
    for (sk_buff* skb = hitlist.next; skb != skb_queue_as_skb(&hitlist); skb = skb->next)
        if (UNIXCB(skb)->cb_files)
            UNIXCB(skb)->cb_files->graph_dead = true;
    // Freeing the buffers releases their files and so the sockets in them,
    // whose release purges their own queues in turn.
    while (sk_buff* skb = __skb_dequeue(&hitlist))
        kfree_skb_reason(skb, SKB_DROP_REASON_QUEUE_PURGE);
skip:
    WRITE_ONCE(unix_gc_running, false);
}

}  // namespace

void unix_gc()
{
    WRITE_ONCE(unix_gc_running, true);
    queue_work(system_unbound_wq, &unix_gc_job);
}

void wait_for_unix_gc(scm_file_list* fpl)
{
    // A backlog of sockets in flight starts a collection; a sender of many
    // files in flight waits for the running one.
    if (READ_ONCE(unix_inflight_total) > UNIX_INFLIGHT_TRIGGER_GC && !READ_ONCE(unix_gc_running))
        unix_gc();
    if (!fpl || !fpl->nr_unix || !fpl->owner_user ||
        READ_ONCE(fpl->owner_user->unix_files_in_flight) < UNIX_INFLIGHT_SANE_USER)
        return;
    if (READ_ONCE(unix_gc_running))
        flush_work(&unix_gc_job);
}

void unix_gc_flush() { flush_work(&unix_gc_job); }

}  // namespace orvek
