# Install rules: every deliverable at the system path it belongs at, under
# ZK_INSTALL_PREFIX (the prefix the code itself puts in front of those
# paths), so that `DESTDIR=<dir> cmake --install <build>` lays out a system a
# scanning host can use:
#
#   <P>/Library/Image Capture/Support/Zorvan-Keltor/
#       zkAccess.bundle            the USB access bundle, where modules look
#       morxmodule.bundle ...      the device modules, beside it
#   <P>/Library/Frameworks/REZCore.bundle/
#       libREZCore.so              Core; its "PlugIns" folder holds
#       Resources/PlugIns/         the XML parser and USB plug-ins
#   <P>/Library/Frameworks/Brevixkit.bundle/
#       Contents/Linux/Brevixkit.so  the scanner support framework, its
#       Contents/Resources/          templates, strings and icons
#   <P>/Library/Frameworks/ZKScanControl.bundle/Contents/Resources/
#                                    the scanner-access stand-in's model list
#   <P>/Library/Application Support/ZK/
#       Keeplive.bundle              the shortcut-manager launcher, its
#                                    Info.plist naming the stand-in below
#       ZKShortcutManager.app        the stand-in shortcut manager
#   <P><CMAKE_INSTALL_PREFIX>/lib/zk/   the shared libraries of the suite
#                                        (clock, Foundation stand-in, bus
#                                        and simulated devices)
#   <P>/Library/Automator/Duplora.action   the print-copies workflow action
#   <P><CMAKE_INSTALL_PREFIX>/bin/      zkscan, zkmksample, zkbrevix,
#                                        zkworkflow (the action runner)
#
# Folders 0755, code 0755, data 0644: the bundle loader refuses code or a
# folder that anyone but the owner may write. Installed binaries find the
# libraries through $ORIGIN-relative run paths, so a DESTDIR tree works as it
# stands.
set(ZK_INSTALL_SUPPORT_DIR "${ZK_INSTALL_PREFIX}/Library/Image Capture/Support/Zorvan-Keltor")
set(ZK_INSTALL_FRAMEWORKS_DIR "${ZK_INSTALL_PREFIX}/Library/Frameworks")
set(ZK_INSTALL_CORE_DIR "${ZK_INSTALL_FRAMEWORKS_DIR}/REZCore.bundle")
set(ZK_INSTALL_BREVIX_CODE_DIR "${ZK_INSTALL_FRAMEWORKS_DIR}/Brevixkit.bundle/Contents/Linux")
set(ZK_INSTALL_APP_SUPPORT_DIR "${ZK_INSTALL_PREFIX}/Library/Application Support/ZK")
# Keeplive's installed Info.plist names this path (Keeplive/CMakeLists.txt).
set(ZK_INSTALL_SHORTCUT_MANAGER "${ZK_INSTALL_APP_SUPPORT_DIR}/ZKShortcutManager.app")
set(ZK_INSTALL_PLUGIN_DIR "${ZK_INSTALL_CORE_DIR}/Resources/PlugIns")
set(ZK_INSTALL_LIB_DIR "${ZK_INSTALL_PREFIX}${CMAKE_INSTALL_PREFIX}/lib/zk")
set(ZK_INSTALL_BIN_DIR "${ZK_INSTALL_PREFIX}${CMAKE_INSTALL_PREFIX}/bin")
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ZK_CODE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(ZK_DATA_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)

# Run paths from the binary's installed folder to the libraries and Core,
# and to any further folders named.
function(zk_install_rpath target dir)
  set(paths "")
  foreach(to IN ITEMS "${ZK_INSTALL_LIB_DIR}" "${ZK_INSTALL_CORE_DIR}" ${ARGN})
    file(RELATIVE_PATH rel "${dir}" "${to}")
    list(APPEND paths "\$ORIGIN/${rel}")
  endforeach()
  set_target_properties(${target} PROPERTIES INSTALL_RPATH "${paths}")
endfunction()

# A bundle made by zk_add_bundle, into the folder parent: its code through
# install(TARGETS) (run paths rewritten), the rest of its folder as data.
function(zk_install_bundle target parent)
  if(NOT TARGET ${target})
    return()
  endif()
  get_target_property(bundle ${target} ZK_BUNDLE_PATH)
  get_filename_component(name "${bundle}" NAME)
  set(code_dir "${parent}/${name}/Contents/Linux")
  zk_install_rpath(${target} "${code_dir}")
  install(TARGETS ${target} LIBRARY DESTINATION "${code_dir}" PERMISSIONS ${ZK_CODE_PERMISSIONS})
  install(DIRECTORY "${bundle}/Contents" DESTINATION "${parent}/${name}"
          FILE_PERMISSIONS ${ZK_DATA_PERMISSIONS} DIRECTORY_PERMISSIONS ${ZK_CODE_PERMISSIONS}
          PATTERN "Linux" EXCLUDE)
endfunction()

# A library or tool; NO_RPATH for one that needs none of ours (it has no run
# path to rewrite), RPATH_TO for further folders its run path must reach.
function(zk_install_binary target dir)
  cmake_parse_arguments(I "NO_RPATH" "" "RPATH_TO" ${ARGN})
  if(NOT TARGET ${target})
    return()
  endif()
  if(NOT I_NO_RPATH)
    zk_install_rpath(${target} "${dir}" ${I_RPATH_TO})
  endif()
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "EXECUTABLE")
    install(TARGETS ${target} RUNTIME DESTINATION "${dir}" PERMISSIONS ${ZK_CODE_PERMISSIONS})
  else()
    install(TARGETS ${target} LIBRARY DESTINATION "${dir}" PERMISSIONS ${ZK_CODE_PERMISSIONS})
  endif()
endfunction()

# Called once every folder has made its targets.
function(zk_install_all)
  foreach(lib zkclock zksim_usb)
    zk_install_binary(${lib} "${ZK_INSTALL_LIB_DIR}" NO_RPATH)
  endforeach()
  foreach(lib zkfoundation zkiokit zksim_genesys zksim_kelvo zksim_rts8822 zksim_scripted)
    zk_install_binary(${lib} "${ZK_INSTALL_LIB_DIR}")
  endforeach()
  zk_install_binary(REZCore "${ZK_INSTALL_CORE_DIR}")
  zk_install_binary(zkscan "${ZK_INSTALL_BIN_DIR}")
  zk_install_binary(zkmksample "${ZK_INSTALL_BIN_DIR}" NO_RPATH)
  # Modules and velkdriver, which velkmodule loads from the same folder (a
  # name whose target this build does not make is skipped).
  foreach(bundle zkAccess morxmodule picturefeed quistmodule velkmodule velkdriver)
    zk_install_bundle(${bundle} "${ZK_INSTALL_SUPPORT_DIR}")
  endforeach()
  foreach(plugin ADMLibXMLParserImp ADMCFXMLParserImp ZKUSBDevice ZKUSBDiscovery)
    zk_install_bundle(${plugin} "${ZK_INSTALL_PLUGIN_DIR}")
  endforeach()
  # Brevixkit finds its resources from its own file, the stand-in's model
  # list in the bundle beside it, its service through Core's USB plug-ins.
  if(TARGET brevixkit)
    zk_install_binary(ZKDeviceModel "${ZK_INSTALL_LIB_DIR}")
    zk_install_bundle(brevixkit "${ZK_INSTALL_FRAMEWORKS_DIR}")
    install(DIRECTORY "${ZKSCANCONTROL_BUNDLE_PATH}" DESTINATION "${ZK_INSTALL_FRAMEWORKS_DIR}"
            FILE_PERMISSIONS ${ZK_DATA_PERMISSIONS} DIRECTORY_PERMISSIONS ${ZK_CODE_PERMISSIONS})
    zk_install_binary(zkbrevix "${ZK_INSTALL_BIN_DIR}" RPATH_TO "${ZK_INSTALL_BREVIX_CODE_DIR}")
  endif()
  # Duplora and the runner that loads it; the action's images and pages go
  # through the AppKit stand-in's library.
  if(TARGET Duplora)
    zk_install_binary(zkappkit "${ZK_INSTALL_LIB_DIR}")
    zk_install_bundle(Duplora "${ZK_INSTALL_PREFIX}/Library/Automator")
    zk_install_binary(zkworkflow "${ZK_INSTALL_BIN_DIR}")
  endif()
  # Keeplive with the Info.plist naming the installed stand-in, and the
  # stand-in itself.
  if(TARGET Keeplive)
    zk_install_binary(Keeplive "${ZK_INSTALL_APP_SUPPORT_DIR}/Keeplive.bundle/Contents/Linux")
    install(FILES "${KEEPLIVE_INSTALLED_INFO_PLIST}" DESTINATION "${ZK_INSTALL_APP_SUPPORT_DIR}/Keeplive.bundle/Contents"
            RENAME Info.plist PERMISSIONS ${ZK_DATA_PERMISSIONS})
    zk_install_binary(ZKShortcutManager "${ZK_INSTALL_SHORTCUT_MANAGER}/Contents/Linux" NO_RPATH)
    install(FILES "${ZK_SHORTCUT_MANAGER_PATH}/Contents/Info.plist" DESTINATION "${ZK_INSTALL_SHORTCUT_MANAGER}/Contents"
            PERMISSIONS ${ZK_DATA_PERMISSIONS})
  endif()
endfunction()
