# Runs at install time (install(SCRIPT)): writes kandrelo@.service with the
# installed binary's absolute path. The prefix is known only now, since
# "cmake --install --prefix" and CPack (/usr) choose it after configuring.
# Set before this runs: kandrelo_source_dir, kandrelo_binary_dir, kandrelo_bindir
# and kandrelo_libexecdir (CMAKE_INSTALL_BINDIR and CMAKE_INSTALL_LIBEXECDIR as
# configured, relative or absolute).
function(installed_path var dir name)
  if(IS_ABSOLUTE "${dir}")
    set(${var} "${dir}/${name}" PARENT_SCOPE)
  else()
    set(${var} "${CMAKE_INSTALL_PREFIX}/${dir}/${name}" PARENT_SCOPE)
  endif()
endfunction()
installed_path(KANDRELO_UNIT_BINARY "${kandrelo_bindir}" kandrelo)
installed_path(KANDRELO_UNIT_REPORT_PATHS "${kandrelo_libexecdir}" kandrelo/report-paths)
# A folder for each destination, so that installs into several at once (CPack's
# beside a plain one) never share the file they install; it goes once installed.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(unit_dir "${kandrelo_binary_dir}/installed-units/${destination}")
configure_file("${kandrelo_source_dir}/systemd/kandrelo@.service.in"
               "${unit_dir}/kandrelo@.service" @ONLY)
file(INSTALL DESTINATION "${CMAKE_INSTALL_PREFIX}/lib/systemd/system" TYPE FILE
     FILES "${unit_dir}/kandrelo@.service")
file(REMOVE_RECURSE "${unit_dir}")
