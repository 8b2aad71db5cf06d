# Total-variation penalty from a triangle list.

grid_triangulation <- function(k, jitter = 0, seed = 1) {
  set.seed(seed)
  g <- expand.grid(c = 0:k, r = 0:k)
  x <- g$c
  y <- g$r
  interior <- g$c > 0 & g$c < k & g$r > 0 & g$r < k
  x[interior] <- x[interior] + runif(sum(interior), -jitter, jitter)
  y[interior] <- y[interior] + runif(sum(interior), -jitter, jitter)
  id <- function(r, c) r * (k + 1) + c + 1
  tri <- NULL
  for (r in 0:(k - 1)) for (c in 0:(k - 1)) {
    a <- id(r, c); b <- id(r, c + 1); d <- id(r + 1, c); e <- id(r + 1, c + 1)
    if (jitter > 0 && runif(1) < 0.5) {
      tri <- rbind(tri, c(a, b, d), c(b, e, d))
    } else {
      tri <- rbind(tri, c(a, b, e), c(a, e, d))
    }
  }
  list(x = x, y = y, tri = tri, boundary = !interior)
}

edges_of <- function(tri) {
  e <- rbind(tri[, 1:2], tri[, 2:3], tri[, c(1, 3)])
  e <- cbind(pmin(e[, 1], e[, 2]), pmax(e[, 1], e[, 2]))
  unique(e)
}

test_that("one row per edge with an interior end, four ascending columns", {
  m <- grid_triangulation(5, jitter = 0.3, seed = 2)
  P <- tv_penalty(m$x, m$y, m$tri)
  expect_s4_class(P, "dgCMatrix")
  e <- edges_of(m$tri)
  admitted <- !(m$boundary[e[, 1]] & m$boundary[e[, 2]])
  expect_equal(nrow(P), sum(admitted))
  expect_equal(ncol(P), length(m$x))
  per_row <- Matrix::rowSums(P != 0)
  expect_true(all(per_row >= 2 & per_row <= 4))
})

test_that("linear functions vanish and a straight kink gives slope jump times length", {
  for (jitter in c(0, 0.3)) {
    m <- grid_triangulation(6, jitter = jitter, seed = 3)
    on_line <- abs(m$x - 3) < 0.5
    m$x[on_line] <- 3
    P <- tv_penalty(m$x, m$y, m$tri)
    expect_lt(max(abs(P %*% (2 - 0.5 * m$x + 1.25 * m$y))), 1e-12)
    jumps <- as.vector(P %*% (2 * pmax(m$x - 3, 0)))
    # The interior edges along x = 3 carry the jump 2 times their length.
    e <- edges_of(m$tri)
    line_edges <- e[m$x[e[, 1]] == 3 & m$x[e[, 2]] == 3 &
                    !(m$boundary[e[, 1]] & m$boundary[e[, 2]]), , drop = FALSE]
    lengths <- abs(m$y[line_edges[, 1]] - m$y[line_edges[, 2]])
    nonzero <- abs(jumps) > 1e-12
    expect_equal(sum(nonzero), nrow(line_edges))
    expect_equal(sort(abs(jumps[nonzero])), sort(2 * lengths), tolerance = 1e-12)
    expect_equal(sum(abs(jumps)), 2 * 6, tolerance = 1e-12)
  }
})

test_that("the orientation of the triangles does not matter", {
  m <- grid_triangulation(4, jitter = 0.2, seed = 4)
  flipped <- m$tri[, c(1, 3, 2)]
  expect_equal(tv_penalty(m$x, m$y, m$tri), tv_penalty(m$x, m$y, flipped))
})

test_that("a single triangle has no interior edge", {
  P <- tv_penalty(c(0, 1, 0), c(0, 0, 1), matrix(1:3, 1))
  expect_equal(dim(P), c(0L, 3L))
})

test_that("bad triangulations get clear errors", {
  m <- grid_triangulation(2)
  expect_error(tv_penalty(m$x, m$y, rbind(m$tri, c(1, 2, 99))), "out of range")
  expect_error(tv_penalty(m$x, m$y, rbind(m$tri, c(1, 2, 1e10))), "10000000000 is out of range")
  expect_error(tv_penalty(m$x, m$y, rbind(m$tri, m$tri[1, c(2, 3, 1)])), "given twice")
  expect_error(tv_penalty(m$x, m$y, rbind(m$tri, c(1, 1, 2))), "repeats a vertex")
  expect_error(tv_penalty(c(0, 1, 2), c(0, 0, 0), matrix(1:3, 1)), "degenerate")
  # A third triangle on the edge 1-2 of a pair sharing it.
  x <- c(0, 1, 0.5, 0.5, 0.6)
  y <- c(0, 0, 1, -1, 0.5)
  expect_error(tv_penalty(x, y, rbind(c(1, 2, 3), c(1, 2, 4), c(1, 2, 5))), "more than two")
  # Two fans touching at vertex 1 only.
  x <- c(0, 1, 1, -1, -1)
  y <- c(0, 0, 1, 0, -1)
  expect_error(tv_penalty(x, y, rbind(c(1, 2, 3), c(1, 4, 5))), "manifold")
  expect_error(tv_penalty(c(0, 1, 0, 5), c(0, 0, 1, 5), matrix(1:3, 1)), "no triangle")
  expect_error(tv_penalty(m$x, m$y[-1], m$tri), "same length")
  expect_error(tv_penalty(m$x, m$y, m$tri[, 1:2]), "three columns")
})

test_that("numerically degenerate triangles are caught, by 'tol' or by the result", {
  # Four triangles around vertex 5, which sits a subnormal distance above the
  # edge 1-2: triangle (1, 2, 5) has a nonzero but tiny area.
  x <- c(0, 1, 1, 0, 0.5)
  y <- c(0, 0, 1, 1, 1e-310)
  tri <- rbind(c(1, 2, 5), c(2, 3, 5), c(3, 4, 5), c(4, 1, 5))
  expect_error(tv_penalty(x, y, tri), "not finite")
  expect_error(tv_penalty(x, y, tri, tol = 1e-12), "below 'tol'")
  y[5] <- 0.5
  expect_equal(nrow(tv_penalty(x, y, tri, tol = 1e-12)), 4L)
})
