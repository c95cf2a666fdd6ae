// The recognition engine's OpenMP regions, run on the calling thread. Engines already run one per
// thread with no team of their own (omp_set_max_active_levels(0) in ocr.cpp), yet libgomp still
// made a team of one for each region and woke its barrier with a futex call at the end: about
// 480,000 system calls for five pages, a tenth of the run. Defined in the recognition module (and
// the programs that read in-process), these come before libgomp's for the engine library.
#include "platform/serial_omp.hpp"

namespace {

// The sections of the innermost region being run, counted from 1.
thread_local unsigned next_section = 1, section_count = 0;

}  // namespace

extern "C" {

__attribute__((visibility("default"))) void GOMP_parallel(void (*fn)(void*), void* data, unsigned, unsigned) {
    fn(data);
}

__attribute__((visibility("default"))) void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned,
                                                                   unsigned count, unsigned) {
    const unsigned outer_next = next_section, outer_count = section_count;
    next_section = 1;
    section_count = count;
    fn(data);
    next_section = outer_next;
    section_count = outer_count;
}

__attribute__((visibility("default"))) unsigned GOMP_sections_next() {
    return next_section <= section_count ? next_section++ : 0;
}

__attribute__((visibility("default"))) void GOMP_sections_end_nowait() {}

}  // extern "C"
