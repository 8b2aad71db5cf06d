\name{rq_sparse_example}
\alias{rq_sparse_example}
\title{Simulated Data for Sparse Quantile Regression}
\description{
  Generates a regression with a smooth effect of a covariate and group
  effects, whose design is sparse: a B-spline basis of the covariate (at
  most four nonzero entries per row) and one indicator column per group.
}
\usage{
rq_sparse_example(n = 5000L, n_groups = min(50L, n \%/\% 5L),
                  df = min(12L, n \%/\% 10L), seed = 1L)
}
\arguments{
  \item{n}{the number of observations, at least 40.}
  \item{n_groups}{the number of groups, between 1 and \code{n / 5}; every
    group receives at least one observation.  By default 50, or
    \code{n \%/\% 5} when that is smaller.}
  \item{df}{the number of B-spline columns (cubic splines from
    \code{\link[splines]{bs}}), between 4 and \code{n / 10}.  By default
    12, or \code{n \%/\% 10} when that is smaller.}
  \item{seed}{the seed given to \code{\link{set.seed}} before the data are
    drawn; the random number stream of the session is changed.}
}
\details{
  The covariate \eqn{x} is uniform on \eqn{(0, 1)}, the group effects are
  normal with standard deviation 0.5, and
  \deqn{y = \sin(2 \pi x) + 2x + \mathrm{effect}_g + (0.2 + 0.4x) \varepsilon}{%
        y = sin(2 pi x) + 2x + effect[g] + (0.2 + 0.4x) e}
  with \eqn{\varepsilon}{e} drawn from a t distribution with 3 degrees of
  freedom, so that the conditional quantiles differ in shape.  The spline
  basis has no intercept column; the group indicators take its place.
}
\value{
  A list with
  \item{X}{the \code{n} by \code{df + n_groups} design, a \code{dgCMatrix}
    with columns \code{bs1}, \dots and \code{g1}, \dots}
  \item{y}{the response.}
  \item{x}{the covariate.}
  \item{group}{the group of each observation, a factor.}
  \item{group_effects}{the true group effects.}
  \item{curve}{the true smooth effect, a function of \eqn{x}.}
}
\seealso{\code{\link{rq_sparse}}.}
\examples{
ex <- rq_sparse_example(n = 1000, n_groups = 10, df = 6)
dim(ex$X)
fit <- rq_sparse(ex$X, ex$y, tau = 0.5)
summary(coef(fit)[paste0("g", 1:10)] - ex$group_effects)
}
\keyword{datasets}
