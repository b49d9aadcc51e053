# Mutual TLS between machines and signed user credentials use OpenSSL's
# TLS library beside its crypto.
find_package(OpenSSL REQUIRED)
target_link_libraries(tarvex_runtime PUBLIC OpenSSL::SSL OpenSSL::Crypto)
