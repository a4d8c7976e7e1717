# Third-party dependencies, all from Debian packages (scripts/install-deps.sh).

find_package(Threads REQUIRED)
find_package(fmt CONFIG REQUIRED)

# fmt as kiln's own targets use it: header-only, so that its code is compiled
# into each program built here and the command needs no shared libfmt (which
# would bring the C++ runtime's shared library back in beside the command's
# own static copy; see src/CMakeLists.txt). The installed libraries name
# fmt::fmt instead, so that a program using them links fmt as it chooses.
add_library(kiln_fmt INTERFACE)
target_link_libraries(kiln_fmt INTERFACE fmt::fmt-header-only)
find_package(PkgConfig REQUIRED)

if(KILN_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
