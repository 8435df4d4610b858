# The PHY tests see the layer's private headers and replace the module
# loader to inject its failures.
list(APPEND private_dirs drivers/net/phy)
