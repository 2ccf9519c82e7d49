#include "meta/cholesky.h"

#include <algorithm>
#include <cmath>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define SYLVARA_HAVE_AVX2_KERNEL 1
#endif

namespace sylvara {

namespace {

// Row-major lower storage makes every inner product run over two contiguous rows, so the
// factorisation is written in the inner-product (row-by-row) form, blocked for the caches:
// a panel of kPanelRows rows takes the updates of each finished column block of kBlockCols
// columns in turn; the panel block of that column block (≤ 48 × 192 doubles) stays in L2
// while the column strip above streams past it once.
constexpr std::size_t kPanelRows = 48;
constexpr std::size_t kBlockCols = 192;
// Update tile: 3 rows × 4 columns of inner products, the most that keeps its 12 vector
// accumulators and 4 operands in the 16 vector registers.
constexpr std::size_t kTileRows = 3;
constexpr std::size_t kTileCols = 4;

inline double dot(const double* x, const double* y, std::size_t len) {
  double s0 = 0.0;
  double s1 = 0.0;
  double s2 = 0.0;
  double s3 = 0.0;
  std::size_t t = 0;
  for (; t + 4 <= len; t += 4) {
    s0 += x[t] * y[t];
    s1 += x[t + 1] * y[t + 1];
    s2 += x[t + 2] * y[t + 2];
    s3 += x[t + 3] * y[t + 3];
  }
  for (; t < len; ++t) {
    s0 += x[t] * y[t];
  }
  return (s0 + s1) + (s2 + s3);
}

// A(i, c..c+3) −= Σ_t A(i, j0+t)·A(c.., j0+t) for the three rows i = r..r+2.
using TileKernel = void (*)(double* a, std::size_t lda, std::size_t r, std::size_t c,
                            std::size_t j0, std::size_t len);

void tileGeneric(double* a, std::size_t lda, std::size_t r, std::size_t c, std::size_t j0,
                 std::size_t len) {
  for (std::size_t ri = 0; ri < kTileRows; ++ri) {
    const double* x = a + (r + ri) * lda + j0;
    double* dst = a + (r + ri) * lda + c;
    for (std::size_t ci = 0; ci < kTileCols; ++ci) {
      dst[ci] -= dot(x, a + (c + ci) * lda + j0, len);
    }
  }
}

#ifdef SYLVARA_HAVE_AVX2_KERNEL
__attribute__((target("avx2,fma"))) inline __m256d sumEach(__m256d p, __m256d q, __m256d s,
                                                           __m256d u) {
  // Lane k of the result is the sum of the four lanes of the k-th argument.
  const __m256d pq = _mm256_hadd_pd(p, q);
  const __m256d su = _mm256_hadd_pd(s, u);
  return _mm256_add_pd(_mm256_permute2f128_pd(pq, su, 0x20), _mm256_permute2f128_pd(pq, su, 0x31));
}

__attribute__((target("avx2,fma"))) void tileAvx2(double* a, std::size_t lda, std::size_t r,
                                                  std::size_t c, std::size_t j0, std::size_t len) {
  const double* x0 = a + r * lda + j0;
  const double* x1 = x0 + lda;
  const double* x2 = x1 + lda;
  const double* y0 = a + c * lda + j0;
  const double* y1 = y0 + lda;
  const double* y2 = y1 + lda;
  const double* y3 = y2 + lda;
  __m256d a00 = _mm256_setzero_pd(), a01 = a00, a02 = a00, a03 = a00;
  __m256d a10 = a00, a11 = a00, a12 = a00, a13 = a00;
  __m256d a20 = a00, a21 = a00, a22 = a00, a23 = a00;
  std::size_t t = 0;
  for (; t + 4 <= len; t += 4) {
    const __m256d v0 = _mm256_loadu_pd(x0 + t);
    const __m256d v1 = _mm256_loadu_pd(x1 + t);
    const __m256d v2 = _mm256_loadu_pd(x2 + t);
    __m256d w = _mm256_loadu_pd(y0 + t);
    a00 = _mm256_fmadd_pd(v0, w, a00);
    a10 = _mm256_fmadd_pd(v1, w, a10);
    a20 = _mm256_fmadd_pd(v2, w, a20);
    w = _mm256_loadu_pd(y1 + t);
    a01 = _mm256_fmadd_pd(v0, w, a01);
    a11 = _mm256_fmadd_pd(v1, w, a11);
    a21 = _mm256_fmadd_pd(v2, w, a21);
    w = _mm256_loadu_pd(y2 + t);
    a02 = _mm256_fmadd_pd(v0, w, a02);
    a12 = _mm256_fmadd_pd(v1, w, a12);
    a22 = _mm256_fmadd_pd(v2, w, a22);
    w = _mm256_loadu_pd(y3 + t);
    a03 = _mm256_fmadd_pd(v0, w, a03);
    a13 = _mm256_fmadd_pd(v1, w, a13);
    a23 = _mm256_fmadd_pd(v2, w, a23);
  }
  __m256d s0 = sumEach(a00, a01, a02, a03);
  __m256d s1 = sumEach(a10, a11, a12, a13);
  __m256d s2 = sumEach(a20, a21, a22, a23);
  for (; t < len; ++t) {
    const __m256d w = _mm256_set_pd(y3[t], y2[t], y1[t], y0[t]);
    s0 = _mm256_fmadd_pd(_mm256_set1_pd(x0[t]), w, s0);
    s1 = _mm256_fmadd_pd(_mm256_set1_pd(x1[t]), w, s1);
    s2 = _mm256_fmadd_pd(_mm256_set1_pd(x2[t]), w, s2);
  }
  double* d0 = a + r * lda + c;
  double* d1 = d0 + lda;
  double* d2 = d1 + lda;
  _mm256_storeu_pd(d0, _mm256_sub_pd(_mm256_loadu_pd(d0), s0));
  _mm256_storeu_pd(d1, _mm256_sub_pd(_mm256_loadu_pd(d1), s1));
  _mm256_storeu_pd(d2, _mm256_sub_pd(_mm256_loadu_pd(d2), s2));
}
#endif

TileKernel chooseTileKernel(CholeskyKernel kernel) {
#ifdef SYLVARA_HAVE_AVX2_KERNEL
  if (kernel == CholeskyKernel::kFastest && __builtin_cpu_supports("avx2") &&
      __builtin_cpu_supports("fma")) {
    return tileAvx2;
  }
#endif
  static_cast<void>(kernel);
  return tileGeneric;
}

// Rows [i0, i1) take the update of the finished columns [j0, j1): A(i, q) −= A(i, j0..j1)·
// A(q, j0..j1) for every column q in [j1, i]. Only the lower triangle is written.
void updatePanel(double* a, std::size_t lda, std::size_t i0, std::size_t i1, std::size_t j0,
                 std::size_t j1, TileKernel tile) {
  const std::size_t len = j1 - j0;
  for (std::size_t c = j1; c < i1; c += kTileCols) {
    const std::size_t cEnd = std::min(c + kTileCols, i1);
    for (std::size_t r = i0; r < i1; r += kTileRows) {
      const std::size_t rEnd = std::min(r + kTileRows, i1);
      if (c > rEnd - 1) {
        continue;  // the tile lies above the diagonal
      }
      if (rEnd - r == kTileRows && cEnd - c == kTileCols && cEnd - 1 <= r) {
        tile(a, lda, r, c, j0, len);
        continue;
      }
      for (std::size_t i = r; i < rEnd; ++i) {
        const double* x = a + i * lda + j0;
        for (std::size_t q = c; q < cEnd && q <= i; ++q) {
          a[i * lda + q] -= dot(x, a + q * lda + j0, len);
        }
      }
    }
  }
}

}  // namespace

std::size_t choleskyLower(double* a, std::size_t n, std::size_t lda, CholeskyKernel kernel) {
  const TileKernel tile = chooseTileKernel(kernel);
  std::vector<double> diagonal(n);
  for (std::size_t i = 0; i < n; ++i) {
    diagonal[i] = a[i * lda + i];
  }
  for (std::size_t i0 = 0; i0 < n; i0 += kPanelRows) {
    const std::size_t i1 = std::min(i0 + kPanelRows, n);
    for (std::size_t j0 = 0; j0 < i0; j0 += kBlockCols) {
      const std::size_t j1 = std::min(j0 + kBlockCols, i0);
      // Finish the panel's entries in columns [j0, j1):
      // L(i, j) = (A(i, j) − Σ L(i, t)L(j, t)) / L(j, j) over t in [j0, j); the earlier
      // columns were subtracted by previous updates.
      for (std::size_t i = i0; i < i1; ++i) {
        double* row = a + i * lda;
        for (std::size_t j = j0; j < j1; ++j) {
          const double* pivotRow = a + j * lda;
          row[j] = (row[j] - dot(row + j0, pivotRow + j0, j - j0)) / pivotRow[j];
        }
      }
      updatePanel(a, lda, i0, i1, j0, j1, tile);
    }
    for (std::size_t i = i0; i < i1; ++i) {
      double* row = a + i * lda;
      for (std::size_t j = i0; j < i; ++j) {
        const double* pivotRow = a + j * lda;
        row[j] = (row[j] - dot(row + i0, pivotRow + i0, j - i0)) / pivotRow[j];
      }
      const double pivot = row[i] - dot(row + i0, row + i0, i - i0);
      // Written so that a NaN pivot fails too.
      if (!(pivot > kSingularPivotRatio * diagonal[i]) || !(pivot > 0.0)) {
        return i;
      }
      row[i] = std::sqrt(pivot);
    }
  }
  return n;
}

double logDeterminant(const double* l, std::size_t n, std::size_t lda) {
  double sum = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    sum += std::log(l[i * lda + i]);
  }
  return 2.0 * sum;
}

void solveLower(const double* l, std::size_t n, std::size_t lda, double* b, std::size_t ldb,
                std::size_t count, const std::size_t* first) {
  // Row by row, so that each row of L is read once for all right-hand sides.
  for (std::size_t i = 0; i < n; ++i) {
    const double* row = l + i * lda;
    for (std::size_t c = 0; c < count; ++c) {
      const std::size_t start = first != nullptr ? first[c] : 0;
      if (i < start) {
        continue;
      }
      double* z = b + c * ldb;
      z[i] = (z[i] - dot(row + start, z + start, i - start)) / row[i];
    }
  }
}

void solveLowerTransposed(const double* l, std::size_t n, std::size_t lda, double* b) {
  // Column form of back substitution: z_i is final once the rows below have been subtracted,
  // and row i of L is column i of L′, so every step reads one contiguous row.
  for (std::size_t i = n; i-- > 0;) {
    const double* row = l + i * lda;
    b[i] /= row[i];
    const double zi = b[i];
    for (std::size_t t = 0; t < i; ++t) {
      b[t] -= zi * row[t];
    }
  }
}

}  // namespace sylvara
