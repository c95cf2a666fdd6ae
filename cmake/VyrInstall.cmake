# The install lays out the application bundle and a desktop entry for it:
# cmake --install target --prefix DIR gives DIR/Vyr Scan.app/Contents/{MacOS/Vyr Scan with its modules
# vyr-scan-desktop.so and vyr-scan-ocr.so, Info.plist,
# Frameworks/libsane-fujitsu.so, Resources/sane.d/fujitsu.conf}, DIR/share/applications/app.vyr.scan.desktop
# and the app.vyr.scan icon. scripts/install puts it in ~/.local, where the desktop's launcher
# finds the entry, and takes it out again.
set(VYR_BUNDLE "Vyr Scan.app")
set(VYR_BUNDLE_ID app.vyr.scan)
set(VYR_BUNDLE_VERSION 26.1117.1)

configure_file(${CMAKE_SOURCE_DIR}/app/bundle/Info.plist.in ${CMAKE_BINARY_DIR}/bundle/Info.plist @ONLY)
install(PROGRAMS $<TARGET_FILE:vyr_scan> DESTINATION "${VYR_BUNDLE}/Contents/MacOS" RENAME "Vyr Scan")
# install(PROGRAMS) ignores --strip; the program is renamed, so it cannot be install(TARGETS).
install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\${CMAKE_INSTALL_PREFIX}/${VYR_BUNDLE}/Contents/MacOS/Vyr Scan\")
endif()")
# The program loads them from its own folder; install(TARGETS) strips them with --strip.
install(TARGETS vyr_scan_desktop vyr_scan_ocr_module LIBRARY DESTINATION "${VYR_BUNDLE}/Contents/MacOS")
install(FILES ${CMAKE_BINARY_DIR}/bundle/Info.plist DESTINATION "${VYR_BUNDLE}/Contents")

# Debian's libsane-fujitsu.so is a link, which the updater's check of a bundle refuses: install
# the file it leads to under the link's name.
find_file(VYR_FUJITSU_BACKEND libsane-fujitsu.so.1 PATHS /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/sane
  NO_DEFAULT_PATH REQUIRED)
file(REAL_PATH ${VYR_FUJITSU_BACKEND} vyr_fujitsu_file)
install(FILES ${vyr_fujitsu_file} DESTINATION "${VYR_BUNDLE}/Contents/Frameworks" RENAME libsane-fujitsu.so)
find_file(VYR_FUJITSU_CONF fujitsu.conf PATHS /etc/sane.d NO_DEFAULT_PATH REQUIRED)
file(REAL_PATH ${VYR_FUJITSU_CONF} vyr_fujitsu_conf)
install(FILES ${vyr_fujitsu_conf} DESTINATION "${VYR_BUNDLE}/Contents/Resources/sane.d" RENAME fujitsu.conf)

install(FILES ${CMAKE_SOURCE_DIR}/app/bundle/app.vyr.scan.svg DESTINATION share/icons/hicolor/scalable/apps)
# The entry names the program where this install put it, as one quoted word of the Exec line.
install(CODE [[
  set(program "${CMAKE_INSTALL_PREFIX}/Vyr Scan.app/Contents/MacOS/Vyr Scan")
  string(REPLACE "\\" "\\\\" word "${program}")
  foreach(c "\"" "`" "$")
    string(REPLACE "${c}" "\\${c}" word "${word}")
  endforeach()
  string(REPLACE "\\" "\\\\" word "${word}")
  string(REPLACE "%" "%%" word "${word}")
  file(MAKE_DIRECTORY "${CMAKE_INSTALL_PREFIX}/share/applications")
  message(STATUS "Installing: ${CMAKE_INSTALL_PREFIX}/share/applications/app.vyr.scan.desktop")
  file(WRITE "${CMAKE_INSTALL_PREFIX}/share/applications/app.vyr.scan.desktop"
"[Desktop Entry]
Type=Application
Name=Vyr Scan
Comment=Scan paper into searchable PDFs
Exec=\"${word}\"
Icon=app.vyr.scan
Categories=Graphics;Scanning;OCR;
Keywords=scanner;scan;PDF;document;
StartupNotify=true
StartupWMClass=Vyr Scan
Terminal=false
")
]])

# The updater's tests start from a copy of this install, stripped: they zip and compare it often.
add_test(NAME update.install_bundle
  COMMAND ${CMAKE_COMMAND} -E env DESTDIR= ${CMAKE_COMMAND} --install ${CMAKE_BINARY_DIR}
          --prefix ${CMAKE_BINARY_DIR}/update-install --strip)
set_tests_properties(update.install_bundle PROPERTIES FIXTURES_SETUP update_bundle)

# The same install as a desktop sees it: the entry valid and listed, and the program it names runs.
add_test(NAME install.desktop_entry COMMAND ${CMAKE_SOURCE_DIR}/app/bundle/installed_test.sh
                                            ${CMAKE_BINARY_DIR}/update-install)
set_tests_properties(install.desktop_entry PROPERTIES FIXTURES_REQUIRED update_bundle TIMEOUT 180)
# The installed program and the build's give their windows the class the entry names.
add_test(NAME install.window_class COMMAND ${CMAKE_SOURCE_DIR}/app/bundle/window_class_test.sh
                                           ${CMAKE_BINARY_DIR}/update-install $<TARGET_FILE:vyr_scan>)
set_tests_properties(install.window_class PROPERTIES FIXTURES_REQUIRED update_bundle TIMEOUT 120)
