# Sparse quantile-regression fits: rq_sparse against CLP's barrier.
#
# Problem classes, generated here: additive cubic B-spline designs (an
# intercept and 2 or 4 bases; p = 49, 501, 2001), fixed effects (a slope and
# 1999 group indicators; p = 2000) and a penalized 45 x 45 grid (bilinear
# interpolation of the nodes plus total-variation penalty rows; p = 2025),
# at n = 1e4 and 1e5 observations (1e6 as well when VATEL_BENCH_LARGE is
# set: those fits take minutes on a shared machine, so they are skipped by
# default).
#
# Each fit is timed from R with the data already loaded.  The machine may be
# shared, so every time is the best of several runs: rq_sparse best of 3
# (best of 5 when its first run takes under a second, best of 2 at n = 1e6),
# CLP best of 2 when its first run takes under 10 s, else its single run.
# The thread sweep's one-thread row is the table's own best time, so the two
# never disagree; its other counts are timed the same way.
# The peer solves the same linear program, the bounded dual of the
# quantile regression,
#   min -y'x  s.t.  X'x = (1 - tau) X'1,  0 <= x <= 1,
# written as a free-format MPS file and solved by `clp file -crossover off
# -barrier` (Debian's coinor-clp, a benchmark-only peer); its time is the
# wall time of the run less the time CLP reports for reading the file.  Its
# optimum gives the quantile objective -min - (1 - tau) sum(y), which is
# compared with rq_sparse's.  The ratio is CLP time / rq_sparse time.
#
# VATEL_BENCH_SIZES (comma-separated n) replaces the sizes; the thread
# sweep after each n >= 1e5 fit goes up to all cores, or only up to
# VATEL_BENCH_MAX_THREADS (0: no sweep) on a machine shared with others.
#
# The native memory of each fit (everything the compiled fit workspace
# holds: patterns, term maps, factor, work vectors) is printed beside the
# target 2 (normal matrix + factor) + 20 doubles per observation; the data
# that R holds (X and its two CSR copies, y) come on top.
suppressPackageStartupMessages({
  library(vatel)
  library(Matrix)
})

large <- nzchar(Sys.getenv("VATEL_BENCH_LARGE"))
sizes <- if (large) c(1e4, 1e5, 1e6) else c(1e4, 1e5)
if (nzchar(Sys.getenv("VATEL_BENCH_SIZES")))
  sizes <- as.numeric(strsplit(Sys.getenv("VATEL_BENCH_SIZES"), ",")[[1L]])
taus <- c(0.5, 0.9)
clp <- Sys.which("clp")
# CLP's barrier at n = 1e6 takes minutes per fit: it runs there only when
# VATEL_BENCH_CLP_LARGE is set as well.
clp_limit <- if (nzchar(Sys.getenv("VATEL_BENCH_CLP_LARGE"))) Inf else 1e5
# The thread sweep goes up to all cores, or to VATEL_BENCH_MAX_THREADS on a
# shared machine (0: no sweep).
max_threads <- if (nzchar(Sys.getenv("VATEL_BENCH_MAX_THREADS")))
  as.integer(Sys.getenv("VATEL_BENCH_MAX_THREADS")) else parallel::detectCores()

# ---------------------------------------------------------------------------
# Designs

spline_design <- function(n, vars, basis, seed) {
  set.seed(seed)
  xs <- matrix(runif(n * vars), n)
  knots <- c(rep(0, 3), seq(0, 1, length.out = basis - 2), rep(1, 3))
  blocks <- lapply(seq_len(vars), function(v)
    splines::splineDesign(knots, xs[, v], ord = 4, sparse = TRUE)[, -1, drop = FALSE])
  X <- cbind(Matrix(1, n, 1, sparse = TRUE), do.call(cbind, blocks))
  list(X = as(X, "CsparseMatrix"), y = rowSums(sin(4 * xs)) + rt(n, 3))
}

fixed_effects_design <- function(n, groups, seed) {
  set.seed(seed)
  g <- c(seq_len(groups), sample.int(groups, n - groups, replace = TRUE))
  slope <- rnorm(n)
  X <- sparseMatrix(i = c(seq_len(n), seq_len(n)), j = c(rep(1L, n), g + 1L),
                    x = c(slope, rep(1, n)), dims = c(n, groups + 1L))
  list(X = X, y = 0.5 * slope + sin(g) + rt(n, 3))
}

# Observations at random points of the unit square, each the bilinear
# interpolation of the four nodes of its cell; then one penalty row per pair
# of neighbouring nodes, lambda (theta_a - theta_b) with response 0.
grid_design <- function(n, k, seed, lambda = 0.5) {
  set.seed(seed)
  u <- runif(n) * (k - 1)
  v <- runif(n) * (k - 1)
  i0 <- pmin(floor(u), k - 2)
  j0 <- pmin(floor(v), k - 2)
  fu <- u - i0
  fv <- v - j0
  node <- function(i, j) i * k + j + 1
  rows <- rep(seq_len(n), 4)
  cols <- c(node(i0, j0), node(i0 + 1, j0), node(i0, j0 + 1), node(i0 + 1, j0 + 1))
  vals <- c((1 - fu) * (1 - fv), fu * (1 - fv), (1 - fu) * fv, fu * fv)
  pairs <- rbind(expand.grid(i = 0:(k - 2), j = 0:(k - 1)),
                 expand.grid(i = 0:(k - 1), j = 0:(k - 2)))
  horizontal <- seq_len((k - 1) * k)
  a <- node(pairs$i, pairs$j)
  b <- ifelse(seq_len(nrow(pairs)) %in% horizontal, node(pairs$i + 1, pairs$j),
              node(pairs$i, pairs$j + 1))
  q <- length(a)
  X <- sparseMatrix(i = c(rows, n + seq_len(q), n + seq_len(q)),
                    j = c(cols, a, b), x = c(vals, rep(lambda, q), rep(-lambda, q)),
                    dims = c(n + q, k * k))
  y <- c(sin(2 * u / k * pi) * cos(3 * v / k) + rt(n, 3), rep(0, q))
  list(X = X, y = y)
}

classes <- list(
  list(name = "splines p=49", make = function(n) spline_design(n, 2, 25, 1)),
  list(name = "splines p=501", make = function(n) spline_design(n, 4, 126, 2)),
  list(name = "splines p=2001", make = function(n) spline_design(n, 4, 501, 3)),
  list(name = "fixed effects p=2000", make = function(n) fixed_effects_design(n, 1999, 4)),
  list(name = "2D grid p=2025", make = function(n) grid_design(n, 45, 5))
)

# ---------------------------------------------------------------------------
# The peer

write_mps <- function(X, y, tau, file) {
  Xc <- as(X, "CsparseMatrix")   # column i of X' = row i of X: a column of the LP
  Xt <- as(t(Xc), "CsparseMatrix")
  n <- nrow(X)
  b <- (1 - tau) * colSums(X)
  counts <- diff(Xt@p)
  col_of <- rep(seq_len(n), counts)
  con <- file(file, "w")
  on.exit(close(con))
  writeLines(c("NAME QR", "ROWS", " N COST", paste0(" E R", seq_len(ncol(X))), "COLUMNS"), con)
  # Each column: its cost entry, then its constraint entries.
  cost_lines <- sprintf(" X%d COST %.17g", seq_len(n), -y)
  entry_lines <- sprintf(" X%d R%d %.17g", col_of, Xt@i + 1L, Xt@x)
  order <- order(c(seq_len(n), col_of), c(rep(0L, n), rep(1L, length(col_of))))
  writeLines(c(cost_lines, entry_lines)[order], con)
  writeLines(c("RHS", sprintf(" RHS R%d %.17g", seq_len(ncol(X)), b), "BOUNDS",
               # Bounds in the fixed columns (type 2-3, name 5-12, column 15-22,
               # value 25-36), which CLP's reader takes in either format.
               sprintf(" UP BND       %-8s  1", paste0("X", seq_len(n))), "ENDATA"), con)
}

# CLP's best of two runs when the first is quick, else its one run.
clp_quick <- 10

run_clp <- function(X, y, tau) {
  if (!nzchar(clp)) return(NULL)
  file <- tempfile(fileext = ".mps")
  on.exit(unlink(file))
  write_mps(X, y, tau, file)
  first <- clp_once(file, y, tau)
  if (is.na(first$time) || first$time >= clp_quick) return(first)
  second <- clp_once(file, y, tau)
  if (!is.na(second$time) && second$time < first$time) second else first
}

# One CLP run on the MPS file: its time, the quantile objective, iterations
# and status.
clp_once <- function(file, y, tau) {
  started <- proc.time()[["elapsed"]]
  out <- system2(clp, c(file, "-crossover", "off", "-barrier"), stdout = TRUE, stderr = TRUE)
  wall <- proc.time()[["elapsed"]] - started
  import <- as.numeric(sub(".* in ([0-9.eE+-]+) seconds.*", "\\1",
                           grep("was imported", out, value = TRUE)[1L]))
  final <- grep("objective .* iterations time", out, value = TRUE)
  final <- final[length(final)]
  lp <- as.numeric(sub(".*objective ([-0-9.eE+]+) - .*", "\\1", final))
  iterations <- as.integer(sub(".* - ([0-9]+) iterations.*", "\\1", final))
  list(time = wall - if (is.na(import)) 0 else import, objective = -lp - (1 - tau) * sum(y),
       iterations = iterations, status = sub(" .*", "", final))
}

# ---------------------------------------------------------------------------
# Fits

# The best time of `repetitions` fits (NULL: the rule of the header, from
# the first run's time and n).
time_fit <- function(d, tau, repetitions = NULL, ...) {
  best <- Inf
  fit <- NULL
  r <- 0L
  repeat {
    started <- proc.time()[["elapsed"]]
    fit <- rq_sparse(d$X, d$y, tau = tau, ...)
    best <- min(best, proc.time()[["elapsed"]] - started)
    r <- r + 1L
    if (is.null(repetitions)) repetitions <- fit_repetitions(nrow(d$X), best)
    if (r >= repetitions) break
  }
  list(fit = fit, time = best, repetitions = repetitions)
}

fit_repetitions <- function(n, first_time) {
  if (n >= 1e6) 2L else if (first_time < 1) 5L else 3L
}

# The native memory of a fit of the design and its target, in MB.
memory_mb <- function(d, tau) {
  engine <- asNamespace("vatel")
  control <- engine$.rq_control(1e-8, 100L, 64L, 4L)
  problem <- engine$.rq_problem(d$X, d$y)
  analysis <- engine$.rq_analyse(problem, control)
  run <- engine$.rq_run_plain(problem, engine$.rq_start(problem, tau), control, analysis)
  c(native = run$workspace_bytes / 2^20,
    target = (2 * (analysis$normal$nnz + analysis$sizes$fact) + 20 * problem$n) * 8 / 2^20)
}

# The fit with threads = 1, 2, 4, 8 and all cores: the whole rq_sparse
# call, and the native run alone on its analysed workspace (best of 3), whose
# parts with disjoint outputs run on the threads (the normal matrix by rows,
# the numeric factorization by subtrees and column tiles, the component-wise
# vector work; each dot product stays whole on one thread).
thread_sweep <- function(name, d, tau, single) {
  engine <- asNamespace("vatel")
  problem <- engine$.rq_problem(d$X, d$y)
  control <- engine$.rq_control(1e-8, 100L, 64L, 4L)
  analysis <- engine$.rq_analyse(problem, control)
  start <- engine$.rq_start(problem, tau)
  native <- function(threads) {
    control$threads <- threads
    best <- Inf
    for (r in 1:3) {
      started <- proc.time()[["elapsed"]]
      run <- engine$.rq_run_plain(problem, start, control, analysis)
      best <- min(best, proc.time()[["elapsed"]] - started)
    }
    list(time = best, run = run)
  }
  one <- native(1L)
  counts <- unique(c(1L, 2L, 4L, 8L, parallel::detectCores()))
  for (t in counts[counts <= max_threads]) {
    w <- if (t == 1L) single else time_fit(d, tau, threads = t)
    nat <- if (t == 1L) one else native(t)
    cat(sprintf(paste("%-22s %8d %4.2f   threads %2d: rq_sparse %7.3f s (x%.2f), native run",
                      "%7.3f s (x%.2f), same bits: %s\n"),
                name, as.integer(nrow(d$X)), tau, t, w$time, single$time / w$time, nat$time,
                one$time / nat$time,
                identical(coef(w$fit), coef(single$fit)) && identical(nat$run$y, one$run$y)))
  }
}

cat("rq_sparse against CLP barrier (", if (nzchar(clp)) clp else "clp not found",
    "), one thread; ratio = CLP time / rq_sparse time\n", sep = "")
cat(sprintf(paste("times: rq_sparse best of 3 (5 when under 1 s, 2 at n = 1e6), CLP best of 2",
                  "when under %g s, else one run\n"), clp_quick))
if (!large) cat("n = 1e6 skipped (set VATEL_BENCH_LARGE=1 to run it)\n")
cat(sprintf("%-22s %8s %4s %9s %5s %9s %5s %7s %10s %9s %9s\n", "problem", "n", "tau",
            "vatel s", "iter", "CLP s", "iter", "ratio", "rel. obj", "native MB",
            "target MB"))
fit_method <- tryCatch(getS3method("rq_sparse", "default"), error = function(e) rq_sparse)
threads_available <- "threads" %in% names(formals(fit_method))
for (cl in classes) {
  for (n in sizes) {
    d <- cl$make(n)
    memory <- tryCatch(memory_mb(d, 0.5), error = function(e) c(native = NA, target = NA))
    for (tau in taus) {
      v <- tryCatch(time_fit(d, tau), error = function(e) conditionMessage(e))
      if (is.character(v)) {
        cat(sprintf("%-22s %8d %4.2f   rq_sparse failed: %s\n", cl$name,
                    as.integer(nrow(d$X)), tau, v))
        next
      }
      peer <- if (n <= clp_limit) run_clp(d$X, d$y, tau)
      rel <- if (is.null(peer)) NA else abs(v$fit$objective - peer$objective) /
        max(abs(peer$objective), 1e-300)
      cat(sprintf("%-22s %8d %4.2f %9.3f %5d %9.3f %5s %7.2f %10.2e %9.1f %9.1f\n",
                  cl$name, as.integer(nrow(d$X)), tau, v$time, v$fit$iterations,
                  if (is.null(peer)) NA else peer$time,
                  if (is.null(peer)) "-" else as.character(peer$iterations),
                  if (is.null(peer)) NA else peer$time / v$time, rel, memory[["native"]],
                  memory[["target"]]))
      if (threads_available && max_threads >= 1L && tau == taus[1L] && n >= 1e5)
        thread_sweep(cl$name, d, tau, v)
    }
  }
}
if (!threads_available) cat("rq_sparse has no threads argument yet: the thread sweep is skipped\n")
