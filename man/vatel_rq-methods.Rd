\name{vatel_rq-methods}
\alias{vatel_rq-methods}
\alias{print.vatel_rq}
\alias{coef.vatel_rq}
\alias{residuals.vatel_rq}
\alias{fitted.vatel_rq}
\alias{nobs.vatel_rq}
\alias{deviance.vatel_rq}
\alias{logLik.vatel_rq}
\alias{formula.vatel_rq}
\alias{terms.vatel_rq}
\alias{model.matrix.vatel_rq}
\title{Methods for Sparse Quantile-Regression Fits}
\description{
  Printing and extractor methods for the \code{"vatel_rq"} objects that
  \code{\link{rq_sparse}} and \code{\link{rq_sparse_constrained}} return.
}
\usage{
\method{print}{vatel_rq}(x, digits = max(3L, getOption("digits") - 3L), ...)
\method{coef}{vatel_rq}(object, ...)
\method{residuals}{vatel_rq}(object, ...)
\method{fitted}{vatel_rq}(object, ...)
\method{nobs}{vatel_rq}(object, ...)
\method{deviance}{vatel_rq}(object, ...)
\method{logLik}{vatel_rq}(object, ...)
\method{formula}{vatel_rq}(x, ...)
\method{terms}{vatel_rq}(x, ...)
\method{model.matrix}{vatel_rq}(object, ...)
}
\arguments{
  \item{x, object}{a fit returned by \code{rq_sparse} or
    \code{rq_sparse_constrained}.}
  \item{digits}{the number of significant digits to print.}
  \item{\dots}{further arguments, ignored.}
}
\details{
  A fit at \eqn{k} values of tau has a \eqn{p \times k}{p x k} coefficient
  matrix and \eqn{n \times k}{n x k} residuals and fitted values; the
  per-tau quantities (\code{deviance}, \code{logLik}) are vectors of length
  \eqn{k}.  \code{residuals} and \code{fitted} pad the rows dropped by
  \code{na.action = na.exclude} with \code{NA}, as for \code{lm}.

  \code{deviance} is the sum of (weighted) check losses.  \code{logLik} is
  the asymmetric-Laplace log-likelihood usual for quantile regression at the
  maximum-likelihood scale \eqn{\sigma = D / n}{sigma = D / n} (\eqn{D} the
  deviance): \eqn{n (\log(\tau (1 - \tau)) - 1 - \log \sigma)}{n (log(tau (1 -
  tau)) - 1 - log(sigma))}, with the number of estimated coefficients as its
  degrees of freedom; \code{AIC} and \code{BIC} use it.  Case weights
  count as replications: \eqn{n} there (and the number of observations
  \code{BIC} uses) is the sum of the weights, while \code{nobs} counts the
  rows of positive weight, as for \code{lm}.  \code{formula} and
  \code{terms} exist for formula fits only; \code{model.matrix} returns the
  sparse design (aliased columns included).  \code{update} works through the
  stored call, as for \code{lm}.
}
\value{
  \code{print} returns its argument invisibly; the others the quantity named.
}
\seealso{\code{\link{rq_sparse}}.}
\examples{
ex <- rq_sparse_example(n = 1000, n_groups = 10, df = 6)
d <- data.frame(y = ex$y, x = ex$x, group = ex$group)
fit <- rq_sparse(y ~ x + group, data = d, tau = c(0.25, 0.75))
fit
dim(coef(fit))
logLik(fit)
AIC(fit)
deviance(fit)
nobs(fit)
median_fit <- update(fit, tau = 0.5)
coef(median_fit)[1:2]
}
\keyword{regression}
