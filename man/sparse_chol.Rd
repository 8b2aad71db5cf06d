\name{sparse_chol}
\alias{sparse_chol}
\alias{solve.vatel_chol}
\alias{update.vatel_chol}
\alias{determinant.vatel_chol}
\alias{print.vatel_chol}
\title{Supernodal Sparse Cholesky Factorization}
\description{
  Factors a sparse symmetric positive definite matrix \eqn{A} as
  \eqn{P A P' = L L'}, with a multiple-minimum-degree ordering \eqn{P},
  a supernode partition and a cache-blocked left-looking numeric
  factorization: the factorization that the quantile-regression solvers of
  this package run at every interior-point step.  The factor solves
  systems, gives the log-determinant, and is refactored cheaply for a new
  matrix of the same pattern.
}
\usage{
sparse_chol(A, cache_kb = 64L, unroll = 4L)

\method{solve}{vatel_chol}(a, b, ...)

\method{update}{vatel_chol}(object, A, ...)

\method{determinant}{vatel_chol}(x, logarithm = TRUE, ...)

\method{print}{vatel_chol}(x, ...)
}
\arguments{
  \item{A}{a symmetric positive definite matrix: a symmetric
    \code{"Matrix"} such as a \code{"dsCMatrix"}, or a general sparse or
    dense matrix (base or \pkg{Matrix}) that \code{\link{isSymmetric}}
    accepts at its default tolerance; differences between the triangles
    at that level (rounding) are ignored and the lower triangle is the one
    factored.  For \code{update}, a matrix of the same order whose
    stored entries lie within the pattern of the factored matrix.}
  \item{cache_kb}{cache size in kilobytes that steers the column blocks of
    the numeric factorization (0 or less: no blocking).}
  \item{unroll}{unroll level of the update kernels: 1, 2, 4 or 8.  Every
    level gives the same factor, bit for bit.}
  \item{a, object, x}{a \code{"vatel_chol"} object from \code{sparse_chol}.}
  \item{b}{a numeric vector of length \eqn{n}, or a matrix (base or
    \pkg{Matrix}) with \eqn{n} rows; missing: the identity, so that
    \code{solve(a)} is the inverse of \eqn{A} (dense: only for small
    \eqn{n}).}
  \item{logarithm}{logical: return the logarithm of the determinant?}
  \item{\dots}{not used.}
}
\details{
  The ordering, the elimination tree and supernode partition, the
  symbolic factorization and the sizes of all work storage are computed
  once per pattern; the numeric factorization (the library routine
  \code{chlfct_}) then reuses them, for the first matrix and for every
  \code{update}.  An update of a matrix with the same pattern therefore
  gives exactly the factor that \code{sparse_chol} computes afresh.

  \code{solve} permutes each column of \code{b}, solves with \eqn{L} and
  \eqn{L'} in place (the library routine \code{blkslv_}) and permutes back.
  It is an S3 method of \code{solve}; it is reached both through
  \code{base::solve} and, with \pkg{Matrix} attached, through the S4
  generic \code{solve} of \pkg{Matrix}, whose default calls the S3 method.

  A pivot at or below \eqn{10^{-30}}{1e-30} times the largest diagonal
  entry of \eqn{A} (a zero or negative pivot, in particular) means that
  \eqn{A} is not positive definite; the error message names the first
  column, in the numbering of \code{A}, at which the factorization failed.

  \code{print} gives a line with the order, the nonzeros of \eqn{L}, the
  number of supernodes and the log-determinant, followed by the library's
  factorization statistics (the report of \code{lstats_}): the numbers of supernodes, nonzeros and subscripts of
  \eqn{L}, the largest supernode, the size of the update buffer and the
  operation counts of the factorization and of one solve.
}
\value{
  \code{sparse_chol} and \code{update}: an object of class
  \code{"vatel_chol"}, a list whose components include
  \item{n}{the order of \eqn{A}.}
  \item{perm, inv_perm}{the ordering: \code{perm[k]} is the column of
    \eqn{A} eliminated \eqn{k}-th, so that \eqn{P A P'} is
    \code{A[perm, perm]}; \code{inv_perm} is its inverse.}
  \item{super_count, super_first}{the number of supernodes and the first
    column of each.}
  \item{fact_start, fact_values}{the factor \eqn{L} by columns of the
    permuted matrix: column \eqn{k} is
    \code{fact_values[fact_start[k]:(fact_start[k + 1] - 1)]}, its
    diagonal entry first.}
  \item{timing}{processor seconds of the phases: ordering, partition,
    symbolic factorization, scatter, work-storage set-up, numeric
    factorization (the seventh element is not used).}

  \code{solve}: the solution, a vector when \code{b} is a vector, else a
  matrix, with the column names of \code{A} as its (row) names.

  \code{determinant}: an object of class \code{"det"} as
  \code{\link[base]{determinant}} gives it, with sign 1.
}
\seealso{
  \code{\link[Matrix]{Cholesky}} in \pkg{Matrix}, which computes the same
  factorization with CHOLMOD.
}
\examples{
# the Laplacian of a 20 x 20 grid, shifted to be positive definite
side <- 20
path <- Matrix::bandSparse(side, k = c(-1, 0, 1),
  diagonals = list(rep(-1, side - 1), rep(2.1, side), rep(-1, side - 1)))
eye <- Matrix::Diagonal(side)
A <- Matrix::forceSymmetric(Matrix::kronecker(eye, path) +
                            Matrix::kronecker(path, eye))
ch <- sparse_chol(A)
ch
x <- solve(ch, rep(1, nrow(A)))
max(abs(A \%*\% x - 1))
determinant(ch)                         # log-determinant
head(ch$perm)                           # the ordering

# a new matrix of the same pattern reuses the ordering
ch2 <- update(ch, A + Matrix::Diagonal(nrow(A)))
solve(ch2, matrix(1, nrow(A), 2))[1:3, ]
}
\keyword{algebra}
