# Third-party libraries, each as an imported pkg-config target PkgConfig::<name>.
find_package(PkgConfig REQUIRED)
find_package(Threads REQUIRED)
find_package(GTest REQUIRED)

set(zelk_pkg_modules
  httplib=cpp-httplib
  xapian=xapian-core
  vips=vips-cpp
  opencc=opencc
  re2=re2
  spdlog=spdlog
  fmt=fmt
  yamlcpp=yaml-cpp
  pugixml=pugixml
  curl=libcurl
  cares=libcares
  sqlite3=sqlite3
  icuuc=icu-uc
  icui18n=icu-i18n
  openssl=openssl
  webp=libwebp
  avahicore=avahi-core
)
foreach(entry IN LISTS zelk_pkg_modules)
  string(REPLACE "=" ";" parts ${entry})
  list(GET parts 0 alias)
  list(GET parts 1 module)
  pkg_check_modules(${alias} REQUIRED IMPORTED_TARGET GLOBAL ${module})
endforeach()

# CLD2 ships no pkg-config module.
find_library(CLD2_LIBRARY NAMES cld2 REQUIRED)
add_library(zelk_cld2 INTERFACE)
target_link_libraries(zelk_cld2 INTERFACE ${CLD2_LIBRARY})

find_path(NLOHMANN_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(zelk_json INTERFACE)
target_include_directories(zelk_json SYSTEM INTERFACE ${NLOHMANN_JSON_INCLUDE})

find_package(benchmark QUIET)

# Boost.Beast and Asio for the HTTP engine: header-only.
find_package(Boost 1.74 REQUIRED)
