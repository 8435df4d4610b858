// The exports of start-up, the core data structures and library helpers, the
// allocators, scheduling and locking, interrupts and time, tasks and
// credentials, and the kernel services.
//
// Like the rest of the table (exports.cpp) the entries are placed by the
// link; unlike it, nothing refers to this file, so that a host program that
// takes from the kernel library only what it calls does not link every
// exporter. The board and the host programs that hold the whole library
// have them all.
#include <orvek/alarmtimer.h>
#include <orvek/atomic64.h>
#include <orvek/capability.h>
#include <orvek/clockchips.h>
#include <orvek/completion.h>
#include <orvek/console.h>
#include <orvek/crc.h>
#include <orvek/cred.h>
#include <orvek/ctype.h>
#include <orvek/dmapool.h>
#include <orvek/export.h>
#include <orvek/ioport.h>
#include <orvek/irq.h>
#include <orvek/irqdesc.h>
#include <orvek/irqdomain.h>
#include <orvek/isa_dma.h>
#include <orvek/jiffies.h>
#include <orvek/jump_label.h>
#include <orvek/kmsg_dump.h>
#include <orvek/kobject.h>
#include <orvek/kthread.h>
#include <orvek/list.h>
#include <orvek/llist.h>
#include <orvek/lockref.h>
#include <orvek/mmzone.h>
#include <orvek/moduleparam.h>
#include <orvek/notifier.h>
#include <orvek/panic.h>
#include <orvek/percpu-refcount.h>
#include <orvek/pid_namespace.h>
#include <orvek/plist.h>
#include <orvek/pm_qos.h>
#include <orvek/posix-clock.h>
#include <orvek/printk.h>
#include <orvek/rbtree_augmented.h>
#include <orvek/rcupdate.h>
#include <orvek/rcupdate_trace.h>
#include <orvek/rcuref.h>
#include <orvek/reboot.h>
#include <orvek/refcount.h>
#include <orvek/regset.h>
#include <orvek/relay.h>
#include <orvek/rhashtable.h>
#include <orvek/rtmutex.h>
#include <orvek/rwsem.h>
#include <orvek/sched/task.h>
#include <orvek/semaphore.h>
#include <orvek/signal.h>
#include <orvek/slab.h>
#include <orvek/sprintf.h>
#include <orvek/srcu.h>
#include <orvek/stacktrace.h>
#include <orvek/start.h>
#include <orvek/string_helpers.h>
#include <orvek/swait.h>
#include <orvek/sysctl.h>
#include <orvek/textsearch.h>
#include <orvek/time.h>
#include <orvek/uidgid.h>
#include <orvek/user_namespace.h>
#include <orvek/utsname.h>
#include <orvek/uuid.h>
#include <orvek/wait.h>
#include <orvek/workqueue.h>

namespace orvek {

// Start-up.
EXPORT_SYMBOL(console_printk);
EXPORT_SYMBOL(reset_devices);
EXPORT_SYMBOL(static_key_initialized);
EXPORT_SYMBOL(system_state);
EXPORT_SYMBOL(wait_for_initramfs);

// Core data structures.
EXPORT_SYMBOL(generic_atomic64_add);
EXPORT_SYMBOL(generic_atomic64_add_return);
EXPORT_SYMBOL(generic_atomic64_and);
EXPORT_SYMBOL(generic_atomic64_cmpxchg);
EXPORT_SYMBOL(generic_atomic64_dec_if_positive);
EXPORT_SYMBOL(generic_atomic64_fetch_add);
EXPORT_SYMBOL(generic_atomic64_fetch_add_unless);
EXPORT_SYMBOL(generic_atomic64_fetch_and);
EXPORT_SYMBOL(generic_atomic64_fetch_or);
EXPORT_SYMBOL(generic_atomic64_fetch_sub);
EXPORT_SYMBOL(generic_atomic64_fetch_xor);
EXPORT_SYMBOL(generic_atomic64_or);
EXPORT_SYMBOL(generic_atomic64_set);
EXPORT_SYMBOL(generic_atomic64_sub);
EXPORT_SYMBOL(generic_atomic64_sub_return);
EXPORT_SYMBOL(generic_atomic64_xchg);
EXPORT_SYMBOL(generic_atomic64_xor);
EXPORT_SYMBOL(__list_add_valid_or_report);
EXPORT_SYMBOL(__list_del_entry_valid_or_report);
EXPORT_SYMBOL(list_sort);
EXPORT_SYMBOL(llist_add_batch);
EXPORT_SYMBOL(llist_del_first);
EXPORT_SYMBOL(llist_reverse_order);
EXPORT_SYMBOL(lockref_get);
EXPORT_SYMBOL(lockref_get_not_dead);
EXPORT_SYMBOL(lockref_get_not_zero);
EXPORT_SYMBOL(lockref_mark_dead);
EXPORT_SYMBOL(lockref_put_not_zero);
EXPORT_SYMBOL(lockref_put_or_lock);
EXPORT_SYMBOL(lockref_put_return);
EXPORT_SYMBOL(percpu_ref_exit);
EXPORT_SYMBOL(percpu_ref_init);
EXPORT_SYMBOL(percpu_ref_is_zero);
EXPORT_SYMBOL(percpu_ref_kill_and_confirm);
EXPORT_SYMBOL(percpu_ref_reinit);
EXPORT_SYMBOL(percpu_ref_resurrect);
EXPORT_SYMBOL(percpu_ref_switch_to_atomic);
EXPORT_SYMBOL(percpu_ref_switch_to_atomic_sync);
EXPORT_SYMBOL(percpu_ref_switch_to_percpu);
EXPORT_SYMBOL(plist_add);
EXPORT_SYMBOL(plist_del);
EXPORT_SYMBOL(plist_requeue);
EXPORT_SYMBOL(__rb_erase_color);
EXPORT_SYMBOL(rcuref_get_slowpath);
EXPORT_SYMBOL(rcuref_put_slowpath);
EXPORT_SYMBOL(refcount_dec_and_lock);
EXPORT_SYMBOL(refcount_dec_and_lock_irqsave);
EXPORT_SYMBOL(refcount_dec_and_mutex_lock);
EXPORT_SYMBOL(refcount_dec_if_one);
EXPORT_SYMBOL(refcount_dec_not_one);
EXPORT_SYMBOL(rhashtable_destroy);
EXPORT_SYMBOL(rhashtable_free_and_destroy);
EXPORT_SYMBOL(rhashtable_init);
EXPORT_SYMBOL(rhashtable_insert_slow);
EXPORT_SYMBOL(rhashtable_walk_enter);
EXPORT_SYMBOL(rhashtable_walk_exit);
EXPORT_SYMBOL(rhashtable_walk_next);
EXPORT_SYMBOL(rhashtable_walk_start_check);
EXPORT_SYMBOL(rhltable_init);

// Formatting, strings and library helpers.
EXPORT_SYMBOL(crc16_table);
EXPORT_SYMBOL(_ctype);
EXPORT_SYMBOL(debug_locks);
EXPORT_SYMBOL(debug_locks_silent);
EXPORT_SYMBOL(guid_null);
EXPORT_SYMBOL(no_hash_pointers);
EXPORT_SYMBOL(oops_in_progress);
EXPORT_SYMBOL(__read_overflow2_field);
EXPORT_SYMBOL(textsearch_destroy);
EXPORT_SYMBOL(textsearch_find_continuous);
EXPORT_SYMBOL(textsearch_prepare);
EXPORT_SYMBOL(textsearch_register);
EXPORT_SYMBOL(textsearch_unregister);
EXPORT_SYMBOL(uuid_null);
EXPORT_SYMBOL(__write_overflow_field);

// Scheduler and synchronisation.
EXPORT_SYMBOL(bit_waitqueue);
EXPORT_SYMBOL(call_rcu);
EXPORT_SYMBOL(call_rcu_hurry);
EXPORT_SYMBOL(call_rcu_tasks_trace);
EXPORT_SYMBOL(call_srcu);
EXPORT_SYMBOL(cleanup_srcu_struct);
EXPORT_SYMBOL(complete);
EXPORT_SYMBOL(complete_all);
EXPORT_SYMBOL(completion_done);
EXPORT_SYMBOL(down);
EXPORT_SYMBOL(down_interruptible);
EXPORT_SYMBOL(down_killable);
EXPORT_SYMBOL(down_read);
EXPORT_SYMBOL(down_read_interruptible);
EXPORT_SYMBOL(down_read_killable);
EXPORT_SYMBOL(down_read_trylock);
EXPORT_SYMBOL(down_timeout);
EXPORT_SYMBOL(down_trylock);
EXPORT_SYMBOL(down_write_killable);
EXPORT_SYMBOL(down_write_trylock);
EXPORT_SYMBOL(downgrade_write);
EXPORT_SYMBOL(finish_swait);
EXPORT_SYMBOL(get_completed_synchronize_rcu);
EXPORT_SYMBOL(get_completed_synchronize_rcu_full);
EXPORT_SYMBOL(get_rcu_tasks_trace_gp_kthread);
EXPORT_SYMBOL(get_state_synchronize_rcu);
EXPORT_SYMBOL(get_state_synchronize_srcu);
EXPORT_SYMBOL(__init_rwsem);
EXPORT_SYMBOL(init_srcu_struct);
EXPORT_SYMBOL(__init_swait_queue_head);
EXPORT_SYMBOL(out_of_line_wait_on_bit);
EXPORT_SYMBOL(out_of_line_wait_on_bit_lock);
EXPORT_SYMBOL(out_of_line_wait_on_bit_timeout);
EXPORT_SYMBOL(poll_state_synchronize_rcu);
EXPORT_SYMBOL(poll_state_synchronize_srcu);
EXPORT_SYMBOL(prepare_to_swait_event);
EXPORT_SYMBOL(prepare_to_swait_exclusive);
EXPORT_SYMBOL(rcu_barrier);
EXPORT_SYMBOL(rcu_barrier_tasks_trace);
EXPORT_SYMBOL(rcu_tasks_trace_qs_blkd);
EXPORT_SYMBOL(rt_mutex_lock);
EXPORT_SYMBOL(rt_mutex_lock_interruptible);
EXPORT_SYMBOL(rt_mutex_lock_killable);
EXPORT_SYMBOL(rt_mutex_trylock);
EXPORT_SYMBOL(rt_mutex_unlock);
EXPORT_SYMBOL(__srcu_read_unlock);
EXPORT_SYMBOL(start_poll_synchronize_rcu);
EXPORT_SYMBOL(start_poll_synchronize_srcu);
EXPORT_SYMBOL(swake_up_all);
EXPORT_SYMBOL(swake_up_locked);
EXPORT_SYMBOL(swake_up_one);
EXPORT_SYMBOL(synchronize_rcu);
EXPORT_SYMBOL(synchronize_rcu_tasks_trace);
EXPORT_SYMBOL(synchronize_srcu);
EXPORT_SYMBOL(try_wait_for_completion);
EXPORT_SYMBOL(up);
EXPORT_SYMBOL(up_read);
EXPORT_SYMBOL(__var_waitqueue);
EXPORT_SYMBOL(__wait_on_bit);
EXPORT_SYMBOL(__wait_on_bit_lock);
EXPORT_SYMBOL(__wait_rcu_gp);
EXPORT_SYMBOL(__wake_up_bit);
EXPORT_SYMBOL(wake_up_bit);
EXPORT_SYMBOL(wake_up_var);
EXPORT_SYMBOL(wakeme_after_rcu);

// Interrupts and time.
EXPORT_SYMBOL(alarmtimer_get_rtcdev);
EXPORT_SYMBOL(clock_t_to_jiffies);
EXPORT_SYMBOL(clockevent_delta2ns);
EXPORT_SYMBOL(clockevents_unbind_device);
EXPORT_SYMBOL(dummy_irq_chip);
EXPORT_SYMBOL(irq_domain_simple_ops);
EXPORT_SYMBOL(jiffies64_to_msecs);
EXPORT_SYMBOL(jiffies64_to_nsecs);
EXPORT_SYMBOL(jiffies_64_to_clock_t);
EXPORT_SYMBOL(jiffies_to_clock_t);
EXPORT_SYMBOL(jiffies_to_msecs);
EXPORT_SYMBOL(jiffies_to_timespec64);
EXPORT_SYMBOL(jiffies_to_usecs);
EXPORT_SYMBOL(mktime64);
EXPORT_SYMBOL(__msecs_to_jiffies);
EXPORT_SYMBOL(nr_irqs);
EXPORT_SYMBOL(ns_to_kernel_old_timeval);
EXPORT_SYMBOL(ns_to_timespec64);
EXPORT_SYMBOL(nsecs_to_jiffies);
EXPORT_SYMBOL(nsecs_to_jiffies64);
EXPORT_SYMBOL(posix_clock_register);
EXPORT_SYMBOL(posix_clock_unregister);
EXPORT_SYMBOL(set_normalized_timespec64);
EXPORT_SYMBOL(timespec64_to_jiffies);
EXPORT_SYMBOL(__usecs_to_jiffies);

// Tasks, signals and credentials.
EXPORT_SYMBOL(abort_creds);
EXPORT_SYMBOL(capable);
EXPORT_SYMBOL(capable_wrt_inode_uidgid);
EXPORT_SYMBOL(commit_creds);
EXPORT_SYMBOL(cred_fscmp);
EXPORT_SYMBOL(current_in_userns);
EXPORT_SYMBOL(file_ns_capable);
EXPORT_SYMBOL(from_kgid);
EXPORT_SYMBOL(from_kgid_munged);
EXPORT_SYMBOL(from_kprojid);
EXPORT_SYMBOL(from_kprojid_munged);
EXPORT_SYMBOL(from_kuid);
EXPORT_SYMBOL(from_kuid_munged);
EXPORT_SYMBOL(get_task_cred);
EXPORT_SYMBOL(groups_alloc);
EXPORT_SYMBOL(groups_free);
EXPORT_SYMBOL(groups_sort);
EXPORT_SYMBOL(has_capability);
EXPORT_SYMBOL(has_capability_noaudit);
EXPORT_SYMBOL(has_ns_capability);
EXPORT_SYMBOL(in_egroup_p);
EXPORT_SYMBOL(in_group_p);
EXPORT_SYMBOL(init_pid_ns);
EXPORT_SYMBOL(init_user_ns);
EXPORT_SYMBOL(init_uts_ns);
EXPORT_SYMBOL(kill_pid);
EXPORT_SYMBOL(kthread_bind);
EXPORT_SYMBOL(kthread_bind_mask);
EXPORT_SYMBOL(kthread_cancel_delayed_work_sync);
EXPORT_SYMBOL(kthread_cancel_work_sync);
EXPORT_SYMBOL(kthread_complete_and_exit);
EXPORT_SYMBOL(kthread_create_on_cpu);
EXPORT_SYMBOL(kthread_create_on_node);
EXPORT_SYMBOL(kthread_create_worker);
EXPORT_SYMBOL(kthread_create_worker_on_cpu);
EXPORT_SYMBOL(kthread_data);
EXPORT_SYMBOL(kthread_destroy_worker);
EXPORT_SYMBOL(kthread_exit);
EXPORT_SYMBOL(kthread_flush_work);
EXPORT_SYMBOL(kthread_flush_worker);
EXPORT_SYMBOL(kthread_freezable_should_stop);
EXPORT_SYMBOL(kthread_func);
EXPORT_SYMBOL(__kthread_init_worker);
EXPORT_SYMBOL(kthread_mod_delayed_work);
EXPORT_SYMBOL(kthread_park);
EXPORT_SYMBOL(kthread_parkme);
EXPORT_SYMBOL(kthread_probe_data);
EXPORT_SYMBOL(kthread_queue_delayed_work);
EXPORT_SYMBOL(kthread_queue_work);
EXPORT_SYMBOL(kthread_should_park);
EXPORT_SYMBOL(kthread_should_stop);
EXPORT_SYMBOL(kthread_should_stop_or_park);
EXPORT_SYMBOL(kthread_stop);
EXPORT_SYMBOL(kthread_stop_put);
EXPORT_SYMBOL(kthread_unpark);
EXPORT_SYMBOL(kthread_unuse_mm);
EXPORT_SYMBOL(kthread_use_mm);
EXPORT_SYMBOL(kthread_worker_fn);
EXPORT_SYMBOL(make_kgid);
EXPORT_SYMBOL(make_kprojid);
EXPORT_SYMBOL(make_kuid);
EXPORT_SYMBOL(ns_capable);
EXPORT_SYMBOL(ns_capable_noaudit);
EXPORT_SYMBOL(ns_capable_setid);
EXPORT_SYMBOL(overflowgid);
EXPORT_SYMBOL(overflowuid);
EXPORT_SYMBOL(override_creds);
EXPORT_SYMBOL(prepare_creds);
EXPORT_SYMBOL(prepare_kernel_cred);
EXPORT_SYMBOL(__put_cred);
EXPORT_SYMBOL(put_pid_ns);
EXPORT_SYMBOL(__put_task_struct_rcu_cb);
EXPORT_SYMBOL(__put_user_ns);
EXPORT_SYMBOL(regset_get);
EXPORT_SYMBOL(regset_get_alloc);
EXPORT_SYMBOL(revert_creds);
EXPORT_SYMBOL(send_sig);
EXPORT_SYMBOL(send_sig_info);
EXPORT_SYMBOL(set_create_files_as);
EXPORT_SYMBOL(set_current_groups);
EXPORT_SYMBOL(set_groups);
EXPORT_SYMBOL(set_security_override);
EXPORT_SYMBOL(set_security_override_from_ctx);

// Kernel services.
EXPORT_SYMBOL(add_preferred_console);
EXPORT_SYMBOL(adjust_resource);
EXPORT_SYMBOL(alloc_workqueue);
EXPORT_SYMBOL(allocate_resource);
EXPORT_SYMBOL(atomic_notifier_call_chain);
EXPORT_SYMBOL(atomic_notifier_chain_register);
EXPORT_SYMBOL(atomic_notifier_chain_register_unique_prio);
EXPORT_SYMBOL(atomic_notifier_chain_unregister);
EXPORT_SYMBOL(blocking_notifier_call_chain);
EXPORT_SYMBOL(blocking_notifier_call_chain_robust);
EXPORT_SYMBOL(blocking_notifier_chain_register);
EXPORT_SYMBOL(blocking_notifier_chain_register_unique_prio);
EXPORT_SYMBOL(blocking_notifier_chain_unregister);
EXPORT_SYMBOL(cancel_delayed_work);
EXPORT_SYMBOL(cancel_delayed_work_sync);
EXPORT_SYMBOL(cancel_work);
EXPORT_SYMBOL(cancel_work_sync);
EXPORT_SYMBOL(console_conditional_schedule);
EXPORT_SYMBOL(console_device);
EXPORT_SYMBOL(console_flush_on_panic);
EXPORT_SYMBOL(console_force_preferred_locked);
EXPORT_SYMBOL(console_list);
EXPORT_SYMBOL(console_list_lock);
EXPORT_SYMBOL(console_list_unlock);
EXPORT_SYMBOL(console_lock);
EXPORT_SYMBOL(console_set_on_cmdline);
EXPORT_SYMBOL(console_srcu_read_lock);
EXPORT_SYMBOL(console_srcu_read_unlock);
EXPORT_SYMBOL(console_start);
EXPORT_SYMBOL(console_stop);
EXPORT_SYMBOL(console_suspend_enabled);
EXPORT_SYMBOL(console_trylock);
EXPORT_SYMBOL(console_unblank);
EXPORT_SYMBOL(console_unlock);
EXPORT_SYMBOL(current_work);
EXPORT_SYMBOL(destroy_workqueue);
EXPORT_SYMBOL(__devm_release_region);
EXPORT_SYMBOL(devm_release_resource);
EXPORT_SYMBOL(__devm_request_region);
EXPORT_SYMBOL(devm_request_resource);
EXPORT_SYMBOL(do_proc_douintvec);
EXPORT_SYMBOL(drain_workqueue);
EXPORT_SYMBOL(execute_in_process_context);
EXPORT_SYMBOL(flush_delayed_work);
EXPORT_SYMBOL(flush_rcu_work);
EXPORT_SYMBOL(flush_work);
EXPORT_SYMBOL(__flush_workqueue);
EXPORT_SYMBOL(free_dma);
EXPORT_SYMBOL(freq_qos_add_notifier);
EXPORT_SYMBOL(freq_qos_add_request);
EXPORT_SYMBOL(freq_qos_read_value);
EXPORT_SYMBOL(freq_qos_remove_notifier);
EXPORT_SYMBOL(freq_qos_remove_request);
EXPORT_SYMBOL(freq_qos_update_request);
EXPORT_SYMBOL(insert_resource);
EXPORT_SYMBOL(insert_resource_expand_to_fit);
EXPORT_SYMBOL(iomem_resource);
EXPORT_SYMBOL(ioport_resource);
EXPORT_SYMBOL(is_console_locked);
EXPORT_SYMBOL(kernel_kobj);
EXPORT_SYMBOL(kmsg_dump);
EXPORT_SYMBOL(kmsg_dump_get_buffer);
EXPORT_SYMBOL(kmsg_dump_get_line);
EXPORT_SYMBOL(kmsg_dump_reason_str);
EXPORT_SYMBOL(kmsg_dump_register);
EXPORT_SYMBOL(kmsg_dump_rewind);
EXPORT_SYMBOL(kmsg_dump_unregister);
EXPORT_SYMBOL(mod_delayed_work_on);
EXPORT_SYMBOL(page_is_ram);
EXPORT_SYMBOL(panic_blink);
EXPORT_SYMBOL(panic_notifier_list);
EXPORT_SYMBOL(param_array_ops);
EXPORT_SYMBOL(param_free_charp);
EXPORT_SYMBOL(param_get_bool);
EXPORT_SYMBOL(param_get_byte);
EXPORT_SYMBOL(param_get_charp);
EXPORT_SYMBOL(param_get_hexint);
EXPORT_SYMBOL(param_get_int);
EXPORT_SYMBOL(param_get_invbool);
EXPORT_SYMBOL(param_get_long);
EXPORT_SYMBOL(param_get_short);
EXPORT_SYMBOL(param_get_string);
EXPORT_SYMBOL(param_get_uint);
EXPORT_SYMBOL(param_get_ullong);
EXPORT_SYMBOL(param_get_ulong);
EXPORT_SYMBOL(param_get_ushort);
EXPORT_SYMBOL(param_ops_bint);
EXPORT_SYMBOL(param_ops_bool_enable_only);
EXPORT_SYMBOL(param_ops_hexint);
EXPORT_SYMBOL(param_ops_invbool);
EXPORT_SYMBOL(param_ops_ullong);
EXPORT_SYMBOL(param_set_bint);
EXPORT_SYMBOL(param_set_bool);
EXPORT_SYMBOL(param_set_bool_enable_only);
EXPORT_SYMBOL(param_set_byte);
EXPORT_SYMBOL(param_set_charp);
EXPORT_SYMBOL(param_set_copystring);
EXPORT_SYMBOL(param_set_hexint);
EXPORT_SYMBOL(param_set_int);
EXPORT_SYMBOL(param_set_invbool);
EXPORT_SYMBOL(param_set_long);
EXPORT_SYMBOL(param_set_short);
EXPORT_SYMBOL(param_set_uint);
EXPORT_SYMBOL(param_set_uint_minmax);
EXPORT_SYMBOL(param_set_ullong);
EXPORT_SYMBOL(param_set_ulong);
EXPORT_SYMBOL(param_set_ushort);
EXPORT_SYMBOL(pm_power_off);
EXPORT_SYMBOL(pm_qos_update_target);
EXPORT_SYMBOL(proc_do_large_bitmap);
EXPORT_SYMBOL(proc_do_static_key);
EXPORT_SYMBOL(proc_dobool);
EXPORT_SYMBOL(proc_dointvec);
EXPORT_SYMBOL(proc_dointvec_jiffies);
EXPORT_SYMBOL(proc_dointvec_minmax);
EXPORT_SYMBOL(proc_dointvec_ms_jiffies);
EXPORT_SYMBOL(proc_dointvec_ms_jiffies_minmax);
EXPORT_SYMBOL(proc_dointvec_userhz_jiffies);
EXPORT_SYMBOL(proc_dostring);
EXPORT_SYMBOL(proc_dou8vec_minmax);
EXPORT_SYMBOL(proc_douintvec);
EXPORT_SYMBOL(proc_douintvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_minmax);
EXPORT_SYMBOL(proc_doulongvec_ms_jiffies_minmax);
EXPORT_SYMBOL(queue_delayed_work_on);
EXPORT_SYMBOL(queue_rcu_work);
EXPORT_SYMBOL(queue_work_node);
EXPORT_SYMBOL(queue_work_on);
EXPORT_SYMBOL(raw_notifier_call_chain);
EXPORT_SYMBOL(raw_notifier_call_chain_robust);
EXPORT_SYMBOL(raw_notifier_chain_register);
EXPORT_SYMBOL(raw_notifier_chain_unregister);
EXPORT_SYMBOL(reboot_mode);
EXPORT_SYMBOL(region_intersects);
EXPORT_SYMBOL(register_console);
EXPORT_SYMBOL(register_die_notifier);
EXPORT_SYMBOL(register_reboot_notifier);
EXPORT_SYMBOL(register_restart_handler);
EXPORT_SYMBOL(relay_buf_full);
EXPORT_SYMBOL(relay_close);
EXPORT_SYMBOL(relay_file_operations);
EXPORT_SYMBOL(relay_flush);
EXPORT_SYMBOL(relay_late_setup_files);
EXPORT_SYMBOL(relay_open);
EXPORT_SYMBOL(relay_reset);
EXPORT_SYMBOL(relay_subbufs_consumed);
EXPORT_SYMBOL(relay_switch_subbuf);
EXPORT_SYMBOL(__release_region);
EXPORT_SYMBOL(release_resource);
EXPORT_SYMBOL(remove_resource);
EXPORT_SYMBOL(request_dma);
EXPORT_SYMBOL(__request_region);
EXPORT_SYMBOL(request_resource);
EXPORT_SYMBOL(request_resource_conflict);
EXPORT_SYMBOL(resource_list_create_entry);
EXPORT_SYMBOL(resource_list_free);
EXPORT_SYMBOL(srcu_init_notifier_head);
EXPORT_SYMBOL(srcu_notifier_call_chain);
EXPORT_SYMBOL(srcu_notifier_chain_register);
EXPORT_SYMBOL(srcu_notifier_chain_unregister);
EXPORT_SYMBOL(sysctl_long_vals);
EXPORT_SYMBOL(sysctl_vals);
EXPORT_SYMBOL(system_dfl_wq);
EXPORT_SYMBOL(system_freezable_power_efficient_wq);
EXPORT_SYMBOL(system_freezable_wq);
EXPORT_SYMBOL(system_highpri_wq);
EXPORT_SYMBOL(system_long_wq);
EXPORT_SYMBOL(system_percpu_wq);
EXPORT_SYMBOL(system_power_efficient_wq);
EXPORT_SYMBOL(system_unbound_wq);
EXPORT_SYMBOL(system_wq);
EXPORT_SYMBOL(unregister_console);
EXPORT_SYMBOL(unregister_die_notifier);
EXPORT_SYMBOL(unregister_reboot_notifier);
EXPORT_SYMBOL(unregister_restart_handler);
EXPORT_SYMBOL(walk_iomem_res_desc);
EXPORT_SYMBOL(walk_system_ram_range);
EXPORT_SYMBOL(__warn_flushing_systemwide_wq);
EXPORT_SYMBOL(work_busy);
EXPORT_SYMBOL(workqueue_congested);
EXPORT_SYMBOL(workqueue_set_max_active);
EXPORT_SYMBOL(workqueue_sysfs_register);

}  // namespace orvek
