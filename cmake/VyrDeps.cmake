# Third-party libraries, as Debian 12 packages them (scripts/setup installs them).
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
find_package(GTest REQUIRED)
find_package(fmt REQUIRED)
find_package(ZLIB REQUIRED)

# Header-only libraries, included as system headers so their warnings stay theirs.
find_path(VYR_EXPECTED_INCLUDE tl/expected.hpp REQUIRED)
add_library(vyr::expected INTERFACE IMPORTED)
target_include_directories(vyr::expected SYSTEM INTERFACE ${VYR_EXPECTED_INCLUDE})

find_path(VYR_JSON_INCLUDE nlohmann/json.hpp REQUIRED)
add_library(vyr::json INTERFACE IMPORTED)
target_include_directories(vyr::json SYSTEM INTERFACE ${VYR_JSON_INCLUDE})

find_path(VYR_SANE_INCLUDE sane/sane.h REQUIRED)
add_library(vyr::sane_headers INTERFACE IMPORTED)
target_include_directories(vyr::sane_headers SYSTEM INTERFACE ${VYR_SANE_INCLUDE})

# The raster codecs, each called directly with its own limits (libs/core/src/pages).
pkg_check_modules(VYR_JPEG REQUIRED IMPORTED_TARGET libjpeg)
pkg_check_modules(VYR_PNG REQUIRED IMPORTED_TARGET libpng)
pkg_check_modules(VYR_TIFF REQUIRED IMPORTED_TARGET libtiff-4>=4.5)
pkg_check_modules(VYR_WEBP REQUIRED IMPORTED_TARGET libwebp)
# The plain PNG's data in one inflate.
pkg_check_modules(VYR_DEFLATE REQUIRED IMPORTED_TARGET libdeflate)
add_library(vyr::codecs INTERFACE IMPORTED)
target_link_libraries(vyr::codecs INTERFACE PkgConfig::VYR_JPEG PkgConfig::VYR_PNG PkgConfig::VYR_TIFF
                                            PkgConfig::VYR_WEBP PkgConfig::VYR_DEFLATE)

pkg_check_modules(VYR_SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(VYR_UUID REQUIRED IMPORTED_TARGET uuid)
pkg_check_modules(VYR_CURL REQUIRED IMPORTED_TARGET libcurl)
pkg_check_modules(VYR_ARCHIVE REQUIRED IMPORTED_TARGET libarchive)
pkg_check_modules(VYR_SECRET REQUIRED IMPORTED_TARGET libsecret-1)
# lept: the recognition stack's imaging library, whose message level the application sets
pkg_check_modules(VYR_TESSERACT REQUIRED IMPORTED_TARGET tesseract lept)
pkg_check_modules(VYR_QPDF REQUIRED IMPORTED_TARGET libqpdf)
add_library(vyr::sodium ALIAS PkgConfig::VYR_SODIUM)
add_library(vyr::uuid ALIAS PkgConfig::VYR_UUID)
add_library(vyr::curl ALIAS PkgConfig::VYR_CURL)
add_library(vyr::archive ALIAS PkgConfig::VYR_ARCHIVE)
add_library(vyr::secret ALIAS PkgConfig::VYR_SECRET)
# The engine's OpenMP runtime, named directly: recognition keeps each thread's regions to itself.
find_library(VYR_GOMP NAMES gomp libgomp.so.1 REQUIRED)
add_library(vyr::tesseract INTERFACE IMPORTED)
target_link_libraries(vyr::tesseract INTERFACE PkgConfig::VYR_TESSERACT ${VYR_GOMP})
add_library(vyr::qpdf ALIAS PkgConfig::VYR_QPDF)

if(VYR_BUILD_BENCH)
  find_package(benchmark REQUIRED)
endif()
if(VYR_BUILD_APP AND VYR_BUILD_DESKTOP)
  find_package(Qt6 REQUIRED COMPONENTS Core Gui Widgets Concurrent DBus Network Test Qml Quick QuickControls2)
endif()
