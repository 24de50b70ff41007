# Third-party libraries, found once for the whole tree.
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(OMNIORB REQUIRED IMPORTED_TARGET omniORB4 omniDynamic4 omnithread4 omniCOS4)
pkg_check_modules(TIRPC REQUIRED IMPORTED_TARGET libtirpc)

# Debian's interpreter carries the embeddable library; another python3 on the
# PATH may not.
if(NOT Python3_EXECUTABLE AND EXISTS /usr/bin/python3)
  set(Python3_EXECUTABLE /usr/bin/python3)
endif()
find_package(Python3 COMPONENTS Interpreter Development.Embed)

if(NIMBREL_TESTS)
  find_package(GTest REQUIRED)
endif()

find_program(OMNIIDL omniidl REQUIRED)
find_program(OMNINAMES omniNames)
find_program(NAMECLT nameclt)
