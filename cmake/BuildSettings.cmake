# kx_add_build_settings(<target> CA_BUNDLE <pem>... CA_NAME <what the roots are> SERVICE_DOMAIN <domain>)
#
# Makes the object library that defines common/build_settings.h. The PEM files are joined at build time, which says how
# many roots it embedded and what they are.
function(kx_add_build_settings target)
    cmake_parse_arguments(PARSE_ARGV 1 arg "" "CA_NAME;SERVICE_DOMAIN" "CA_BUNDLE")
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
        COMMAND "${CMAKE_COMMAND}" "-DLIST=${base}_roots.txt" "-DOUTPUT=${base}_roots.inc" "-DNAME=${arg_CA_NAME}"
                -P "${script}"
        DEPENDS "${script}" "${base}_roots.txt" ${arg_CA_BUNDLE}
        COMMENT "Embedding the CA bundle of ${target}"
        VERBATIM)
    configure_file("${PROJECT_SOURCE_DIR}/src/common/build_settings.cpp.in" "${base}.cpp" @ONLY)
    add_library(${target} OBJECT "${base}.cpp" "${base}_roots.inc")
    target_include_directories(${target} PRIVATE "${PROJECT_SOURCE_DIR}/src")
endfunction()

# kx_shipped_roots(<files> <name>): the roots of the shipped library, and what they are.
#
# By default those of the installed ca-certificates package, the Mozilla list as Debian ships it. The machine's merged
# trust store is never used: it holds locally added roots. The scripts keep the package at the newest version that the
# package lists offer; a build that finds an older one only warns, so that it also works offline.
function(kx_shipped_roots files name)
    if(KX_P2P_CA_BUNDLE)
        set(${files} "${KX_P2P_CA_BUNDLE}" PARENT_SCOPE)
        set(${name} "the roots in ${KX_P2P_CA_BUNDLE}" PARENT_SCOPE)
        return()
    endif()

    set(folder /usr/share/ca-certificates/mozilla)
    file(GLOB roots CONFIGURE_DEPENDS "${folder}/*.crt")
    set(${files} "${roots}" PARENT_SCOPE)
    set(${name} "the Mozilla roots in ${folder}" PARENT_SCOPE)

    execute_process(COMMAND dpkg-query -W "-f=\${Version}" ca-certificates
                    OUTPUT_VARIABLE installed RESULT_VARIABLE failed ERROR_QUIET)
    if(failed OR NOT installed)
        return()
    endif()
    set(${name} "the Mozilla roots of ca-certificates ${installed}" PARENT_SCOPE)
    # An upgrade may change the certificates without adding or removing one; the name must follow it.
    if(EXISTS /var/lib/dpkg/info/ca-certificates.list)
        set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS /var/lib/dpkg/info/ca-certificates.list)
    endif()

    execute_process(COMMAND "${CMAKE_COMMAND}" -E env LC_ALL=C apt-cache policy ca-certificates
                    OUTPUT_VARIABLE policy ERROR_QUIET)
    if(policy MATCHES "Candidate: ([^\n]+)")
        set(offered "${CMAKE_MATCH_1}")
        execute_process(COMMAND dpkg --compare-versions "${installed}" lt "${offered}" RESULT_VARIABLE newer_offered)
        if(newer_offered EQUAL 0)
            message(WARNING "The library embeds the roots of ca-certificates ${installed}, and Debian offers "
                            "${offered}. The scripts upgrade the package, as does "
                            "apt-get install --only-upgrade ca-certificates.")
        endif()
    endif()
endfunction()
