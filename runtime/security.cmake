# Mutual TLS between machines and signed user credentials use OpenSSL's
# TLS library beside its crypto.
find_package(OpenSSL REQUIRED)
tarvex_runtime_dependency(TARVEX_SSL OpenSSL::SSL libssl.a)
tarvex_runtime_dependency(TARVEX_CRYPTO OpenSSL::Crypto libcrypto.a)
target_link_libraries(tarvex_runtime PUBLIC ${TARVEX_SSL} ${TARVEX_CRYPTO})
