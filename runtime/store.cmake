# The stores (job-queue files over gdbm's ndbm compatibility, sealed status
# and usage files) need gdbm and OpenSSL's digests.
find_package(OpenSSL REQUIRED)
tarvex_runtime_dependency(TARVEX_CRYPTO OpenSSL::Crypto libcrypto.a)
target_link_libraries(tarvex_runtime PUBLIC gdbm_compat gdbm ${TARVEX_CRYPTO})
