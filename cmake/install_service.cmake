# Runs at install time (install(SCRIPT)): writes kandrelo@.service with the
# installed binary's absolute path. The prefix is known only now, since
# "cmake --install --prefix" and CPack (/usr) choose it after configuring.
# Set before this runs: kandrelo_source_dir, kandrelo_binary_dir, kandrelo_bindir
# (CMAKE_INSTALL_BINDIR as configured, relative or absolute).
if(IS_ABSOLUTE "${kandrelo_bindir}")
  set(KANDRELO_UNIT_BINARY "${kandrelo_bindir}/kandrelo")
else()
  set(KANDRELO_UNIT_BINARY "${CMAKE_INSTALL_PREFIX}/${kandrelo_bindir}/kandrelo")
endif()
configure_file("${kandrelo_source_dir}/systemd/kandrelo@.service.in"
               "${kandrelo_binary_dir}/installed-units/kandrelo@.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${kandrelo_binary_dir}/installed-units/kandrelo@.service")
