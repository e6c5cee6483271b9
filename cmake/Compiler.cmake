# Language level, warnings, sanitizers and the compiler cache, for every target of the project.

set(KX_P2P_SANITIZE "" CACHE STRING "Value of -fsanitize, such as address,undefined or thread")

if(NOT CMAKE_BUILD_TYPE AND NOT CMAKE_CONFIGURATION_TYPES)
    set(CMAKE_BUILD_TYPE Release CACHE STRING "Build type" FORCE)
endif()

set(CMAKE_C_STANDARD 11)
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)
set(CMAKE_CXX_VISIBILITY_PRESET hidden)
set(CMAKE_VISIBILITY_INLINES_HIDDEN ON)
set(CMAKE_COMPILE_WARNING_AS_ERROR ON)

if(MSVC)
    add_compile_options(/W4 /bigobj /utf-8)
else()
    # With -pipe the compiler's intermediate files stay off the temporary directory, which a build machine may have
    # small.
    add_compile_options(-Wall -Wextra -Wpedantic -Wshadow -Wno-missing-field-initializers -pipe)
endif()
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    # GCC 12 sees overlapping copies in plain std::string assignments, and the fences of Asio are harmless under TSan.
    add_compile_options(-Wno-restrict -Wno-tsan)
endif()

if(MINGW)
    add_compile_options(-Wa,-mbig-obj)
endif()
if(WIN32)
    add_compile_definitions(_WIN32_WINNT=0x0601 WIN32_LEAN_AND_MEAN NOMINMAX _CRT_SECURE_NO_WARNINGS)
endif()

if(KX_P2P_SANITIZE)
    add_compile_options(-fsanitize=${KX_P2P_SANITIZE} -fno-sanitize-recover=all -fno-omit-frame-pointer)
    # To tell whether an object's memory may be read, the check of dynamic types asks the system for a pipe. At the
    # limit of descriptors, which the library has to live through and the tests bring about, it would take every
    # object for a stray one; the address sanitizer still finds an object that is used once it is gone.
    if(KX_P2P_SANITIZE MATCHES "undefined")
        add_compile_options(-fno-sanitize=vptr)
    endif()
    add_compile_definitions(_GLIBCXX_ASSERTIONS)
    add_link_options(-fsanitize=${KX_P2P_SANITIZE})
endif()

find_program(KX_P2P_CCACHE ccache)
if(KX_P2P_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
    set(CMAKE_CXX_COMPILER_LAUNCHER
        "${CMAKE_COMMAND}" -E env CCACHE_SLOPPINESS=pch_defines,time_macros "${KX_P2P_CCACHE}")
endif()
