# What the core gives the random pool is recorded by a wrapper of
# add_hwgenerator_randomness, which also paces the fill thread.
set(extra_libs "-Wl,--wrap=_ZN5orvek26add_hwgenerator_randomnessEPKvjjb")
