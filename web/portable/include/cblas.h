#pragma once

// The page's stand-in for the CBLAS interface the engine calls: the same names and argument
// order, computed by Eigen (portable_blas_lapack.cpp), column-major only. WebAssembly has no
// build of the machine's optimised BLAS.

#ifdef __cplusplus
extern "C" {
#endif

typedef enum { CblasRowMajor = 101, CblasColMajor = 102 } CBLAS_ORDER;
typedef enum { CblasNoTrans = 111, CblasTrans = 112, CblasConjTrans = 113 } CBLAS_TRANSPOSE;
typedef enum { CblasUpper = 121, CblasLower = 122 } CBLAS_UPLO;
typedef enum { CblasNonUnit = 131, CblasUnit = 132 } CBLAS_DIAG;
typedef enum { CblasLeft = 141, CblasRight = 142 } CBLAS_SIDE;

/// Solves op(A) X = alpha B (left) or X op(A) = alpha B (right) for triangular A, in B.
void cblas_dtrsm(CBLAS_ORDER order, CBLAS_SIDE side, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans,
                 CBLAS_DIAG diag, int m, int n, double alpha, const double* a, int lda, double* b,
                 int ldb);
/// B := alpha op(A) B (left) or alpha B op(A) (right) for triangular A.
void cblas_dtrmm(CBLAS_ORDER order, CBLAS_SIDE side, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans,
                 CBLAS_DIAG diag, int m, int n, double alpha, const double* a, int lda, double* b,
                 int ldb);
/// The `uplo` triangle of C := alpha A A′ + beta C (no transpose) or alpha A′A + beta C.
void cblas_dsyrk(CBLAS_ORDER order, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, int n, int k,
                 double alpha, const double* a, int lda, double beta, double* c, int ldc);
/// Solves op(A) x = b for triangular A, in x.
void cblas_dtrsv(CBLAS_ORDER order, CBLAS_UPLO uplo, CBLAS_TRANSPOSE trans, CBLAS_DIAG diag, int n,
                 const double* a, int lda, double* x, int incx);

/// The page runs on one thread: one processor, one thread, and nothing to set.
int openblas_get_num_procs(void);
int openblas_get_num_threads(void);
void openblas_set_num_threads(int threads);

#ifdef __cplusplus
}
#endif
