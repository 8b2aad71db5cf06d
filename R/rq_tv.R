# Total-variation smoothing over a triangulation: quantile regression of y on
# a continuous piecewise-linear surface g over (x1, x2) with the penalty
# lambda * TV(grad g).
#
# The surface is given by its values theta at the vertices of a planar
# triangulation.  An observation at a vertex enters the design as an identity
# row; one inside a triangle as the row of its barycentric weights, so that
# B theta is the surface interpolated at the observations.  The penalty matrix
# P (tv_penalty) has one row per interior edge: P theta is the jump of the
# gradient across the edge times its length, so sum |P theta| is the total
# variation of the gradient.
#
# The fit minimises
#   sum_i rho_tau(y_i - B_i theta) + lambda sum_e |P_e theta|.
# The quantile-regression solver charges every row of its design
# rho_tau(u) = tau u+ + (1 - tau) u-, which for a penalty row would be
# lopsided unless tau = 1/2.  Each penalty row is therefore stacked twice,
# as +lambda P_e and -lambda P_e with response 0:
#   rho_tau(u) + rho_tau(-u) = tau u+ + (1 - tau) u- + tau u- + (1 - tau) u+ = |u|,
# so the stacked problem is exactly the penalised one at every tau, and an
# ordinary fit of the design [B; lambda P; -lambda P] solves it.
#
# lambda may be a grid; the fit then keeps the lambda of least Schwarz
# criterion
#   SIC(lambda) = log(fidelity / (n - df)) + log(n) df / (2 n),
# with fidelity = sum_i rho_tau(y_i - B_i theta) over the observations and
# df the number of observations that the surface interpolates (zero
# residuals, the effective dimension of the fit).  The scale is measured on
# the n - df observations that are not interpolated: measured over all n, it
# goes to zero as the fit approaches interpolation and its logarithm
# outweighs any charge for df, so that a nearly interpolating fit would win
# on noise alone.  A fit has to leave a tenth of the observations
# uninterpolated (df <= 0.9 n) to be measured at all; otherwise SIC = Inf.
#
# lambda is a pure number: scaling y, or both coordinates by the same
# factor, scales the fidelity and the penalty alike.  What sets its useful
# range is the triangulation: a vertex is interpolated while lambda times
# the 1-norm of its penalty column stays below the check-loss weight of its
# observations.  The default grid is centred on the median of that ratio
# and spans from nearly interpolating fits to the plane.

.tv_fail <- function(fmt, ...) stop(sprintf(fmt, ...), call. = FALSE)

# ---------------------------------------------------------------------------
# Locating points in the triangulation

# For each point (px, py): the triangle that holds it and its barycentric
# weights on the triangle's three vertices (NA outside every triangle).
# Triangles are binned by their bounding boxes into a grid of cells, so each
# point is tested only against the triangles of its cell.
.tv_locate <- function(vx, vy, tri, px, py) {
  nt <- nrow(tri)
  ax <- vx[tri[, 1]]; ay <- vy[tri[, 1]]
  bx <- vx[tri[, 2]]; by <- vy[tri[, 2]]
  cx <- vx[tri[, 3]]; cy <- vy[tri[, 3]]
  cells <- max(1L, as.integer(ceiling(sqrt(nt))))
  cell_of <- function(v, lo, hi) {
    span <- if (hi > lo) hi - lo else 1
    as.integer(pmin(cells, pmax(1, floor((v - lo) / span * cells) + 1)))
  }
  x_range <- range(vx)
  y_range <- range(vy)
  cx0 <- cell_of(pmin(ax, bx, cx), x_range[1], x_range[2])
  cx1 <- cell_of(pmax(ax, bx, cx), x_range[1], x_range[2])
  cy0 <- cell_of(pmin(ay, by, cy), y_range[1], y_range[2])
  cy1 <- cell_of(pmax(ay, by, cy), y_range[1], y_range[2])
  # one (cell, triangle) pair per cell that a triangle's box covers
  wide <- cx1 - cx0 + 1L
  covered <- wide * (cy1 - cy0 + 1L)
  pair_tri <- rep.int(seq_len(nt), covered)
  offset <- sequence(covered) - 1L
  pair_cell <- (cy0[pair_tri] + offset %/% wide[pair_tri] - 1L) * cells +
    cx0[pair_tri] + offset %% wide[pair_tri]
  by_cell <- order(pair_cell)
  pair_cell <- pair_cell[by_cell]
  pair_tri <- pair_tri[by_cell]
  cell_count <- tabulate(pair_cell, cells * cells)
  cell_start <- cumsum(c(1L, cell_count))[seq_len(cells * cells)]
  # every point against the triangles of its cell
  point_cell <- (cell_of(py, y_range[1], y_range[2]) - 1L) * cells +
    cell_of(px, x_range[1], x_range[2])
  tries <- cell_count[point_cell]
  pt <- rep.int(seq_along(px), tries)
  t <- pair_tri[rep.int(cell_start[point_cell], tries) + sequence(tries) - 1L]
  det <- (bx[t] - ax[t]) * (cy[t] - ay[t]) - (cx[t] - ax[t]) * (by[t] - ay[t])
  wb <- ((px[pt] - ax[t]) * (cy[t] - ay[t]) - (cx[t] - ax[t]) * (py[pt] - ay[t])) / det
  wc <- ((bx[t] - ax[t]) * (py[pt] - ay[t]) - (px[pt] - ax[t]) * (by[t] - ay[t])) / det
  wa <- 1 - wb - wc
  slack <- -1e-10
  inside <- which(wa >= slack & wb >= slack & wc >= slack)
  inside <- inside[!duplicated(pt[inside])]
  found <- rep(NA_integer_, length(px))
  found[pt[inside]] <- t[inside]
  weights <- matrix(NA_real_, length(px), 3L)
  weights[pt[inside], ] <- cbind(wa[inside], wb[inside], wc[inside])
  weights[abs(weights) < 1e-12] <- 0
  list(triangle = found, weights = weights)
}

# Exact text keys of points (hexadecimal doubles), for matching coordinates.
.tv_point_key <- function(x, y) paste(sprintf("%a", x), sprintf("%a", y))

# The interpolation matrix of the points: a row of barycentric weights per
# point, an identity row for a point that is a vertex; `outside` lists the
# points in no triangle (their rows are empty).
.tv_interpolation <- function(vx, vy, tri, px, py) {
  n <- length(px)
  at_vertex <- match(.tv_point_key(px, py), .tv_point_key(vx, vy))
  rest <- which(is.na(at_vertex))
  located <- .tv_locate(vx, vy, tri, px[rest], py[rest])
  inside <- !is.na(located$triangle)
  hit <- which(!is.na(at_vertex))
  rows <- c(hit, rep(rest[inside], 3L))
  cols <- c(at_vertex[hit], as.vector(tri[located$triangle[inside], , drop = FALSE]))
  vals <- c(rep(1, length(hit)), as.vector(located$weights[inside, , drop = FALSE]))
  keep <- vals != 0
  list(matrix = Matrix::sparseMatrix(i = rows[keep], j = cols[keep], x = vals[keep],
                                     dims = c(n, length(vx))),
       outside = rest[!inside])
}

# ---------------------------------------------------------------------------
# Inputs

.tv_coordinates <- function(x1, x2, what) {
  if (!is.numeric(x1) || !is.numeric(x2) || !is.null(dim(x1)) || !is.null(dim(x2)))
    .tv_fail("'x1' and 'x2' of the %s must be numeric vectors", what)
  if (length(x1) != length(x2))
    .tv_fail("'x1' and 'x2' of the %s have different lengths (%d and %d)", what,
             length(x1), length(x2))
  if (any(!is.finite(x1)) || any(!is.finite(x2)))
    .tv_fail("the %s have NA, NaN or infinite coordinates", what)
  list(x = as.double(x1), y = as.double(x2))
}

# Vertex coordinates from a two-column matrix, a data frame or a list.
.tv_vertices <- function(vertices) {
  if (is.list(vertices) && !is.data.frame(vertices) && length(vertices) == 2L)
    return(.tv_coordinates(vertices[[1L]], vertices[[2L]], "vertices"))
  if ((is.matrix(vertices) || is.data.frame(vertices)) && ncol(vertices) == 2L)
    return(.tv_coordinates(as.vector(vertices[, 1L]), as.vector(vertices[, 2L]),
                           "vertices"))
  .tv_fail("'vertices' must be a two-column matrix or data frame, or a list of two vectors")
}

# TRUE when the points lie on one line (to rounding): no triangulation.
# The cross products are taken against the two points farthest apart along
# the longer side of their bounding box.
.tv_collinear <- function(vx, vy) {
  by_x <- diff(range(vx)) >= diff(range(vy))
  a <- if (by_x) which.min(vx) else which.min(vy)
  b <- if (by_x) which.max(vx) else which.max(vy)
  dx <- vx[b] - vx[a]
  dy <- vy[b] - vy[a]
  cross <- dx * (vy - vy[a]) - dy * (vx - vx[a])
  all(abs(cross) <= 1e-12 * (dx * dx + dy * dy))
}

# The triangles of a planar triangulation given by its edges (from[k],
# to[k]), undirected, each once.  Around each vertex its neighbours are
# sorted by angle; two that follow each other counterclockwise, less than a
# half turn apart and joined by an edge, make a triangle with it.  Every
# triangle is found from each of its three corners and kept once, with its
# corners in counterclockwise order starting from the smallest.
.tv_triangles_from_edges <- function(vx, vy, from, to) {
  centre <- c(from, to)
  other <- c(to, from)
  angle <- atan2(vy[other] - vy[centre], vx[other] - vx[centre])
  fan <- order(centre, angle)
  centre <- centre[fan]
  other <- other[fan]
  # the next neighbour counterclockwise, wrapping round each vertex's fan
  first <- !duplicated(centre)
  last <- c(first[-1L], TRUE)
  following <- c(other[-1L], NA_integer_)
  following[last] <- other[first][cumsum(first)[last]]
  u <- other
  w <- following
  turn <- (vx[u] - vx[centre]) * (vy[w] - vy[centre]) -
    (vy[u] - vy[centre]) * (vx[w] - vx[centre])
  edge_key <- function(i, j) paste(pmin(i, j), pmax(i, j))
  joined <- edge_key(u, w) %in% edge_key(from, to)
  keep <- turn > 0 & joined & u != w
  v1 <- centre[keep]; v2 <- u[keep]; v3 <- w[keep]
  # rotate each counterclockwise triple to start at its smallest corner
  lead2 <- v2 < v1 & v2 < v3
  lead3 <- v3 < v1 & v3 < v2
  tri <- cbind(v1, v2, v3)
  tri[lead2, ] <- cbind(v2, v3, v1)[lead2, , drop = FALSE]
  tri[lead3, ] <- cbind(v3, v1, v2)[lead3, , drop = FALSE]
  tri <- tri[!duplicated(tri), , drop = FALSE]
  dimnames(tri) <- NULL
  tri
}

# The penalty of triangles given without vertices: they then number the
# distinct observation points, which a user may not expect, so a failure
# says so.
.tv_penalty_on_observations <- function(vx, vy, tri) {
  hint <- paste("without 'vertices', 'triangles' number the distinct observation",
                "points in the order of their first occurrence; give 'vertices'",
                "when the triangulation has vertices of its own")
  tryCatch(tv_penalty(vx, vy, tri),
           error = function(e) .tv_fail("%s (%s)", conditionMessage(e), hint))
}

# The Delaunay triangulation of the vertices, from the Delaunay edges that
# deldir finds.
.tv_delaunay <- function(vx, vy) {
  if (!requireNamespace("deldir", quietly = TRUE))
    .tv_fail(paste("'triangles' is missing and the deldir package, which would",
                   "triangulate the vertices, is not installed: give 'triangles'",
                   "or install deldir"))
  if (length(vx) < 3L)
    .tv_fail("at least three distinct points are needed for a triangulation")
  if (.tv_collinear(vx, vy))
    .tv_fail(paste("the %d distinct points lie on one line, so they cannot be",
                   "triangulated: a surface over (x1, x2) needs points spread in",
                   "both directions"), length(vx))
  # deldir reports on its own output stream now and then: keep it quiet
  utils::capture.output(
    dd <- suppressMessages(suppressWarnings(deldir::deldir(vx, vy))))
  if (dd$n.data != length(vx))
    .tv_fail("deldir dropped %d of the vertices (too close to each other)",
             length(vx) - dd$n.data)
  tri <- .tv_triangles_from_edges(vx, vy, dd$delsgs$ind1, dd$delsgs$ind2)
  if (nrow(tri) == 0L)
    .tv_fail("deldir found no triangle among the %d points", length(vx))
  tri
}

.tv_check_lambda <- function(lambda) {
  if (!is.numeric(lambda) || length(lambda) == 0L || any(!is.finite(lambda)) ||
      any(lambda <= 0))
    .tv_fail("'lambda' must be one or more positive numbers")
  sort(unique(as.double(lambda)))
}

# ---------------------------------------------------------------------------
# Fitting

# The Schwarz criterion of a fit with check loss `fidelity` that
# interpolates `df` of its `n` observations (see the head of this file).
.tv_sic <- function(fidelity, df, n) {
  if (df > 0.9 * n || !(fidelity > 0)) return(Inf)
  log(fidelity / (n - df)) + log(n) * df / (2 * n)
}

# The default lambda grid for the interpolation matrix B and the penalty P:
# the median over the observed vertices of (observation count) / (1-norm of
# the penalty column), from 10^-1.5 to 10^2.5 times it.
.tv_default_lambda <- function(B, P) {
  weight <- Matrix::colSums(B)
  reach <- Matrix::colSums(abs(P))
  ratio <- weight[weight > 0 & reach > 0] / reach[weight > 0 & reach > 0]
  centre <- if (length(ratio)) stats::median(ratio) else 1
  centre * 10^seq(-1.5, 2.5, by = 0.25)
}

# The fit kept from a grid: the smallest lambda whose criterion is within
# rounding of the least one (beyond the plane, larger lambdas give the same
# fit), with a warning when it lies at an end of the grid.
.tv_choose <- function(lambda, sic) {
  if (length(lambda) == 1L) return(1L)
  if (all(!is.finite(sic))) {
    warning(sprintf(paste("every lambda in the grid interpolates nearly all observations;",
                          "keeping the smallest (lambda = %s): try larger values"),
                    format(lambda[1L], digits = 3L)), call. = FALSE)
    return(1L)
  }
  least <- min(sic)
  best <- which(sic <= least + 1e-9 * max(1, abs(least)))[1L]
  if (best == 1L || best == length(lambda))
    warning(sprintf(paste("the chosen lambda = %s is the %s of the grid: the best",
                          "lambda may lie beyond it; try a grid that extends further"),
                    format(lambda[best], digits = 3L),
                    if (best == 1L) "smallest" else "largest"), call. = FALSE)
  best
}

# One fit at one lambda: the stacked design [B; lambda P; -lambda P].
.tv_fit_one <- function(B, P, y, tau, lambda, tol, max_iter) {
  X <- rbind(B, lambda * P, -lambda * P)
  response <- c(y, double(2L * nrow(P)))
  # At a very large lambda the scaled data rows are lost against the
  # penalty rows, and the fit's rank check leaves vertices out: that lambda
  # swamps the data just as a singular normal matrix does.
  aliased <- FALSE
  fit <- withCallingHandlers(
    rq_sparse(X, response, tau = tau, tol = tol, max_iter = max_iter),
    warning = function(w) {
      if (grepl("linearly dependent", conditionMessage(w))) {
        aliased <<- TRUE
      } else {
        # on a grid, say which lambda the solver's warning is about
        warning(sprintf("lambda = %s: %s", format(lambda, digits = 3L),
                        conditionMessage(w)), call. = FALSE)
      }
      invokeRestart("muffleWarning")
    })
  theta <- unname(fit$coefficients)
  if (aliased || anyNA(theta))
    stop(structure(class = c("vatel_tv_swamped", "error", "condition"),
                   list(message = "the penalty rows leave vertices undetermined", call = NULL)))
  fitted <- as.vector(B %*% theta)
  residuals <- y - fitted
  fidelity <- sum(residuals * (tau - (residuals < 0)))
  zero <- 1e-6 * max(1, abs(y))
  df <- sum(abs(residuals) <= zero)
  sic <- .tv_sic(fidelity, df, length(y))
  list(theta = theta, fitted = fitted, residuals = residuals, fidelity = fidelity,
       total_variation = sum(abs(as.vector(P %*% theta))), df = df, sic = sic,
       iterations = fit$iterations, converged = fit$converged)
}

# A fit at one lambda, or NULL when a large lambda makes the normal
# equations numerically singular (the penalty rows, whose null space is the
# planes, then swamp the data rows); with `single` that is an error.
.tv_fit_guarded <- function(B, P, y, tau, lambda, tol, max_iter, single) {
  swamped <- function(e) {
    if (single)
      .tv_fail(paste("lambda = %s is too large for these data: the penalty swamps",
                     "the data and the normal equations become numerically singular;",
                     "try a smaller lambda"), format(lambda, digits = 3L))
    NULL
  }
  tryCatch(.tv_fit_one(B, P, y, tau, lambda, tol, max_iter),
           vatel_tv_swamped = swamped,
           error = function(e) {
             if (!grepl("numerically singular|nearly singular", conditionMessage(e))) stop(e)
             swamped(e)
           })
}

rq_tv <- function(x1, x2, y, tau = 0.5, lambda = NULL, triangles = NULL,
                  vertices = NULL, tol = 1e-8, max_iter = 100L) {
  call <- match.call()
  obs <- .tv_coordinates(x1, x2, "observations")
  n <- length(obs$x)
  if (!is.numeric(y) || !is.null(dim(y)) || length(y) != n)
    .tv_fail("'y' must be a numeric vector with one value per observation (%d)", n)
  if (any(!is.finite(y)))
    .tv_fail("'y' contains NA, NaN or infinite values")
  y <- as.double(y)
  if (!is.numeric(tau) || length(tau) != 1L || !is.finite(tau) || tau <= 0 || tau >= 1)
    .tv_fail("'tau' must be a single number strictly between 0 and 1")
  if (!is.null(lambda)) lambda <- .tv_check_lambda(lambda)

  if (is.null(vertices)) {
    distinct <- !duplicated(.tv_point_key(obs$x, obs$y))
    vert <- list(x = obs$x[distinct], y = obs$y[distinct])
  } else {
    vert <- .tv_vertices(vertices)
    if (anyDuplicated(.tv_point_key(vert$x, vert$y)))
      .tv_fail("'vertices' holds the same point twice")
  }
  tri <- if (is.null(triangles)) .tv_delaunay(vert$x, vert$y) else triangles
  P <- if (is.null(triangles) || !is.null(vertices)) tv_penalty(vert$x, vert$y, tri)
       else .tv_penalty_on_observations(vert$x, vert$y, tri)
  tri <- matrix(as.integer(tri), ncol = 3L)
  if (nrow(P) == 0L)
    .tv_fail("the triangulation has no interior edge, so there is nothing to penalise")
  design <- .tv_interpolation(vert$x, vert$y, tri, obs$x, obs$y)
  outside <- design$outside
  if (length(outside))
    .tv_fail("%d observation(s) lie outside the triangulation (the first: %s)",
             length(outside), paste(outside[seq_len(min(5L, length(outside)))],
                                    collapse = ", "))
  if (is.null(lambda)) lambda <- .tv_default_lambda(design$matrix, P)

  fits <- lapply(lambda, function(l) .tv_fit_guarded(design$matrix, P, y, tau, l, tol,
                                                    max_iter, length(lambda) == 1L))
  failed <- vapply(fits, is.null, NA)
  if (all(failed))
    .tv_fail(paste("every lambda makes the normal equations numerically singular:",
                   "the penalty swamps the data; try smaller values"))
  if (any(failed))
    warning(sprintf(paste("lambda = %s dropped: the penalty swamps the data and the",
                          "normal equations become numerically singular"),
                    paste(format(lambda[failed], digits = 3L), collapse = ", ")),
            call. = FALSE)
  lambda <- lambda[!failed]
  fits <- fits[!failed]
  sic <- vapply(fits, `[[`, 0, "sic")
  path <- data.frame(lambda = lambda, fidelity = vapply(fits, `[[`, 0, "fidelity"),
                     total_variation = vapply(fits, `[[`, 0, "total_variation"),
                     df = vapply(fits, `[[`, 0L, "df"), sic = sic)
  best <- .tv_choose(lambda, sic)
  chosen <- fits[[best]]
  structure(list(coefficients = chosen$theta, fitted.values = chosen$fitted,
                 residuals = chosen$residuals, tau = tau, lambda = lambda[best],
                 fidelity = chosen$fidelity, total_variation = chosen$total_variation,
                 df = chosen$df, sic = chosen$sic, path = path,
                 vertices = data.frame(x1 = vert$x, x2 = vert$y), triangles = tri,
                 penalty = P, n = n, iterations = chosen$iterations,
                 converged = chosen$converged, call = call),
            class = "vatel_tv")
}

# ---------------------------------------------------------------------------
# Methods

# New points as coordinate vectors, from a data frame or list with x1 and
# x2 (or any two columns), or a two-column matrix.
.tv_newdata <- function(newdata) {
  if (is.data.frame(newdata) || (is.list(newdata) && !is.matrix(newdata))) {
    if (all(c("x1", "x2") %in% names(newdata)))
      return(.tv_coordinates(newdata$x1, newdata$x2, "new points"))
    if (length(newdata) == 2L)
      return(.tv_coordinates(as.vector(newdata[[1L]]), as.vector(newdata[[2L]]),
                             "new points"))
  }
  if (is.matrix(newdata) && ncol(newdata) == 2L)
    return(.tv_coordinates(as.vector(newdata[, 1L]), as.vector(newdata[, 2L]),
                           "new points"))
  .tv_fail(paste("'newdata' must be a data frame or list with x1 and x2, or a",
                 "two-column matrix"))
}

predict.vatel_tv <- function(object, newdata, ...) {
  if (missing(newdata) || is.null(newdata)) return(object$fitted.values)
  points <- .tv_newdata(newdata)
  v <- object$vertices
  design <- .tv_interpolation(v$x1, v$x2, object$triangles, points$x, points$y)
  values <- as.vector(design$matrix %*% object$coefficients)
  values[design$outside] <- NA_real_
  values
}

print.vatel_tv <- function(x, digits = max(3L, getOption("digits") - 3L), ...) {
  cat("Total-variation quantile smoothing over a triangulation, tau = ",
      format(x$tau, digits = digits), "\n", sep = "")
  cat(x$n, " observations, ", nrow(x$vertices), " vertices, ", nrow(x$triangles),
      " triangles, ", nrow(x$penalty), " penalised edges\n", sep = "")
  how <- if (nrow(x$path) > 1L)
    sprintf(" (least SIC over %d values)", nrow(x$path)) else ""
  cat("lambda = ", format(x$lambda, digits = digits), how, "\n", sep = "")
  cat("Fidelity (sum of check losses): ", format(x$fidelity, digits = digits),
      "; total variation of the gradient: ", format(x$total_variation, digits = digits),
      "\n", sep = "")
  cat("Interpolated observations (df): ", x$df, "; SIC: ", format(x$sic, digits = digits),
      "\n", sep = "")
  invisible(x)
}

# Breaks of the image colours over the range of z (widened when z is flat).
.tv_breaks <- function(z, colours) {
  span <- range(z, na.rm = TRUE)
  if (span[2] == span[1]) span <- span + c(-0.5, 0.5) * max(1, abs(span[1]))
  seq(span[1], span[2], length.out = colours + 1L)
}

# A vertical colour key for `colours` between `breaks`, drawn in the right
# margin beside the current plot.
.tv_colour_key <- function(breaks, colours) {
  usr <- graphics::par("usr")
  width <- usr[2] - usr[1]
  left <- usr[2] + 0.03 * width
  right <- left + 0.05 * width
  at <- function(value) usr[3] + (value - breaks[1]) / (breaks[length(breaks)] - breaks[1]) *
    (usr[4] - usr[3])
  n <- length(colours)
  graphics::rect(left, at(breaks[-(n + 1L)]), right, at(breaks[-1L]), col = colours,
                 border = NA, xpd = NA)
  graphics::rect(left, usr[3], right, usr[4], border = "grey20", xpd = NA)
  ticks <- pretty(breaks)
  ticks <- ticks[ticks >= breaks[1] & ticks <= breaks[n + 1L]]
  graphics::segments(right, at(ticks), right + 0.01 * width, at(ticks), xpd = NA)
  graphics::text(right + 0.01 * width, at(ticks), format(ticks), pos = 4, cex = 0.7,
                 xpd = NA)
}

plot.vatel_tv <- function(x, type = c("image", "persp"), grid = 60L, mesh = TRUE,
                          key = TRUE, xlab = "x1", ylab = "x2", main = NULL, ...) {
  type <- match.arg(type)
  if (!is.numeric(grid) || length(grid) != 1L || !is.finite(grid) || grid < 2)
    .tv_fail("'grid' must be a single number of at least 2")
  if (!is.logical(key) || length(key) != 1L || is.na(key))
    .tv_fail("'key' must be TRUE or FALSE")
  v <- x$vertices
  g1 <- seq(min(v$x1), max(v$x1), length.out = grid)
  g2 <- seq(min(v$x2), max(v$x2), length.out = grid)
  z <- matrix(predict(x, list(x1 = rep(g1, length(g2)), x2 = rep(g2, each = length(g1)))),
              length(g1), length(g2))
  if (is.null(main))
    main <- sprintf("tau = %s, lambda = %s", format(x$tau), format(x$lambda, digits = 3L))
  if (type == "image") {
    colours <- grDevices::hcl.colors(24L, "YlOrRd", rev = TRUE)
    breaks <- .tv_breaks(z, length(colours))
    if (key) {
      # room for the key in the right margin, for this plot only
      old_par <- graphics::par(mar = graphics::par("mar") + c(0, 0, 0, 3))
      on.exit(graphics::par(old_par))
    }
    graphics::image(g1, g2, z, xlab = xlab, ylab = ylab, main = main,
                    col = colours, breaks = breaks, ...)
    if (mesh) {
      tri <- x$triangles
      from <- as.vector(tri)
      to <- as.vector(tri[, c(2L, 3L, 1L)])
      graphics::segments(v$x1[from], v$x2[from], v$x1[to], v$x2[to],
                         col = grDevices::adjustcolor("steelblue4", 0.45), lty = 3)
    }
    # solid, labelled contours over the dotted blue mesh
    graphics::contour(g1, g2, z, add = TRUE, col = "black", labcex = 0.6)
    if (key) .tv_colour_key(breaks, colours)
  } else {
    graphics::persp(g1, g2, z, xlab = xlab, ylab = ylab, zlab = "fit", main = main,
                    theta = 35, phi = 30, col = "lightgoldenrod", border = NA, shade = 0.6,
                    ticktype = "detailed", ...)
  }
  invisible(z)
}
