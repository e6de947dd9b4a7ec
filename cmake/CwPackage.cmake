# Debian packages made by CPack (scripts/package): corvane-serve, the
# headless program with the sample site, and corvane-web-server, the window,
# which depends on it for the site. Library dependencies come from
# dpkg-shlibdeps; OpenSSL is loaded at run time, so it is only recommended.
include(GNUInstallDirs)

set(CW_MAINTAINER "CorvaneWebServer developers <developers@corvane.invalid>")
set(CW_DEB_VERSION ${PROJECT_VERSION})

# Every package carries its copyright and a changelog in its doc folder.
foreach(component serve window)
  set(PACKAGE corvane-serve)
  if(component STREQUAL "window")
    set(PACKAGE corvane-web-server)
    if(NOT CW_HAVE_GUI)
      continue()
    endif()
  endif()
  set(docs ${CMAKE_BINARY_DIR}/package-docs/${PACKAGE})
  configure_file(${PROJECT_SOURCE_DIR}/cmake/package/changelog.in ${docs}/changelog @ONLY)
  execute_process(COMMAND gzip -9nf ${docs}/changelog COMMAND_ERROR_IS_FATAL ANY)
  install(FILES ${PROJECT_SOURCE_DIR}/cmake/package/copyright ${docs}/changelog.gz
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${PACKAGE} COMPONENT ${component})
endforeach()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME corvane-web-server)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT ${CW_MAINTAINER})
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL serve)
if(CW_HAVE_GUI)
  list(APPEND CPACK_COMPONENTS_ALL window)
endif()
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_VERSION ${CW_DEB_VERSION})
set(CPACK_DEBIAN_PACKAGE_SECTION web)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_RECOMMENDS libssl3)
set(CPACK_DEBIAN_PACKAGE_SUGGESTS libnss3-tools)
set(CPACK_DEBIAN_ENABLE_COMPONENT_DEPENDS ON)
set(CPACK_COMPONENT_WINDOW_DEPENDS serve)

set(CPACK_DEBIAN_SERVE_PACKAGE_NAME corvane-serve)
# CPack indents the lines after the summary itself.
set(CPACK_DEBIAN_SERVE_DESCRIPTION "small HTTP server for trying out local web pages
corvane-serve serves a folder over HTTP or HTTPS from the command line and
prints every request, served file, connection and session. It answers byte
ranges and revalidation, keeps connections, and offers Basic authentication
and cookie sessions with a built-in session page.
.
This package also holds the sample site that both programs serve by
default.")
set(CPACK_DEBIAN_WINDOW_PACKAGE_NAME corvane-web-server)
set(CPACK_DEBIAN_WINDOW_PACKAGE_SECTION web)
set(CPACK_DEBIAN_WINDOW_DESCRIPTION "desktop window for a small local HTTP server
CorvaneWebServer serves a folder over HTTP or HTTPS from a window: pick a
port and a web root, tick the options and press Activate. Every request,
served file, connection and session is listed live, and sessions can be
ended from the window.")
# The window's icons are SVG, drawn by a plugin no library links to.
set(CPACK_DEBIAN_WINDOW_PACKAGE_DEPENDS libqt6svg6)

include(CPack)
