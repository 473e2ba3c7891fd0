# Sources of the fuzz targets' shared entries (fuzzTargets.h), built into the fuzzer
# programs (fuzz/CMakeLists.txt) and into the seed test (tests/CMakeLists.txt).
set(ZEL_FUZZ_ENTRY_SOURCES
    ${CMAKE_CURRENT_LIST_DIR}/fuzzCommon.cpp
    ${CMAKE_CURRENT_LIST_DIR}/fuzzStateDir.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tagValTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/registryHiveTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/secureDataTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tlsFuzzSupport.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orbinReplyTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/orbinPairingTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tlsClientTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/storageTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/matcherTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/flashStoreTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/scenarioTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/tlsServerTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/sensorStoreTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/storedSensorDataTarget.cpp
    ${CMAKE_CURRENT_LIST_DIR}/automationFileTarget.cpp)
# The private headers the entries read: the TLS client's context and the virtual
# sensor's TLS crypto and flash state.
set(ZEL_FUZZ_ENTRY_INCLUDES
    ${CMAKE_CURRENT_LIST_DIR}
    ${CMAKE_CURRENT_LIST_DIR}/../sensor/common/vobTls/src
    ${CMAKE_CURRENT_LIST_DIR}/../virtualSensor/src)
set(ZEL_FUZZ_ENTRY_LIBS zel_console vob_orbin vyk_orbin vum_mis vob_tls pal virtual_sensor OpenSSL::Crypto)
