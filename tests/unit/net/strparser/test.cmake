# Buffer clones can be made to fail, for the memory-failure retries.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek9skb_cloneEPNS_7sk_buffENS_5gfp_tE)
