# write_hb(): Harwell-Boeing files from any matrix, read back by
# Matrix::readHB and by a small reader of the format written here from the
# header's own counts and formats.

# Every block of a Harwell-Boeing file, cut into fields by the formats that
# its header states: pointers, indices, values and the right-hand-side
# blocks, with D exponents and the letter-less three-digit exponents read
# as numbers.
read_hb_blocks <- function(file) {
  lines <- readLines(file)
  counts <- as.integer(substring(lines[2], c(15, 29, 43, 57), c(28, 42, 56, 70)))
  dims <- as.integer(substring(lines[3], c(15, 29, 43), c(28, 42, 56)))
  formats <- sub(" +$", "", substring(lines[4], c(1, 17, 33, 53), c(16, 32, 52, 72)))
  next_line <- if (counts[4] > 0) 6L else 5L
  take <- function(k) {
    block <- lines[next_line + seq_len(k) - 1L]
    next_line <<- next_line + k
    block
  }
  fields <- function(block, format) {
    width <- as.integer(sub("^\\( *[0-9]+[IDF]([0-9]+).*$", "\\1", format))
    unlist(lapply(block, function(line) {
      k <- nchar(line) %/% width
      substring(line, (seq_len(k) - 1L) * width + 1L, seq_len(k) * width)
    }))
  }
  number <- function(text) {
    text <- sub("([0-9.])([+-][0-9]{3})$", "\\1E\\2", trimws(text))
    as.numeric(sub("D", "E", text))
  }
  out <- list(type = substr(lines[3], 1, 3), dims = dims, formats = formats,
              total = counts, header_total = as.integer(substr(lines[2], 1, 14)),
              n_lines = length(lines))
  out$ptr <- as.integer(fields(take(counts[1]), formats[1]))
  out$ind <- as.integer(fields(take(counts[2]), formats[2]))
  if (counts[3] > 0) out$val <- number(fields(take(counts[3]), formats[3]))
  if (counts[4] > 0) {
    out$rhs_type <- substr(lines[5], 1, 3)
    out$rhs_count <- as.integer(substr(lines[5], 15, 28))
    blocks <- 1L + (substr(lines[5], 2, 2) == "G") + (substr(lines[5], 3, 3) == "X")
    per_block <- counts[4] %/% blocks
    vectors <- lapply(seq_len(blocks), function(b) number(fields(take(per_block), formats[4])))
    names(vectors) <- c("rhs", if (substr(lines[5], 2, 2) == "G") "guess",
                        if (substr(lines[5], 3, 3) == "X") "exact")
    out <- c(out, vectors)
  }
  out$left_over <- length(lines) - next_line + 1L
  out
}

# The values as the exponent form prints them with `digits` digits, or the
# fixed form with `decimals` decimals, parsed back.
printed_exponent <- function(x, digits) as.numeric(sprintf("%.*e", digits - 1L, x))
printed_fixed <- function(x, decimals) as.numeric(sprintf("%.*f", decimals, x))

hb_temp <- function() tempfile("matrix", fileext = ".rua")

hb_test_matrix <- function(nrow, ncol, density, seed) {
  set.seed(seed)
  Matrix::rsparsematrix(nrow, ncol, density = density,
                        rand.x = function(n) rnorm(n) * 10^runif(n, -3, 3))
}

test_that("Matrix::readHB reads every kind of real-valued file back", {
  a <- hb_test_matrix(30, 20, 0.2, 1)
  empty_row_col <- hb_test_matrix(8, 8, 0.4, 2)
  empty_row_col[3, ] <- 0
  empty_row_col[, 6] <- 0
  empty_row_col <- Matrix::drop0(empty_row_col)
  symmetric <- Matrix::forceSymmetric(Matrix::crossprod(hb_test_matrix(10, 10, 0.3, 3)))
  set.seed(4)
  dense <- matrix(round(rnorm(12), 3), 4, 3)
  cases <- list(
    list(name = "exponent, 13 digits", x = a, args = list(digits = 13),
         type = "RRA", expect = function(v) printed_exponent(v, 13)),
    list(name = "exponent, 17 digits", x = a, args = list(digits = 17),
         type = "RRA", expect = function(v) printed_exponent(v, 17)),
    list(name = "exponent, 3 digits", x = a, args = list(digits = 3),
         type = "RRA", expect = function(v) printed_exponent(v, 3)),
    list(name = "fixed, 4.6", x = a, args = list(fixed = c(4, 6)),
         type = "RRA", expect = function(v) printed_fixed(v, 6)),
    list(name = "empty row and column", x = empty_row_col, args = list(),
         type = "RUA", expect = function(v) printed_exponent(v, 13)),
    list(name = "1 x 1", x = Matrix::Matrix(-2.5, 1, 1, sparse = TRUE), args = list(),
         type = "RUA", expect = function(v) v),
    list(name = "symmetric", x = symmetric, args = list(digits = 16),
         type = "RSA", expect = function(v) printed_exponent(v, 16)),
    list(name = "base matrix", x = dense, args = list(fixed = c(2, 3)),
         type = "RRA", expect = function(v) v))
  for (case in cases) {
    file <- hb_temp()
    expect_silent(do.call(write_hb, c(list(case$x, file), case$args)))
    back <- Matrix::readHB(file)
    blocks <- read_hb_blocks(file)
    expect_identical(blocks$type, case$type, label = case$name)
    stored <- as(as(Matrix::Matrix(case$x, sparse = TRUE), "generalMatrix"), "CsparseMatrix")
    if (case$type == "RSA") stored <- as(Matrix::tril(stored), "generalMatrix")
    expect_identical(back@Dim, dim(stored), label = case$name)
    expect_identical(back@p, stored@p, label = case$name)
    expect_identical(back@i, stored@i, label = case$name)
    expect_identical(back@x, case$expect(stored@x), label = case$name)
    expect_identical(blocks$val, back@x, label = case$name)
    expect_identical(blocks$left_over, 0L, label = case$name)
    if (case$type == "RSA") {
      expect_s4_class(back, "dsCMatrix")
      expect_equal(as.matrix(back), as.matrix(case$x), tolerance = 1e-15,
                   ignore_attr = TRUE)
    }
    unlink(file)
  }
})

test_that("right-hand sides, guesses and exact solutions come after the matrix", {
  a <- hb_test_matrix(9, 9, 0.4, 5)
  set.seed(6)
  rhs <- matrix(rnorm(18), 9)
  guess <- matrix(seq_len(18) / 8, 9)
  exact <- matrix(-seq_len(18) * 1e5, 9)
  cases <- list(
    list(args = list(rhs = rhs), type = "F  ", blocks = "rhs"),
    list(args = list(rhs = rhs, guess = guess), type = "FG ", blocks = c("rhs", "guess")),
    list(args = list(rhs = rhs, exact = exact), type = "F X", blocks = c("rhs", "exact")),
    list(args = list(rhs = rhs, guess = guess, exact = exact), type = "FGX",
         blocks = c("rhs", "guess", "exact")),
    list(args = list(rhs = rhs[, 1], guess = guess[, 1], exact = exact[, 1]),
         type = "FGX", blocks = c("rhs", "guess", "exact")))
  for (case in cases) {
    file <- hb_temp()
    do.call(write_hb, c(list(a, file, digits = 15), case$args))
    back <- Matrix::readHB(file)  # skips line 5, reads the matrix
    expect_identical(back@x, printed_exponent(a@x, 15))
    expect_identical(back@i, a@i)
    blocks <- read_hb_blocks(file)
    expect_identical(blocks$rhs_type, case$type)
    expect_identical(blocks$rhs_count, NCOL(case$args$rhs))
    expect_identical(blocks$left_over, 0L)
    expect_identical(blocks$header_total, sum(blocks$total))
    for (b in case$blocks) {
      expect_identical(blocks[[b]], printed_exponent(as.vector(case$args[[b]]), 15),
                       label = paste(case$type, b))
    }
    expect_null(blocks[[setdiff(c("guess", "exact"), case$blocks)[1]]])
    unlink(file)
  }
})

test_that("a pattern file holds the structure only, as in the file with values", {
  a <- hb_test_matrix(12, 12, 0.3, 7)
  pattern_file <- hb_temp()
  values_file <- hb_temp()
  write_hb(as(a, "nMatrix"), pattern_file, title = "same")
  write_hb(a, values_file, title = "same")
  pattern <- read_hb_blocks(pattern_file)
  values <- read_hb_blocks(values_file)
  expect_identical(pattern$type, "PUA")
  expect_identical(pattern$total[3:4], c(0L, 0L))
  expect_identical(pattern$left_over, 0L)
  expect_identical(pattern$ptr, a@p + 1L)
  expect_identical(pattern$ind, a@i + 1L)
  # The structure lines are those of the file with values, which readHB
  # reads; readHB itself reads only real-valued files.
  structure_lines <- function(file, blocks) {
    readLines(file)[4L + (blocks$total[4] > 0) + seq_len(sum(blocks$total[1:2]))]
  }
  expect_identical(structure_lines(pattern_file, pattern), structure_lines(values_file, values))
  back <- Matrix::readHB(values_file)
  expect_identical(back@i, a@i)
  expect_error(Matrix::readHB(pattern_file), "numeric")
  unlink(c(pattern_file, values_file))
})

test_that("text fields are padded and truncated to their widths", {
  a <- hb_test_matrix(5, 5, 0.5, 8)
  file <- hb_temp()
  long_title <- paste(rep("long title", 10), collapse = " ")
  expect_silent(write_hb(a, file, title = long_title, key = "a key too long"))
  bytes <- readBin(file, "raw", file.size(file))
  expect_false(any(bytes == as.raw(0)))
  first <- readLines(file)[1]
  expect_identical(first, paste0(substr(long_title, 1, 72), "a key to"))
  write_hb(a, file, title = "caf\u00e9\nbar", key = "k")
  first <- readLines(file)[1]
  expect_identical(nchar(first, type = "bytes"), 80L)
  expect_identical(first, paste0(formatC("caf? bar", width = -72), formatC("k", width = -8)))
  write_hb(a, file)
  expect_identical(readLines(file)[1], strrep(" ", 80))
  unlink(file)
})

test_that("a path longer than the file name field is written all the same", {
  a <- hb_test_matrix(6, 4, 0.5, 9)
  short <- hb_temp()
  dir <- file.path(tempdir(), strrep("d", 60))
  dir.create(dir, showWarnings = FALSE)
  long <- file.path(dir, "matrix with blanks.rua")
  expect_gt(nchar(long), 72L)
  write_hb(a, short)
  expect_identical(write_hb(a, long), long)
  expect_identical(readLines(long), readLines(short))
  unlink(c(short, long))
})

test_that("a three-digit exponent is written as specified and warned about", {
  a <- Matrix::sparseMatrix(i = 1:4, j = 1:4, x = c(1.5e200, -2.5e-150, 3, 9.99999e98))
  file <- hb_temp()
  expect_warning(write_hb(a, file, digits = 5), "3 value\\(s\\) have a decimal exponent of three digits")
  lines <- readLines(file)
  expect_identical(substr(lines[7], 1, 33), "0.15000+201-.25000-1490.30000D+01")
  expect_identical(read_hb_blocks(file)$val, printed_exponent(a@x, 5))
  back <- suppressWarnings(Matrix::readHB(file))
  expect_identical(is.na(back@x), c(TRUE, TRUE, FALSE, TRUE))
  # 9.99999e98 keeps two digits with six significant digits
  expect_silent(write_hb(a[3:4, 3:4], file, digits = 6))
  expect_warning(write_hb(Matrix::Matrix(1e5, 1, 1), file, fixed = c(3, 2)), "asterisks")
  expect_match(readLines(file)[7], "^\\*+$")
  unlink(file)
})

test_that("write_hb refuses what it cannot write, naming the argument", {
  a <- hb_test_matrix(5, 5, 0.5, 10)
  file <- hb_temp()
  nowhere <- file.path(tempfile(), "no", "such", "dir.rua")
  cases <- list(
    list(list(a, nowhere), "cannot open 'file'"),
    list(list(a, tempdir()), "'file' .* is a directory"),
    list(list(a, NA_character_), "'file' must be a single file name"),
    list(list(a, file, digits = 0), "'digits' must be"),
    list(list(a, file, digits = 2.5), "'digits' must be"),
    list(list(a, file, fixed = c(0, 3)), "'fixed' must be"),
    list(list(a, file, fixed = c(40, 40)), "'fixed' must be"),
    list(list(a, file, type = "XYZ"), "'type' must be"),
    list(list(a, file, type = "CUA"), "complex"),
    list(list(a, file, type = "RSA"), "'type' says symmetric, but 'x' is not"),
    list(list(a, file, title = NA_character_), "'title' must be"),
    list(list(a, file, key = c("a", "b")), "'key' must be"),
    list(list(Matrix::Matrix(0, 3, 3, sparse = TRUE), file), "no stored entries"),
    list(list(matrix(c(1, NA), 1), file), "'x' contains NA"),
    list(list(data.frame(a = 1), file), "'x' must be a numeric matrix"),
    list(list(a, file, rhs = 1:3), "'rhs' has 3 rows"),
    list(list(a, file, rhs = 1:5, guess = matrix(1, 5, 2)), "'guess' has 2 columns"),
    list(list(a, file, exact = 1:5), "only together with 'rhs'"),
    list(list(as(a, "nMatrix"), file, rhs = 1:5), "pattern file"))
  for (case in cases) expect_error(do.call(write_hb, case[[1]]), case[[2]])
  expect_false(file.exists(nowhere))
})

test_that("skew-symmetric and Hermitian types keep the lower triangle", {
  a <- hb_test_matrix(6, 6, 0.5, 11)
  skew <- Matrix::drop0(a - Matrix::t(a))
  file <- hb_temp()
  write_hb(skew, file, type = "RZA")
  back <- Matrix::readHB(file)
  expect_equal(as.matrix(back), as.matrix(Matrix::tril(skew)), tolerance = 1e-12,
               ignore_attr = TRUE)
  expect_error(write_hb(a + Matrix::t(a), file, type = "RZA"), "skew-symmetric")
  unlink(file)
})
