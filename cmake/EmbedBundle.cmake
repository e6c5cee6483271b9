# Joins the PEM files named in the file LIST and writes their bytes to OUTPUT as the elements of a C array. Says how
# many roots that is, and NAME, what they are.

file(READ "${LIST}" files)
set(bundle "")
foreach(file IN LISTS files)
    file(READ "${file}" text)
    string(APPEND bundle "${text}")
    if(NOT text MATCHES "\n$")
        string(APPEND bundle "\n")
    endif()
endforeach()

string(REGEX MATCHALL "-----BEGIN CERTIFICATE-----" roots "${bundle}")
list(LENGTH roots count)
if(count EQUAL 0)
    message(FATAL_ERROR "The CA bundle holds no certificate: install ca-certificates or set KX_P2P_CA_BUNDLE")
endif()
message("Embedded roots: ${count}, ${NAME}")

string(HEX "${bundle}" digits)
string(REGEX REPLACE "(..)" "'\\\\x\\1',\n" elements "${digits}")
file(WRITE "${OUTPUT}" "${elements}")
