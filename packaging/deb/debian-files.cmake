# Run by CPack on the staged tree of the Debian package, before it is packed: what
# Debian's policy asks of a package and a plain install has no use for. The man
# page compressed, a changelog, the copyright file in Debian's format and the
# override of one lintian tag. CPACK_KANDRELO_SOURCE_DIR is the source tree.
if(NOT CPACK_GENERATOR STREQUAL "DEB")
  return()
endif()
set(stage "${CPACK_TEMPORARY_DIRECTORY}/usr")
set(docdir "${stage}/share/doc/kandrelo")
set(src "${CPACK_KANDRELO_SOURCE_DIR}")

# Man pages are kept compressed (gzip -9n: no name and no time in the header, so
# that two builds give the same bytes).
function(gzip_file path)
  execute_process(COMMAND gzip -9nf "${path}" RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "gzip ${path} failed")
  endif()
endfunction()
gzip_file("${stage}/share/man/man1/kandrelo.1")

# A native package's changelog: one entry for this version, dated as its man page.
file(STRINGS "${src}/doc/kandrelo.1" th REGEX "^\\.TH ")
if(NOT th MATCHES "\"([0-9]+)-([0-9]+)-([0-9]+)\"")
  message(FATAL_ERROR "doc/kandrelo.1: no date in its .TH line")
endif()
execute_process(COMMAND date -u -R -d "${CMAKE_MATCH_1}-${CMAKE_MATCH_2}-${CMAKE_MATCH_3}"
                OUTPUT_VARIABLE date OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "date -R failed")
endif()
file(WRITE "${docdir}/changelog"
"kandrelo (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium

  * kandrelo ${CPACK_PACKAGE_VERSION}; its changes are in the history of its
    source tree.

 -- ${CPACK_PACKAGE_CONTACT}  ${date}
")
gzip_file("${docdir}/changelog")

# The copyright file, in Debian's machine-readable format, from LICENSE: its
# copyright line, and its text with each line indented and an empty line as ".".
file(READ "${src}/LICENSE" license)
if(NOT license MATCHES "^MIT License\n\n(Copyright [^\n]*)\n\n(.*)$")
  message(FATAL_ERROR "LICENSE: not the MIT licence with one copyright line")
endif()
set(holder "${CMAKE_MATCH_1}")
string(STRIP "${CMAKE_MATCH_2}" text)
string(REGEX REPLACE "^Copyright (\\(c\\) )?" "" holder "${holder}")
string(REPLACE "\n\n" "\n.\n" text "${text}")
string(REPLACE "\n" "\n " text "${text}")
file(WRITE "${docdir}/copyright"
"Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: kandrelo

Files: *
Copyright: ${holder}
License: Expat

License: Expat
 ${text}
")
file(REMOVE "${docdir}/LICENSE")

configure_file("${src}/packaging/deb/lintian-overrides" "${stage}/share/lintian/overrides/kandrelo" COPYONLY)
# A build with KANDRELO_STATIC_CURL holds a minimal libcurl of its own, on purpose:
# Debian's loads several MiB of libraries at every start that kandrelo never uses. A
# package built the usual way links Debian's libcurl and needs no such override.
if(CPACK_KANDRELO_STATIC_CURL)
  file(APPEND "${stage}/share/lintian/overrides/kandrelo"
       "# Built with KANDRELO_STATIC_CURL: a minimal libcurl linked in on purpose.\n"
       "kandrelo: embedded-library curl [usr/bin/kandrelo]\n")
endif()
