\name{vatel-package}
\alias{vatel-package}
\alias{vatel}
\docType{package}
\title{Sparse Quantile Regression by Interior-Point Methods}
\description{
  \pkg{vatel} fits sparse linear quantile regressions by a primal-dual
  interior-point method of the Frisch-Newton kind with Mehrotra
  predictor-corrector steps.  Every Newton step factors a sparse symmetric
  positive definite matrix with the package's own supernodal sparse
  Cholesky factorization.  The compiled library also holds a
  compressed-sparse-row matrix kit, a Harwell-Boeing file writer and the
  total-variation penalty of a triangulation.  Every floating-point result
  is reproducible to the last bit, whatever the unroll level, instruction
  set or number of threads.
}
\section{R functions}{
  \describe{
    \item{\code{\link{rq_sparse}}, \code{\link{rq_sparse_constrained}}}{fit
      a quantile regression with a sparse design, from a formula or a
      design matrix, at one quantile or a grid of them, without or with
      linear inequality constraints on the coefficients.}
    \item{\code{\link{summary.vatel_rq}}, \code{vcov}, \code{confint}}{standard
      errors of a fit (sandwich, iid or bootstrap); the sandwich's sparse
      matrices are factored with \code{sparse_chol}.}
    \item{\code{\link{predict.vatel_rq}}, \code{\link{plot.vatel_rq}}}{predictions
      at new data, and the coefficient paths over a grid of quantiles with
      confidence bands.}
    \item{\link{vatel_rq-methods}}{the other methods of a fit: \code{print},
      \code{coef}, \code{residuals}, \code{fitted}, \code{nobs},
      \code{deviance}, \code{logLik}, \code{formula}, \code{terms},
      \code{model.matrix}.}
    \item{\code{\link{rq_sparse_example}}}{a simulated spline plus
      fixed-effects data set.}
    \item{\code{\link{sparse_chol}}}{the supernodal sparse Cholesky
      factorization of a symmetric positive definite matrix, with
      \code{solve}, \code{update}, \code{determinant} and \code{print}
      methods.}
    \item{\code{\link{rq_tv}}}{quantile smoothing over a triangulation with
      the total-variation penalty of the gradient, with \code{predict} and
      \code{plot} methods.}
    \item{\code{\link{tv_penalty}}}{the total-variation penalty matrix of a
      triangulation.}
    \item{\code{\link{write_hb}}}{writes a matrix as a Harwell-Boeing file.}
  }
  The vignette \code{vignette("vatel", package = "vatel")} walks through a
  spline and fixed-effects fit over a grid of quantiles, a
  total-variation surface and the Cholesky factorization.
}
\section{Compiled routines}{
  The shared library exports 90 routines with C linkage, registered with
  R under their own names, each called through \code{.Fortran} (or
  \code{.C}) with \code{PACKAGE = "vatel"}: every argument is passed by
  reference, integers are 32-bit, every array is allocated by the caller and
  indexed from 1, and failures come back as integer codes in a status
  argument.  By family, with the R function that uses them:
  \describe{
    \item{Quantile-regression solvers (\code{rq_sparse},
      \code{rq_sparse_constrained})}{\code{srqfn_}, \code{slpfn_},
      \code{bound_} (plain problem); \code{srqfnc_}, \code{slpfnc_},
      \code{boundc_} (with linear inequality constraints).}
    \item{Cholesky driver (\code{sparse_chol})}{\code{chlfct_} (ordering,
      partition, symbolic and numeric factorization in one call),
      \code{inpnv_} (scatter of the values), \code{gtimer_} (process
      clock).}
    \item{Multiple-minimum-degree ordering}{\code{ordmmd_},
      \code{genmmd_}, \code{mmdint_}, \code{mmdelm_}, \code{mmdupd_},
      \code{mmdnum_}.}
    \item{Elimination tree and supernodes}{\code{sfinit_}, \code{etordr_},
      \code{etree_}, \code{betree_}, \code{etpost_}, \code{invinv_},
      \code{fcnthn_}, \code{chordr_}, \code{btree2_}, \code{epost2_},
      \code{fsup1_}, \code{fsup2_}.}
    \item{Symbolic factorization and work storage}{\code{symfct_},
      \code{symfc2_}, \code{bfinit_}, \code{fntsiz_}, \code{fnsplt_}.}
    \item{Numeric factorization}{\code{blkfct_}, \code{blkfc2_},
      \code{assmb_}, \code{chlsup_}, \code{pchol_}, \code{dscal1_},
      \code{igathr_}, \code{ldindx_}, \code{mmpyi_}, \code{mmpy_}.}
    \item{Update kernels}{\code{mmpy1_}, \code{mmpy2_}, \code{mmpy4_},
      \code{mmpy8_} (matrix), \code{smxpy1_}, \code{smxpy2_},
      \code{smxpy4_}, \code{smxpy8_} (vector).}
    \item{Triangular solves (\code{solve} of \code{sparse_chol})}{\code{blkslv_}
      (forward and backward), \code{blkslf_}, \code{blkslb_}.}
    \item{Factorization statistics (\code{print} of
      \code{sparse_chol})}{\code{lstats_}.}
    \item{Sparse products and the diagonal split}{\code{amux_},
      \code{atmux_}, \code{amudia_}, \code{amub_}, \code{aplb_},
      \code{csrmsr_}, \code{extract_}.}
    \item{Structure counts, sums and element-wise operations}{\code{amubdg_},
      \code{aplbdg_}, \code{aplsb_}, \code{aemub_}, \code{aedib_},
      \code{aeexpb_}, \code{amask_}.}
    \item{Storage-form conversions}{\code{csrcoo_}, \code{coocsr_},
      \code{coicsr_}, \code{csrcsc2_}, \code{csrdns_}, \code{dnscsr_},
      \code{csrssr_}, \code{ssrcsr_}, \code{cscssc_}.}
    \item{Sorting, permutation, element access and filtering}{\code{csort_},
      \code{ivperm_}, \code{dvperm_}, \code{rperm_}, \code{getelm_},
      \code{filter1_}.}
    \item{Harwell-Boeing writer (\code{write_hb})}{\code{prtmt_}.}
    \item{Triangulation penalty (\code{tv_penalty}, \code{rq_tv})}{\code{penalty_},
      \code{fadjs_}, \code{ggap_}, \code{srtpai_}, \code{i0srt_},
      \code{i1srt_}.}
  }
}
\examples{
# y = A x for A with rows (1, 0, 2), (0, 0, 0), (3, 4, 0), straight from
# the compiled kit: values, column indices and row pointers, all 1-based
.Fortran("amux_", 3L, c(1, 10, 100), y = double(3), c(1, 2, 3, 4),
         c(1L, 3L, 1L, 2L), c(1L, 3L, 3L, 5L), PACKAGE = "vatel")$y

# quartiles of a spline plus fixed-effects model
ex <- rq_sparse_example(n = 2000, n_groups = 20)
d <- data.frame(y = ex$y, x = ex$x, group = ex$group)
library(splines)
fit <- rq_sparse(y ~ bs(x, 8) + group, data = d, tau = c(0.25, 0.5, 0.75))
coef(fit)[1:5, ]
}
\keyword{package}
