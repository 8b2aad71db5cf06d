\name{tv_penalty}
\alias{tv_penalty}
\title{Total-Variation Penalty of a Triangulation}
\description{
  Builds the sparse matrix of gradient jumps of a continuous
  piecewise-linear function on a planar triangulation. Each row belongs to
  one edge that has at least one interior end vertex; applied to the vertex
  values of a function, the row gives the jump of its gradient across the
  edge, projected on the edge normal and scaled by the edge length. The sum
  of the absolute values of the rows is the total variation of the
  gradient.
}
\usage{
tv_penalty(x, y, triangles, tol = 0)
}
\arguments{
  \item{x, y}{numeric vectors of vertex coordinates, one entry per vertex.}
  \item{triangles}{an integer matrix with three columns: the vertex numbers
    (1-based) of each triangle, in either orientation.}
  \item{tol}{smallest accepted absolute value of twice a triangle's area.}
}
\details{
  The circular neighbour lists of the vertices and the boundary flags are
  derived from \code{triangles}: a vertex whose triangles do not close
  around it is a boundary vertex, and edges joining two boundary vertices
  get no row. The triangulation must be a manifold: every edge borders one
  or two triangles, and the triangles around each vertex form a single fan.
  Rows are ordered by the lower-numbered end of their edge; within a row
  the four vertex columns are ascending.
}
\value{
  A sparse matrix of class \code{"dgCMatrix"} with one row per admitted
  edge and one column per vertex, four entries per row.
}
\examples{
# a 3 x 3 grid of points cut into 8 triangles
x <- rep(0:2, times = 3)
y <- rep(0:2, each = 3)
tri <- rbind(c(1, 2, 5), c(1, 5, 4), c(2, 3, 6), c(2, 6, 5),
             c(4, 5, 8), c(4, 8, 7), c(5, 6, 9), c(5, 9, 8))
P <- tv_penalty(x, y, tri)
P \%*\% (1 + 2 * x - y)        # a linear function has no gradient jump
sum(abs(P \%*\% pmax(x - 1, 0)))  # a kink along x = 1
}
