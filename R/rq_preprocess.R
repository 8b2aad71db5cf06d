# Exact preprocessing for fits with very many observations.
#
# A fit on a subsample of about m = .rq_pre_subsample_factor sqrt(p n)
# observations places the tau-th quantile closely enough that most
# observations lie confidently above or below it.  Their residual signs are
# then fixed: the observations below are collapsed into one
# pseudo-observation and those above into another, each with the sum of
# its members' rows of X as its row and the sum of their responses as its
# response.  The observations near the quantile are kept, and the reduced
# program over them and the two pseudo-observations is solved.  Its start
# x = (1 - tau) 1 satisfies its equations A x = (1 - tau) X'1, as in the
# full fit.
#
# With the pseudo-observations' primal variables at their bounds (0 below,
# 1 above) the reduced program is the full one with the fixed primal
# variables held at theirs, and its solution, extended by 0 below and 1
# above, is feasible for the full program.  It is optimal there when the
# coefficients leave every fixed observation on its side (complementary
# slackness), which is checked on all n together with the duality gap of
# the whole program (residuals against spread duals); only a gap within
# .rq_pre_gap_tol of the objective is taken as the optimum.  Observations
# on the wrong side (violators) are restored to the kept set and the
# reduced program solved again; with too many, or with a pseudo-observation
# off its bound, the band of kept observations is widened around the
# current fit.
#
# The passes over all n observations (residuals, band, reduced problem,
# check) run in compiled code on the fit's threads with the same results
# for every count; the reduced fits take as many of the threads as their
# size pays for (.rq_pre_control).
#
# All of this works on the working problem of the fit (the scaled design and
# response of .rq_working_design): the run it returns has the form of
# .rq_run_plain's over all n working observations.

# Subsample size factor and the half-width of the kept band, in standard
# errors of the subsample fit's quantile (in ranks: n sqrt(tau (1 - tau) p / m)).
# The kept band is then about 2 * 3 sqrt(tau (1 - tau) / factor) (p / n)^(1/4)
# of the observations: a larger subsample costs more in the first fit and
# narrows the band of the (usually two) reduced fits.  Measured on the
# benchmark's designs at n = 1e5 to 1e6 (tau = 0.5 and 0.9, best of 3), a
# factor of 6 was faster than 2 on every one: 1.2 to 3.5 times the full
# fit's speed with 49 coefficients (2 gave 0.8 to 2.4), 1.6 and 2.0 times
# with 501 (1.2 and 1.5).
.rq_pre_subsample_factor <- 6
.rq_pre_band_width <- 3
# Passes of the reduced fit before giving up (the full fit is then run).
.rq_pre_max_passes <- 8L
# Above this share of the kept band in violators, the band is widened
# instead of the violators being restored one by one.
.rq_pre_violator_share <- 0.1
# The largest duality gap, relative to the objective, at which the reduced
# fit's coefficients and duals spread over all observations are taken as
# the optimum.
.rq_pre_gap_tol <- 1e-10
# The duality gap that a reduced run is driven below, relative to the
# objective at the coefficients it starts from (an upper bound of the
# optimum): half the tolerance above.
.rq_pre_target_share <- 5e-11

# "auto" preprocesses where it was measured to pay, single-threaded, against
# the full fit of the same design (bench/bench_fits.R's designs, tau = 0.5
# and 0.9, best of 3): with p = 49 (additive splines) it was 1.1 and 1.8
# times faster at n = 1e5, 1.1 to 1.7 times at n = 2e5 and 2.4 to 3.5 times
# at n = 1e6 (earlier, with a subsample factor of 2, p = 50 fixed effects
# gained 2.6 to 3.7 times at n = 2e6); with p = 501 (additive splines) 1.6
# and 2.0 times at n = 1e6.  With about 2000 coefficients at n = 1e6 it did
# not pay reliably: 0.9 to 1.2 times for fixed effects, 0.8 to 1.3 times for
# the penalized grid, and (subsample factor 2) 0.6 and 0.7 times for
# p = 2001 splines, where the subsample and the band are large next to n;
# and 0.6 times for fixed effects (p = 2000) at n = 1e5.  Hence n >= 1e5
# with at most 100 coefficients, and n >= 1e6 with at most 600; the
# subsample must also stay below a quarter of n.
.rq_pre_min_n <- 1e5
.rq_pre_max_p <- 100
.rq_pre_large_n <- 1e6
.rq_pre_large_max_p <- 600

# Entries of X per thread below which a reduced fit runs on fewer threads
# than the fit may use: its iterations are short, and more threads cost
# more in waking and waiting than they save.  Measured at n = 1e6 on the
# shared machine (load 17 to 20 on 15 cores), single reduced runs took:
# 7e5 entries 0.134, 0.084, 0.066, 0.239 and 1.18 s on 1, 2, 4, 8 and 15
# threads; 1.7e6 entries 0.313, 0.186, 0.118, 0.122 and 0.893 s; 3.1e6
# entries 1.27, 0.78, 0.56, 0.54 and 2.35 s.  Every thread count gives the
# same run to the last bit.
.rq_pre_entries_per_thread <- 4e5

# The control of a fit on a reduced problem: its thread count cut to the
# problem's size.
.rq_pre_control <- function(control, reduced) {
  entries <- length(reduced$a$val)
  control$threads <- as.integer(max(1, min(.rq_threads(control),
                                           floor(entries / .rq_pre_entries_per_thread))))
  control
}

# Whether the fit at one tau takes the preprocessing path.
.rq_use_preprocess <- function(prep) {
  choice <- prep$control$preprocess
  if (!is.null(prep$work_cons) || isFALSE(choice) || is.null(choice)) return(FALSE)
  if (isTRUE(choice)) return(TRUE)
  problem <- prep$problem
  n <- problem$n
  p <- problem$p
  sized <- (n >= .rq_pre_min_n && p <= .rq_pre_max_p) ||
    (n >= .rq_pre_large_n && p <= .rq_pre_large_max_p)
  sized && .rq_pre_subsample_size(n, p) < n / 4
}

# (In doubles: p n passes the integer range on large designs.)
.rq_pre_subsample_size <- function(n, p, factor = .rq_pre_subsample_factor) {
  ceiling(factor * sqrt(as.double(p) * as.double(n)))
}

# Rows of an evenly spaced subsample of about m of the n rows, plus one row
# touching each column of X (so that no coefficient is left untouched).
.rq_pre_subsample <- function(X, m) {
  n <- nrow(X)
  spaced <- unique(round(seq(1, n, length.out = min(m, n))))
  filled <- which(diff(X@p) > 0L)
  first_of_column <- X@i[X@p[filled] + 1L] + 1L
  sort(unique(c(spaced, first_of_column)))
}

# The observations kept around the quantile of the residuals e: the ranks
# within `half` of n tau.  Their side codes (compiled, an O(n) selection of
# the two bounding order statistics): 0 below, 1 kept, 2 above.
.rq_pre_side <- function(e, tau, half) {
  n <- length(e)
  .Call("vatel_pre_band", e, as.double(floor(n * tau - half)), as.double(ceiling(n * tau + half)),
        PACKAGE = "vatel")$side
}

# The band as logical sets below and above, with its side codes.
.rq_pre_band <- function(e, tau, half) {
  side <- .rq_pre_side(e, tau, half)
  list(below = side == 0L, above = side == 2L, side = side)
}

# The start of a reduced fit from the current coefficients `beta`: the
# start of .rq_start with beta in place of least squares.
.rq_pre_start <- function(reduced, beta, tau) {
  e <- .rq_residuals(reduced, beta)
  # The margin of the observations alone: a pseudo-observation's residual
  # sums those of its members.
  own <- if (is.null(reduced$kept)) e else e[seq_along(reduced$kept)]
  margin <- max(0.1 * mean(abs(own)), 1e-8 * max(1, abs(reduced$y)))
  n <- reduced$n
  list(x = rep(1 - tau, n), s = rep(tau, n), y = -beta, z = pmax(-e, 0) + margin,
       w = pmax(e, 0) + margin, b = (1 - tau) * Matrix::colSums(reduced$X))
}

# The start of a reduced fit: from the current coefficients `beta`, unless
# the least-squares start of the reduced problem has the smaller duality
# gap.  The run stops when its gap falls below tol times the gap of its
# start, so a start far from the optimum (coefficients of a subsample fit
# that an extreme tau leaves poorly determined) would let it stop far from
# the optimum as well; the smaller gap keeps the stopping test as tight as
# that of the full fit's start or tighter.
.rq_pre_better_start <- function(reduced, beta, tau, analysis, control) {
  from_beta <- .rq_pre_start(reduced, beta, tau)
  from_least_squares <- .rq_start(reduced, tau, analysis, control)
  gap <- function(start) sum(start$z * start$x) + sum(start$w * start$s)
  if (is.finite(gap(from_beta)) && gap(from_beta) <= gap(from_least_squares)) from_beta else
    from_least_squares
}

# One plain run of the engine on a problem of its own (the subsample's, or
# a reduced problem of .rq_pre_reduce), started from least squares or, given
# the current coefficients `beta`, from the better of the two starts
# (.rq_pre_better_start); NULL when the run fails, does not converge or ends
# off A x = b.  The environment `shared`, when given, keeps the problem's
# analysis and the tau-free part of its least-squares start for later calls
# on the same problem (the subsample of every tau of a fit).  With
# `target_gap`, the run goes on until its duality gap is below that as well.
.rq_pre_solve <- function(reduced, tau, control, beta = NULL, shared = NULL,
                          target_gap = NULL) {
  if (is.null(shared)) shared <- new.env(parent = emptyenv())
  tryCatch({
    if (is.null(shared$analysis)) shared$analysis <- .rq_analyse(reduced, control)
    analysis <- shared$analysis
    if (is.null(shared$start_cache)) shared$start_cache <- new.env(parent = emptyenv())
    start <- if (is.null(beta)) .rq_start(reduced, tau, cache = shared$start_cache) else
      .rq_pre_better_start(reduced, beta, tau, analysis, control)
    .rq_check_start(x = start$x, s = start$s, z = start$z, w = start$w)
    if (!is.null(target_gap)) {
      gap0 <- sum(start$z * start$x) + sum(start$w * start$s)
      control$tol <- min(control$tol, target_gap / gap0)
    }
    run <- .rq_run_plain(reduced, start, control, analysis)
    feasible <- max(abs(as.vector(Matrix::crossprod(reduced$X, run$dual)) - start$b)) <=
      1e-9 * max(1, abs(start$b))
    if (run$info != 0L || !all(is.finite(run$y)) || !(run$gap < run$gap_tol) || !feasible)
      NULL else run
  }, error = function(e) NULL, warning = function(w) NULL)
}

# The subsample's problem, made once and kept in `shared`.
.rq_pre_subsample_problem <- function(problem, m, shared, threads = 1L) {
  if (is.null(shared$reduced))
    shared$reduced <- .rq_pre_rows(problem, .rq_pre_subsample(problem$X, m), threads)
  shared$reduced
}

# The rows `rows` (increasing) of the working problem as a problem of its
# own, X[rows, ] and y[rows], cut from A' in compiled code: the selected
# rows, then their columns by one counting transpose (no Matrix row
# subsetting, which scans every column).
.rq_pre_rows <- function(problem, rows, threads = 1L) {
  a_t <- problem$a_t
  rows <- as.integer(rows)
  sub <- .Call("vatel_select_rows", a_t$val, a_t$col, a_t$ptr, problem$p, rows,
               PACKAGE = "vatel")
  # The rows of X[rows, ] are the columns of its transpose, whose rows are
  # the columns sought.
  cols <- .Call("vatel_design_rows", sub$t_col - 1L, sub$t_ptr - 1L, sub$t_val, problem$p,
                as.integer(threads), PACKAGE = "vatel")
  X <- methods::new("dgCMatrix", i = cols$t_col - 1L, p = cols$t_ptr - 1L, x = cols$t_val,
                    Dim = c(length(rows), problem$p),
                    Dimnames = list(NULL, problem$X@Dimnames[[2L]]))
  .rq_problem(X, problem$y[rows],
              csr = list(a_col = cols$t_col, a_ptr = cols$t_ptr, t_val = sub$t_val,
                         t_col = sub$t_col, t_ptr = sub$t_ptr))
}

# The reduced problem of a band (side codes `side`), built in compiled code
# on `threads` threads from X by rows: the kept rows in
# increasing order, then one pseudo-observation for the rows fixed below
# and one for those fixed above (each present when its group is not
# empty), whose row of X and response are the sums of its members' rows
# and responses, added in increasing row order.  Its x = (1 - tau) 1
# satisfies its A x = b = (1 - tau) X'1: with the pseudo-observations'
# primal variables at their bounds (0 below, 1 above) it is the full
# program with those signs fixed.  `kept` lists the rows of the reduced
# problem that are observations; `groups` tells which pseudo-observations
# follow them.
.rq_pre_reduce <- function(problem, side, threads = 1L) {
  a_t <- problem$a_t
  cut <- .Call("vatel_pre_reduce", a_t$val, a_t$col, a_t$ptr, problem$p, as.double(problem$y),
               side, as.integer(threads), PACKAGE = "vatel")
  X <- methods::new("dgCMatrix", i = cut$x_i, p = cut$x_p, x = cut$x_val,
                    Dim = c(length(cut$y), problem$p),
                    Dimnames = list(NULL, problem$X@Dimnames[[2L]]))
  reduced <- .rq_problem(X, cut$y,
                         csr = list(a_col = cut$a_col, a_ptr = cut$a_ptr, t_val = cut$t_val,
                                    t_col = cut$t_col, t_ptr = cut$t_ptr))
  reduced$kept <- cut$kept
  reduced$groups <- c(below = cut$groups[1L], above = cut$groups[2L])
  reduced
}

# The check of a reduced run on all n observations (compiled, on `threads`
# threads, the same sums for every count), from the residuals e of its
# coefficients: the duals spread over all n (1 above, 0 below), the fixed
# observations on the wrong side (violators) and the side codes with them
# kept, the objective and the duality gap of e and the spread duals (which
# bounds how far the objective lies above the optimum when X'dual =
# (1 - tau) X'1).
.rq_pre_check <- function(e, side, dual, tau, threads = 1L) {
  .Call("vatel_pre_check", e, side, as.double(dual), as.double(tau), as.integer(threads),
        PACKAGE = "vatel")
}

# Whether the pseudo-observations of a reduced run sit at their bounds, as
# the fixed signs require (their duals within 1e-6 of 0 below and of 1
# above).
.rq_pre_globs_settled <- function(reduced, run) {
  k <- length(reduced$kept)
  globs <- run$dual[k + seq_len(sum(reduced$groups))]
  bound <- c(below = 0, above = 1)[names(reduced$groups)[reduced$groups]]
  all(abs(globs - bound) <= 1e-6)
}

# Column sums over a band, in one compiled pass over A': `above` over the
# rows above it, `low` and `high` of the negative and of the positive
# entries of the rows kept in it.
.rq_pre_band_sums <- function(problem, band) {
  side <- band$side
  if (is.null(side)) {
    side <- rep.int(1L, problem$n)
    side[band$below] <- 0L
    side[band$above] <- 2L
  }
  a_t <- problem$a_t
  .Call("vatel_band_sums", a_t$val, a_t$col, a_t$ptr, problem$p, side, PACKAGE = "vatel")
}

# Whether the reduced problem of a band is plainly feasible with its
# pseudo-observations at their bounds: for each column, the part of the
# right-hand side (1 - tau) X'1 that the rows fixed above (at 1) and below
# (at 0) leave to the kept rows, whose primal variables lie in [0, 1], must
# lie well inside the range those rows can reach, [sum of their negative
# entries, sum of their positive entries].  (A necessary condition only:
# the run's pseudo-observations are checked as well.)
# `col_sums` are the column sums of the whole design, `sums` the band's.
.rq_pre_balanced <- function(col_sums, sums, tau) {
  need <- (1 - tau) * col_sums - sums$above
  slack <- 0.05 * (sums$high - sums$low)
  all(need >= sums$low + slack & need <= sums$high - slack & sums$high > sums$low)
}

# A run charged with the cost of the runs before it (iterations and phase
# times added, the largest workspace).
.rq_pre_account <- function(before, run) {
  if (is.null(before)) return(run)
  run$iterations <- before$iterations + run$iterations
  run$timing <- before$timing + run$timing
  run$workspace_bytes <- max(before$workspace_bytes, run$workspace_bytes)
  run
}

# The fit at one tau by preprocessing; the full run when the preprocessing
# does not settle (a degenerate subsample or reduced problem, or too many
# passes), which is equally exact.
.rq_run_preprocessed <- function(prep, tau, band_width = .rq_pre_band_width,
                                 subsample_factor = .rq_pre_subsample_factor) {
  problem <- prep$problem
  control <- prep$control
  n <- problem$n
  p <- problem$p
  threads <- .rq_threads(control)
  m <- .rq_pre_subsample_size(n, p, subsample_factor)
  # (X by columns, which only the full run reads, is made for it.)
  full_run <- function() {
    .rq_run_plain(.rq_full_problem(prep), .rq_prep_start(prep, tau), control,
                  .rq_prep_analysis(prep))
  }
  col_sums <- .rq_col_sums(problem)
  # The subsample, its analysis and its start are the same for every tau.
  key <- paste0("subsample_", m)
  if (is.null(prep$lazy[[key]])) prep$lazy[[key]] <- new.env(parent = emptyenv())
  subsample <- .rq_pre_subsample_problem(problem, m, prep$lazy[[key]], threads)
  first <- .rq_pre_solve(subsample, tau, .rq_pre_control(control, subsample),
                         shared = prep$lazy[[key]])
  if (is.null(first)) return(full_run())
  total <- first
  beta <- -first$y
  half <- ceiling(band_width * n * sqrt(tau * (1 - tau) * p / m))
  restored <- 0
  side <- NULL
  # The residuals of the current coefficients (recomputed when they change).
  e <- .rq_residuals(problem, beta, threads)
  for (pass in seq_len(.rq_pre_max_passes)) {
    if (is.null(side)) {
      side <- .rq_pre_side(e, tau, half)
      # Widen the band until the kept rows can plainly carry what the fixed
      # signs leave to them.
      while (!.rq_pre_balanced(col_sums, .rq_pre_band_sums(problem, list(side = side)), tau) &&
             half < n) {
        half <- 2 * half
        side <- .rq_pre_side(e, tau, half)
      }
    }
    reduced <- .rq_pre_reduce(problem, side, threads)
    # The reduced run is held to a gap that certifies the whole program's
    # optimum (a share of the objective at the current coefficients).
    target <- .rq_pre_target_share * .rq_check_loss(e, tau)
    run <- .rq_pre_solve(reduced, tau, .rq_pre_control(control, reduced), beta,
                         target_gap = target)
    settled <- !is.null(run) && .rq_pre_globs_settled(reduced, run)
    if (!settled) {
      # The reduced program's run failed, or its pseudo-observations left
      # their bounds (the fixed signs do not hold at its optimum): widen the
      # band around the same fit.
      if (!is.null(run)) total <- .rq_pre_account(total, run)
      half <- 2 * half
      side <- NULL
      next
    }
    total <- .rq_pre_account(total, run)
    beta <- -run$y
    e <- .rq_residuals(problem, beta, threads)
    check <- .rq_pre_check(e, side, run$dual, tau, threads)
    if (check$violators == 0) {
      # Every fixed sign holds.  The spread duals and the residuals then
      # give the duality gap of the whole program, which must be as small
      # as the full fit's for the reduced run to be its optimum; else the
      # reduced run stopped short of its optimum, and the full fit is run.
      if (check$gap > .rq_pre_gap_tol * check$objective) break
      return(.rq_pre_result(total, check$dual, reduced, pass, restored))
    }
    if (check$violators > .rq_pre_violator_share * length(reduced$kept)) {
      # Too many on the wrong side: widen the band around the current fit.
      half <- 2 * half
      side <- NULL
    } else {
      restored <- restored + check$violators
      side <- check$side
    }
  }
  .rq_pre_account(total, full_run())
}

# The run of the final reduced problem with its duals spread over all n
# observations (`dual`).  It also tells the passes of the reduced fit, the
# violators restored and the observations kept.
.rq_pre_result <- function(run, dual, reduced, passes, restored) {
  run$dual <- dual
  run$preprocess <- list(passes = passes, restored = restored, kept = length(reduced$kept))
  run
}
