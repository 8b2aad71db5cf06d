\name{summary.vatel_rq}
\alias{summary.vatel_rq}
\alias{print.summary.vatel_rq}
\alias{coef.summary.vatel_rq}
\alias{vcov.vatel_rq}
\alias{confint.vatel_rq}
\title{Standard Errors and Confidence Intervals for Sparse Quantile Regression}
\description{
  Coefficient tables, covariance matrices and confidence intervals for
  fits of \code{\link{rq_sparse}}, by a sandwich estimate with local
  densities, an iid estimate, or an xy-pair bootstrap.  Only the
  coefficients asked for are handled, so fits with very many group effects
  never form a dense \eqn{p \times p}{p x p} inverse.
}
\usage{
\method{summary}{vatel_rq}(object, se = c("nid", "iid", "boot"), coefs = NULL,
        R = 200L, workers = 1L, ...)

\method{print}{summary.vatel_rq}(x, digits = max(3L, getOption("digits") - 3L), ...)

\method{coef}{summary.vatel_rq}(object, ...)

\method{vcov}{vatel_rq}(object, se = c("nid", "iid", "boot"), coefs = NULL,
        R = 200L, workers = 1L, ...)

\method{confint}{vatel_rq}(object, parm = NULL, level = 0.95,
        se = c("nid", "iid", "boot"), R = 200L, workers = 1L, ...)
}
\arguments{
  \item{object}{a fit of \code{rq_sparse} (for \code{coef}, a summary).}
  \item{x}{a summary.}
  \item{se}{the form of the standard errors: \code{"nid"} (the default),
    \code{"iid"} or \code{"boot"}; see Details.}
  \item{coefs, parm}{the coefficients to report: names, positions or a
    logical vector.  By default every coefficient when there are at most
    \code{getOption("vatel.summary_max", 100)} estimated ones; beyond that
    every coefficient that does not belong to a term with a factor (for a
    matrix fit, every coefficient), or the first
    \code{getOption("vatel.summary_max", 100)} when all belong to one.  The
    printed summary says how many are hidden.  Aliased coefficients are
    left out.}
  \item{R}{the number of bootstrap replicates.}
  \item{workers}{the number of worker processes for the bootstrap
    replicates (through \code{parallel::mclapply}; on Windows always 1).}
  \item{level}{the confidence level.}
  \item{digits}{the number of significant digits to print.}
  \item{\dots}{further arguments, ignored.}
}
\details{
  \describe{
    \item{\code{"nid"}}{the sandwich
      \eqn{\tau(1-\tau) H^{-1} J H^{-1}}{tau (1 - tau) H^-1 J H^-1} with
      \eqn{J = \sum_i x_i x_i^T}{J = sum x_i x_i'} and
      \eqn{H = \sum_i f_i x_i x_i^T}{H = sum f_i x_i x_i'}, where the
      conditional density \eqn{f_i} at each observation is the difference
      quotient \eqn{2h / x_i^T(\hat b(\tau+h) - \hat b(\tau-h))}{2h / x_i'(b(tau
      + h) - b(tau - h))} of two further fits, with the Hall-Sheather
      bandwidth \eqn{h} (for 95 \% intervals; negative quotients count as 0).}
    \item{\code{"iid"}}{\eqn{\tau(1-\tau) s^2 (X^TX)^{-1}}{tau (1 - tau) s^2
      (X'X)^-1} with the sparsity \eqn{s} the same difference quotient at the
      mean of the design rows.}
    \item{\code{"boot"}}{the covariance of the coefficients over \code{R}
      resamples of the observations (rows of X with their y).  The rows of
      every replicate are drawn in the calling process before any fit runs,
      so the result depends only on the random seed, never on
      \code{workers}.  A replicate that cannot be fitted (a column with no
      entries in the resample) is left out with a warning.}
  }
  The default is \code{"nid"}: it is valid when the errors are not
  identically distributed (heteroscedastic errors, the usual situation for
  quantile regression, where the spread of the quantiles changes with the
  covariates), costs only two more fits on the same pattern analysis, and
  in the iid case agrees with the iid form to within sampling error.  The
  iid form is faster and steadier in small samples but wrong under
  heteroscedasticity; the bootstrap costs \code{R} fits.

  \eqn{H} and \eqn{J} are sparse \eqn{p \times p}{p x p} matrices, formed
  from the design scaled by powers of two.  \eqn{H} is factored with the
  package's sparse Cholesky (\code{\link{sparse_chol}}) and solved for the
  selected columns only.  If \eqn{H} is singular (a column whose
  observations all get zero density), the iid form is used with a warning.
  Case weights count as replications of the rows in the \code{"nid"} and
  \code{"iid"} forms (the bandwidth uses the sum of the weights), so integer
  weights give the standard errors of the fit to the replicated rows.  The
  bootstrap resamples the rows of the fit, each with its weight, which is
  not the same as resampling the replicated rows.  For a constrained fit
  the standard errors are those of the unconstrained problem.  The tables
  give z values and normal p-values.
}
\value{
  \code{summary} returns an object of class \code{"summary.vatel_rq"} whose
  \code{coefficients} is a list of tables (estimate, standard error, z
  value, p-value), one per tau; \code{coef} of a summary gives the table (or
  the list for several tau).  \code{vcov} returns the covariance matrix of
  the selected coefficients, \code{confint} a matrix of lower and upper
  limits; for a fit over several tau, lists with one element per tau.
}
\seealso{\code{\link{rq_sparse}}, \code{\link{plot.vatel_rq}}.}
\examples{
set.seed(1)
n <- 2000
x <- runif(n)
y <- 1 + 2 * x + (1 + x) * rnorm(n)
fit <- rq_sparse(cbind("(Intercept)" = 1, x = x), y, tau = 0.75)
summary(fit)
summary(fit, se = "iid")
confint(fit)
set.seed(2)
vcov(fit, se = "boot", R = 50)

# With many group effects only the other coefficients are reported.
ex <- rq_sparse_example(n = 3000, n_groups = 300, df = 6)
d <- data.frame(y = ex$y, x = ex$x, group = ex$group)
big <- rq_sparse(y ~ x + group, data = d)
summary(big)
}
\keyword{regression}
