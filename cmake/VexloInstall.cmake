# What `cmake --install` puts under the prefix, for programs written on the stack:
#   bin/                      the tools and the control center, with its copies of the SDK's
#                             runtime files
#   lib/                      the libraries, the decoder and renderer the player loads, the
#                             simulated boards (libketrasim.so, for LD_PRELOAD)
#   lib/pkgconfig/            one .pc file per library
#   include/                  every public header in one tree: <marvane.h>, <vexlo/...>, ...
#   share/vexlo/              the SDK's runtime files, which a program needs beside itself
#   share/vexlo/clips/        the H.264 clips the simulated firmware sends (the installed
#                             libketrasim.so finds them from its own folder)
# Installed files find each other through relative RPATHs (top-level CMakeLists.txt) and
# relocatable .pc files, so any --prefix given at install time works.

# Public headers: each component's include folder merged into one tree.
foreach(include_dir IN ITEMS
    media/include monitor/include sdk/include player/include
    net/server/include net/client/include UsbDio/api/include)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/${include_dir}/ TYPE INCLUDE FILES_MATCHING PATTERN "*.h")
endforeach()

# The deliverables and what they load at run time.
install(TARGETS libpelmor libmarvane libstrell vx_decoder vx_render libhoxen queltan usbdio ketrasim
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})

set(vx_installed_programs
    VexloControlCenter ketracheck vx-clipgen vx-dspimg vx-fontgen vx-pelmon vx-pelmon-demo vx-recgen
    vx-usbdio-emu)
foreach(program IN LISTS vx_installed_programs)
  if(TARGET ${program})
    install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  endif()
endforeach()

# The SDK changes into the program's folder and finds there its DSP image library, its fonts and
# its no-signal picture: the build places them beside the control center, where its suites run
# it and whence they are installed.
set(cc_dir $<TARGET_FILE_DIR:VexloControlCenter>)
add_custom_target(control_center_runtime ALL
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VX_TEST_DSPIMG} ${cc_dir}/DSPIMG.LIB
  COMMAND ${CMAKE_COMMAND} -E copy_if_different ${VX_FONT_DIR}/asc16 ${VX_FONT_DIR}/hzk16 ${cc_dir}
  COMMAND convert -size 128x96 xc:\#808080 -fill white -draw "rectangle 0,40 127,55" -type TrueColor
          BMP3:${cc_dir}/NoSignal.bmp
  DEPENDS dspimg_testlib vx_fonts VexloControlCenter
  COMMENT "Placing DSPIMG.LIB, the fonts and NoSignal.bmp beside VexloControlCenter"
  VERBATIM)

# The SDK's runtime files: the image library of the simulated boards, the OSD fonts and the
# no-signal picture.
set(VX_SHARE_DIR ${CMAKE_INSTALL_DATADIR}/vexlo)
install(FILES ${VX_TEST_DSPIMG} $<TARGET_FILE_DIR:VexloControlCenter>/NoSignal.bmp
        DESTINATION ${VX_SHARE_DIR})
if(VX_FONT_DIR)
  install(FILES ${VX_FONT_DIR}/asc16 ${VX_FONT_DIR}/hzk16 DESTINATION ${VX_SHARE_DIR})
endif()
# The control center is an SDK program too: its copies of the runtime files lie beside it.
install(FILES $<TARGET_FILE_DIR:VexloControlCenter>/DSPIMG.LIB $<TARGET_FILE_DIR:VexloControlCenter>/asc16
              $<TARGET_FILE_DIR:VexloControlCenter>/hzk16 $<TARGET_FILE_DIR:VexloControlCenter>/NoSignal.bmp
        DESTINATION ${CMAKE_INSTALL_BINDIR})
# The clips, where the installed libketrasim.so looks for them from its own folder.
install(FILES ${KETRASIM_CLIPS} DESTINATION ${KETRASIM_CLIP_INSTALL_DIR})

# pkg-config files. A .pc file finds the prefix from its own folder (${pcfiledir}).
file(RELATIVE_PATH pc_prefix_from_pcfiledir /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" pc_prefix_from_pcfiledir "${pc_prefix_from_pcfiledir}")
# vx_pkg_config(NAME n DESCRIPTION d [REQUIRES ...] [REQUIRES_PRIVATE ...] [LIBS ...])
function(vx_pkg_config)
  cmake_parse_arguments(PC "" "NAME;DESCRIPTION" "REQUIRES;REQUIRES_PRIVATE;LIBS" ${ARGN})
  set(pc_name ${PC_NAME})
  set(pc_description ${PC_DESCRIPTION})
  list(JOIN PC_REQUIRES ", " pc_requires)
  list(JOIN PC_REQUIRES_PRIVATE ", " pc_requires_private)
  list(JOIN PC_LIBS " " pc_libs)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/pkgconfig/library.pc.in
                 ${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc @ONLY)
  install(FILES ${PROJECT_BINARY_DIR}/pkgconfig/${pc_name}.pc
          DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
endfunction()

vx_pkg_config(NAME pelmor DESCRIPTION "Diagnostic monitor library (pelmor_* API)")
vx_pkg_config(NAME marvane DESCRIPTION "Board SDK (Card_* API)"
              REQUIRES_PRIVATE pelmor)
vx_pkg_config(NAME strell DESCRIPTION "Stream player library (Strell_* API)"
              REQUIRES_PRIVATE pelmor)
vx_pkg_config(NAME hoxen DESCRIPTION "Network preview server library (Net_Server* API)"
              REQUIRES_PRIVATE pelmor)
vx_pkg_config(NAME queltan DESCRIPTION "Network preview client library (Net_Client* API)"
              REQUIRES_PRIVATE strell pelmor)
# A static C++17 library: its users link what it links.
vx_pkg_config(NAME usbdio DESCRIPTION "USB I/O module library (C++17, static)"
              REQUIRES libusb-1.0 LIBS -pthread)
