# The page-table pages of the kernel mapping, and the tick's sleeps of a
# request that must not fail, seen at link time so that a case can make one
# page-table page fail.
set(extra_libs
  -Wl,--wrap=_ZN5orvek15get_zeroed_pageENS_5gfp_tE
  -Wl,--wrap=_ZN5orvek32schedule_timeout_uninterruptibleEl)
