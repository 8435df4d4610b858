# The capability check of the text views is wrapped at link time, so a test
# decides whether the reader holds CAP_SYS_ADMIN.
set(extra_libs "-Wl,--wrap=_ZN5orvek11cap_capableEPKNS_4credEPNS_14user_namespaceEij")
