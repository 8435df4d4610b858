# The first-program test ends where the boot task would go idle: the boot
# task's first schedule and the idle loop's entry are wrapped at link time, so
# the test runs PID 1's function there (its tasks are the test's stand-ins,
# unknown to the scheduler), and so are the task creation calls; the
# workqueues therefore stay at their early stage, with no workers, and no
# compaction, reclaim or OOM-reaper thread starts. Whether the initramfs
# has an init program is the test's answer to the access check, and the
# root mount is the test's stand-in; the initramfs unpacking is scheduled as
# an asynchronous call that never runs, and nothing waits for it. The kernel
# under PID 1 was never started (no caches, no file systems), so the initcall
# levels, which need it, do not run. The option
# handlers run without a booted board,
# so their boot-time allocations come from the host's heap.
set(extra_libs
  "-Wl,--wrap=_ZN5orvek17cpu_startup_entryEi"
  "-Wl,--wrap=_ZN5orvek25schedule_preempt_disabledEv"
  "-Wl,--wrap=_ZN5orvek22memblock_alloc_try_nidEjjjji"
  "-Wl,--wrap=_ZN5orvek16user_mode_threadEPFiPvES0_m"
  "-Wl,--wrap=_ZN5orvek13kernel_threadEPFiPvES0_PKcm"
  "-Wl,--wrap=_ZN5orvek19find_task_by_pid_nsEiPNS_13pid_namespaceE"
  "-Wl,--wrap=_ZN5orvek30smpboot_register_percpu_threadEPNS_18smp_hotplug_threadE"
  "-Wl,--wrap=_ZN5orvek14workqueue_initEv"
  "-Wl,--wrap=_ZN5orvek22rcu_init_tasks_genericEv"
  "-Wl,--wrap=_ZN5orvek13kcompactd_runEi"
  "-Wl,--wrap=_ZN5orvek12init_eaccessEPKc"
  "-Wl,--wrap=_ZN5orvek17prepare_namespaceEv"
  "-Wl,--wrap=_ZN5orvek18wait_for_initramfsEv"
  "-Wl,--wrap=_ZN5orvek26async_schedule_node_domainEPFvPvyES0_iPNS_12async_domainE"
  "-Wl,--wrap=_ZN5orvek10kswapd_runEi"
  "-Wl,--wrap=_ZN5orvek22kthread_create_on_nodeEPFiPvES0_iPKcz"
  "-Wl,--wrap=_ZN5orvek12do_initcallsEv"
  "-Wl,--wrap=_ZN5orvek13kernel_execveEPKcPKS1_S3_")
