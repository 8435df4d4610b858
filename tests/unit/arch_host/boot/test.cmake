# The complete boot names its root file system through the root settings of
# init/.
list(APPEND private_dirs init)
