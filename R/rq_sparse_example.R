# ---------------------------------------------------------------------------
# The built-in simulated example

# The defaults of n_groups and df shrink with n (at most n / 5 groups and
# n / 10 spline columns), so that every n of at least 40 works with them.
rq_sparse_example <- function(n = 5000L, n_groups = min(50L, n %/% 5L),
                              df = min(12L, n %/% 10L), seed = 1L) {
  if (!is.numeric(n) || length(n) != 1L || n < 40 || n != round(n))
    .rq_fail("n must be a whole number of at least 40 (for 4 spline columns at n / 10)")
  if (!is.numeric(n_groups) || length(n_groups) != 1L || n_groups < 1 ||
      n_groups != round(n_groups) || n_groups > n / 5)
    .rq_fail("n_groups must be a whole number between 1 and n / 5")
  if (!is.numeric(df) || length(df) != 1L || df < 4 || df != round(df) || df > n / 10)
    .rq_fail("df must be a whole number between 4 and n / 10")
  set.seed(seed)
  x <- stats::runif(n)
  # Every group is visited, in random order.
  group <- factor(sample(c(seq_len(n_groups), sample.int(n_groups, n - n_groups, TRUE))),
                  levels = seq_len(n_groups), labels = paste0("g", seq_len(n_groups)))
  effects <- stats::rnorm(n_groups, sd = 0.5)
  curve <- function(x) sin(2 * pi * x) + 2 * x
  # Heteroscedastic, skewed noise: the quantile curves differ in shape.
  y <- curve(x) + effects[group] + (0.2 + 0.4 * x) * stats::rt(n, df = 3)
  basis <- splines::bs(x, df = df)
  spline_part <- Matrix::Matrix(unclass(basis)[, seq_len(df), drop = FALSE], sparse = TRUE)
  colnames(spline_part) <- paste0("bs", seq_len(df))
  group_part <- Matrix::sparseMatrix(i = seq_len(n), j = as.integer(group), x = 1,
                                     dims = c(n, n_groups))
  colnames(group_part) <- levels(group)
  X <- cbind(spline_part, group_part)
  list(X = as(X, "CsparseMatrix"), y = y, x = x, group = group,
       group_effects = stats::setNames(effects, levels(group)), curve = curve)
}
