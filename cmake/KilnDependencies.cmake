# Third-party dependencies, all from Debian packages (scripts/install-deps.sh).

find_package(Threads REQUIRED)
find_package(fmt CONFIG REQUIRED)
find_package(PkgConfig REQUIRED)

if(KILN_BUILD_TESTS)
  find_package(GTest CONFIG REQUIRED)
endif()
