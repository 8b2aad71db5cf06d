# Total-variation penalty of a piecewise-linear function on a triangulation.

#' Builds the circular neighbour lists of a triangulation.
#'
#' Each triangle is oriented counterclockwise; around every vertex the
#' triangles then chain their outer edges into one fan.  A closed fan makes
#' an interior vertex, an open one a boundary vertex whose list starts and
#' ends at its two boundary neighbours.
#' @noRd
.neighbour_lists <- function(x, y, triangles) {
  n <- length(x)
  tri <- triangles
  area2 <- (x[tri[, 2]] - x[tri[, 1]]) * (y[tri[, 3]] - y[tri[, 1]]) -
    (x[tri[, 3]] - x[tri[, 1]]) * (y[tri[, 2]] - y[tri[, 1]])
  if (any(area2 == 0)) {
    k <- which(area2 == 0)[1]
    stop(sprintf("triangle %d (vertices %s) is degenerate: its vertices are collinear",
                 k, paste(tri[k, ], collapse = ", ")), call. = FALSE)
  }
  flip <- area2 < 0
  tri[flip, 2:3] <- tri[flip, 3:2]

  # Wedges: around vertex v the triangle (v, a, b) leads from a to b.
  centre <- c(tri[, 1], tri[, 2], tri[, 3])
  from <- c(tri[, 2], tri[, 3], tri[, 1])
  to <- c(tri[, 3], tri[, 1], tri[, 2])

  # Every edge borders at most two triangles, once in each direction.
  directed <- paste(pmin(centre, from), pmax(centre, from), centre < from)
  if (anyDuplicated(directed)) {
    d <- which(duplicated(directed))[1]
    stop(sprintf("edge %d-%d is shared by more than two triangles, or by overlapping ones",
                 min(centre[d], from[d]), max(centre[d], from[d])), call. = FALSE)
  }

  # The neighbours of each vertex in fan order, and whether its fan closes.
  orders <- vector("list", n)
  closed <- logical(n)
  by_vertex <- split(seq_along(centre), factor(centre, levels = seq_len(n)))
  for (v in seq_len(n)) {
    w <- by_vertex[[v]]
    if (length(w) == 0L)
      stop(sprintf("vertex %d belongs to no triangle", v), call. = FALSE)
    succ <- to[w]
    names(succ) <- from[w]
    starts <- setdiff(from[w], to[w])
    if (length(starts) > 1L)
      stop(sprintf("vertex %d is not a manifold vertex: its triangles form several fans", v),
           call. = FALSE)
    first <- if (length(starts) == 1L) starts else from[w][1]
    order <- first
    current <- first
    repeat {
      nxt <- succ[as.character(current)]
      if (is.na(nxt) || nxt == first) break
      order <- c(order, nxt)
      current <- nxt
    }
    closed[v] <- length(starts) == 0L
    if (length(order) != length(w) + !closed[v])
      stop(sprintf("vertex %d is not a manifold vertex: its triangles form several fans", v),
           call. = FALSE)
    orders[[v]] <- as.integer(order)
  }

  # One circular list per vertex, stored one after another: each node links
  # to the next, the last node of a vertex back to its first.
  m <- lengths(orders)
  nbr_last <- cumsum(m)
  nbr_next <- seq_len(nbr_last[n]) + 1L
  nbr_next[nbr_last] <- nbr_last - m + 1L
  list(list = unlist(orders), nxt = as.integer(nbr_next),
       last = as.integer(nbr_last), flag = as.integer(!closed))
}

#' @noRd
.check_triangulation <- function(x, y, triangles) {
  if (!is.numeric(x) || !is.numeric(y) || length(x) != length(y))
    stop("'x' and 'y' must be numeric vectors of the same length", call. = FALSE)
  if (any(!is.finite(x)) || any(!is.finite(y)))
    stop("vertex coordinates must be finite", call. = FALSE)
  if (!is.matrix(triangles) || ncol(triangles) != 3L || nrow(triangles) == 0L)
    stop("'triangles' must be a matrix with three columns and at least one row", call. = FALSE)
  if (!is.numeric(triangles) || any(!is.finite(triangles)) ||
      any(triangles != round(triangles)))
    stop("'triangles' must hold whole vertex numbers", call. = FALSE)
  # Range first: numbers beyond the integer range would not survive the
  # conversion.
  n <- length(x)
  bad <- which(triangles < 1 | triangles > n)
  if (length(bad))
    stop(sprintf("vertex number %s is out of range 1..%d",
                 format(triangles[bad[1]], scientific = FALSE), n), call. = FALSE)
  tri <- matrix(as.integer(triangles), ncol = 3L)
  same <- tri[, 1] == tri[, 2] | tri[, 2] == tri[, 3] | tri[, 1] == tri[, 3]
  if (any(same))
    stop(sprintf("triangle %d repeats a vertex", which(same)[1]), call. = FALSE)
  key <- apply(tri, 1L, function(t) paste(sort(t), collapse = " "))
  if (anyDuplicated(key))
    stop(sprintf("triangle %d is given twice", anyDuplicated(key)), call. = FALSE)
  tri
}

tv_penalty <- function(x, y, triangles, tol = 0) {
  tri <- .check_triangulation(x, y, triangles)
  if (!is.numeric(tol) || length(tol) != 1L || is.na(tol) || tol < 0)
    stop("'tol' must be a single non-negative number", call. = FALSE)
  n <- length(x)
  nbrs <- .neighbour_lists(as.double(x), as.double(y), tri)
  # Each edge gives at most one row of four entries.
  n_edges <- length(nbrs$list) / 2
  capacity <- as.integer(4 * ceiling(n_edges))
  res <- .C("penalty_", n_vert = as.integer(n), capacity = capacity, unused = 0L,
            x = as.double(x), y = as.double(y), flag = nbrs$flag,
            list = nbrs$list, nxt = nbrs$nxt, last = nbrs$last,
            values = double(capacity), cols = integer(capacity), rows = 0L,
            tol = as.double(tol), info = 0L, PACKAGE = "vatel")
  if (res$info != 0L)
    stop(sprintf("a triangle next to penalty row %d has |2 * area| below 'tol'", res$rows),
         call. = FALSE)
  if (4 * res$rows > capacity)
    stop("internal error: penalty rows exceed the number of edges", call. = FALSE)
  rows <- res$rows
  used <- seq_len(4L * rows)
  if (any(!is.finite(res$values[used]))) {
    bad <- (which(!is.finite(res$values[used]))[1] - 1L) %/% 4L + 1L
    stop(sprintf("penalty row %d is not finite: a triangle next to its edge is numerically degenerate; set 'tol' to reject such triangles", bad),
         call. = FALSE)
  }
  Matrix::sparseMatrix(i = rep(seq_len(rows), each = 4L), j = res$cols[used],
                       x = res$values[used], dims = c(rows, n))
}
