# Fails unless the roots embedded in the shipped LIBRARY, a shared object or a DLL, are a Mozilla list that trusts
# roots of 2022 and 2023 and no longer those that were distrusted after incidents. They are read out of the file itself,
# written to the file PEM and listed by OPENSSL.

set(present "SSL.com TLS ECC Root CA 2022" "D-TRUST BR Root CA 2 2023")
set(absent "E-Tugra Certification Authority" "TrustCor RootCert CA-1")

# The bundle is one array of text, so each of its lines is one of the strings in the file. Only the first may begin
# with the bytes that precede the array.
file(STRINGS "${LIBRARY}" lines REGEX "(-----(BEGIN|END) CERTIFICATE-----|^[A-Za-z0-9+/=]+)$")
string(JOIN "\n" text ${lines})
string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----[^-]+-----END CERTIFICATE-----" certificates "${text}")
list(LENGTH certificates count)
string(JOIN "\n" pem ${certificates})
file(WRITE "${PEM}" "${pem}\n")

execute_process(COMMAND "${OPENSSL}" crl2pkcs7 -nocrl -certfile "${PEM}"
                COMMAND "${OPENSSL}" pkcs7 -print_certs -noout
                OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "subject=[^\n]*" subjects "${listing}")
list(TRANSFORM subjects APPEND ",")

set(wrong "")
foreach(name IN LISTS present)
    string(FIND "${subjects}" "CN = ${name}," at)
    if(at EQUAL -1)
        string(APPEND wrong "\n  lacks ${name}")
    endif()
endforeach()
foreach(name IN LISTS absent)
    string(FIND "${subjects}" "CN = ${name}," at)
    if(NOT at EQUAL -1)
        string(APPEND wrong "\n  holds ${name}")
    endif()
endforeach()
if(wrong)
    message(FATAL_ERROR "Of the ${count} roots embedded in ${LIBRARY}, the list${wrong}")
endif()
message("${LIBRARY} embeds ${count} roots")
