# The ACME client sends every request through the upstream exchange.
target_link_libraries(keldon_certs PUBLIC keldon_gateways)
