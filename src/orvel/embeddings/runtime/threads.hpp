#pragma once
// Threads of the maths libraries for the process's other dense products.
// The models of this runtime do not use them: they compute on
// LoadOptions::threads threads (OpenBLAS single-threaded meanwhile). The
// setting is process-wide (OpenBLAS and Eigen keep one each): set it once at
// start-up (the embedding worker sets 1).
namespace orvel::embeddings::runtime {

// n <= 0 means one thread per core.
void set_math_threads(int n);
// The current setting (OpenBLAS's thread count).
int math_threads();
// One per core, as the hardware reports it (at least 1).
int hardware_threads();

}  // namespace orvel::embeddings::runtime
