# The notification case starts the notification core through its private
# interface.
list(APPEND private_dirs fs)
