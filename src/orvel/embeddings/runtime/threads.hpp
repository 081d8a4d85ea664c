#pragma once
// Threads for dense maths. OpenBLAS computes on the calling thread only, in
// the whole process: our code brings its own threads (the encoders' pools,
// the scan pool), and OpenBLAS's spinning threads would compete with them and
// collapse on a busy machine. The programs link OpenBLAS's single-threaded
// build, which starts no thread as it loads (the threaded one starts one per
// processor, each reserving its buffer, before main: under a memory limit
// they fail, and a program's exit waits on them); the setting made as the
// program loads holds a threaded build, should one be loaded all the same,
// to one thread from then on.
namespace orvel::embeddings::runtime {

// True when OpenBLAS computes on one thread, as set at load. Code that calls
// OpenBLAS checks it (which also links the setting into every program that
// needs it).
bool blas_single_threaded();
// One per core, as the hardware reports it (at least 1).
int hardware_threads();

}  // namespace orvel::embeddings::runtime
