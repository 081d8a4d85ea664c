#pragma once
// Threads for dense maths. OpenBLAS computes on the calling thread only, in
// the whole process: our code brings its own threads (the encoders' pools,
// the scan pool), and OpenBLAS's spinning threads would compete with them and
// collapse on a busy machine. The setting is made once as the program loads,
// before any thread starts, and never changed.
namespace orvel::embeddings::runtime {

// True when OpenBLAS computes on one thread, as set at load. Code that calls
// OpenBLAS checks it (which also links the setting into every program that
// needs it).
bool blas_single_threaded();
// One per core, as the hardware reports it (at least 1).
int hardware_threads();

}  // namespace orvel::embeddings::runtime
