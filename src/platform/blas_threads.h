// Thread count of the host's BLAS.
//
// The solvers call only level-1 BLAS routines (ddot, daxpy) on vectors of
// the observations.  A threaded BLAS such as OpenBLAS splits a long dot
// product among its threads and adds the partial sums, so the result would
// depend on the number of threads of the machine, and the threads spin
// between the short calls.  A fit therefore runs its BLAS calls on one
// thread; the BLAS's own setting is restored afterwards.  With a BLAS that
// has no thread control this does nothing.
#ifndef VATEL_PLATFORM_BLAS_THREADS_H
#define VATEL_PLATFORM_BLAS_THREADS_H

namespace vatel::platform {

class SingleThreadedBlas {
public:
    SingleThreadedBlas();
    ~SingleThreadedBlas();
    SingleThreadedBlas(const SingleThreadedBlas&) = delete;
    SingleThreadedBlas& operator=(const SingleThreadedBlas&) = delete;

    // The BLAS's thread count before, or 0 when it has no thread control.
    int previous_threads() const { return previous_; }

private:
    int previous_ = 0;
};

}  // namespace vatel::platform

#endif
