# The route start-up's sequence: each call it makes is wrapped, so that while
# a test records, every step answers as the test says without touching the
# booted state, and the order of the steps and of their undoing is recorded
# (wraps in start_test.cpp). Outside a test every call goes to the real one.
foreach(sym
    _ZN5orvek10xfrm6_finiEv
    _ZN5orvek10xfrm6_initEv
    _ZN5orvek15fib6_gc_cleanupEv
    _ZN5orvek15fib6_rules_initEv
    _ZN5orvek17kmem_cache_createEPKcjjmPFvPvE
    _ZN5orvek18fib6_rules_cleanupEv
    _ZN5orvek18kmem_cache_destroyEPNS_10kmem_cacheE
    _ZN5orvek19bpf_iter_reg_targetEPKNS_12bpf_iter_regE
    _ZN5orvek19rtnl_unregister_allEi
    _ZN5orvek20rtnl_register_moduleEPNS_6moduleEiiPFiPNS_7sk_buffEPNS_8nlmsghdrEPNS_15netlink_ext_ackEEPFiS3_PNS_16netlink_callbackEEj
    _ZN5orvek21bpf_iter_unreg_targetEPKNS_12bpf_iter_regE
    _ZN5orvek22register_pernet_subsysEPNS_17pernet_operationsE
    _ZN5orvek22rt6_uncached_list_initEv
    _ZN5orvek24unregister_pernet_subsysEPNS_17pernet_operationsE
    _ZN5orvek27register_netdevice_notifierEPNS_14notifier_blockE
    _ZN5orvek29unregister_netdevice_notifierEPNS_14notifier_blockE
    _ZN5orvek9fib6_initEv)
  list(APPEND extra_libs -Wl,--wrap=${sym})
endforeach()
