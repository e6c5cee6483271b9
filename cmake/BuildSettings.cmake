# kx_add_build_settings(<target> CA_BUNDLE <pem>... SERVICE_DOMAIN <domain>)
#
# Makes the object library that defines common/build_settings.h. The PEM files are joined at build time.
function(kx_add_build_settings target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "SERVICE_DOMAIN" "CA_BUNDLE")
    if(NOT KX_P2P_CREDENTIAL_SALT MATCHES "^[a-z][a-z][a-z][a-z][a-z]$")
        message(FATAL_ERROR "KX_P2P_CREDENTIAL_SALT must be five lower-case letters")
    endif()
    if(NOT arg_SERVICE_DOMAIN MATCHES "^[A-Za-z0-9.-]+$")
        message(FATAL_ERROR "KX_P2P_SERVICE_DOMAIN must be a domain name")
    endif()

    set(base "${CMAKE_CURRENT_BINARY_DIR}/${target}")
    set(script "${PROJECT_SOURCE_DIR}/cmake/EmbedBundle.cmake")
    file(CONFIGURE OUTPUT "${base}_roots.txt" CONTENT "@arg_CA_BUNDLE@" @ONLY)
    add_custom_command(
        OUTPUT "${base}_roots.inc"
        COMMAND "${CMAKE_COMMAND}" "-DLIST=${base}_roots.txt" "-DOUTPUT=${base}_roots.inc" -P "${script}"
        DEPENDS "${script}" "${base}_roots.txt" ${arg_CA_BUNDLE}
        COMMENT "Embedding the CA bundle of ${target}"
        VERBATIM)
    configure_file("${PROJECT_SOURCE_DIR}/src/common/build_settings.cpp.in" "${base}.cpp" @ONLY)
    add_library(${target} OBJECT "${base}.cpp" "${base}_roots.inc")
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()

# The roots of the shipped library. The machine's merged trust store is never used: it holds locally added roots.
function(kx_shipped_roots result)
    if(KX_P2P_CA_BUNDLE)
        set(roots "${KX_P2P_CA_BUNDLE}")
    else()
        file(GLOB roots CONFIGURE_DEPENDS "/usr/share/ca-certificates/mozilla/*.crt")
    endif()
    set(${result} "${roots}" PARENT_SCOPE)
endfunction()
