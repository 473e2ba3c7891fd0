# TLS channel benchmark: wrap + unwrap of protected commands and full handshakes,
# each beside raw OpenSSL EVP doing the same cryptographic work. Built, not run, by CI.
add_executable(tls_bench ${CMAKE_CURRENT_LIST_DIR}/tlsBench.cpp)
target_link_libraries(tls_bench PRIVATE vob_tls pal virtual_sensor OpenSSL::Crypto)
