# The native routines as R sees them.

routines <- c(
  "srqfn_", "slpfn_", "bound_", "srqfnc_", "slpfnc_", "boundc_", "chlfct_",
  "inpnv_", "gtimer_", "ordmmd_", "genmmd_", "mmdint_", "mmdelm_",
  "mmdupd_", "mmdnum_", "sfinit_", "etordr_", "etree_", "betree_",
  "etpost_", "invinv_", "fcnthn_", "chordr_", "btree2_", "epost2_",
  "fsup1_", "fsup2_", "symfct_", "symfc2_", "bfinit_", "fntsiz_", "fnsplt_",
  "blkfct_", "blkfc2_", "assmb_", "chlsup_", "pchol_", "dscal1_", "igathr_",
  "ldindx_", "mmpyi_", "mmpy_", "mmpy1_", "mmpy2_", "mmpy4_", "mmpy8_",
  "smxpy1_", "smxpy2_", "smxpy4_", "smxpy8_", "blkslv_", "blkslf_",
  "blkslb_", "lstats_", "amux_", "atmux_", "amudia_", "amub_", "aplb_",
  "csrmsr_", "extract_", "amubdg_", "aplbdg_", "aplsb_", "aemub_", "aedib_",
  "aeexpb_", "amask_", "csrcoo_", "coocsr_", "coicsr_", "csrcsc2_",
  "csrdns_", "dnscsr_", "csrssr_", "ssrcsr_", "cscssc_", "csort_",
  "ivperm_", "dvperm_", "rperm_", "getelm_", "filter1_", "prtmt_",
  "penalty_", "fadjs_", "ggap_", "srtpai_", "i0srt_", "i1srt_"
)

test_that("R finds every routine by its exact name, and only those", {
  expect_length(routines, 90L)
  for (name in routines) {
    info <- getNativeSymbolInfo(name, "vatel")
    expect_identical(info$name, name)
  }
  registered <- getDLLRegisteredRoutines("vatel")
  expect_setequal(names(registered$.C), routines)
  expect_setequal(names(registered$.Fortran), routines)
  # Names without the trailing underscore are not there, and dynamic lookup
  # of unregistered symbols is off.
  for (name in c("amub", "chlfct", "srqfn")) {
    expect_error(getNativeSymbolInfo(name, "vatel"))
  }
  expect_error(getNativeSymbolInfo("R_init_vatel", "vatel"))
})

test_that("a routine is called through .Fortran and .C with plain vectors", {
  # y = A x for the 3 x 3 matrix with rows (1, 0, 2), (0, 0, 0), (3, 4, 0).
  args <- list(3L, c(1, 10, 100), double(3), c(1, 2, 3, 4), c(1L, 3L, 1L, 2L),
               c(1L, 3L, 3L, 5L))
  expected <- c(201, 0, 43)
  expect_equal(do.call(.Fortran, c("amux_", args, PACKAGE = "vatel"))[[3]], expected)
  expect_equal(do.call(.C, c("amux_", args, PACKAGE = "vatel"))[[3]], expected)
})
