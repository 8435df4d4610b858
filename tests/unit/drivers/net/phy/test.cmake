# The PHY tests see the layer's private headers and replace the module
# loader to record its requests and inject its failures.
list(APPEND private_dirs drivers/net/phy)
list(APPEND extra_libs -Wl,--wrap=_ZN5orvek14request_moduleEPKcz)
