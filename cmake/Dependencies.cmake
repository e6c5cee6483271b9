# kx_dependencies: what every source file of the library is compiled and linked against.

find_package(Threads REQUIRED)
find_package(Boost 1.74 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(fmt REQUIRED)
find_package(jsoncpp REQUIRED)
find_program(KX_P2P_PROTOC protoc REQUIRED)
find_path(KX_P2P_PROTOBUF_INCLUDE_DIR google/protobuf/message_lite.h REQUIRED)
find_library(KX_P2P_PROTOBUF_LITE protobuf-lite REQUIRED)
# spdlog is compiled into the library from its headers, so that it shares no state with a host's own spdlog.
find_path(KX_P2P_SPDLOG_INCLUDE_DIR spdlog/spdlog.h REQUIRED)

add_library(kx_dependencies INTERFACE)
target_include_directories(kx_dependencies SYSTEM INTERFACE "${KX_P2P_SPDLOG_INCLUDE_DIR}")
target_link_libraries(kx_dependencies INTERFACE
    Boost::headers OpenSSL::SSL OpenSSL::Crypto fmt::fmt JsonCpp::JsonCpp Threads::Threads)
target_compile_definitions(kx_dependencies INTERFACE
    BOOST_ALL_NO_LIB
    BOOST_ASIO_DISABLE_CO_AWAIT
    BOOST_ASIO_DISABLE_VISIBILITY
    BOOST_ASIO_NO_DEPRECATED
    BOOST_ASIO_SEPARATE_COMPILATION
    BOOST_BEAST_USE_STD_STRING_VIEW
    OPENSSL_SUPPRESS_DEPRECATED
    SPDLOG_FMT_EXTERNAL)

if(WIN32)
    # Narrow file names would be read in the system's code page, not as UTF-8.
    target_compile_definitions(kx_dependencies INTERFACE SPDLOG_WCHAR_FILENAMES)
    target_link_libraries(kx_dependencies INTERFACE crypt32 mswsock ws2_32)
endif()
