# Text recognition on Tesseract, and the tests of its engines shared by threads. Included by the
# application and, without it, by the ThreadSanitizer pass, which builds no Qt.
#
# Test programs and benchmarks link vyr_scan_ocr itself; the program and the desktop module
# instead link ocr_loader.cpp, whose definitions of the same functions keep this archive's member
# out of them, and load it as vyr-scan-ocr.so on first use.
set(vyr_platform_dir ${CMAKE_SOURCE_DIR}/app/platform)
add_library(vyr_scan_ocr STATIC ${vyr_platform_dir}/ocr.cpp)
target_include_directories(vyr_scan_ocr PUBLIC ${CMAKE_SOURCE_DIR}/app)
target_link_libraries(vyr_scan_ocr PUBLIC vyr_scan_core vyr::tesseract)

# The engine's OpenMP regions on the calling thread (platform/serial_omp.cpp): linked as objects
# into whatever runs recognition, so the engine library finds them before libgomp's.
add_library(vyr_serial_omp OBJECT ${vyr_platform_dir}/serial_omp.cpp)
target_include_directories(vyr_serial_omp PUBLIC ${CMAKE_SOURCE_DIR}/app)

vyr_tests(vyr_ocr_tests SOURCES ${vyr_platform_dir}/ocr_pool_test.cpp LINKS vyr_scan_ocr vyr_serial_omp vyr_testing
          ENV "OMP_THREAD_LIMIT=1" LABEL threads)
