suppressMessages({library(metafor); library(clubSandwich)})
d <- data.frame(
 study = c(1,1,1,2,2,3,4,4,4,4,5,6,6,7,7,7),
 yi = c(0.31,0.12,0.45,-0.05,0.22,0.61,0.18,0.27,0.09,0.33,0.52,-0.11,0.04,0.40,0.29,0.15),
 vi = c(0.020,0.031,0.025,0.040,0.036,0.050,0.018,0.022,0.027,0.019,0.045,0.033,0.038,0.024,0.028,0.030),
 x = c(1.2,0.8,1.9,0.3,0.7,2.1,1.0,1.4,0.6,1.1,2.4,0.2,0.5,1.8,1.3,0.9))
d$id <- seq_len(nrow(d))
fit <- rma.mv(yi, vi, mods = ~ x, random = ~ 1 | study/id, data = d, sigma2 = c(0.015, 0.004))
print(coef(fit), digits=15)
r <- robust(fit, cluster = d$study)
print(r$vb, digits=15); print(r$QM, digits=15)
cs <- coef_test(fit, vcov="CR2", cluster=d$study)
print(format(as.data.frame(cs)[,c("SE","df_Satt","p_Satt")], digits=15))
print(vcovCR(fit, cluster=d$study, type="CR2"), digits=15)
w <- Wald_test(fit, constraints=constrain_zero(1:2), vcov="CR2", cluster=d$study, test="HTZ")
print(format(w, digits=15))
