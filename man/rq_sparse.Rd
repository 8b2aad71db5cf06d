\name{rq_sparse}
\alias{rq_sparse}
\alias{rq_sparse_constrained}
\alias{print.vatel_rq}
\alias{coef.vatel_rq}
\alias{residuals.vatel_rq}
\alias{fitted.vatel_rq}
\title{Sparse Quantile Regression by the Frisch-Newton Interior-Point Method}
\description{
  Fits a linear quantile regression with a sparse design matrix, optionally
  under linear inequality constraints \eqn{R b \ge r}{R b >= r} on the
  coefficients, by a primal-dual interior-point method with Mehrotra
  predictor-corrector steps.  Every step factors the sparse normal
  equations with the package's supernodal Cholesky factorization.
}
\usage{
rq_sparse(X, y, tau = 0.5, tol = 1e-8, max_iter = 100L, cache_kb = 64L,
          unroll = 4L)

rq_sparse_constrained(X, y, R, r, tau = 0.5, tol = 1e-8, max_iter = 100L,
                      cache_kb = 64L, unroll = 4L)

\method{print}{vatel_rq}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{coef}{vatel_rq}(object, ...)

\method{residuals}{vatel_rq}(object, ...)

\method{fitted}{vatel_rq}(object, ...)
}
\arguments{
  \item{X}{the \eqn{n \times p}{n x p} design matrix: a numeric base matrix or
    a matrix of the \pkg{Matrix} package (for example a \code{dgCMatrix}).
    It must have at least as many rows as columns, finite entries, no column
    without a nonzero entry and linearly independent columns.  Include a
    column of ones (or a full set of group indicators) for an intercept.}
  \item{y}{the response: a numeric vector of length \eqn{n} with finite values.}
  \item{R}{the constraint matrix, \eqn{q \times p}{q x p}, a base or
    \pkg{Matrix} matrix, or a vector of length \eqn{p} for a single
    constraint.  Every row needs a nonzero entry.}
  \item{r}{the numeric vector of the \eqn{q} lower bounds of \code{R \%*\% b}.}
  \item{tau}{the quantile, a single number strictly between 0 and 1.}
  \item{tol}{the convergence tolerance: the iteration stops when the duality
    gap has fallen below \code{tol} times its value at the start point.}
  \item{max_iter}{the largest number of interior-point iterations.}
  \item{cache_kb}{the processor cache size in kilobytes that steers the
    blocking of the numeric factorization; 0 or less means no blocking.}
  \item{unroll}{the unrolling level of the factorization kernels: 1, 2, 4 or 8.}
  \item{x, object}{a fit returned by \code{rq_sparse} or
    \code{rq_sparse_constrained}.}
  \item{digits}{the number of significant digits to print.}
  \item{\dots}{further arguments, ignored.}
}
\details{
  The \eqn{\tau}{tau}-th regression quantile minimises
  \eqn{\sum_i \rho_\tau(y_i - x_i^T b)}{sum(rho_tau(y - X b))} with the check
  loss \eqn{\rho_\tau(e) = e(\tau - I(e < 0))}{rho_tau(e) = e (tau - I(e < 0))}.
  It is computed as the dual of the bounded linear program
  \eqn{\min -y^T a}{min -y'a} subject to \eqn{X^T a = (1 - \tau) X^T 1}{X'a =
  (1 - tau) X'1}, \eqn{0 \le a \le 1}{0 <= a <= 1}, started from
  \eqn{a = 1 - \tau}{a = 1 - tau} and the least-squares coefficients.  With
  constraints, each row of \code{R} adds a nonnegative variable to the
  program whose dual slack is \eqn{R b - r}.  The work space of the sparse
  products and of the Cholesky factor is sized exactly in advance by a
  symbolic analysis of the pattern of \eqn{X^T X}{X'X} (plus
  \eqn{R^T R}{R'R}) with the package's own ordering and symbolic
  factorization.

  All input checks are made before any computation.  A fit that reaches
  \code{max_iter} iterations without meeting the tolerance gives a warning
  and returns the last iterate with \code{converged = FALSE}; a numerically
  singular normal matrix (a rank-deficient design) is an error.
}
\value{
  \code{rq_sparse} and \code{rq_sparse_constrained} return an object of
  class \code{"vatel_rq"}, a list with
  \item{coefficients}{the named coefficient vector \eqn{b}.}
  \item{residuals}{\code{y - X \%*\% b}.}
  \item{fitted.values}{\code{X \%*\% b}.}
  \item{objective}{the sum of check losses of the residuals.}
  \item{tau}{the quantile.}
  \item{iterations}{the number of interior-point iterations.}
  \item{converged}{whether the duality gap met the tolerance.}
  \item{status}{the solver's status code, 0 after a regular stop.}
  \item{duality_gap}{the duality gap at the returned iterate.}
  \item{timing}{the processor time in seconds of the phases of the solver:
    \code{ordering}, \code{partition}, \code{symbolic}, \code{scatter},
    \code{setup}, \code{numeric} (the Cholesky factorizations) and
    \code{solve} (the triangular solves).}
  \item{time}{the elapsed time of the whole fit in seconds.}
  \item{n, p}{the dimensions of \code{X}.}
  \item{dual}{the solution \eqn{a} of the linear program (the regression
    rank scores), one value in \eqn{[0, 1]} per observation.}
  \item{call}{the matched call.}
  With constraints also \code{n_constraints}, \code{constraint_slack}
  (\code{R \%*\% b - r}) and \code{dual_constraints} (the multipliers of the
  constraints).

  \code{coef}, \code{residuals} and \code{fitted} extract the coefficients,
  residuals and fitted values; \code{print} shows a summary of the fit and
  returns it invisibly.
}
\seealso{\code{\link{rq_sparse_example}} for simulated data.}
\examples{
ex <- rq_sparse_example(n = 2000, n_groups = 20, df = 8)
fit <- rq_sparse(ex$X, ex$y, tau = 0.75)
fit
head(coef(fit))
summary(residuals(fit))

# The same fit with nondecreasing spline coefficients.
D <- cbind(diff(diag(8)), matrix(0, 7, 20))
mono <- rq_sparse_constrained(ex$X, ex$y, R = D, r = rep(0, 7), tau = 0.75)
all(D \%*\% coef(mono) >= -1e-8)
c(free = fit$objective, monotone = mono$objective)
}
\keyword{regression}
