#pragma once
// Threads for dense maths. OpenBLAS computes on the calling thread only, in
// the whole process: our code brings its own threads (the encoders' pools,
// the scan pool), and OpenBLAS's spinning threads would compete with them and
// collapse on a busy machine. OpenBLAS is linked into each program and held
// to one thread as the program starts, before OpenBLAS's own start-up, so it
// never starts a pool of its own: one per processor, each reserving its
// buffer, would start before main, fail under a memory limit and hold up
// the program's exit. The setting is made once and never changed.
namespace orvel::embeddings::runtime {

// True when OpenBLAS computes on one thread, as set at the start. Code that
// calls OpenBLAS checks it (which also links the setting into every program
// that needs it).
bool blas_single_threaded();
// One per core, as the hardware reports it (at least 1).
int hardware_threads();

}  // namespace orvel::embeddings::runtime
