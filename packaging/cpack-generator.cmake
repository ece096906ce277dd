# Read by CPack once per generator: each package takes the tool, its manual page and the
# examples, and then the licence and the notes its own format expects (the install components deb
# and rpm).
if(CPACK_GENERATOR MATCHES "^(DEB|RPM)$")
  string(TOLOWER "${CPACK_GENERATOR}" format)
  list(GET CPACK_INSTALL_CMAKE_PROJECTS 0 build)
  set(CPACK_INSTALL_CMAKE_PROJECTS
      "${build};oldsweep;Unspecified;/;${build};oldsweep;examples;/;${build};oldsweep;${format};/")
endif()
