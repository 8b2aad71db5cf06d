\name{rq_tv}
\alias{rq_tv}
\alias{predict.vatel_tv}
\alias{plot.vatel_tv}
\alias{print.vatel_tv}
\title{Quantile Smoothing with a Total-Variation Penalty on a Triangulation}
\description{
  Fits a conditional quantile surface \eqn{g(x_1, x_2)}{g(x1, x2)} that is
  continuous and piecewise linear on a planar triangulation, by penalising
  the total variation of its gradient: the sum, over the interior edges, of
  the absolute jump of the gradient across the edge times the edge length.
}
\usage{
rq_tv(x1, x2, y, tau = 0.5, lambda = NULL, triangles = NULL,
      vertices = NULL, tol = 1e-8, max_iter = 100L)

\method{predict}{vatel_tv}(object, newdata, ...)

\method{plot}{vatel_tv}(x, type = c("image", "persp"), grid = 60L, mesh = TRUE,
     key = TRUE, xlab = "x1", ylab = "x2", main = NULL, ...)

\method{print}{vatel_tv}(x, digits = max(3L, getOption("digits") - 3L), ...)
}
\arguments{
  \item{x1, x2}{numeric vectors: the coordinates of the observations.}
  \item{y}{numeric vector: the responses.}
  \item{tau}{the quantile, strictly between 0 and 1.}
  \item{lambda}{the penalty weight: one positive number, or several, of
    which the one of least Schwarz criterion is kept (see Details).  By
    default a grid of 17 values relative to the triangulation (see
    Details), from nearly interpolating fits to a plane.}
  \item{triangles}{a three-column matrix of vertex numbers, one row per
    triangle.  If \code{NULL}, the vertices are triangulated by
    \code{\link[deldir]{deldir}} (Delaunay), which must then be installed.}
  \item{vertices}{the vertices of the triangulation: a two-column matrix or
    data frame, or a list of two coordinate vectors.  If \code{NULL}, the
    distinct observation points, in the order of their first occurrence.}
  \item{tol, max_iter}{the relative duality-gap tolerance and the iteration
    limit of the interior-point solver (see \code{\link{rq_sparse}}).}
  \item{object, x}{a \code{"vatel_tv"} fit.}
  \item{newdata}{points to predict at: a data frame or list with
    components \code{x1} and \code{x2} (or any two), or a two-column matrix;
    missing: the observations.}
  \item{type}{\code{"image"}: a colour image with labelled black contour
    lines (and the triangulation as dotted blue lines when \code{mesh} is
    \code{TRUE}); \code{"persp"}: a perspective view.}
  \item{grid}{the number of grid points per axis at which the surface is
    evaluated for the plot.}
  \item{mesh}{logical: draw the triangle edges over the image?}
  \item{key}{logical: draw a colour key of the surface values to the right
    of the image (in a margin widened for it)?}
  \item{xlab, ylab, main}{axis labels and title.}
  \item{digits}{significant digits to print.}
  \item{\dots}{further arguments to \code{\link[graphics]{image}} or
    \code{\link[graphics]{persp}}; not used by \code{predict} and
    \code{print}.}
}
\details{
  The surface is given by its values \eqn{\theta}{theta} at the vertices.
  An observation at a vertex enters the design as an identity row, one
  inside a triangle as the row of its barycentric weights, so that the
  design row times \eqn{\theta}{theta} is the surface at the observation.
  Every observation must lie in a triangle.  With \eqn{P} the penalty
  matrix of \code{\link{tv_penalty}}, the fit minimises
  \deqn{\sum_i \rho_\tau(y_i - B_i \theta) + \lambda \sum_e |P_e \theta|,}{
    sum_i rho_tau(y_i - B_i theta) + lambda sum_e |P_e theta|,}
  with \eqn{\rho_\tau(u) = u(\tau - I(u < 0))}{rho_tau(u) = u (tau - I(u < 0))}.
  It is solved as an ordinary sparse quantile regression
  (\code{\link{rq_sparse}}) of \eqn{(y, 0, 0)} on the stacked design
  \eqn{[B; \lambda P; -\lambda P]}{[B; lambda P; -lambda P]}: the solver
  charges a row \eqn{\rho_\tau}{rho_tau} of its residual, and since
  \eqn{\rho_\tau(u) + \rho_\tau(-u) = |u|}{rho_tau(u) + rho_tau(-u) = |u|},
  each pair of penalty rows is charged exactly
  \eqn{\lambda |P_e \theta|}{lambda |P_e theta|}, whatever \eqn{\tau}{tau}.
  (A single row \eqn{\lambda P_e}{lambda P_e} would be charged
  \eqn{\tau}{tau} or \eqn{1 - \tau}{1 - tau} times its absolute value by its
  sign.)

  With several values of \code{lambda}, each is fitted and the smallest
  one of least Schwarz criterion
  \deqn{SIC(\lambda) = \log(F/(n - df)) + \log(n)\, df / (2n)}{
    SIC(lambda) = log(F / (n - df)) + log(n) df / (2 n)}
  is kept, with \eqn{F} the fidelity \eqn{\sum_i \rho_\tau(y_i - \hat g(x_i))}{
  sum_i rho_tau(y_i - g(x_i))} and \eqn{df} the number of observations
  that the fit interpolates (residuals of magnitude at most
  \eqn{10^{-6} \max(1, |y|)}{1e-6 max(1, |y|)}), the effective dimension
  of the fit.  The scale \eqn{F/(n - df)} is the mean check loss of the
  observations that are not interpolated: measured over all \eqn{n} it
  would vanish as the fit approaches interpolation, and a nearly
  interpolating fit would win on noise alone.  A fit that interpolates
  more than nine tenths of the observations (\eqn{df > 0.9 n}) leaves too
  little to measure and gets \eqn{SIC = \infty}{SIC = Inf}.  A warning
  says when the chosen \code{lambda} is the smallest or the largest of the
  grid.

  \code{lambda} is a pure number: scaling \code{y}, or both coordinates by
  one factor, scales the fidelity and the penalty alike.  Its useful range
  is set by the triangulation: a vertex stays interpolated while
  \code{lambda} times the 1-norm of its penalty column is below the number
  of observations on it.  The default grid is \eqn{c \cdot 10^{k/4}}{c *
  10^(k/4)}, \eqn{k = -6, \dots, 10}{k = -6, ..., 10}, with \eqn{c} the
  median of that ratio over the vertices that carry observations.  A
  \code{lambda} so large that the penalty swamps the data can make the
  normal equations of the solver numerically singular: such values are
  dropped from a grid with a warning, and refused when given alone.
}
\value{
  \code{rq_tv}: an object of class \code{"vatel_tv"}, a list with
  \item{coefficients}{the fitted values at the vertices.}
  \item{fitted.values, residuals}{at the observations.}
  \item{tau, lambda}{the quantile and the penalty weight of the fit.}
  \item{fidelity, total_variation, df, sic}{the sum of check losses, the
    total variation of the fitted gradient \eqn{\sum_e |P_e \hat\theta|}{
    sum_e |P_e theta|}, the number of interpolated observations and the
    Schwarz criterion.}
  \item{path}{a data frame of these for every \code{lambda} fitted.}
  \item{vertices, triangles, penalty}{the triangulation (vertex
    coordinates \code{x1}, \code{x2}) and the penalty matrix.}
  \item{n, iterations, converged, call}{the number of observations, the
    solver's iterations and convergence at the chosen \code{lambda}, and
    the call.}
  \code{predict}: the fitted surface at the new points (\code{NA} outside
  the triangulation).  \code{plot}: the matrix of surface values on the
  grid, invisibly.
}
\seealso{
  \code{\link{tv_penalty}}, \code{\link{rq_sparse}}.
}
\examples{
# a surface with a kink along x2 = 1/2, observed with skewed noise
set.seed(1)
n <- 300
x1 <- runif(n)
x2 <- runif(n)
y <- 1 + x1 + 2 * pmax(x2 - 0.5, 0) + rexp(n, 4)
if (requireNamespace("deldir", quietly = TRUE)) {
  fit <- rq_tv(x1, x2, y, tau = 0.5)
  print(fit)
  print(fit$path)
  print(predict(fit, data.frame(x1 = c(0.2, 0.8), x2 = c(0.2, 0.8))))
  plot(fit)
  plot(fit, type = "persp")
}

# a regular 6 x 6 grid of vertices with given triangles
g <- seq(0, 1, length.out = 6)
vx <- rep(g, 6)
vy <- rep(g, each = 6)
k <- function(i, j) (j - 1) * 6 + i
cells <- expand.grid(i = 1:5, j = 1:5)
tri <- rbind(cbind(k(cells$i, cells$j), k(cells$i + 1, cells$j), k(cells$i + 1, cells$j + 1)),
             cbind(k(cells$i, cells$j), k(cells$i + 1, cells$j + 1), k(cells$i, cells$j + 1)))
fit <- rq_tv(x1, x2, y, tau = 0.25, lambda = 0.5, triangles = tri,
             vertices = cbind(vx, vy))
fit
}
\keyword{smooth}
\keyword{regression}
