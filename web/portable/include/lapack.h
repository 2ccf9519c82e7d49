#pragma once

// The page's stand-in for the LAPACK routines the engine calls: LAPACK's names, arguments and
// `info` codes, computed by Eigen (portable_blas_lapack.cpp), column-major.

typedef int lapack_int;

#ifdef __cplusplus
extern "C" {
#endif

/// Cholesky factor of the `uplo` triangle; info = k > 0 when the leading minor k is not
/// positive definite.
void LAPACK_dpotrf(const char* uplo, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* info);
/// Solves A X = B from dpotrf's factor.
void LAPACK_dpotrs(const char* uplo, const lapack_int* n, const lapack_int* nrhs, const double* a,
                   const lapack_int* lda, double* b, const lapack_int* ldb, lapack_int* info);
/// The `uplo` triangle of A⁻¹ from dpotrf's factor.
void LAPACK_dpotri(const char* uplo, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* info);
/// The inverse of a triangular matrix, in place; info = k > 0 when its k-th diagonal is zero.
void LAPACK_dtrtri(const char* uplo, const char* diag, const lapack_int* n, double* a,
                   const lapack_int* lda, lapack_int* info);
/// L′L (lower) or U U′ (upper) in the factor's triangle.
void LAPACK_dlauum(const char* uplo, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* info);
/// LU factorisation with partial pivoting: 1-based row interchanges in ipiv; info = k > 0 when
/// U's k-th diagonal is exactly zero.
void LAPACK_dgetrf(const lapack_int* m, const lapack_int* n, double* a, const lapack_int* lda,
                   lapack_int* ipiv, lapack_int* info);
/// Solves A X = B or A′X = B from dgetrf's factors.
void LAPACK_dgetrs(const char* trans, const lapack_int* n, const lapack_int* nrhs, const double* a,
                   const lapack_int* lda, const lapack_int* ipiv, double* b, const lapack_int* ldb,
                   lapack_int* info);
/// Eigenvalues in ascending order of the `uplo` triangle, and with jobz 'V' the eigenvectors
/// in A's columns; lwork = -1 asks for the workspace's size in work[0].
void LAPACK_dsyev(const char* jobz, const char* uplo, const lapack_int* n, double* a,
                  const lapack_int* lda, double* w, double* work, const lapack_int* lwork,
                  lapack_int* info);

#ifdef __cplusplus
}
#endif
