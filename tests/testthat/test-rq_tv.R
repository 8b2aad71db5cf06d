# rq_tv(): quantile smoothing with the total-variation penalty of a
# triangulation, fitted by the interior-point solver on the stacked design.

# The vertices of a side x side grid on the unit square and its triangles,
# each grid cell cut along the same diagonal.
grid_mesh <- function(side) {
  g <- seq(0, 1, length.out = side)
  index <- function(i, j) (j - 1L) * side + i
  cells <- expand.grid(i = seq_len(side - 1L), j = seq_len(side - 1L))
  lower <- cbind(index(cells$i, cells$j), index(cells$i + 1L, cells$j),
                 index(cells$i + 1L, cells$j + 1L))
  upper <- cbind(index(cells$i, cells$j), index(cells$i + 1L, cells$j + 1L),
                 index(cells$i, cells$j + 1L))
  list(x = rep(g, side), y = rep(g, each = side), triangles = rbind(lower, upper))
}

# A plane with one kink along the grid line x2 = 1/2.
kinked <- function(x1, x2) 1 + x1 + 2 * pmax(x2 - 0.5, 0)

# The centroids of the triangles: points inside, away from every vertex.
centroids <- function(mesh) {
  tri <- mesh$triangles
  list(x = rowMeans(matrix(mesh$x[tri], ncol = 3L)),
       y = rowMeans(matrix(mesh$y[tri], ncol = 3L)))
}

check_loss <- function(e, tau) sum(e * (tau - (e < 0)))

test_that("a small lambda recovers a surface with one kink exactly", {
  mesh <- grid_mesh(7)
  inner <- centroids(mesh)
  set.seed(1)
  outliers <- 5 * sign(rnorm(length(mesh$x)))
  cases <- list(
    # at every vertex two exact values and one outlier: the median is exact
    list(tau = 0.5, x1 = rep(mesh$x, 3), x2 = rep(mesh$y, 3),
         noise = c(double(2 * length(mesh$x)), outliers)),
    # exact values at the vertices and inside the triangles
    list(tau = 0.25, x1 = c(mesh$x, inner$x), x2 = c(mesh$y, inner$y), noise = 0),
    list(tau = 0.8, x1 = c(mesh$x, inner$x), x2 = c(mesh$y, inner$y), noise = 0))
  for (case in cases) {
    y <- kinked(case$x1, case$x2) + case$noise
    for (lambda in c(1e-3, 0.1, 1)) {
      fit <- rq_tv(case$x1, case$x2, y, tau = case$tau, lambda = lambda,
                   triangles = mesh$triangles, vertices = mesh[c("x", "y")])
      expect_true(fit$converged)
      expect_lt(max(abs(coef(fit) - kinked(mesh$x, mesh$y))), 1e-6)
      # the kink has slope jump 2 along a line of length 1
      expect_equal(fit$total_variation, 2, tolerance = 1e-6)
    }
  }
})

test_that("the total variation of the fit decreases as lambda grows", {
  mesh <- grid_mesh(8)
  set.seed(2)
  x1 <- rep(mesh$x, 2)
  x2 <- rep(mesh$y, 2)
  y <- kinked(x1, x2) + sin(5 * x1) * x2 + rnorm(length(x1), sd = 0.2)
  for (tau in c(0.3, 0.5)) {
    lambda <- 10^seq(-2, 1.5, by = 0.5)
    fit <- suppressWarnings(rq_tv(x1, x2, y, tau = tau, lambda = lambda,
                                  triangles = mesh$triangles))
    path <- fit$path
    expect_identical(path$lambda, lambda)
    expect_true(all(diff(path$total_variation) <= 1e-6 * path$total_variation[1]))
    expect_gt(path$total_variation[1], 10 * path$total_variation[length(lambda)] + 1)
    # the fidelity grows as the surface is smoothed
    expect_true(all(diff(path$fidelity) >= -1e-6 * path$fidelity[length(lambda)]))
    # the largest lambda leaves a plane: no gradient jumps at all
    plane <- rq_tv(x1, x2, y, tau = tau, lambda = 30, triangles = mesh$triangles)
    expect_lt(plane$total_variation, 1e-6)
    # the chosen lambda is the one of least SIC, recomputed from its parts
    n <- length(y)
    sic <- log(path$fidelity / (n - path$df)) + log(n) * path$df / (2 * n)
    measured <- path$df <= 0.9 * n
    expect_equal(path$sic[measured], sic[measured])
    expect_true(all(path$sic[!measured] == Inf))
    expect_identical(fit$lambda, lambda[which.min(path$sic)])
    expect_identical(fit$fidelity, check_loss(residuals(fit), tau))
  }
})

# The penalised problem as a linear program of its own, solved by CLP:
#   min sum tau u+ + (1 - tau) u- + lambda sum (v+ + v-)
#   s.t. B theta + u+ - u- = y,  P theta - v+ + v- = 0,
# theta = t+ - t- free, every other variable non-negative.
clp_objective <- function(B, P, y, tau, lambda) {
  clp <- Sys.which("clp")
  B <- as(B, "CsparseMatrix")
  P <- as(P, "CsparseMatrix")
  n <- nrow(B)
  e <- nrow(P)
  m <- ncol(B)
  A <- rbind(cbind(B, -B, Matrix::Diagonal(n), -Matrix::Diagonal(n),
                   Matrix::Matrix(0, n, 2 * e)),
             cbind(P, -P, Matrix::Matrix(0, e, 2 * n), -Matrix::Diagonal(e),
                   Matrix::Diagonal(e)))
  A <- as(as(A, "generalMatrix"), "CsparseMatrix")
  cost <- c(double(2 * m), rep(tau, n), rep(1 - tau, n), rep(lambda, 2 * e))
  rows <- paste0("r", seq_len(n + e))
  lines <- c("NAME TV", "ROWS", " N obj", paste(" E", rows), "COLUMNS")
  for (j in seq_len(ncol(A))) {
    k <- (A@p[j] + 1L):A@p[j + 1L]
    entries <- if (A@p[j + 1L] > A@p[j]) sprintf(" c%d %s %.17g", j, rows[A@i[k] + 1L], A@x[k])
    lines <- c(lines, if (cost[j] != 0) sprintf(" c%d obj %.17g", j, cost[j]), entries)
  }
  lines <- c(lines, "RHS", sprintf(" rhs %s %.17g", rows[seq_len(n)][y != 0], y[y != 0]),
             "ENDATA")
  model <- tempfile(fileext = ".mps")
  writeLines(lines, model)
  out <- system2(clp, c(model, "-primalT", "1e-10", "-dualT", "1e-10", "-solve"),
                 stdout = TRUE, stderr = TRUE)
  unlink(model)
  found <- grep("^Optimal objective", out, value = TRUE)
  if (length(found) != 1L) stop(paste(out, collapse = "\n"))
  as.numeric(sub("^Optimal objective +([-+0-9.eE]+).*$", "\\1", found))
}

test_that("the default lambda grid picks a plane for a noisy plane and keeps a kink", {
  skip_if_not_installed("deldir")
  set.seed(5)
  n <- 300
  x1 <- runif(n)
  x2 <- runif(n)
  noise <- 0.2 * rnorm(n)
  plane <- rq_tv(x1, x2, 1 + x1 + x2 + noise)
  # a (near-)plane, not a nearly interpolating surface
  expect_lt(plane$df, 10)
  expect_lt(plane$total_variation, 1e-3)
  expect_lt(max(abs(fitted(plane) - (1 + x1 + x2))), 0.2)
  grid <- plane$path$lambda
  expect_length(grid, 17L)
  expect_gt(grid[17] / grid[1], 9e3)
  # the grid spans from nearly interpolating fits to the plane
  expect_gt(plane$path$df[1], 0.9 * n)
  expect_lt(plane$path$total_variation[17], 1e-6)
  # lambda is a pure number: rescaling y and the coordinates changes nothing
  scaled <- rq_tv(1000 * x1, 1000 * x2, 50 * (1 + x1 + x2 + noise))
  expect_equal(scaled$path$lambda, grid)
  expect_equal(scaled$lambda, plane$lambda)
  # a kink of slope jump 2 along x2 = 1/2 survives the selection
  truth <- kinked(x1, x2)
  kink <- rq_tv(x1, x2, truth + noise)
  best_plane <- rq_tv(x1, x2, truth + noise, lambda = max(grid))
  expect_lt(kink$df, 0.2 * n)
  expect_gt(kink$total_variation, 1)
  expect_lt(mean(abs(fitted(kink) - truth)), 0.5 * mean(abs(fitted(best_plane) - truth)))
})

test_that("a lambda chosen at an end of its grid is warned about", {
  set.seed(6)
  n <- 300
  x1 <- runif(n)
  x2 <- runif(n)
  y <- 1 + x1 + x2 + 0.2 * rnorm(n)
  mesh <- grid_mesh(6)
  cases <- list(list(lambda = c(0.05, 0.1), end = "largest", chosen = 0.1),
                list(lambda = c(50, 100), end = "smallest", chosen = 50))
  for (case in cases) {
    expect_warning(fit <- rq_tv(x1, x2, y, lambda = case$lambda, triangles = mesh$triangles,
                                vertices = mesh[c("x", "y")]),
                   sprintf("lambda = %s is the %s of the grid", case$chosen, case$end))
    expect_identical(fit$lambda, case$chosen)
  }
  expect_warning(fit <- rq_tv(mesh$x, mesh$y, kinked(mesh$x, mesh$y), lambda = c(1e-3, 1e-2),
                              triangles = mesh$triangles),
                 "every lambda in the grid interpolates nearly all")
  expect_identical(fit$lambda, 1e-3)
  # a grid whose interior holds the best lambda gives no warning
  expect_silent(rq_tv(x1, x2, y, lambda = c(0.05, 0.5, 2, 8), triangles = mesh$triangles,
                      vertices = mesh[c("x", "y")]))
})

test_that("the penalty is charged symmetrically at every tau: CLP agrees", {
  skip_if(!nzchar(Sys.which("clp")), "the CLP solver is not installed")
  mesh <- grid_mesh(6)
  inner <- centroids(mesh)
  set.seed(3)
  x1 <- c(mesh$x, inner$x)
  x2 <- c(mesh$y, inner$y)
  y <- kinked(x1, x2) + stats::rexp(length(x1)) - 1
  for (case in list(c(0.2, 0.05), c(0.5, 0.3), c(0.9, 0.1))) {
    tau <- case[1]
    lambda <- case[2]
    fit <- rq_tv(x1, x2, y, tau = tau, lambda = lambda, triangles = mesh$triangles,
                 vertices = mesh[c("x", "y")])
    ours <- fit$fidelity + lambda * fit$total_variation
    B <- .tv_interpolation(mesh$x, mesh$y, mesh$triangles, x1, x2)$matrix
    reference <- clp_objective(B, fit$penalty, y, tau, lambda)
    expect_lt(abs(ours - reference), 1e-6 * reference)
  }
})

test_that("points inside triangles are interpolated, points outside give NA", {
  mesh <- grid_mesh(5)
  inner <- centroids(mesh)
  set.seed(4)
  x1 <- c(mesh$x, runif(40))
  x2 <- c(mesh$y, runif(40))
  y <- kinked(x1, x2) + rnorm(length(x1), sd = 0.1)
  fit <- rq_tv(x1, x2, y, lambda = 0.5, triangles = mesh$triangles,
               vertices = mesh[c("x", "y")])
  expect_equal(predict(fit, data.frame(x1 = mesh$x, x2 = mesh$y)), coef(fit))
  expect_identical(predict(fit), fitted(fit))
  expect_equal(fitted(fit) + residuals(fit), y)
  # a centroid takes the mean of its triangle's three vertex values
  tri <- mesh$triangles
  expect_equal(predict(fit, cbind(inner$x, inner$y)),
               rowMeans(matrix(coef(fit)[tri], ncol = 3L)), tolerance = 1e-12)
  # on a shared edge both triangles give the same value
  expect_equal(predict(fit, list(x1 = 0.125, x2 = 0.125)),
               mean(coef(fit)[c(1L, 7L)]), tolerance = 1e-12)
  expect_identical(is.na(predict(fit, list(x1 = c(0.5, 1.5, -0.1), x2 = c(0.5, 0.5, 0.2)))),
                   c(FALSE, TRUE, TRUE))
  expect_error(predict(fit, "a"), "'newdata' must be")
})

test_that("without triangles the distinct data points are triangulated by deldir", {
  skip_if_not_installed("deldir")
  set.seed(5)
  x1 <- runif(60)
  x2 <- runif(60)
  x1 <- c(x1, x1[1:10])
  x2 <- c(x2, x2[1:10])
  y <- kinked(x1, x2) + rnorm(70, sd = 0.05)
  fit <- rq_tv(x1, x2, y, lambda = 0.2)
  expect_identical(nrow(fit$vertices), 60L)
  expect_identical(fit$vertices$x1, x1[1:60])
  dd <- suppressWarnings(deldir::deldir(x1[1:60], x2[1:60]))
  expect_identical(nrow(fit$triangles), nrow(deldir::triMat(dd)))
  expect_equal(predict(fit, data.frame(x1 = x1, x2 = x2)), fitted(fit))
  expect_output(print(fit), "60 vertices")
})

test_that("the triangles built from deldir's edges are triMat's triangles", {
  skip_if_not_installed("deldir")
  # rows sorted within and among themselves: the triangles as a set
  as_set <- function(tri) {
    tri <- t(apply(tri, 1L, sort))
    tri[do.call(order, as.data.frame(tri)), , drop = FALSE]
  }
  side <- expand.grid(x = 1:7, y = 1:6)  # cocircular points everywhere
  set.seed(8)
  clustered <- list(x = c(runif(30), 10 + runif(30)), y = c(runif(30), runif(30)))
  point_sets <- list(list(x = runif(4), y = runif(4)), list(x = runif(40), y = runif(40)),
                     list(x = runif(700), y = runif(700)), list(x = side$x, y = side$y),
                     clustered, list(x = c(0, 1, 2, 3, 1.5), y = c(0, 0, 0, 0, 1)))
  for (pts in point_sets) {
    ours <- .tv_delaunay(pts$x, pts$y)
    dd <- suppressWarnings(deldir::deldir(pts$x, pts$y))
    reference <- deldir::triMat(dd)
    area2 <- function(t) (pts$x[t[, 2]] - pts$x[t[, 1]]) * (pts$y[t[, 3]] - pts$y[t[, 1]]) -
      (pts$x[t[, 3]] - pts$x[t[, 1]]) * (pts$y[t[, 2]] - pts$y[t[, 1]])
    reference <- reference[area2(reference) != 0, , drop = FALSE]
    expect_identical(as_set(ours), as_set(matrix(as.integer(reference), ncol = 3L)))
    # counterclockwise, as the penalty and the point location expect
    expect_true(all(area2(ours) > 0))
  }
})

test_that("rq_tv says clearly what is wrong with the points or the triangles", {
  skip_if_not_installed("deldir")
  mesh <- grid_mesh(5)
  set.seed(9)
  x1 <- runif(40)
  x2 <- runif(40)
  cases <- list(
    # three points make one triangle and no interior edge
    list(list(c(0, 1, 0), c(0, 0, 1), 1:3), "no interior edge"),
    list(list(1:10, 2 * (1:10), 1:10), "lie on one line"),
    list(list(c(0, 1, 2, 0, 1, 2), c(0, 1, 2, 0, 1, 2) * 1e-3, 1:6), "lie on one line"),
    # triangles given without vertices number the observation points
    list(list(x1, x2, x1, lambda = 1, triangles = mesh$triangles),
         "without 'vertices', 'triangles' number the distinct observation points"),
    list(list(c(mesh$x, 0.3), c(mesh$y, 0.3), c(mesh$x, 0.3), lambda = 1,
              triangles = mesh$triangles), "vertex 26 belongs to no triangle \\(without 'vertices'"))
  for (case in cases) expect_error(do.call(rq_tv, case[[1]]), case[[2]])
  # nothing is printed on the way to the error
  expect_silent(try(rq_tv(1:10, 2 * (1:10), 1:10), silent = TRUE))
  # the solver's warnings on a grid name their lambda
  said <- character()
  withCallingHandlers(rq_tv(x1, x2, x1 + rnorm(40), lambda = c(0.1, 0.5, 2), max_iter = 3),
                      warning = function(w) {
                        said <<- c(said, conditionMessage(w))
                        invokeRestart("muffleWarning")
                      })
  for (lambda in c("0.1", "0.5", "2"))
    expect_true(any(startsWith(said, sprintf(
      "lambda = %s: the interior-point iteration did not converge", lambda))))
})

test_that("plot draws an image or a perspective view of the fitted surface", {
  mesh <- grid_mesh(5)
  fit <- rq_tv(mesh$x, mesh$y, kinked(mesh$x, mesh$y), lambda = 0.1,
               triangles = mesh$triangles)
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  z <- plot(fit, grid = 9)
  expect_identical(dim(z), c(9L, 9L))
  expect_equal(z, outer(seq(0, 1, length.out = 9), seq(0, 1, length.out = 9), kinked),
               tolerance = 1e-6)
  expect_identical(plot(fit, type = "persp", grid = 9), z)
  expect_error(plot(fit, type = "contour"), "'arg' should be one of")
  expect_error(plot(fit, grid = 1), "'grid' must be")
  expect_error(plot(fit, key = NA), "'key' must be TRUE or FALSE")
  # the key borrows a wider right margin for its own plot only
  margins <- graphics::par("mar")
  for (key in c(TRUE, FALSE)) {
    expect_identical(plot(fit, grid = 9, key = key), z)
    expect_identical(graphics::par("mar"), margins)
  }
  # the colours span the surface's range, a flat one included
  expect_identical(range(.tv_breaks(z, 24L)), range(z))
  expect_length(.tv_breaks(z, 24L), 25L)
  expect_identical(.tv_breaks(matrix(2, 3, 3), 4L), seq(1, 3, length.out = 5))
})

test_that("rq_tv refuses bad input, naming the argument", {
  mesh <- grid_mesh(4)
  y <- kinked(mesh$x, mesh$y)
  tri <- mesh$triangles
  cases <- list(
    list(list(mesh$x, mesh$y, y[-1], triangles = tri), "'y' must be a numeric vector"),
    list(list(mesh$x, mesh$y, replace(y, 2, NA), triangles = tri), "'y' contains NA"),
    list(list(mesh$x, mesh$y[-1], y, triangles = tri), "different lengths"),
    list(list(mesh$x, mesh$y, y, tau = 1, triangles = tri), "'tau' must be"),
    list(list(mesh$x, mesh$y, y, lambda = 0, triangles = tri), "'lambda' must be"),
    list(list(mesh$x, mesh$y, y, lambda = c(1, NA), triangles = tri), "'lambda' must be"),
    list(list(c(mesh$x, 2), c(mesh$y, 2), c(y, 1), triangles = tri,
              vertices = cbind(mesh$x, mesh$y)), "1 observation\\(s\\) lie outside .* 17"),
    list(list(mesh$x, mesh$y, y, triangles = tri, vertices = cbind(1:3, 1:3, 1:3)),
         "'vertices' must be"),
    list(list(mesh$x, mesh$y, y, triangles = tri,
              vertices = rbind(cbind(mesh$x, mesh$y), c(0, 0))), "same point twice"),
    list(list(mesh$x, mesh$y, y, triangles = rbind(tri, c(1, 2, 99))), "99 is out of range"),
    list(list(c(0, 1, 0), c(0, 0, 1), y[1:3], triangles = rbind(c(1, 2, 3))),
         "no interior edge"))
  for (case in cases) expect_error(do.call(rq_tv, case[[1]]), case[[2]])
})

test_that("a lambda that swamps the data is refused alone and dropped from a grid", {
  mesh <- grid_mesh(8)
  set.seed(2)
  x1 <- rep(mesh$x, 2)
  x2 <- rep(mesh$y, 2)
  y <- kinked(x1, x2) + sin(5 * x1) * x2 + rnorm(length(x1), sd = 0.2)
  # (rq_sparse fits in scaled units, so the penalty swamps the data only at
  # a larger lambda than the data's units alone would suggest.)
  expect_error(rq_tv(x1, x2, y, lambda = 1e5, triangles = mesh$triangles),
               "lambda = 1e\\+05 is too large")
  expect_warning(
    expect_warning(fit <- rq_tv(x1, x2, y, lambda = c(0.1, 1, 1e5), triangles = mesh$triangles),
                   "lambda = 1e\\+05 dropped"),
    "lambda = 1 is the largest of the grid")
  expect_identical(fit$path$lambda, c(0.1, 1))
  # Larger still, the fit's rank check leaves vertices out: refused the same way.
  expect_error(rq_tv(x1, x2, y, lambda = 1e8, triangles = mesh$triangles),
               "lambda = 1e\\+08 is too large")
})

test_that("a large lambda that the fit still resolves gives the best plane", {
  mesh <- grid_mesh(8)
  set.seed(2)
  x1 <- rep(mesh$x, 2)
  x2 <- rep(mesh$y, 2)
  y <- kinked(x1, x2) + sin(5 * x1) * x2 + rnorm(length(x1), sd = 0.2)
  fit <- rq_tv(x1, x2, y, lambda = 100, triangles = mesh$triangles)
  expect_true(fit$converged)
  expect_lt(fit$total_variation, 1e-8)
  grid <- rq_tv(x1, x2, y, lambda = c(0.1, 1, 100), triangles = mesh$triangles)
  expect_identical(grid$path$lambda, c(0.1, 1, 100))
  expect_lt(grid$path$total_variation[3], 1e-8)
})
