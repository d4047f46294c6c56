# The Windows installer: packaging/windows/KirvOnlineService.wxs built with
# msitools' wixl into msi/KirvOnlineService-<version>.msi of the build tree,
# and, for the Windows stage's upgrade test, the same installer one build
# number higher (msi/KirvOnlineService-upgrade.msi). The installer's version
# is the project's first three numbers (Windows Installer compares those).
find_program(KIRV_WIXL wixl)
find_program(KIRV_MSIBUILD msibuild)
if(NOT KIRV_WIXL OR NOT KIRV_MSIBUILD)
  message(STATUS "wixl or msibuild not found: no Windows installer")
  return()
endif()
set(kirv_msi_version ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${PROJECT_VERSION_PATCH})
math(EXPR kirv_msi_next_patch "${PROJECT_VERSION_PATCH} + 1")
set(kirv_msi_next ${PROJECT_VERSION_MAJOR}.${PROJECT_VERSION_MINOR}.${kirv_msi_next_patch})
set(kirv_wxs ${PROJECT_SOURCE_DIR}/packaging/windows/KirvOnlineService.wxs)
set(kirv_msi_dir ${CMAKE_BINARY_DIR}/msi)
set(KIRV_MSI ${kirv_msi_dir}/KirvOnlineService-${kirv_msi_version}.msi)
set(KIRV_MSI_UPGRADE ${kirv_msi_dir}/KirvOnlineService-upgrade.msi)
set(kirv_msi_inputs ${kirv_wxs} ${PROJECT_SOURCE_DIR}/scripts/SYSTEM.INI.example
  ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt)
# wixl takes the files from the folder of the .wxs: each installer is built
# in a folder of its own holding a copy of the source and of every file.
foreach(kind release upgrade)
  if(kind STREQUAL release)
    set(out ${KIRV_MSI})
    set(version ${kirv_msi_version})
  else()
    set(out ${KIRV_MSI_UPGRADE})
    set(version ${kirv_msi_next})
  endif()
  set(stage ${kirv_msi_dir}/${kind})
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${stage}
    COMMAND ${CMAKE_COMMAND} -E copy ${kirv_msi_inputs} $<TARGET_FILE:KirvOnlineService>
      $<TARGET_FILE:kirv-station> $<TARGET_FILE:kirv-log> ${stage}
    COMMAND ${KIRV_WIXL} -a x64 -D Version=${version} -o ${out} ${stage}/KirvOnlineService.wxs
    # wixl leaves the Upgrade table's Remove column empty, which Windows
    # reads as every feature and Wine as none.
    COMMAND ${KIRV_MSIBUILD} ${out} -q "UPDATE `Upgrade` SET `Remove` = 'ALL' WHERE `ActionProperty` = 'KIRV_OLDER_FOUND'"
    DEPENDS ${kirv_msi_inputs} KirvOnlineService kirv-station kirv-log
    COMMENT "wixl: ${out}" VERBATIM)
endforeach()
add_custom_target(kirv_msi ALL DEPENDS ${KIRV_MSI} ${KIRV_MSI_UPGRADE})
