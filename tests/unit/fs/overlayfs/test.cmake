# The tests parse options against directories of a tmpfs name space and read
# the overlay's private records.
list(APPEND private_dirs fs fs/overlayfs)
# The copy-up's data splice can be made to bring a fatal signal with it.
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek16do_splice_directEPNS_4fileEPxS1_S2_jj)
