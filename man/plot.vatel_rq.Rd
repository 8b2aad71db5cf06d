\name{plot.vatel_rq}
\alias{plot.vatel_rq}
\title{Coefficients of a Sparse Quantile-Regression Fit Against Tau}
\description{
  For a fit over a grid of tau, draws each selected coefficient against tau
  with its pointwise confidence band, one panel per coefficient (base
  graphics).
}
\usage{
\method{plot}{vatel_rq}(x, coefs = NULL, level = 0.95, se = c("nid", "iid", "boot"),
     R = 200L, workers = 1L, ...)
}
\arguments{
  \item{x}{a fit of \code{\link{rq_sparse}} over at least two values of tau.}
  \item{coefs}{the coefficients to draw, as for
    \code{\link{summary.vatel_rq}} (by default all of them when there are
    at most 100, else those not belonging to a factor).}
  \item{level}{the confidence level of the bands.}
  \item{se, R, workers}{the standard-error form of the bands, as for
    \code{\link{summary.vatel_rq}}.}
  \item{\dots}{further graphical parameters for each panel.}
}
\value{\code{x}, invisibly.}
\seealso{\code{\link{summary.vatel_rq}}.}
\examples{
set.seed(1)
n <- 3000
x <- runif(n)
z <- rnorm(n)
y <- 1 + 2 * x - z + (1 + x) * rnorm(n)
fit <- rq_sparse(cbind("(Intercept)" = 1, x = x, z = z), y, tau = 1:9 / 10)
plot(fit)
}
\keyword{hplot}
