# Compressed sparse row (CSR) arrays as the native routines exchange them.
#
# A matrix of nrow rows and ncol columns with nz stored entries is the list
#   val  double[nz]        the stored entries, row after row
#   col  integer[nz]       the column of each entry, 1 to ncol
#   ptr  integer[nrow+1]   row i occupies positions ptr[i] to ptr[i+1]-1;
#                          ptr[1] = 1 and ptr[nrow+1] = nz+1
#   nrow, ncol             the dimensions (integer)
# All indices are 1-based, and the storage modes are exactly double and
# integer, as .Fortran and .C pass them to the library.

# CSR arrays of a Matrix object (or of anything Matrix can coerce: a base
# matrix, a pattern, symmetric, triangular or diagonal matrix).  Symmetric
# matrices come out with both triangles, patterns with values 1.  Within each
# row the columns are increasing.
.csr_from_sparse <- function(x) {
  rows <- as(as(as(x, "dMatrix"), "generalMatrix"), "RsparseMatrix")
  list(val = as.double(rows@x),
       col = as.integer(rows@j + 1L),
       ptr = as.integer(rows@p + 1L),
       nrow = as.integer(rows@Dim[1L]),
       ncol = as.integer(rows@Dim[2L]))
}

# CSR arrays of the transpose of X.  The compressed columns of a dgCMatrix
# are the rows of its transpose, with increasing indices within each, so
# they are taken from X's slots (shifted to 1-based); anything else goes
# through .csr_from_sparse.
.csr_of_transpose <- function(X) {
  if (!is(X, "dgCMatrix")) return(.csr_from_sparse(Matrix::t(X)))
  list(val = X@x, col = X@i + 1L, ptr = X@p + 1L, nrow = X@Dim[2L], ncol = X@Dim[1L])
}

# The Matrix (a dgCMatrix) held in CSR arrays, a list as .csr_from_sparse
# returns it.  Only the first ptr[nrow+1]-1 positions of val and col are
# read, so result arrays longer than their matrix can be passed as they are.
# A column stored twice in a row gives the sum of its entries.
.sparse_from_csr <- function(csr) {
  nrow <- as.integer(csr$nrow)
  ptr <- as.integer(csr$ptr[seq_len(nrow + 1L)])
  used <- seq_len(ptr[nrow + 1L] - 1L)
  Matrix::sparseMatrix(j = as.integer(csr$col[used]), p = ptr - 1L,
                       x = as.double(csr$val[used]),
                       dims = c(nrow, as.integer(csr$ncol)))
}
