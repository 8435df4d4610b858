# kmalloc and the vmalloc fall-back are wrapped at link time, so a test can
# make kmalloc fail and see whether kvmalloc falls back.
set(extra_libs "-Wl,--wrap=_ZN5orvek14__kmalloc_nodeEjNS_5gfp_tEi"
               "-Wl,--wrap=_ZN5orvek18vmalloc_node_flagsEmNS_5gfp_tEi")
