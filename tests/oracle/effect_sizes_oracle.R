# The figures effect_sizes_test compares with: metafor's escalc on published data sets of
# metadat and on edge cases, written at 17 significant digits. Run from the repository root:
#   OPENBLAS_NUM_THREADS=1 Rscript tests/oracle/effect_sizes_oracle.R
suppressMessages({
  library(metafor)
  library(metadat)
})
out <- "tests/data"
digits <- function(x) sprintf("%.17g", x)
write_fixture <- function(d, file) {
  for (column in names(d)) {
    if (is.double(d[[column]])) d[[column]] <- digits(d[[column]])
  }
  write.csv(d, file.path(out, file), row.names = FALSE, quote = FALSE)
}

# Two groups: dat.curtis1998 and the smallest groups the measures allow (n = 2).
means <- dat.curtis1998[, c("m1i", "sd1i", "n1i", "m2i", "sd2i", "n2i")]
means <- rbind(means, data.frame(m1i = c(2, 0.5), sd1i = c(1, 0.01), n1i = c(2, 2),
                                 m2i = c(1.5, 40), sd2i = c(0.5, 30), n2i = c(2, 3)))
for (measure in c("ROM", "SMD", "CVR", "VR")) {
  e <- escalc(measure, m1i = m1i, sd1i = sd1i, n1i = n1i, m2i = m2i, sd2i = sd2i, n2i = n2i,
              data = means)
  means[[paste0("yi_", measure)]] <- as.numeric(e$yi)
  means[[paste0("vi_", measure)]] <- as.numeric(e$vi)
}
write_fixture(means, "effects_means_oracle.csv")

# 2x2 tables: dat.bcg, and tables with a zero cell, both groups without events and both
# groups all events.
bcg <- dat.bcg
counts <- data.frame(ai = bcg$tpos, bi = bcg$tneg, ci = bcg$cpos, di = bcg$cneg)
counts <- rbind(counts, data.frame(ai = c(0, 0, 3, 4, 7), bi = c(10, 12, 0, 6, 0),
                                   ci = c(0, 2, 3, 0, 5), di = c(8, 9, 0, 6, 1)))
for (measure in c("OR", "RR")) {
  e <- escalc(measure, ai = ai, bi = bi, ci = ci, di = di, data = counts)
  counts[[paste0("yi_", measure)]] <- as.numeric(e$yi)
  counts[[paste0("vi_", measure)]] <- as.numeric(e$vi)
}
write_fixture(counts, "effects_counts_oracle.csv")

# Correlations: dat.molloy2014, and the smallest sample (n = 4) and strong correlations.
cors <- dat.molloy2014[, c("ri", "ni")]
cors <- rbind(cors, data.frame(ri = c(0.999, -0.95, 0), ni = c(4, 5, 4)))
e <- escalc("ZCOR", ri = ri, ni = ni, data = cors)
cors$yi_ZCOR <- as.numeric(e$yi)
cors$vi_ZCOR <- as.numeric(e$vi)
write_fixture(cors, "effects_zcor_oracle.csv")
