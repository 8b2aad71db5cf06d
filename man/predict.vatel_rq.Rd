\name{predict.vatel_rq}
\alias{predict.vatel_rq}
\title{Predictions from a Sparse Quantile-Regression Fit}
\description{
  The fitted conditional quantiles at new data.
}
\usage{
\method{predict}{vatel_rq}(object, newdata, ...)
}
\arguments{
  \item{object}{a fit of \code{\link{rq_sparse}}.}
  \item{newdata}{for a formula fit, a data frame holding the variables of
    the formula; the design is built from the fit's terms, factor levels and
    contrasts, and a factor level the fit has not seen is an error.  For a
    matrix fit, a design matrix with the fit's columns.  If missing, the
    fitted values are returned.}
  \item{\dots}{further arguments, ignored.}
}
\value{
  A vector of predictions (offsets included), or a matrix with one column
  per tau for a fit over several tau.  Aliased coefficients count as 0.
}
\seealso{\code{\link{rq_sparse}}.}
\examples{
library(splines)
ex <- rq_sparse_example(n = 2000, n_groups = 20, df = 8)
d <- data.frame(y = ex$y, x = ex$x, group = ex$group)
fit <- rq_sparse(y ~ bs(x, 8) + group, data = d, tau = c(0.1, 0.9))
predict(fit, newdata = d[1:5, ])
new <- data.frame(x = c(0.2, 0.8), group = c("g1", "g2"))
predict(fit, newdata = new)
}
\keyword{regression}
