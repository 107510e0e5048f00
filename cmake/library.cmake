# Installing libzel: the library, its header, the pkg-config file, the CMake
# package and the manual page, in the components "library" (the shared object,
# what a program needs to run) and "development" (the rest).
include(CMakePackageConfigHelpers)
set(zel_cmake_dir ${CMAKE_INSTALL_LIBDIR}/cmake/zel)

install(TARGETS zel EXPORT zelTargets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT library NAMELINK_COMPONENT development
        PUBLIC_HEADER DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT development)
install(EXPORT zelTargets NAMESPACE zel:: DESTINATION ${zel_cmake_dir} COMPONENT development)
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/zelConfig.cmake.in ${CMAKE_CURRENT_BINARY_DIR}/zelConfig.cmake
                              INSTALL_DESTINATION ${zel_cmake_dir})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/zelConfigVersion.cmake VERSION ${PROJECT_VERSION}
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/zelConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/zelConfigVersion.cmake
        DESTINATION ${zel_cmake_dir} COMPONENT development)
install(FILES man/zel.3 DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)

# zel.pc is written at install time, for the prefix installed into (CPack's /usr
# as well as the configured one).
install(CODE "
  set(ZEL_PC_PREFIX \"\${CMAKE_INSTALL_PREFIX}\")
  set(ZEL_PC_LIBDIR \"${CMAKE_INSTALL_LIBDIR}\")
  set(ZEL_PC_INCLUDEDIR \"${CMAKE_INSTALL_INCLUDEDIR}\")
  set(ZEL_PC_VERSION \"${PROJECT_VERSION}\")
  configure_file(\"${CMAKE_CURRENT_LIST_DIR}/zel.pc.in\" \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zel.pc\" @ONLY)
  file(INSTALL \"${CMAKE_CURRENT_BINARY_DIR}/pkgconfig/zel.pc\"
       DESTINATION \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig\")
" COMPONENT development)
