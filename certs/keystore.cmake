# The key store's folder is one of the server core's process-wide folders.
target_link_libraries(keldon_certs PUBLIC keldon_server)
