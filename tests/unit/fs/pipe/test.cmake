# The heap bitmaps of select are seen through a wrapped kvmalloc_node.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek13kvmalloc_nodeEjNS_5gfp_tEi)
