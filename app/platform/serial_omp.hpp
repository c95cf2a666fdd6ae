#pragma once
// OpenMP's entries for the regions the recognition engine has, each region run on the calling
// thread (serial_omp.cpp). `fn` is the region's body; a sections region's body takes its
// sections, counted from 1, from GOMP_sections_next until it gives 0.
extern "C" {
void GOMP_parallel(void (*fn)(void*), void* data, unsigned num_threads, unsigned flags);
void GOMP_parallel_sections(void (*fn)(void*), void* data, unsigned num_threads, unsigned count,
                            unsigned flags);
unsigned GOMP_sections_next();
void GOMP_sections_end_nowait();
}
