# The stores (job-queue files over gdbm's ndbm compatibility, sealed status
# and usage files) need gdbm and OpenSSL's digests.
find_package(OpenSSL REQUIRED)
target_link_libraries(tarvex_runtime PUBLIC gdbm_compat gdbm OpenSSL::Crypto)
