# Installs the data layer for other projects: the public headers under include/service/ (included
# as "db/repository.hpp"; the internals are not installed), libraries under lib/, the
# CMake package service_db (targets service::db, service::db_sql, service::db_sqlite and
# service::db_postgres) and one pkg-config file per library.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(SERVICE_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/service_db)

install(TARGETS service_db service_db_sql service_db_sqlite service_db_postgres
  EXPORT service_db_targets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/service)
install(EXPORT service_db_targets
  FILE service_dbTargets.cmake
  NAMESPACE service::
  DESTINATION ${SERVICE_CMAKE_DIR})

# The command-line tool, when it is built, goes to bin/.
if(TARGET service-db)
  install(TARGETS service-db RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/service_dbConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/service_dbConfig.cmake
  INSTALL_DESTINATION ${SERVICE_CMAKE_DIR})
# Before 1.0 a minor version may break what the one before it offered.
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/service_dbConfigVersion.cmake
  COMPATIBILITY SameMinorVersion)
install(FILES
  ${CMAKE_CURRENT_BINARY_DIR}/service_dbConfig.cmake
  ${CMAKE_CURRENT_BINARY_DIR}/service_dbConfigVersion.cmake
  DESTINATION ${SERVICE_CMAKE_DIR})

foreach(library service_db service_db_sql service_db_sqlite service_db_postgres)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/${library}.pc.in
    ${CMAKE_CURRENT_BINARY_DIR}/${library}.pc @ONLY)
  install(FILES ${CMAKE_CURRENT_BINARY_DIR}/${library}.pc
    DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endforeach()
