# Installs the library, its header, a CMake package and a pkg-config file. All of them may be moved together.

include(CMakePackageConfigHelpers)
include(GNUInstallDirs)

install(TARGETS KXP2PLibrary EXPORT KXP2PLibrary INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(FILES "${PROJECT_SOURCE_DIR}/include/KXP2PLibrary.h" TYPE INCLUDE)

set(package_dir "${CMAKE_INSTALL_LIBDIR}/cmake/KXP2PLibrary")
install(EXPORT KXP2PLibrary NAMESPACE KXP2PLibrary:: FILE KXP2PLibraryConfig.cmake DESTINATION "${package_dir}")
write_basic_package_version_file(KXP2PLibraryConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/KXP2PLibraryConfigVersion.cmake" DESTINATION "${package_dir}")

file(RELATIVE_PATH includes_from_pkgconfig "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/KXP2PLibrary.pc.in" KXP2PLibrary.pc @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/KXP2PLibrary.pc" DESTINATION "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
