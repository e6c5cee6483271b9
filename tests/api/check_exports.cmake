# Fails unless the symbols that LIBRARY defines for others are exactly the lines of the file EXPECTED.

execute_process(COMMAND "${NM}" --dynamic --defined-only --just-symbols "${LIBRARY}"
                OUTPUT_VARIABLE listing COMMAND_ERROR_IS_FATAL ANY)
string(REGEX MATCHALL "[^\n]+" exported "${listing}")
list(SORT exported)
file(STRINGS "${EXPECTED}" expected)
if(NOT exported STREQUAL expected)
    message(FATAL_ERROR "The library exports: ${exported}")
endif()
