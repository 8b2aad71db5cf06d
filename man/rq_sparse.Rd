\name{rq_sparse}
\alias{rq_sparse}
\alias{rq_sparse.default}
\alias{rq_sparse.formula}
\alias{rq_sparse_constrained}
\alias{rq_sparse_constrained.default}
\alias{rq_sparse_constrained.formula}
\title{Sparse Quantile Regression by the Frisch-Newton Interior-Point Method}
\description{
  Fits a linear quantile regression with a sparse design matrix, optionally
  under linear inequality constraints \eqn{R b \ge r}{R b >= r} on the
  coefficients, by a primal-dual interior-point method with Mehrotra
  predictor-corrector steps.  Every step factors the sparse normal
  equations with the package's supernodal Cholesky factorization.
}
\usage{
rq_sparse(X, ...)

\method{rq_sparse}{formula}(formula, data, tau = 0.5, weights, subset, na.action,
          offset, contrasts = NULL, ...)

\method{rq_sparse}{default}(X, y, tau = 0.5, weights = NULL, offset = NULL,
          tol = 1e-8, max_iter = 100L, cache_kb = 64L, unroll = 4L,
          threads = getOption("vatel.threads", 1L), preprocess = "auto", ...)

rq_sparse_constrained(X, ...)

\method{rq_sparse_constrained}{formula}(formula, data, R, r, tau = 0.5, weights,
          subset, na.action, offset, contrasts = NULL, ...)

\method{rq_sparse_constrained}{default}(X, y, R, r, tau = 0.5, weights = NULL,
          offset = NULL, tol = 1e-8, max_iter = 100L, cache_kb = 64L,
          unroll = 4L, threads = getOption("vatel.threads", 1L),
          preprocess = "auto", ...)
}
\arguments{
  \item{formula}{a model formula, as for \code{\link{lm}}.  The design is
    built with \code{\link[Matrix]{sparse.model.matrix}}, so a factor with
    many levels never becomes a dense matrix.  Write functions of variables
    without a package prefix (\code{bs(x, 12)} after \code{library(splines)},
    not \code{splines::bs(x, 12)}).}
  \item{data, subset, na.action, contrasts}{as for \code{\link{lm}}.}
  \item{X}{the \eqn{n \times p}{n x p} design matrix: a numeric base matrix or
    a matrix of the \pkg{Matrix} package (for example a \code{dgCMatrix}).
    It must have at least as many rows as columns, finite entries and no
    column without a nonzero entry.  Include a column of ones (or a full set
    of group indicators) for an intercept.}
  \item{y}{the response: a numeric vector of length \eqn{n} with finite values.}
  \item{R}{the constraint matrix, \eqn{q \times p}{q x p}, a base or
    \pkg{Matrix} matrix, or a vector of length \eqn{p} for a single
    constraint.  Every row needs a nonzero entry.}
  \item{r}{the numeric vector of the \eqn{q} lower bounds of \code{R \%*\% b}.}
  \item{tau}{the quantile, or a vector of quantiles, strictly between 0 and 1.
    With several values one object holds every fit; the pattern analysis of
    the design (ordering, supernode partition, symbolic factorization and
    work sizes) is made once and shared.}
  \item{weights}{optional non-negative case weights, one per observation.  A
    weight scales the row of X and y, so a weight of 2 counts an observation
    twice; rows of weight 0 are left out of the fit.}
  \item{offset}{an optional vector of known components of the fit: it is
    subtracted from y before fitting and added back to the fitted values.}
  \item{threads}{the number of threads the fit may use (a whole number,
    at least 1; by default the option \code{vatel.threads}, else 1): the
    solver, and before it the row form of the design, the Gram matrix of
    the rank check and its factorization.  The results do not depend on
    it.}
  \item{preprocess}{\code{"auto"}, \code{TRUE} or \code{FALSE}: whether a
    fit without constraints is first solved on a subsample, the
    observations clearly above or below the fitted quantile then held on
    their side (each side collapsed into one pseudo-observation whose row
    and response are the sums of its members') while the rest are fitted,
    and the result checked on every observation (those found on the wrong
    side are fitted again).  A result is taken only when the duality gap of
    the whole problem, from the residuals and the duals spread over all
    observations, is below \eqn{10^{-10}}{1e-10} of the objective;
    otherwise the full fit is run.  This reaches the same optimum as the
    full fit; it pays for many
    observations and few coefficients: measured on additive spline designs
    with 49 coefficients it was 1.1 to 1.8 times faster than the full fit at
    \eqn{n = 10^5}{n = 1e5} and \eqn{2 \times 10^5}{2e5} and 2.4 to 3.5
    times faster at \eqn{n = 10^6}{n = 1e6}, with 501 coefficients 1.6 to 2 times faster at
    \eqn{n = 10^6}{n = 1e6}, while with about 2000 coefficients at
    \eqn{n = 10^6}{n = 1e6} it gained little or was slower.
    \code{"auto"} uses it for \eqn{n \ge 10^5}{n >= 1e5} with
    \eqn{p \le 100}{p <= 100} and for \eqn{n \ge 10^6}{n >= 1e6} with
    \eqn{p \le 600}{p <= 600};
    \code{TRUE} uses it on any design without constraints, falling back to
    the full fit when the reduction does not settle.}
  \item{tol}{the convergence tolerance: the iteration stops when the duality
    gap has fallen below \code{tol} times its value at the start point.}
  \item{max_iter}{the largest number of interior-point iterations.}
  \item{cache_kb}{the processor cache size in kilobytes that steers the
    blocking of the numeric factorization; 0 or less means no blocking.}
  \item{unroll}{the unrolling level of the factorization kernels: 1, 2, 4 or 8.}
  \item{\dots}{for the generics and the formula methods, the arguments of
    the matrix method (\code{tol}, \code{max_iter}, ...); an unknown
    argument is an error.}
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

  Internally the fit is made in scaled units: every column of X is divided
  by the power of two nearest to its largest absolute entry and y by the
  power of two nearest to the median of its nonzero absolute values.  Powers
  of two scale without rounding, so the coefficients come back exactly, the
  fit is the same whatever the units of y and of each column, and a column
  of entries near 1e200 gives no overflow.

  Aliased columns (a column in the span of the columns before it: a
  duplicate, an exact linear combination, an intercept next to a full set
  of group indicators) are found before the solver runs by a Cholesky
  factorization of the Gram matrix of the scaled, unit-length columns with
  the package's own sparse Cholesky (a pivot below \code{1e-12} marks a
  dependence).  As with \code{\link{lm}}, they are left out of the fit,
  named in a warning and given \code{NA} coefficients.  The factor of the
  kept columns' Gram matrix also gives the least-squares coefficients of
  the start, without a second factorization; a fit from that start that
  stops on a nearly singular normal matrix is run again from the
  least-squares solution of \pkg{Matrix} (the two agree to rounding, and
  such a fit can end either way).

  All input checks are made before any computation.  A fit that reaches
  \code{max_iter} iterations without meeting the tolerance gives a warning
  and returns the last iterate with \code{converged = FALSE}.  When the
  iteration stops on a nearly singular normal matrix (tiny pivots in its
  Cholesky factorization, which happens near the end of the iteration when
  the optimum is not unique), the last iterate is returned with a warning
  if its relative duality gap (the duality gap over the objective, a bound
  on the relative excess of the objective over the optimum) is at most
  \code{1e-6}; otherwise the fit is an error.  Constraints with no feasible
  point are reported as such, with the least total violation found by a
  phase-one linear program solved by the same constrained solver.
}
\value{
  \code{rq_sparse} and \code{rq_sparse_constrained} return an object of
  class \code{"vatel_rq"}, a list with
  \item{coefficients}{the named coefficient vector \eqn{b} (\code{NA} for
    aliased columns); with several values of \code{tau} a \eqn{p \times
    k}{p x k} matrix with one column per tau.}
  \item{residuals}{\code{y - X \%*\% b} (minus the offset), named by the
    names of y; a matrix with one column per tau.}
  \item{fitted.values}{\code{X \%*\% b} plus the offset.}
  \item{objective}{the sum of (weighted) check losses of the residuals, one
    value per tau.}
  \item{tau}{the quantiles.}
  \item{iterations}{the number of interior-point iterations.}
  \item{converged}{whether the duality gap met the tolerance.}
  \item{status}{the solver's status code, 0 after a regular stop.}
  \item{duality_gap}{the duality gap at the returned iterate.}
  \item{timing}{the processor time in seconds of the phases of the solver:
    \code{ordering}, \code{partition}, \code{symbolic}, \code{scatter},
    \code{setup}, \code{numeric} (the Cholesky factorizations) and
    \code{solve} (the triangular solves).}
  \item{time}{the elapsed time of the whole fit in seconds.}
  \item{n, p}{the number of observations of positive weight and of
    coefficients estimated (aliased columns not counted).}
  \item{aliased}{a logical vector naming the aliased columns.}
  \item{x, y, weights, offset}{the design (all columns), the response, the
    weights and the offset.}
  \item{dual}{the solution \eqn{a} of the linear program (the regression
    rank scores), one value in \eqn{[0, 1]} per observation.}
  \item{call}{the matched call.}
  Formula fits also keep \code{terms}, \code{model}, \code{xlevels},
  \code{contrasts} and \code{na.action}, which \code{predict} uses.
  With constraints also \code{n_constraints}, \code{constraint_slack}
  (\code{R \%*\% b - r}) and \code{dual_constraints} (the multipliers of the
  constraints).

  See \code{\link{vatel_rq-methods}}, \code{\link{summary.vatel_rq}},
  \code{\link{predict.vatel_rq}} and \code{\link{plot.vatel_rq}} for the
  methods.
}
\seealso{\code{\link{rq_sparse_example}} for simulated data,
  \code{\link{vatel_rq-methods}} for the methods.}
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

# A formula with B-splines and a factor, at three quantiles at once.
library(splines)
d <- data.frame(y = ex$y, x = ex$x, group = ex$group)
grid <- rq_sparse(y ~ bs(x, 8) + group, data = d, tau = c(0.25, 0.5, 0.75))
coef(grid)[1:4, ]
}
\keyword{regression}
